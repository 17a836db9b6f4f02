#pragma once
// An event object whose signals are the bits of a 32-bit word. Threads sleep on it and are woken
// by `Signal` (bits for a matching waiter) or `Broadcast` (ends every wait in progress). A wait
// returns the bits it was waiting for (0 on a time-out) and always clears the whole word.

#include <pthread.h>

#include <atomic>
#include <cstdint>

class RWMutex;

class Condition {
public:
    Condition();
    virtual ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // ORs the bits into the signal word and wakes every waiter; waiters whose mask does not
    // match wait on.
    void Signal(unsigned int bits);
    // Ends every wait in progress (the generation advances) after ORing the bits in.
    void Broadcast(unsigned int bits);
    // Waits without limit for any bit or a broadcast; returns the signal word.
    unsigned int Wait();
    // Waits at most ms milliseconds for a bit of the mask (any bit when the mask is 0) or a
    // broadcast; returns the masked bits, 0 on a time-out.
    unsigned int Wait(unsigned int ms, unsigned int mask);
    // As Wait(ms, mask) without a time limit.
    unsigned int WaitOnSignal(unsigned int mask);
    // Clears the given bits of the signal word.
    void ResetSignals(unsigned int mask);

private:
    friend class RWMutex;

    // The generation now; a wait that starts from it ends on any later broadcast. Lets a caller
    // that checks its own state under another lock take the snapshot before it lets go of that
    // lock, so that a broadcast made after the check cannot be missed.
    int32_t Generation() const { return mGeneration.load(std::memory_order_acquire); }
    // The common wait: from the given generation, with an optional limit (timed false: none).
    unsigned int WaitFrom(int32_t generation, bool timed, unsigned int ms, unsigned int mask);

    uint32_t mSignals = 0;
    std::atomic<int32_t> mGeneration{0};
    pthread_mutex_t mMutex;
    pthread_cond_t mCond;
};
