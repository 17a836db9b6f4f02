#include "MutexLocker.h"

#include <algorithm>

#include "Mutex.h"

MutexLocker::MutexLocker(Mutex* mutex) {
    Lock(mutex);
}

MutexLocker::~MutexLocker() {
    for (auto it = mHeld.rbegin(); it != mHeld.rend(); ++it)
        (*it)->Unlock();
}

void MutexLocker::Lock(Mutex* mutex) {
    if (mutex == nullptr)
        return;
    mutex->Lock();
    mHeld.push_back(mutex);
}

void MutexLocker::Unlock(Mutex* mutex) {
    auto it = std::find(mHeld.begin(), mHeld.end(), mutex);
    if (it == mHeld.end())
        return;
    (*it)->Unlock();
    mHeld.erase(it);
}
