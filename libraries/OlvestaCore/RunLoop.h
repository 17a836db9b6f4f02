#pragma once
// The desktop application's main thread: one-shot timers and posted work, run one at a time on
// the thread that calls Run(). Other threads may post work and stop the loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Runs fn on the loop's thread after delay (a one-shot timer).
    void After(Clock::duration delay, std::function<void()> fn);
    // Runs fn on the loop's thread as soon as it can.
    void Post(std::function<void()> fn) { After(Clock::duration::zero(), std::move(fn)); }
    // Runs timers and posted work until Stop(); pending work stays queued for a later Run().
    void Run();
    void Stop();

private:
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>> mQueue;
    uint64_t mSeq = 0;
    bool mStop = false;
};
