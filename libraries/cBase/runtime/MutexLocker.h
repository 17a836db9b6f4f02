#pragma once
// Holds the mutexes it locked and releases the ones still held at scope end, last locked first.

#include <vector>

class Mutex;

class MutexLocker {
public:
    explicit MutexLocker(Mutex* mutex);
    virtual ~MutexLocker();
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    // Locks one more mutex (the same one may be locked again) and records it.
    void Lock(Mutex* mutex);
    // Unlocks the earliest recorded entry of this mutex once and forgets it; a mutex that is
    // not recorded is left alone.
    void Unlock(Mutex* mutex);

private:
    std::vector<Mutex*> mHeld;  // in the order they were locked
};
