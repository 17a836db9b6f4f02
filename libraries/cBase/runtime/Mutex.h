#pragma once
// A recursive lock. Ownership is by the calling OS thread; the owner may lock again and must
// unlock as often. Unlocking by a thread that does not own the lock changes nothing.

#include <pthread.h>

#include <atomic>
#include <cstdint>

class Condition;

class Mutex {
public:
    // A recursive lock without diagnostics.
    Mutex();
    // The same with the diagnostic Condition; the flag switches diagnostic mode on, in which a
    // waiting Lock reports every 5 seconds of waiting to the main log.
    explicit Mutex(bool diagnostic);
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();
    // True when the caller already owned the lock (one more level) or it was free; never waits.
    bool TryLock();

private:
    void Acquired(pthread_t self);
    // The report of a diagnostic Lock that has waited more than 5 seconds (the n-th one).
    static void ReportLongWait(int n, pthread_t self, pthread_t owner);

    pthread_mutex_t mMutex;
    // Read without the OS mutex: only the owner itself can find its own handle here, so a
    // relaxed atomic read is enough to answer "do I own it?".
    std::atomic<pthread_t> mOwner{};
    bool mDiagnostic = false;
    Condition* mDiagCondition = nullptr;
    int32_t mLockCount = 0;
};
