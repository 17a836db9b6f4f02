#pragma once
// ChannelRateInfo: the rate of one direction of one transport of a VPN link, sampled from the
// running byte total at most once per interval (5000 ms): the peak and the running mean of the
// sampled rates, in bytes per second. Reset starts peak and mean again from the next sample.
//
// Threads: fed by whichever thread sends or reads; every operation takes the object's lock.

#include <cstdint>

#include "Mutex.h"
#include "TimeClass.h"

class ChannelRateInfo {
public:
    static constexpr uint64_t kIntervalMs = 5000;

    ChannelRateInfo();
    explicit ChannelRateInfo(const TimeClass& start);

    // One sample of the byte total at `now`, taken only when the interval has passed since the
    // last one.
    void Update(uint64_t total, const TimeClass& now);
    // Peak, mean and sample count back to 0 (the last total and sample time stay).
    void Reset();
    uint64_t GetPeak() const;
    uint64_t GetAverage() const;
    uint64_t GetSamples() const;

private:
    mutable Mutex mLock;
    TimeClass mLastSample;
    uint64_t mLastTotal = 0;
    uint64_t mPeak = 0;
    uint64_t mAverage = 0;
    uint64_t mSamples = 0;
    uint64_t mInterval = kIntervalMs;
};
