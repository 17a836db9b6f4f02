/*
 * Turns a running byte total into rates: Update derives one from the bytes and milliseconds since
 * the last accepted sample, and the getters read the results under the same lock.
 */
#include "ChannelRateInfo.h"

#include <algorithm>

#include "MutexLocker.h"

ChannelRateInfo::ChannelRateInfo() : mLastSample(0) {}

ChannelRateInfo::ChannelRateInfo(const TimeClass& start) : mLastSample(start) {}

void ChannelRateInfo::Update(uint64_t total, const TimeClass& now) {
    MutexLocker lock(&mLock);
    const int64_t elapsedMs =
        (now.mSeconds - mLastSample.mSeconds) * 1000 + (now.mMicroseconds - mLastSample.mMicroseconds) / 1000;
    // An early call changes nothing, so its bytes are counted in the next sample.
    if (elapsedMs < 0 || static_cast<uint64_t>(elapsedMs) < mInterval) return;
    // A total below the last one (the counters were reset) counts as no traffic.
    const uint64_t moved = total >= mLastTotal ? total - mLastTotal : 0;
    const uint64_t rate = elapsedMs == 0 ? 0 : moved * 1000 / static_cast<uint64_t>(elapsedMs);
    if (mSamples == 0) {
        mPeak = rate;
        mAverage = rate;
        mSamples = 1;
    } else {
        mPeak = std::max(mPeak, rate);
        // The running mean needs no list of past rates. Whole-number division drops the remainder:
        // 1000 followed by 501 gives 750.
        mAverage = (rate + mSamples * mAverage) / (mSamples + 1);
        ++mSamples;
    }
    mLastTotal = total;
    mLastSample = now;
}

void ChannelRateInfo::Reset() {
    MutexLocker lock(&mLock);
    mPeak = 0;
    mAverage = 0;
    mSamples = 0;
}

uint64_t ChannelRateInfo::GetPeak() const {
    MutexLocker lock(&mLock);
    return mPeak;
}

uint64_t ChannelRateInfo::GetAverage() const {
    MutexLocker lock(&mLock);
    return mAverage;
}

uint64_t ChannelRateInfo::GetSamples() const {
    MutexLocker lock(&mLock);
    return mSamples;
}
