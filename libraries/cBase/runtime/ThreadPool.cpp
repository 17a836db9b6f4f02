#include "ThreadPool.h"

#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <mutex>
#include <thread>

#include "Log.h"
#include "MutexLocker.h"
#include "WorkThread.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

pid_t gPoolPid = 0;

}  // namespace

std::atomic<ThreadPool*> ThreadPool::gSingleton{nullptr};
Mutex& ThreadPool::gSingletonMutex = *new Mutex;
unsigned int ThreadPool::numberOfThreads = ThreadPool::kDefaultMaximum;

// A job still running when the process exits would meet the static objects being destroyed
// under it (settings paths, maps, locks): a use after free. exit() runs the exiting thread's
// thread_local destructors before any static destructor or atexit handler, so this guard, armed
// on the main thread while the statics are initialised, lets the running jobs finish first. A
// job that outlasts the wait is left to its fate; a forked child, whose copy of the pool has no
// workers, does not wait at all.
const bool ThreadPool::gExitGuardArmed = [] {
    thread_local ExitGuard guard;
    (void)guard;
    return true;
}();

ThreadPool::ExitGuard::~ExitGuard() {
    ThreadPool* pool = gSingleton.load();
    if (pool == nullptr || gPoolPid != getpid() || IsWorkThread(pthread_self()))
        return;
    if (!pool->WaitUntilIdle(kExitWaitMs))
        std::fprintf(stderr, "ThreadPool: jobs still running at exit after %d ms\n", kExitWaitMs);
}

ThreadPool::ThreadPool(unsigned int maximum) : mMaximum(maximum) {}

ThreadPool::~ThreadPool() = default;

ThreadPool* ThreadPool::GetSingleton() {
    ThreadPool* pool = gSingleton.load();
    if (pool != nullptr)
        return pool;
    MutexLocker lock(&gSingletonMutex);
    pool = gSingleton.load();
    if (pool == nullptr) {
        pool = new ThreadPool(numberOfThreads);
        gPoolPid = getpid();
        gSingleton.store(pool);
    }
    return pool;
}

bool ThreadPool::IsWorkThread(pthread_t thread) {
    ThreadPool* pool = gSingleton.load();
    if (pool == nullptr)
        return false;
    // Under the pool mutex: the set may be changing on another thread right now.
    MutexLocker lock(&pool->mMutex);
    return pool->mBusyHandles.count(thread) != 0;
}

bool ThreadPool::WaitUntilIdle(int timeoutMs) const {
    const auto start = Clock::now();
    for (;;) {
        {
            MutexLocker lock(&mMutex);
            if (mBusy.empty())
                return true;
        }
        if (MsSince(start) >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

unsigned int ThreadPool::GetMaximumThreads() const {
    MutexLocker lock(&mMutex);
    return mMaximum;
}

unsigned int ThreadPool::GetActiveThreads() const {
    MutexLocker lock(&mMutex);
    return static_cast<unsigned int>(mBusy.size());
}

unsigned int ThreadPool::GetAvailableThreads() const {
    MutexLocker lock(&mMutex);
    return static_cast<unsigned int>(mIdle.size());
}

void ThreadPool::Alerts() {
    static std::mutex& alertMutex = *new std::mutex;  // outlives callers at exit
    static Clock::time_point lastAlert = Clock::now();  // the first call of the process

    size_t idle = 0;
    size_t busy = 0;
    unsigned int maximum = 0;
    {
        MutexLocker lock(&mMutex);
        idle = mIdle.size();
        busy = mBusy.size();
        maximum = mMaximum;
    }
    const bool callerIsWorker = IsWorkThread(pthread_self());

    std::lock_guard<std::mutex> guard(alertMutex);
    const long long sinceAlert = MsSince(lastAlert);
    if (idle == 0 && busy >= maximum && !callerIsWorker && sinceAlert > kExhaustedAlertMs) {
        alertLogger.Write(Log::EVENT, "Failure: ThreadPool is out of the %d available thereads.",
                          static_cast<int>(maximum));
        lastAlert = Clock::now();
    } else if (maximum > 0 && busy > static_cast<size_t>(maximum) * kHeavyUseTenths / 10 &&
               sinceAlert > kHeavyUseAlertMs) {
        alertLogger.Write(Log::EVENT, "Active worker threads exceeds %d %% of %d available thereads.",
                          static_cast<int>(busy * 100 / maximum), static_cast<int>(maximum));
        lastAlert = Clock::now();
    }
}

WorkThread* ThreadPool::GetThread(int timeoutMs) {
    Alerts();
    MutexLocker lock(&mMutex);
    const auto start = Clock::now();
    const bool callerIsWorker = IsWorkThread(pthread_self());
    while (mIdle.empty()) {
        if (callerIsWorker || mBusy.size() < mMaximum) {
            auto* worker = new WorkThread;
            worker->GetInstance();  // the pool's reference
            mIdle.insert(worker);
            worker->Start();
            break;
        }
        logger.Write(Log::ERR, "********** WAITING FOR A WORKER THREAD *****************\n");
        const long long remaining = timeoutMs - MsSince(start);
        if (remaining <= 0)
            return nullptr;
        lock.Unlock(&mMutex);
        mIdleCondition.Wait(static_cast<unsigned int>(remaining), 0);
        lock.Lock(&mMutex);
    }
    WorkThread* worker = *mIdle.begin();
    mIdle.erase(mIdle.begin());
    mBusy.insert(worker);
    mBusyHandles.insert(worker->GetThreadHandle());
    return worker;
}

void ThreadPool::ReturnThread(WorkThread* worker) {
    MutexLocker lock(&mMutex);
    mBusyHandles.erase(worker->GetThreadHandle());
    mBusy.erase(worker);
    // With this one back, the pool would hold more workers than its maximum: let it go.
    if (mBusy.size() + mIdle.size() >= mMaximum) {
        worker->Kill();
        BaseThread::ReleaseInstance(worker, "");
        return;
    }
    mIdle.insert(worker);
    mIdleCondition.Signal(1);
}

void ThreadPool::SetMaximumThreads(unsigned int maximum) {
    MutexLocker lock(&mMutex);
    mMaximum = maximum;
    while (!mIdle.empty() && mBusy.size() + mIdle.size() > mMaximum) {
        WorkThread* worker = *mIdle.begin();
        worker->Kill();
        BaseThread::ReleaseInstance(worker, "");
        mIdle.erase(mIdle.begin());
    }
}
