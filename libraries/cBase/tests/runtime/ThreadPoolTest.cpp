// The worker pool: exhaustion, the extra worker for a worker, jobs that throw, the maximum and
// the alerts. Every case runs in a fresh process, so that it sees a pool nobody used before.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BaseThread.h"
#include "ThreadPool.h"
#include "ThreadsTestUtil.h"
#include "WorkThread.h"

using namespace threadstest;

namespace {

// Shared by the jobs of one scenario (jobs are plain functions).
Gate* gGate = nullptr;
std::atomic<int> gStarted{0};
std::atomic<int> gFinished{0};

bool BlockJob(char*) {
    ++gStarted;
    gGate->Wait();
    ++gFinished;
    return false;
}

bool QuickJob(char*) {
    ++gFinished;
    return false;
}

// The job of a worker that itself asks the pool for a worker.
struct AskRequest {
    Gate ask;
    std::atomic<WorkThread*> extra{nullptr};
    std::atomic<bool> asked{false};
    std::atomic<bool> extraRan{false};
    std::atomic<BaseThread*> extraSelf{nullptr};
};

bool ExtraJob(char* argument) {
    auto* request = reinterpret_cast<AskRequest*>(argument);
    BaseThread* self = BaseThread::CurrentThread();
    request->extraSelf.store(self);
    BaseThread::ReleaseInstance(self, "");
    request->extraRan.store(true);
    return false;
}

bool AskJob(char* argument) {
    auto* request = reinterpret_cast<AskRequest*>(argument);
    ++gStarted;
    request->ask.Wait();
    WorkThread* extra = ThreadPool::GetSingleton()->GetThread(0);
    if (extra != nullptr)
        extra->DoThis(&ExtraJob, argument, "ExtraJob");
    request->extra.store(extra);
    request->asked.store(true);
    gGate->Wait();
    ++gFinished;
    return false;
}

bool ThrowStdJob(char*) {
    throw std::runtime_error("boom");
}

bool ThrowOtherJob(char*) {
    throw 42;
}

// Takes n workers from the pool and gives each the blocking job.
std::vector<WorkThread*> FillWith(int n, std::string& problems) {
    std::vector<WorkThread*> workers;
    for (int i = 0; i < n; ++i) {
        WorkThread* worker = ThreadPool::GetSingleton()->GetThread(2000);
        if (worker == nullptr) {
            problems += "no worker " + std::to_string(i) + "; ";
            break;
        }
        worker->DoThis(&BlockJob, nullptr, "BlockJob");
        workers.push_back(worker);
    }
    WaitUntil([&] { return gStarted.load() == static_cast<int>(workers.size()); });
    return workers;
}

// A static object the exit of the process destroys; its destructor lingers, so that a job still
// running at that moment would see it gone.
struct ExitWitness {
    std::atomic<bool> alive{true};
    ~ExitWitness() {
        alive.store(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
};
ExitWitness gWitness;

// Runs past the exit of the process, then looks whether the statics are still there.
bool LateJob(char* argument) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<intptr_t>(argument)));
    if (!gWitness.alive.load())
        std::_Exit(3);
    return false;
}

// Whether the worker has come back idle (it is no longer among the busy ones).
bool BackInPool(WorkThread* worker) {
    return WaitUntil([&] { return !ThreadPool::IsWorkThread(worker->GetThreadHandle()); });
}

}  // namespace

TEST(ThreadPool, FortyBusyWorkersRefuseOthersButGiveAWorkerAnExtraOne) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        std::string problems;
        LogCapture log(logger);
        LogCapture alerts(alertLogger);
        Gate gate;
        gGate = &gate;
        ThreadPool* pool = ThreadPool::GetSingleton();
        SCENARIO_CHECK(problems, pool->GetMaximumThreads() == 40, "maximum 40");

        // 39 blocking jobs and one job that will ask for a worker itself: 40 busy.
        std::vector<WorkThread*> workers = FillWith(39, problems);
        AskRequest request;
        WorkThread* asker = pool->GetThread(2000);
        SCENARIO_CHECK(problems, asker != nullptr, "40th worker");
        if (asker == nullptr)
            return problems;
        asker->DoThis(&AskJob, reinterpret_cast<char*>(&request), "AskJob");
        WaitUntil([&] { return gStarted.load() == 40; });
        workers.push_back(asker);
        SCENARIO_CHECK(problems, std::set<WorkThread*>(workers.begin(), workers.end()).size() == 40,
                       "40 distinct workers");
        SCENARIO_CHECK(problems, asker->GetMyClassName() == "WorkThread for AskJob", "busy worker's name");

        // A caller that is not a worker gets none, at once with a time-out of 0.
        auto start = Clock::now();
        SCENARIO_CHECK(problems, pool->GetThread(0) == nullptr, "non-worker refused");
        SCENARIO_CHECK(problems, MsSince(start) < 500, "refused at once");
        SCENARIO_CHECK(problems, log.Has(Log::ERR, "********** WAITING FOR A WORKER THREAD *****************"),
                       "waiting line");
        start = Clock::now();
        SCENARIO_CHECK(problems, pool->GetThread(300) == nullptr, "refused after its time-out");
        SCENARIO_CHECK(problems, MsSince(start) >= 290, "waited its time-out");

        // A worker asking gets a 41st worker, which ends once its job has returned.
        request.ask.Open();
        WaitUntil([&] { return request.extraRan.load(); });
        WorkThread* extra = request.extra.load();
        SCENARIO_CHECK(problems, extra != nullptr, "worker got an extra worker");
        SCENARIO_CHECK(problems, request.extraSelf.load() == extra, "extra worker ran the job");
        SCENARIO_CHECK(problems, std::find(workers.begin(), workers.end(), extra) == workers.end(),
                       "extra worker is a new one");
        SCENARIO_CHECK(problems, WaitUntil([&] { return !BaseThread::IsRunning(extra); }),
                       "extra worker ended after its job");
        // No exhaustion alert within the first 10 s of the process.
        SCENARIO_CHECK(problems, !alerts.Has(Log::EVENT, "Failure: ThreadPool is out"), "no early alert");

        // A waiting non-worker gets the first worker that comes back.
        std::atomic<WorkThread*> waited{nullptr};
        std::atomic<long long> waitedMs{-1};
        std::thread waiter([&] {
            const auto t0 = Clock::now();
            WorkThread* worker = ThreadPool::GetSingleton()->GetThread(5000);
            waitedMs.store(MsSince(t0));
            waited.store(worker);
            if (worker != nullptr)
                worker->DoThis(&QuickJob, nullptr, "QuickJob");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.Open();
        waiter.join();
        SCENARIO_CHECK(problems, waited.load() != nullptr, "waiting caller served");
        SCENARIO_CHECK(problems, waitedMs.load() >= 250 && waitedMs.load() < 5000,
                       "served when a worker came back: " + std::to_string(waitedMs.load()));

        // Everything back: a worker is had at once again.
        for (auto* worker : workers)
            BackInPool(worker);
        WorkThread* again = pool->GetThread(0);
        SCENARIO_CHECK(problems, again != nullptr, "idle worker after the jobs");
        if (again != nullptr)
            again->DoThis(&QuickJob, nullptr, "QuickJob");
        return problems;
    });
}

// The process exits while a job runs: the job finishes before any static object is destroyed.
TEST(ThreadPool, AJobRunningAtExitFinishesBeforeTheStaticsGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WorkThread* worker = ThreadPool::GetSingleton()->GetThread(2000);
            if (worker == nullptr)
                std::_Exit(2);
            worker->DoThis(&LateJob, reinterpret_cast<char*>(intptr_t{300}), "LateJob");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A job that outlasts the wait does not hold the exit for ever.
TEST(ThreadPool, TheExitWaitsForARunningJobOnlySoLong) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WorkThread* worker = ThreadPool::GetSingleton()->GetThread(2000);
            if (worker == nullptr)
                std::_Exit(2);
            worker->DoThis(&LateJob, reinterpret_cast<char*>(intptr_t{120000}), "LateJob");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "jobs still running at exit after 5000 ms");
}

TEST(ThreadPool, AJobThatThrowsLeavesItsWorkerReusable) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        std::string problems;
        LogCapture log(logger);
        ThreadPool* pool = ThreadPool::GetSingleton();

        WorkThread* worker = pool->GetThread(0);
        SCENARIO_CHECK(problems, worker != nullptr, "a worker");
        if (worker == nullptr)
            return problems;
        worker->DoThis(&ThrowStdJob, nullptr, "ThrowStdJob");
        SCENARIO_CHECK(problems, WaitUntil([&] { return log.Has(Log::ERR, "Caught Exception: boom"); }),
                       "std::exception logged with its text");
        SCENARIO_CHECK(problems, BackInPool(worker), "back after std::exception");

        // The only worker of the process is handed out again.
        WorkThread* second = pool->GetThread(0);
        SCENARIO_CHECK(problems, second == worker, "same worker again");
        if (second == nullptr)
            return problems;
        second->DoThis(&ThrowOtherJob, nullptr, "ThrowOtherJob");
        SCENARIO_CHECK(problems, WaitUntil([&] { return log.Has(Log::ERR, "Caught Exception!"); }),
                       "other exception logged");
        SCENARIO_CHECK(problems, BackInPool(worker), "back after another exception");

        WorkThread* third = pool->GetThread(0);
        SCENARIO_CHECK(problems, third == worker, "same worker a third time");
        if (third == nullptr)
            return problems;
        gFinished.store(0);
        third->DoThis(&QuickJob, nullptr, "QuickJob");
        SCENARIO_CHECK(problems, WaitUntil([&] { return gFinished.load() == 1; }), "job after exceptions ran");
        SCENARIO_CHECK(problems, BaseThread::IsRunning(worker), "worker still running");
        SCENARIO_CHECK(problems, BackInPool(worker) && worker->GetMyClassName() == "Idle WorkThread",
                       "idle name");
        return problems;
    });
}

TEST(ThreadPool, LoweredMaximumKillsIdleWorkersAtOnceAndBusyOnesAsTheyReturn) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        std::string problems;
        Gate gate;
        gGate = &gate;
        ThreadPool* pool = ThreadPool::GetSingleton();

        // Eight workers: three come back idle, five stay busy.
        std::vector<WorkThread*> idle;
        for (int i = 0; i < 3; ++i)
            idle.push_back(pool->GetThread(1000));
        std::vector<WorkThread*> busy = FillWith(5, problems);
        for (auto* worker : idle)
            if (worker != nullptr)
                worker->DoThis(&QuickJob, nullptr, "QuickJob");
        for (auto* worker : idle)
            if (worker != nullptr)
                BackInPool(worker);

        pool->SetMaximumThreads(4);
        SCENARIO_CHECK(problems, pool->GetMaximumThreads() == 4, "new maximum");
        for (auto* worker : idle)
            SCENARIO_CHECK(problems, WaitUntil([&] { return !BaseThread::IsRunning(worker); }), "idle killed");
        for (auto* worker : busy)
            SCENARIO_CHECK(problems, BaseThread::IsRunning(worker), "busy untouched");

        // As the five come back, the first finds four others and goes; the rest stay (4 workers).
        // (A killed worker may be deleted at any time: only its handle and address are used.)
        std::vector<pthread_t> handles;
        for (auto* worker : busy)
            handles.push_back(worker->GetThreadHandle());
        gFinished.store(0);
        gate.Open();
        WaitUntil([&] { return gFinished.load() == 5; });
        for (pthread_t handle : handles)
            WaitUntil([&] { return !ThreadPool::IsWorkThread(handle); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int running = 0;
        for (auto* worker : busy)
            running += BaseThread::IsRunning(worker);
        SCENARIO_CHECK(problems, running == 4, "four workers remain, got " + std::to_string(running));
        return problems;
    });
}

TEST(ThreadPool, ExhaustionAlertComesNoEarlierThanTenSecondsAndAtMostOncePerTen) {
    RUN_IN_FRESH_PROCESS([]() -> std::string {
        std::string problems;
        LogCapture alerts(alertLogger);
        Gate gate;
        gGate = &gate;
        const auto first = Clock::now();  // the first GetThread of the process follows
        std::vector<WorkThread*> workers = FillWith(40, problems);
        ThreadPool* pool = ThreadPool::GetSingleton();
        pool->GetThread(0);
        SCENARIO_CHECK(problems, alerts.Count(Log::EVENT, "Failure: ThreadPool") == 0, "not before 10 s");

        std::this_thread::sleep_for(std::chrono::milliseconds(10300) - (Clock::now() - first));
        pool->GetThread(0);
        pool->GetThread(0);
        SCENARIO_CHECK(problems,
                       alerts.Count(Log::EVENT, "Failure: ThreadPool is out of the 40 available thereads.") == 1,
                       "one exhaustion alert");
        // The gate lives on this stack: every job must be past it before the scenario returns.
        gate.Open();
        SCENARIO_CHECK(problems, WaitUntil([&] { return gFinished.load() == 40; }), "the 40 jobs finished");
        return problems;
    });
}
