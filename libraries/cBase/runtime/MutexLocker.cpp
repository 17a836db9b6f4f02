/*
 * Records each mutex it locks, in order, so that the destructor can unlock the remainder
 * backwards.
 */
#include "MutexLocker.h"

#include "Mutex.h"

MutexLocker::MutexLocker(Mutex* mutex) {
    Lock(mutex);
}

MutexLocker::~MutexLocker() {
    for (size_t i = mCount; i > 0; --i)
        At(i - 1)->Unlock();
}

void MutexLocker::Lock(Mutex* mutex) {
    if (mutex == nullptr)
        return;
    mutex->Lock();
    if (mCount < kInline)
        mInline[mCount] = mutex;
    else
        mMore.push_back(mutex);
    ++mCount;
}

void MutexLocker::Unlock(Mutex* mutex) {
    size_t i = 0;
    while (i < mCount && At(i) != mutex)
        ++i;
    if (i == mCount)
        return;
    At(i)->Unlock();
    // Closes the gap to keep the locking order. Going from 5 entries to 4 drops the last of mMore;
    // from 4 to 3 leaves mMore untouched.
    for (; i + 1 < mCount; ++i)
        At(i) = At(i + 1);
    --mCount;
    if (mCount >= kInline)
        mMore.pop_back();
}
