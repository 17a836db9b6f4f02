/*
 * Runs pooled jobs one at a time. DoThis stores the name, job and argument and then signals mWork;
 * ThreadIterate wakes, runs the job, clears all three and returns the worker to the pool. A stop
 * request uses the same signal, so the stop flag is tested before any job is run.
 */
#include "WorkThread.h"

#include <cstdio>
#include <exception>

#include "Log.h"
#include "ThreadPool.h"

WorkThread::WorkThread() {
    mPauseExempt = true;
}

WorkThread::~WorkThread() = default;

std::string WorkThread::GetMyClassName() const {
    std::lock_guard<std::mutex> lock(mNameMutex);
    return mName.empty() ? std::string("Idle WorkThread") : "WorkThread for " + mName;
}

bool WorkThread::Pause() {
    return true;
}

void WorkThread::StopNextLoop(bool join) {
    _StopNextLoop(join);
    mWork.Signal(1);
}

void WorkThread::Kill() {
    StopNextLoop(false);
    mWork.Signal(1);
}

void WorkThread::DoThis(Job job, char* argument, std::string const& name) {
    {
        std::lock_guard<std::mutex> lock(mNameMutex);
        mName = name;
    }
    mJob = job;
    mArgument = argument;
    // Signalled last, so the woken thread finds the job and argument already set.
    mWork.Signal(1);
}

void WorkThread::ThreadIterate() {
    while (mWork.Wait() == 0) {
        if (MyStopFlag())
            return;
    }
    if (MyStopFlag())
        return;
    if (mJob != nullptr)
        RunJob();
    // Cleared before ReturnThread: once back in the pool, the worker may get a new job, which
    // later clearing would wipe out.
    mJob = nullptr;
    mArgument = nullptr;
    {
        std::lock_guard<std::mutex> lock(mNameMutex);
        mName.clear();
    }
    ThreadPool::GetSingleton()->ReturnThread(this);
}

void WorkThread::RunJob() {
    try {
        // A job that keeps returning true repeats until the stop flag is set.
        while (mJob(mArgument)) {
            logger.Write(Log::ERR, "WorkThread %p called function: %p", static_cast<void*>(this),
                         reinterpret_cast<void*>(mJob));
            if (MyStopFlag())
                break;
        }
    } catch (const std::exception& e) {
        logger.Write(Log::ERR, "Caught Exception: %s", e.what());
    } catch (...) {
        logger.Write(Log::ERR, "Caught Exception!");
        std::printf("**** Caught Exception!!!\n");
        std::fflush(stdout);
    }
}
