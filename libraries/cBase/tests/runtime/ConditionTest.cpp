// Bit-word event object and its counted variant.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Condition.h"
#include "ReleasableCondition.h"

using namespace std::chrono_literals;

// Signals are kept in the word rather than lost when nobody waits, so a caller may signal before
// the other side gets to its wait.
TEST(Condition, SignalBeforeWaitIsReturnedByNextWait) {
    Condition c;
    c.Signal(0x5);
    EXPECT_EQ(c.Wait(), 0x5u);
    // ... and the word is clear afterwards.
    EXPECT_EQ(c.Wait(0, 0), 0u);
}

// A mask of 0 accepts any bit, which makes Wait(0, 0) the way these tests look at what is left in
// the word. A wait with a mask returns just the matching bits but clears the others too: 0x3
// waited on with 0x2 gives 0x2 and loses 0x1.
TEST(Condition, ZeroTimeWaitReturnsAtOnceAndClearsEverything) {
    Condition c;
    c.Signal(0x3);
    EXPECT_EQ(c.Wait(0, 0x2), 0x2u);
    EXPECT_EQ(c.Wait(0, 0), 0u) << "bit 0x1 must have been cleared with the word";
    EXPECT_EQ(c.Wait(0, 0x8), 0u);
    c.Signal(0x1);
    EXPECT_EQ(c.Wait(0, 0x8), 0u);
    EXPECT_EQ(c.Wait(0, 0), 0u) << "a wait that returned 0 still clears the word";
}

TEST(Condition, TimedWaitTimesOut) {
    Condition c;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Wait(100, 0), 0u);
    // Leaves 5 ms of slack below the 100 ms asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
}

TEST(Condition, NonMatchingSignalKeepsWaiterWaitingAndIsCleared) {
    Condition c;
    // A value no wait here can return, so a result that was never stored shows up.
    std::atomic<unsigned> result{0xdead};
    std::atomic<bool> done{false};
    std::thread t([&] {
        // The 5 s limit is far beyond the sleeps below, so a wait that ends early was ended by the
        // signal and not by its time.
        result = c.Wait(5000, 0x4);
        done = true;
    });
    // Gives the thread time to be inside Wait; otherwise 0x1 could already be pending when the
    // wait begins.
    std::this_thread::sleep_for(30ms);
    c.Signal(0x1);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load()) << "bit 0x1 does not match mask 0x4";
    c.Signal(0x4);
    t.join();
    EXPECT_EQ(result.load(), 0x4u);
    EXPECT_EQ(c.Wait(0, 0), 0u) << "bit 0x1 was cleared by the returning wait";
}

TEST(Condition, BroadcastEndsEveryWaitInProgress) {
    Condition c;
    constexpr int kWaiters = 4;
    std::atomic<int> ended{0};
    std::vector<std::thread> ts;
    std::vector<unsigned> results(kWaiters, 0xdead);
    for (int i = 0; i < kWaiters; ++i)
        ts.emplace_back([&, i] {
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed, and the joins come before the reads.
            results[i] = c.Wait(10000, 0x8);
            ++ended;
        });
    // A broadcast of 0 leaves no bit behind, so a thread that arrived after it could wait out its
    // full 10 s.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    c.Broadcast(0);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(ended.load(), kWaiters);
    // A timeout also returns 0; only the elapsed time tells a woken wait from one that ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (unsigned r : results)
        EXPECT_EQ(r, 0u);
}

TEST(Condition, BroadcastWithMatchingBitsDeliversThem) {
    Condition c;
    unsigned r = 0;
    std::thread t([&] { r = c.WaitOnSignal(0x2); });
    std::this_thread::sleep_for(30ms);
    c.Broadcast(0x2);
    t.join();
    EXPECT_EQ(r, 0x2u);
}

TEST(Condition, SignalWakesOnlyOneTaker) {
    // Every waiter is woken, but the first to return takes the word; the others wait on.
    Condition c;
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            // The limit of 400 ms lets the two threads that get nothing return 0, so the joins
            // end.
            if (c.Wait(400, 0x1) == 0x1)
                ++got;
        });
    std::this_thread::sleep_for(50ms);
    c.Signal(0x1);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(got.load(), 1);
}

TEST(Condition, ResetSignalsLeavesOtherBits) {
    Condition c;
    c.Signal(0x3);
    c.ResetSignals(0x1);
    EXPECT_EQ(c.Wait(0, 0), 0x2u);
}

namespace {

// Records its own deletion, to see which release deletes it.
class CountedProbe : public ReleasableCondition {
public:
    // The flag must outlive the probe, as the destructor writes through the pointer.
    explicit CountedProbe(bool* deleted) : mDeleted(deleted) {}
    ~CountedProbe() override { *mDeleted = true; }

private:
    bool* mDeleted;
};

}  // namespace

// Creation counts as the first reference and GetInstance adds a second to the same object, so the
// count goes 2, 1, 0 and the last release deletes.
TEST(ReleasableCondition, SecondReleaseDeletesAfterOneGetInstance) {
    bool deleted = false;
    ReleasableCondition* c = new CountedProbe(&deleted);
    ReleasableCondition* again = c->GetInstance();
    EXPECT_EQ(again, c);
    ReleasableCondition::ReleaseInstance(c);
    EXPECT_FALSE(deleted);
    ReleasableCondition::ReleaseInstance(again);
    EXPECT_TRUE(deleted);
}

TEST(ReleasableCondition, SharedBetweenThreads) {
    ReleasableCondition* c = ReleasableCondition::Create();
    // The thread's reference is taken before it starts, so this side may release its own while the
    // thread still waits. Either side can be the last, and the signal works even if it comes
    // before the wait.
    ReleasableCondition* forThread = c->GetInstance();
    unsigned r = 0;
    std::thread t([&] {
        r = forThread->WaitOnSignal(0x10);
        ReleasableCondition::ReleaseInstance(forThread);
    });
    c->Signal(0x10);
    ReleasableCondition::ReleaseInstance(c);
    t.join();
    EXPECT_EQ(r, 0x10u);
}
