#pragma once
// The process-wide pool of workers for short jobs. A caller takes a worker with GetThread and
// gives it a job with WorkThread::DoThis; the worker returns itself when the job is done. The
// pool grows on demand up to its maximum; a caller that is itself a worker running a job always
// gets one, even beyond the maximum (so that jobs that start jobs cannot starve the pool), and
// the surplus is killed as it comes back. Exhaustion and heavy use go to the alert log.

#include <pthread.h>

#include <atomic>
#include <set>

#include "Condition.h"
#include "Mutex.h"

class WorkThread;

class ThreadPool {
public:
    explicit ThreadPool(unsigned int maximum);
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool; the first call creates it with numberOfThreads as its maximum.
    static ThreadPool* GetSingleton();
    // A worker marked busy, ready for DoThis; null when none could be had within timeoutMs
    // (at once when timeoutMs is 0 or less).
    WorkThread* GetThread(int timeoutMs);
    // Called by the worker itself when its job is done.
    void ReturnThread(WorkThread* worker);
    // Stores the new maximum and kills idle workers while there are more workers than that;
    // surplus busy ones are killed as they come back.
    void SetMaximumThreads(unsigned int maximum);
    unsigned int GetMaximumThreads() const;
    // Workers running a job, and idle workers ready for one.
    unsigned int GetActiveThreads() const;
    unsigned int GetAvailableThreads() const;
    // Whether the given thread is a worker running a job.
    static bool IsWorkThread(pthread_t thread);
    // Waits until no worker runs a job, at most timeoutMs; whether none does. Jobs started
    // meanwhile are waited for too.
    bool WaitUntilIdle(int timeoutMs) const;

    // The maximum given to the pool when it is created; the service host may replace it with
    // the "MaxThreads" setting before the pool is first used.
    static unsigned int numberOfThreads;
    static constexpr unsigned int kDefaultMaximum = 40;

    // The alerts: exhaustion at most every 10 s, heavy use (more than 6/10 of the maximum busy)
    // at most every 120 s, both counted from the last alert of either kind.
    static constexpr long long kExhaustedAlertMs = 10 * 1000;
    static constexpr long long kHeavyUseAlertMs = 120 * 1000;
    static constexpr unsigned int kHeavyUseTenths = 6;

    // How long the exit of the process waits for the jobs still running (see ThreadPool.cpp).
    static constexpr int kExitWaitMs = 5000;

private:
    // See ThreadPool.cpp: lets the jobs still running finish before the process's statics go.
    struct ExitGuard {
        ~ExitGuard();
    };
    static const bool gExitGuardArmed;

    void Alerts();

    std::set<pthread_t> mBusyHandles;
    std::set<WorkThread*> mBusy;
    std::set<WorkThread*> mIdle;
    mutable Mutex mMutex;
    Condition mIdleCondition;
    unsigned int mMaximum;

    static std::atomic<ThreadPool*> gSingleton;
    static Mutex& gSingletonMutex;  // never destroyed
};
