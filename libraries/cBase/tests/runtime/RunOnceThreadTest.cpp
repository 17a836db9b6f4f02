// One-shot tasks: must-run against start-no-wait, the skip list, a given worker, the global
// pause, and a task that throws.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BaseThread.h"
#include "Condition.h"
#include "ReleasableCondition.h"
#include "RunFunctionThread.h"
#include "ThreadPool.h"
#include "ThreadsTestUtil.h"
#include "WorkThread.h"

using namespace threadstest;

namespace {

// Counts deleted CountedTasks over the whole process, so tests compare it with a value read
// beforehand, except in a fresh process, where it starts at 0.
std::atomic<int> gDestroyed{0};
// Points at a Gate on the running scenario's stack. It must be set before BlockJob runs, because
// the job is a plain function that captures nothing.
Gate* gGate = nullptr;

// A task that counts its deletion.
class CountedTask : public RunFunctionThread {
public:
    using RunFunctionThread::RunFunctionThread;
    ~CountedTask() override { ++gDestroyed; }
};

// What a task leaves behind for its test, reached through the task's char* argument. It lives on
// the test's stack and must outlast the run. workerName is not atomic, so read it only after
// completion was signalled.
struct Record {
    std::atomic<int> calls{0};
    std::atomic<int> skips{0};
    std::string workerName;
    std::atomic<BaseThread*> worker{nullptr};
};

// calls goes up last, so a reader that sees 1 also finds the name and the worker written. The
// pointer from CurrentThread is handed back with ReleaseInstance; the stored copy serves only to
// compare addresses.
void RecordCall(char* argument) {
    auto* record = reinterpret_cast<Record*>(argument);
    BaseThread* self = BaseThread::CurrentThread();
    record->workerName = self ? self->GetMyClassName() : "";
    record->worker.store(self);
    BaseThread::ReleaseInstance(self, "");
    ++record->calls;
}

void RecordSkip(char* argument) {
    ++reinterpret_cast<Record*>(argument)->skips;
}

void Throw(char*) {
    throw std::runtime_error("task failed");
}

bool BlockJob(char*) {
    gGate->Wait();
    return false;
}

// GetThread waits up to 2000 ms for each worker, and a null result gets no job.
void FillPool(int n) {
    for (int i = 0; i < n; ++i)
        if (WorkThread* worker = ThreadPool::GetSingleton()->GetThread(2000))
            worker->DoThis(&BlockJob, nullptr, "BlockJob");
}

}  // namespace

TEST(RunOnceThread, StartRunsTheFunctionOnAWorkerAndSignalsCompletion) {
    Record record;
    Condition done;
    auto* task = new CountedTask(&RecordCall, reinterpret_cast<char*>(&record), "Tests::RecordCall");
    EXPECT_EQ(task->GetMyClassName(), "RunFunctionThread for Tests::RecordCall");
    const int destroyedBefore = gDestroyed.load();
    EXPECT_TRUE(task->Start(&done));
    EXPECT_EQ(done.Wait(5000, 1), 1u);
    EXPECT_EQ(record.calls.load(), 1);
    // The worker puts "WorkThread for " before the task's own name, which is itself
    // "RunFunctionThread for " plus the text given to the constructor.
    EXPECT_EQ(record.workerName, "WorkThread for RunFunctionThread for Tests::RecordCall");
    // Deletion may come after the completion signal, so it is polled for instead of being checked
    // at once.
    EXPECT_TRUE(WaitUntil([&] { return gDestroyed.load() == destroyedBefore + 1; }));
}

TEST(RunOnceThread, StartOnAGivenWorkerUsesIt) {
    Record record;
    Condition done;
    WorkThread* worker = ThreadPool::GetSingleton()->GetThread(2000);
    ASSERT_NE(worker, nullptr);
    auto* task = new RunFunctionThread(&RecordCall, reinterpret_cast<char*>(&record), "Tests::Given");
    task->Start(worker, &done);
    EXPECT_EQ(done.Wait(5000, 1), 1u);
    EXPECT_EQ(record.worker.load(), worker);
}

// Throw never returns normally, so the signal, the deletion and the log line must all come from
// the code that calls the task function.
TEST(RunOnceThread, ATaskThatThrowsStillCompletesAndIsDeleted) {
    LogCapture log(logger);
    Condition done;
    const int destroyedBefore = gDestroyed.load();
    auto* task = new CountedTask(&Throw, nullptr, "Tests::Throw");
    task->Start(&done);
    EXPECT_EQ(done.Wait(5000, 1), 1u);
    EXPECT_TRUE(WaitUntil([&] { return gDestroyed.load() == destroyedBefore + 1; }));
    EXPECT_TRUE(WaitUntil([&] { return log.Has(Log::ERR, "Caught Exception: task failed"); }));
}

TEST(RunOnceThread, WithEveryWorkerBusyStartNoWaitSkipsAndStartWaits) {
    // The counts below need a pool nobody has used, an empty skip list and gDestroyed at 0, which
    // only a fresh process gives.
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        std::string problems;
        Gate gate;
        gGate = &gate;
        FillPool(40);

        // May be skipped: after about 500 ms, completion, skip function, kept until the next skip.
        Record first;
        Condition firstDone;
        auto* skipped = new CountedTask(&RecordCall, reinterpret_cast<char*>(&first), "Tests::First", &RecordSkip);
        auto start = Clock::now();
        skipped->StartNoWait(&firstDone);
        long long elapsed = MsSince(start);
        SCENARIO_CHECK(problems, elapsed >= 490 && elapsed < 2000, "skipped after 500 ms: " + std::to_string(elapsed));
        // A time-out of 0 does not wait, so the completion must already be signalled when
        // StartNoWait returns.
        SCENARIO_CHECK(problems, firstDone.Wait(0, 1) == 1u, "completion on skip");
        SCENARIO_CHECK(problems, first.skips.load() == 1 && first.calls.load() == 0, "skip function, no call");
        SCENARIO_CHECK(problems, gDestroyed.load() == 0, "skipped task kept");

        Record second;
        auto* next = new CountedTask(&RecordCall, reinterpret_cast<char*>(&second), "Tests::Second", &RecordSkip);
        next->StartNoWait(nullptr);
        // The second skip deletes the first task and lists its own, so the count is 1 and not 2.
        SCENARIO_CHECK(problems, gDestroyed.load() == 1, "earlier skipped task deleted at the next skip");
        SCENARIO_CHECK(problems, RunFunctionThread::sDeleteList.count(next) == 1, "latest skipped task listed");

        // Must run: the starter blocks until a worker comes back, then the task runs.
        Record third;
        Condition thirdDone;
        // Stays at -1 until Start has returned in the other thread.
        std::atomic<long long> startMs{-1};
        std::thread starter([&] {
            const auto t0 = Clock::now();
            (new RunFunctionThread(&RecordCall, reinterpret_cast<char*>(&third), "Tests::Third"))->Start(&thirdDone);
            startMs.store(MsSince(t0));
        });
        // 700 ms is longer than the 500 ms after which StartNoWait gave up, so a starter still
        // blocked here shows that Start does not skip.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        SCENARIO_CHECK(problems, startMs.load() == -1, "starter still blocked");
        gate.Open();
        starter.join();
        // The bound is 650 and not 700 because the starter reads its clock a little after the
        // thread was created, when the sleep may already be running.
        SCENARIO_CHECK(problems, startMs.load() >= 650, "blocked until a worker came back");
        SCENARIO_CHECK(problems, thirdDone.Wait(5000, 1) == 1u && third.calls.load() == 1, "must-run task ran");
        return problems;
    });
}

TEST(RunOnceThread, PauseAllHoldsWaitingLoopsUntilResumeAll) {
    RunOnceThread::ResumeAllThreads();  // nothing to resume: nothing happens
    EXPECT_EQ(RunOnceThread::gPauseCondition, nullptr);

    RunOnceThread::PauseAllThreads();
    ReleasableCondition* pause = RunOnceThread::gPauseCondition;
    ASSERT_NE(pause, nullptr);
    // A second pause keeps the same condition. Pauses do not nest, so the single resume below is
    // enough to free the loops.
    RunOnceThread::PauseAllThreads();
    EXPECT_EQ(RunOnceThread::gPauseCondition, pause);

    std::atomic<int> passed{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 3; ++i)
        loops.emplace_back([&] {
            RunOnceThread::WaitOnPause();
            ++passed;
        });
    // Gives the three threads time to reach WaitOnPause; without it a count of 0 could just mean
    // that they had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(passed.load(), 0);

    RunOnceThread::ResumeAllThreads();
    EXPECT_EQ(RunOnceThread::gPauseCondition, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return passed.load() == 3; }, 2000));
    for (auto& loop : loops)
        loop.join();

    const auto start = Clock::now();
    RunOnceThread::WaitOnPause();  // no pause: returns at once
    EXPECT_LT(MsSince(start), 100);
}
