/*
 * Implements a recursive lock by keeping its own owner handle and depth count on top of a pthread
 * mutex. Lock and TryLock first ask whether the caller is already the owner, and if so only raise
 * the count; otherwise they take the pthread mutex and record the caller through Acquired. Unlock
 * reverses this and frees the pthread mutex only at the outermost level.
 */
#include "Mutex.h"

#include <chrono>

#include "Condition.h"
#include "Log.h"

namespace {

bool IsSelf(pthread_t owner, pthread_t self) {
    // A zero handle stands for "no owner", so it is ruled out before the comparison.
    return owner != pthread_t{} && pthread_equal(owner, self);
}

void InitRecursive(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

}  // namespace

Mutex::Mutex() {
    InitRecursive(&mMutex);
}

Mutex::Mutex(bool diagnostic) : mDiagnostic(diagnostic), mDiagCondition(new Condition) {
    InitRecursive(&mMutex);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mMutex);
    delete mDiagCondition;
}

// Call only with the pthread mutex just taken: mLockCount is a plain integer, kept consistent
// because only the owner changes it.
void Mutex::Acquired(pthread_t self) {
    mLockCount = 1;
    mOwner.store(self, std::memory_order_relaxed);
}

void Mutex::Lock() {
    const pthread_t self = pthread_self();
    // Nested locks never reach the pthread mutex, so one pthread unlock is enough however deep the
    // nesting went.
    if (IsSelf(mOwner.load(std::memory_order_relaxed), self)) {
        ++mLockCount;
        return;
    }
    if (!mDiagnostic || mDiagCondition == nullptr) {
        pthread_mutex_lock(&mMutex);
        Acquired(self);
        return;
    }

    // Diagnostic mode: poll the lock, woken early by the owner's final Unlock, and report each
    // stretch of more than 5 seconds of waiting.
    mDiagCondition->ResetSignals(0xffffffffu);
    int rc = pthread_mutex_trylock(&mMutex);
    auto start = std::chrono::steady_clock::now();
    int reports = 0;
    while (rc != 0) {
        mDiagCondition->Wait(5000, 0);
        rc = pthread_mutex_trylock(&mMutex);
        if (rc != 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(6)) {
            ++reports;
            ReportLongWait(reports, self, mOwner.load(std::memory_order_relaxed));
            start = std::chrono::steady_clock::now();
        }
    }
    Acquired(self);
}

void Mutex::Unlock() {
    const pthread_t self = pthread_self();
    if (!IsSelf(mOwner.load(std::memory_order_relaxed), self))
        return;
    // After three Locks the count goes 3, 2, 1 and the first two Unlocks return here; the third
    // reaches 0 and releases.
    if (--mLockCount > 0)
        return;
    mLockCount = 0;
    // Cleared while the mutex is still held; done after the release, this store could wipe out the
    // handle of the next owner.
    mOwner.store(pthread_t{}, std::memory_order_relaxed);
    // Read before the release: once unlocked, another thread may delete the object that holds
    // this mutex (a reference count that reached 0 under it), so no member is touched after.
    Condition* wake = mDiagnostic ? mDiagCondition : nullptr;
    pthread_mutex_unlock(&mMutex);
    if (wake != nullptr)
        wake->Signal(1);
}

bool Mutex::TryLock() {
    const pthread_t self = pthread_self();
    if (IsSelf(mOwner.load(std::memory_order_relaxed), self)) {
        ++mLockCount;
        return true;
    }
    if (pthread_mutex_trylock(&mMutex) != 0)
        return false;
    Acquired(self);
    return true;
}

void Mutex::ReportLongWait(int n, pthread_t self, pthread_t owner) {
    logger.Write(Log::ERR, "Mutex::Lock 5 sec wait - %d", n);
    logger.Write(Log::ERR, "This thread: %p locking thread %p", reinterpret_cast<void*>(self),
                 reinterpret_cast<void*>(owner));
    logger.WriteCallStack(Log::ERR, "Mutex::Lock 5 sec wait found");
}
