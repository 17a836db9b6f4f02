/*
 * Keeps a count per remote address under one mutex: Mark raises it, Done lowers it and wakes the
 * waiters, and WaitDone sleeps until the address has no entry.
 */
#include "PendingRoutes.h"

#include <chrono>

PendingRoutes& PendingRoutes::Shared() {
    // Never destroyed: links may still ask while the process exits.
    static PendingRoutes* table = new PendingRoutes;
    return *table;
}

void PendingRoutes::Mark(const tav::IPAddr& remote) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mPending[remote];
}

void PendingRoutes::Done(const tav::IPAddr& remote) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPending.find(remote);
        // A Done without a Mark is ignored, so the unsigned count cannot wrap below zero.
        if (it == mPending.end()) return;
        // Waiters test for the entry, not its count: after two marks the first Done leaves 1 and
        // the address stays pending.
        if (--it->second == 0) mPending.erase(it);
    }
    mDone.notify_all();
}

bool PendingRoutes::WaitDone(const tav::IPAddr& remote, unsigned ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mDone.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mPending.count(remote) == 0; });
}

bool PendingRoutes::IsPending(const tav::IPAddr& remote) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.count(remote) != 0;
}
