#include "HostRouteQueue.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "Log.h"

HostRouteQueue& HostRouteQueue::Shared() {
    static HostRouteQueue* queue = new HostRouteQueue;
    return *queue;
}

HostRouteQueue::~HostRouteQueue() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mPosted.notify_all();
    if (mWorker != nullptr && mWorkerPid == ::getpid()) {
        mWorker->join();
        delete mWorker;
    }
}

HostRouteQueue::Ticket HostRouteQueue::Post(std::function<void()> job) {
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mWorker != nullptr && mWorkerPid != ::getpid()) {
            // Forked: the parent's worker did not come along, and its unfinished jobs are the
            // parent's to run.
            mWorker = nullptr;
            mJobs.clear();
            mLastDone = mLastPosted;
        }
        // The worker starts with the first job: a process that never records a pair has none.
        if (mWorker == nullptr) {
            mWorkerPid = ::getpid();
            mWorker = new std::thread(&HostRouteQueue::Work, this);
        }
        mJobs.push_back(std::move(job));
        ticket = ++mLastPosted;
    }
    mPosted.notify_one();
    return ticket;
}

void HostRouteQueue::WaitFor(Ticket ticket) {
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [&] { return mLastDone >= ticket; });
}

void HostRouteQueue::Work() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mPosted.wait(lock, [&] { return !mJobs.empty() || mStopping; });
        // Jobs posted before the stop still run, so that no waiter is left behind.
        if (mJobs.empty()) return;
        std::function<void()> job = std::move(mJobs.front());
        mJobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logger.Write(Log::ERR, "HostRouteQueue: a route change failed: %s", e.what());
        } catch (...) {
            logger.Write(Log::ERR, "HostRouteQueue: a route change failed");
        }
        lock.lock();
        ++mLastDone;
        mDone.notify_all();
    }
}
