// Recursive lock and its scope holder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "Mutex.h"
#include "MutexLocker.h"

namespace {

// True when another thread can take the lock right now (it releases it again at once).
bool FreeForOthers(Mutex& m) {
    bool got = false;
    std::thread t([&] {
        got = m.TryLock();
        if (got)
            m.Unlock();
    });
    t.join();
    return got;
}

}  // namespace

TEST(Mutex, RecursiveLockNeedsAsManyUnlocks) {
    Mutex m;
    m.Lock();
    m.Lock();
    m.Unlock();
    EXPECT_FALSE(FreeForOthers(m)) << "one Unlock of two Locks must keep it held";
    m.Unlock();
    EXPECT_TRUE(FreeForOthers(m));
}

TEST(Mutex, WaitingLockProceedsAfterFinalUnlock) {
    Mutex m;
    m.Lock();
    m.Lock();
    std::atomic<bool> entered{false};
    std::thread t([&] {
        m.Lock();
        entered = true;
        m.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    m.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    m.Unlock();
    t.join();
    EXPECT_TRUE(entered.load());
}

TEST(Mutex, UnlockByNonOwnerChangesNothing) {
    Mutex m;
    m.Lock();
    std::thread t([&] { m.Unlock(); });
    t.join();
    EXPECT_FALSE(FreeForOthers(m));
    m.Unlock();
    EXPECT_TRUE(FreeForOthers(m));
}

TEST(Mutex, TryLockByOwnerCountsUp) {
    Mutex m;
    m.Lock();
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
    EXPECT_FALSE(FreeForOthers(m));
    m.Unlock();
    EXPECT_TRUE(FreeForOthers(m));
}

TEST(Mutex, DiagnosticModeLocksAndWakesWaiter) {
    Mutex m(true);
    m.Lock();
    std::atomic<bool> entered{false};
    std::thread t([&] {
        m.Lock();
        entered = true;
        m.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    const auto start = std::chrono::steady_clock::now();
    m.Unlock();
    t.join();
    EXPECT_TRUE(entered.load());
    // The final Unlock signals the waiter; it must not sit out its 5 s poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(Mutex, ExcludesUnderContention) {
    Mutex m;
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                MutexLocker l(&m);
                m.Lock();  // nested level inside the holder
                ++counter;
                m.Unlock();
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(MutexLocker, ReleasesLastLockedFirst) {
    Mutex a, b;
    {
        MutexLocker l(&a);
        l.Lock(&b);
        EXPECT_FALSE(FreeForOthers(a));
        EXPECT_FALSE(FreeForOthers(b));
    }
    EXPECT_TRUE(FreeForOthers(a));
    EXPECT_TRUE(FreeForOthers(b));
}

TEST(MutexLocker, EarlyUnlockLeavesTheRest) {
    Mutex a, b, c;
    {
        MutexLocker l(&a);
        l.Lock(&b);
        l.Unlock(&a);
        EXPECT_TRUE(FreeForOthers(a));
        EXPECT_FALSE(FreeForOthers(b));
        l.Unlock(&c);  // not held: nothing happens
        EXPECT_TRUE(FreeForOthers(c));
    }
    EXPECT_TRUE(FreeForOthers(b));
}

TEST(MutexLocker, SameMutexTwiceIsReleasedTwice) {
    Mutex a;
    {
        MutexLocker l(&a);
        l.Lock(&a);
        l.Unlock(&a);
        EXPECT_FALSE(FreeForOthers(a));
    }
    EXPECT_TRUE(FreeForOthers(a));
}

// More mutexes than the locker keeps in place: early unlocks from either end and the middle
// leave exactly the others held, and the rest go at scope end.
TEST(MutexLocker, ManyMutexesWithEarlyUnlocks) {
    Mutex m[7];
    {
        MutexLocker l(&m[0]);
        for (int i = 1; i < 7; ++i) l.Lock(&m[i]);
        l.Unlock(&m[0]);
        l.Unlock(&m[6]);
        l.Unlock(&m[3]);
        l.Unlock(&m[3]);  // no longer recorded: left alone
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(FreeForOthers(m[i]), i == 0 || i == 3 || i == 6) << i;
        l.Lock(&m[6]);
        EXPECT_FALSE(FreeForOthers(m[6]));
    }
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(FreeForOthers(m[i])) << i;
}

// A diagnostic lock reports a waiter that has waited more than 5 seconds. The waiter looks
// every 5 s, so the first report comes at its second look: this test takes about 10 s.
TEST(Mutex, DiagnosticModeReportsLongWaits) {
    Mutex m(true);
    m.Lock();
    LogCapture log;
    std::thread t([&] {
        m.Lock();
        m.Unlock();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.Count(Log::ERR, "Mutex::Lock 5 sec wait - 1") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m.Unlock();
    t.join();
    EXPECT_EQ(log.Count(Log::ERR, "Mutex::Lock 5 sec wait - 1"), 1);
    EXPECT_EQ(log.Count(Log::ERR, "This thread: 0x[0-9a-f]+ locking thread 0x[0-9a-f]+"), 1);
    EXPECT_GE(log.Count(Log::ERR, "Mutex::Lock 5 sec wait found"), 1);
}
