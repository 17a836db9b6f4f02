/*
 * Keeps work in a queue ordered by due time and runs it one piece at a time.
 */
#include "RunLoop.h"

void RunLoop::After(Clock::duration delay, std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // mSeq breaks ties, so work due at the same instant runs in the order it was queued.
    mQueue.emplace(std::make_pair(Clock::now() + delay, mSeq++), std::move(fn));
    mWake.notify_all();
}

void RunLoop::Run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
        if (mQueue.empty()) {
            mWake.wait(lock);
            continue;
        }
        auto first = mQueue.begin();
        if (first->first.first > Clock::now()) {
            mWake.wait_until(lock, first->first.first);
            continue;
        }
        std::function<void()> fn = std::move(first->second);
        mQueue.erase(first);
        // Unlocked while fn runs, so fn can call After() or Stop() without deadlock.
        lock.unlock();
        fn();
        lock.lock();
    }
    // Cleared so that Run() can be called again.
    mStop = false;
}

void RunLoop::Stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    mWake.notify_all();
}
