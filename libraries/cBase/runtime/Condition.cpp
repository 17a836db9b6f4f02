/*
 * Threads sleep here until signal bits, a broadcast or a deadline wakes them. All waits go through
 * WaitFrom, which tests the bits and generation under mMutex. Bits persist until a wait returns or
 * they are reset, so a signal sent before the wait still counts, while an earlier broadcast counts
 * only through its bits.
 */
#include "Condition.h"

#include <cerrno>
#include <ctime>

Condition::Condition() {
    pthread_mutex_init(&mMutex, nullptr);
    // Deadlines run on the monotonic clock: a change of the wall clock must neither end a wait
    // early nor stretch it by the size of the change.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mCond, &attr);
    pthread_condattr_destroy(&attr);
}

Condition::~Condition() {
    pthread_cond_destroy(&mCond);
    pthread_mutex_destroy(&mMutex);
}

void Condition::Signal(unsigned int bits) {
    pthread_mutex_lock(&mMutex);
    mSignals |= bits;
    pthread_cond_broadcast(&mCond);
    pthread_mutex_unlock(&mMutex);
}

void Condition::Broadcast(unsigned int bits) {
    pthread_mutex_lock(&mMutex);
    // Advanced under the mutex, so no waiter can test the old value and then sleep through the
    // broadcast.
    mGeneration.fetch_add(1, std::memory_order_acq_rel);
    mSignals |= bits;
    pthread_cond_broadcast(&mCond);
    pthread_mutex_unlock(&mMutex);
}

unsigned int Condition::Wait() {
    return WaitFrom(Generation(), false, 0, 0);
}

unsigned int Condition::Wait(unsigned int ms, unsigned int mask) {
    return WaitFrom(Generation(), true, ms, mask);
}

unsigned int Condition::WaitOnSignal(unsigned int mask) {
    return WaitFrom(Generation(), false, 0, mask);
}

void Condition::ResetSignals(unsigned int mask) {
    pthread_mutex_lock(&mMutex);
    mSignals &= ~mask;
    pthread_mutex_unlock(&mMutex);
}

unsigned int Condition::WaitFrom(int32_t generation, bool timed, unsigned int ms, unsigned int mask) {
    timespec deadline{};
    if (timed) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        // Nanoseconds must stay below one second, or the timed wait fails with EINVAL and the loop
        // spins. For example, 2500 ms from 10 s + 700000000 ns gives 12 s + 1200000000 ns, carried
        // to 13 s + 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    const uint32_t want = mask ? mask : ~0u;
    unsigned int result = 0;
    pthread_mutex_lock(&mMutex);
    for (;;) {
        result = mSignals & want;
        if (result != 0 || mGeneration.load(std::memory_order_relaxed) != generation)
            break;
        int rc = timed ? pthread_cond_timedwait(&mCond, &mMutex, &deadline)
                       : pthread_cond_wait(&mCond, &mMutex);
        if (rc == ETIMEDOUT) {
            // Bits may have arrived before the mutex was retaken, so they are read once more.
            result = mSignals & want;
            break;
        }
    }
    // A returning waiter takes every bit with it, whatever its mask.
    mSignals = 0;
    pthread_mutex_unlock(&mMutex);
    return result;
}
