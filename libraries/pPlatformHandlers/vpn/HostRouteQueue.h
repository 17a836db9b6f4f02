#pragma once
// The host routes of the address pairs in use, made and removed in the order the pairs change.
//
// Each route change runs the route tool as a child process: milliseconds, more under load. A
// set-up's answer must not wait behind it on the connect-server socket's thread, so a pair that
// is recorded there queues its route here and goes on. One worker runs the queued commands one
// at a time, in the order they were posted; an operation that must see its route change done
// (a pair dropped, the table cleared) posts it and waits for it. So a route is never removed
// before an add posted earlier has run, nor added after a removal posted earlier, and the
// routes end as the table's changes left them.
//
// Thread safety: every operation may be called from any thread, also with the in-use lock held
// (the worker takes no lock of the caller's). A job must not post to the queue and wait itself.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class HostRouteQueue {
public:
    using Ticket = std::uint64_t;

    // The process's one queue, used by the private-address manager. Never destroyed: a pair may
    // still be dropped while the process exits.
    static HostRouteQueue& Shared();

    HostRouteQueue() = default;
    HostRouteQueue(const HostRouteQueue&) = delete;
    HostRouteQueue& operator=(const HostRouteQueue&) = delete;
    // Waits for the jobs already posted, then stops the worker.
    ~HostRouteQueue();

    // Queues job after every job posted before; returns at once with its ticket.
    Ticket Post(std::function<void()> job);
    // Returns once the job of ticket and every job posted before it have run.
    void WaitFor(Ticket ticket);
    // Post and wait: the job runs after every job posted before it, and has run on return.
    void Run(std::function<void()> job) { WaitFor(Post(std::move(job))); }

private:
    void Work();

    std::mutex mMutex;
    std::condition_variable mPosted;
    std::condition_variable mDone;
    std::deque<std::function<void()>> mJobs;
    Ticket mLastPosted = 0;
    Ticket mLastDone = 0;
    // Held by pointer: in a forked child the parent's thread object is left alone (not joined,
    // not destroyed), since the thread it names does not exist there.
    std::thread* mWorker = nullptr;
    // The process whose worker it is: a child forked from it has the queue but not the thread.
    int mWorkerPid = 0;
    bool mStopping = false;
};
