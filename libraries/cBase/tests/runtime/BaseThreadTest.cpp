// BaseThread: the loop, the registry, references and deferred deletion, sleeping, pausing and
// the whole-process stop. All with real threads.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AppState.h"
#include "BaseThread.h"
#include "ThreadsTestUtil.h"

using namespace threadstest;

namespace {

// A thread that counts its turns and sleeps sleepMs on its own Condition in each.
class CountingThread : public BaseThread {
public:
    explicit CountingThread(std::string name = "CountingThread", unsigned int sleepMs = 5)
        : mName(std::move(name)), mSleepMs(sleepMs) {}
    ~CountingThread() override {
        if (destroyed != nullptr)
            destroyed->store(true);
    }
    bool ThreadPreStart() override {
        ++preStarts;
        return preStartResult;
    }
    void ThreadIterate() override {
        ++turns;
        lastSleepResult.store(ThreadSleep(mSleepMs));
    }
    void OnThreadStop() override {
        ++stops;
        BaseThread::OnThreadStop();
    }
    std::string GetMyClassName() const override { return mName; }
    void StopWakeUp() override { ++wakeUps; }

    std::atomic<int> preStarts{0};
    std::atomic<int> turns{0};
    std::atomic<int> stops{0};
    std::atomic<int> wakeUps{0};
    std::atomic<unsigned int> lastSleepResult{0};
    std::atomic<bool>* destroyed = nullptr;
    bool preStartResult = true;

private:
    std::string mName;
    unsigned int mSleepMs;
};

// A thread whose one turn ignores the stop flag for a while (a thread stuck in a call).
class StuckThread : public BaseThread {
public:
    explicit StuckThread(int stuckMs) : mStuckMs(stuckMs) {}
    void ThreadIterate() override {
        entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(mStuckMs));
    }
    std::string GetMyClassName() const override { return "StuckThread"; }
    std::atomic<bool> entered{false};

private:
    int mStuckMs;
};

// A thread whose turn blocks until the test lets it go.
class GatedThread : public BaseThread {
public:
    void ThreadIterate() override {
        ++turns;
        if (turns.load() == 1) {
            inFirstTurn.store(true);
            gate.Wait();
        } else {
            ThreadSleep(5);
        }
    }
    std::string GetMyClassName() const override { return "GatedThread"; }
    Gate gate;
    std::atomic<bool> inFirstTurn{false};
    std::atomic<int> turns{0};
};

std::string PointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Runs clean-up passes until the flag shows the object deleted (a pass running elsewhere at the
// same moment makes this one return at once).
bool DeletedByPass(std::atomic<bool>& destroyed) {
    return WaitUntil([&] {
        BaseThread::_DeletePendingExitThreads(nullptr);
        return destroyed.load();
    });
}

}  // namespace

TEST(BaseThread, StartTwiceRunsOneThreadUntilStopped) {
    auto* thread = new CountingThread;
    thread->GetInstance();
    thread->Start();
    thread->Start();
    EXPECT_TRUE(WaitUntil([&] { return thread->turns.load() >= 3; }));
    EXPECT_EQ(thread->preStarts.load(), 1);
    EXPECT_TRUE(BaseThread::IsRunning(thread));

    thread->StopNextLoop(true);  // joins: the body has fully ended afterwards
    EXPECT_FALSE(BaseThread::IsRunning(thread));
    EXPECT_EQ(thread->stops.load(), 1);
    const int turns = thread->turns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(thread->turns.load(), turns);
    BaseThread::ReleaseInstance(thread, "");
}

TEST(BaseThread, PreStartFalseEndsWithoutStopAndWaitsForItsLastReference) {
    LogCapture log(logger);
    std::atomic<bool> destroyed{false};
    auto* thread = new CountingThread("PreStartRefusedThread");
    thread->destroyed = &destroyed;
    thread->preStartResult = false;
    thread->GetInstance();
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return !BaseThread::IsRunning(thread); }));
    EXPECT_EQ(thread->turns.load(), 0);
    EXPECT_EQ(thread->stops.load(), 0);

    // Ended but still referenced: a pass keeps it, and the table lists it with its count.
    ASSERT_TRUE(WaitUntil([&] {
        std::string table;
        BaseThread::GetUndeletedThreads(table);
        return table.find("PreStartRefusedThread") != std::string::npos;
    }));
    BaseThread::_DeletePendingExitThreads(nullptr);
    EXPECT_FALSE(destroyed.load());
    std::string table;
    BaseThread::GetUndeletedThreads(table);
    EXPECT_EQ(table.rfind("      ThreadClass            Ref Count \n", 0), 0u) << table;
    // Name padded with blanks to 30 characters, then the reference count.
    EXPECT_NE(table.find("\nPreStartRefusedThread         1\n"), std::string::npos) << table;

    BaseThread::ReleaseInstance(thread, "");
    EXPECT_TRUE(DeletedByPass(destroyed));
    EXPECT_TRUE(log.Has(Log::INFO, "Deleting PreStartRefusedThread (" + PointerText(thread) + ")"));
}

TEST(BaseThread, EndedThreadIsDeletedByThePassAnotherEndingThreadStarts) {
    std::atomic<bool> destroyed{false};
    auto* first = new CountingThread("FirstThread");
    first->destroyed = &destroyed;
    first->Start();
    first->StopNextLoop(true);
    // No reference is held on the first one; the next thread that ends starts a pass.
    auto* second = new CountingThread("SecondThread");
    second->GetInstance();
    second->Start();
    second->StopNextLoop(true);
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    BaseThread::ReleaseInstance(second, "");
}

TEST(BaseThread, ReleaseBelowZeroIsRefusedAndLogged) {
    LogCapture log(logger);
    std::atomic<bool> destroyed{false};
    auto* thread = new CountingThread("NeverStartedThread");
    thread->destroyed = &destroyed;
    BaseThread::ReleaseInstance(thread, "too many");
    EXPECT_TRUE(log.Has(Log::ERR,
                        "ReleaseInstance: Decrementing NeverStartedThread thread reference count `below zero"));
    // The count stayed at 0: one reference taken and given back brings it to 0 again.
    thread->GetInstance();
    BaseThread::ReleaseInstance(thread, "last one");
    EXPECT_TRUE(log.Has(Log::STATUS,
                        "BaseThread::ReleaseIstance(" + PointerText(thread) + ") refCount==0: last one"));

    // A never-started object goes to the clean-up pass through RemoveThread.
    BaseThread::RemoveThread(thread);
    EXPECT_TRUE(DeletedByPass(destroyed));
}

TEST(BaseThread, SleepOfAnUnregisteredCallerLastsTheFullTime) {
    const auto start = Clock::now();
    EXPECT_EQ(BaseThread::ThreadSleep(200), 0u);
    EXPECT_GE(MsSince(start), 195);
    EXPECT_EQ(BaseThread::CurrentThread(), nullptr);
    EXPECT_FALSE(BaseThread::MyStopFlag());
}

TEST(BaseThread, CurrentThreadAndStopFlagOnTheThreadItself) {
    struct SelfThread : BaseThread {
        void ThreadIterate() override {
            BaseThread* self = CurrentThread();
            ReleaseInstance(self, "");
            sawStop.store(MyStopFlag());
            isCurrent.store(IsCurrentThread());
            // Last: the test reads the other two once it sees this one.
            sawSelf.store(self == this);
            ThreadSleep(5);
        }
        std::atomic<bool> sawSelf{false}, sawStop{true}, isCurrent{false};
    };
    auto* thread = new SelfThread;
    thread->GetInstance();
    thread->Start();
    EXPECT_TRUE(WaitUntil([&] { return thread->sawSelf.load(); }));
    EXPECT_FALSE(thread->sawStop.load());
    EXPECT_TRUE(thread->isCurrent.load());
    EXPECT_FALSE(thread->IsCurrentThread());
    thread->StopNextLoop(true);
    BaseThread::ReleaseInstance(thread, "");
}

TEST(BaseThread, PauseTakesEffectAtTheNextTurnAndResumeLetsItGoOn) {
    LogCapture log(logger);
    auto* thread = new GatedThread;
    thread->GetInstance();
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->inFirstTurn.load(); }));

    // Paused in the middle of a turn: the turn finishes, the next one does not start.
    EXPECT_TRUE(thread->Pause());
    EXPECT_TRUE(log.Has(Log::INFO, "BaseThread::Pause: Pause GatedThread thread mPauseCondition: "));
    thread->gate.Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(thread->turns.load(), 1);

    thread->Resume();
    EXPECT_TRUE(WaitUntil([&] { return thread->turns.load() >= 3; }));
    thread->StopNextLoop(true);
    BaseThread::ReleaseInstance(thread, "");
}

TEST(BaseThread, ResumeBeforeTheNextTurnCancelsThePause) {
    auto* thread = new GatedThread;
    thread->GetInstance();
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->inFirstTurn.load(); }));
    thread->Pause();
    thread->Resume();
    thread->gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return thread->turns.load() >= 3; }));
    thread->StopNextLoop(true);
    BaseThread::ReleaseInstance(thread, "");
}

TEST(BaseThread, WaitForAllPausedReportsThreadsThatDoNotPause) {
    LogCapture log(logger);
    auto* thread = new CountingThread("PausableThread", 20);
    thread->GetInstance();
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->turns.load() >= 1; }));

    // Not paused: all 30 attempts, at least 3 s, and the thread is reported.
    const auto start = Clock::now();
    BaseThread::WaitOnForAllThreadsPaused();
    EXPECT_GE(MsSince(start), 2900);
    EXPECT_TRUE(log.Has(Log::INFO, "BaseThreaed::WaitOnForAllThreadsPaused; Waiting on PausableThread"));
    EXPECT_TRUE(log.Has(Log::ERR, " threads remain"));
    EXPECT_TRUE(log.Has(Log::ERR, "msecs, 1 threads remain"));

    // Paused by name: the wait ends once it has reached its pause point, with none remaining
    // (a wait that ran out would report the thread again).
    BaseThread::PauseThread("PausableThread");
    BaseThread::WaitOnForAllThreadsPaused();
    EXPECT_TRUE(log.Has(Log::ERR, "msecs, 0 threads remain"));
    const int turns = thread->turns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(thread->turns.load(), turns);

    BaseThread::ResumeThread("PausableThread");
    EXPECT_TRUE(WaitUntil([&] { return thread->turns.load() > turns; }));
    thread->StopNextLoop(true);
    BaseThread::ReleaseInstance(thread, "");
}

TEST(BaseThread, CpuUsagesAreAFixedText) {
    std::string out = "old";
    BaseThread::GetCpuUsages(out);
    EXPECT_EQ(out, "Not currently supported for OSX\n");
}

// StopAllThreads changes the process for good, so each case runs in a fresh process.

TEST(BaseThread, StopAllThreadsReturnsAfterAQuarterOfTheBudgetWhenAllEnd) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        signal(SIGPIPE, SIG_IGN);  // as the programs do at start
        std::string problems;
        LogCapture log(logger);
        std::vector<CountingThread*> threads;
        for (const char* name : {"SocketPool", "PacketIntercept", "SocketPoolish", "CountingThread"}) {
            auto* thread = new CountingThread(name, 10000);
            thread->GetInstance();
            thread->Start();
            threads.push_back(thread);
        }
        for (auto* thread : threads)
            WaitUntil([&] { return thread->turns.load() >= 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all inside their sleep

        const auto start = Clock::now();
        BaseThread::StopAllThreads(1500);
        const long long elapsed = MsSince(start);
        SCENARIO_CHECK(problems, elapsed >= 375 && elapsed < 1200,
                       "returns at the first poll after a quarter, took " + std::to_string(elapsed));
        SCENARIO_CHECK(problems, BaseThread::NumberRunning() == 0, "all threads ended");
        SCENARIO_CHECK(problems, log.Has(Log::EVENT, "StopAllThreads stopped all threads in "), "final line");
        for (auto* thread : threads) {
            const std::string name = thread->GetMyClassName();
            SCENARIO_CHECK(problems,
                           log.Has(Log::EVENT, "stopping thread " + name + " " + PointerText(thread)),
                           "stopping line of " + name);
            // Woken at once out of a 10 s sleep: nearly all of it is left.
            SCENARIO_CHECK(problems, thread->lastSleepResult.load() > 8000, "sleep of " + name + " cut short");
            SCENARIO_CHECK(problems, thread->stops.load() == 1, "OnThreadStop of " + name);
        }
        // Only the exact class names get the socket-pool and interceptor wake-ups.
        SCENARIO_CHECK(problems, threads[0]->wakeUps.load() == 1, "SocketPool woken");
        SCENARIO_CHECK(problems, threads[1]->wakeUps.load() == 1, "PacketIntercept woken");
        SCENARIO_CHECK(problems, threads[2]->wakeUps.load() == 0, "SocketPoolish not woken");
        SCENARIO_CHECK(problems, threads[3]->wakeUps.load() == 0, "CountingThread not woken");

        // No thread starts any more.
        auto* late = new CountingThread("LateThread");
        late->GetInstance();
        late->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SCENARIO_CHECK(problems, !BaseThread::IsRunning(late) && late->preStarts.load() == 0,
                       "no start after StopAllThreads");
        return problems;
    });
}

TEST(BaseThread, StopAllThreadsWaitsTheWholeBudgetForStuckThreadsAndNamesThem) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        std::string problems;
        LogCapture log(logger);
        std::vector<StuckThread*> stuck;
        for (int i = 0; i < 3; ++i) {
            auto* thread = new StuckThread(4000);
            thread->Start();
            stuck.push_back(thread);
        }
        for (auto* thread : stuck)
            WaitUntil([&] { return thread->entered.load(); });

        const auto start = Clock::now();
        BaseThread::StopAllThreads(1500);
        const long long elapsed = MsSince(start);
        SCENARIO_CHECK(problems, elapsed >= 1500 && elapsed < 2400,
                       "returns at the budget, took " + std::to_string(elapsed));
        const std::string record = log.Joined(Log::EVENT);
        SCENARIO_CHECK(problems, record.find("StopAllThreads finished in ") != std::string::npos, "record start");
        SCENARIO_CHECK(problems, record.find(" msec with remaining threads: \n") != std::string::npos,
                       "record heading");
        for (auto* thread : stuck)
            SCENARIO_CHECK(problems, record.find("StuckThread " + PointerText(thread) + "\n") != std::string::npos,
                           "stuck thread named");
        SCENARIO_CHECK(problems, record.find("stopped all threads") == std::string::npos, "no all-stopped line");
        return problems;
    });
}

TEST(BaseThread, StopAllThreadsWithTwoStuckReturnsAfterAQuarterAndNamesThem) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        std::string problems;
        LogCapture log(logger);
        std::vector<StuckThread*> stuck;
        for (int i = 0; i < 2; ++i) {
            auto* thread = new StuckThread(3000);
            thread->Start();
            stuck.push_back(thread);
        }
        for (int i = 0; i < 3; ++i)
            (new CountingThread("QuickThread", 10000))->Start();
        for (auto* thread : stuck)
            WaitUntil([&] { return thread->entered.load(); });

        const auto start = Clock::now();
        BaseThread::StopAllThreads(1500);
        const long long elapsed = MsSince(start);
        SCENARIO_CHECK(problems, elapsed >= 375 && elapsed < 1200,
                       "returns at the first poll after a quarter, took " + std::to_string(elapsed));
        const std::string events = log.Joined(Log::EVENT);
        const size_t listStart = events.find(" msec with remaining threads: \n");
        SCENARIO_CHECK(problems, listStart != std::string::npos, "record heading");
        const std::string record = listStart == std::string::npos ? "" : events.substr(listStart);
        for (auto* thread : stuck)
            SCENARIO_CHECK(problems, record.find("StuckThread " + PointerText(thread) + "\n") != std::string::npos,
                           "stuck thread named");
        SCENARIO_CHECK(problems, record.find("QuickThread") == std::string::npos, "ended threads not listed");
        return problems;
    });
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A thread that cannot be created must not stay registered as running (StopAllThreads would
// wait for it, and NumberRunning would count it); it takes the way of a thread that ended at
// once. The address-space limit makes the new thread's stack allocation fail.
TEST(BaseThread, AThreadThatCannotBeCreatedIsNotLeftRegistered) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        std::string problems;
        LogCapture log(logger);
        auto* thread = new CountingThread("UncreatableThread");
        thread->GetInstance();
        const std::string name = thread->GetMyClassName();  // before the limit: no allocation later

        std::ifstream statFile("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long vsize = 0;
        for (int i = 3; i <= 23 && fields >> field; ++i)
            if (i == 23)
                vsize = std::stoull(field);
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = vsize + (2u << 20);  // far less than a thread stack
        setrlimit(RLIMIT_AS, &tight);
        thread->Start();
        setrlimit(RLIMIT_AS, &old);

        SCENARIO_CHECK(problems, !BaseThread::IsRunning(thread), "not registered");
        SCENARIO_CHECK(problems, thread->preStarts.load() == 0, "never ran");
        SCENARIO_CHECK(problems, log.Has(Log::ERR, "BaseThread::Start: cannot create a thread for UncreatableThread"),
                       "failure logged");
        std::string table;
        BaseThread::GetUndeletedThreads(table);
        SCENARIO_CHECK(problems, table.find("UncreatableThread") != std::string::npos, "waits for deletion");
        return problems;
    });
}
#endif
