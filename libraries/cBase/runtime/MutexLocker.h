#pragma once
// Holds the mutexes it locked and releases the ones still held at scope end, last locked first.

#include <cstddef>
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
    // The held mutexes in the order they were locked: the first few in place (a locker almost
    // always holds one, and taking a lock must not allocate), any further ones in mMore.
    static constexpr size_t kInline = 4;
    Mutex*& At(size_t i) { return i < kInline ? mInline[i] : mMore[i - kInline]; }
    Mutex* mInline[kInline] = {};
    std::vector<Mutex*> mMore;
    size_t mCount = 0;
};
