/*
 * Lends each signal number to one handler at a time and counts its users. Set installs the
 * handler, joins the users of an equal one, or waits and tries again; Release counts down and
 * restores the earlier disposition at zero. The map and its entries are touched under mMutex, and
 * an entry stays in the map at zero uses, ready for the next Set.
 */
#include "SystemSignal.h"

#include <csignal>

#include "MutexLocker.h"

SystemSignal* SystemSignal::gSingleton = nullptr;
Mutex SystemSignal::gSingletonMutex;

SystemSignal::~SystemSignal() = default;

SystemSignal* SystemSignal::GetSingleton() {
    // The pointer is a plain one, so even the check for an existing instance needs the lock.
    MutexLocker lock(&gSingletonMutex);
    if (gSingleton == nullptr) gSingleton = new SystemSignal();
    return gSingleton;
}

void SystemSignal::Set(int sig, Handler handler) {
    for (;;) {
        Condition* wait = nullptr;
        {
            MutexLocker lock(&mMutex);
            auto it = mSignals.find(sig);
            if (it == mSignals.end()) {
                SignalEntry entry;
                entry.previous = ::signal(sig, handler);
                entry.current = handler;
                entry.released = std::make_unique<Condition>();
                entry.use = 1;
                mSignals.emplace(sig, std::move(entry));
                return;
            }
            SignalEntry& entry = it->second;
            if (entry.use == 0) {
                entry.previous = ::signal(sig, handler);
                entry.current = handler;
                entry.use = 1;
                entry.released->ResetSignals(0xffffffffu);
                return;
            }
            if (entry.current == handler) {
                ++entry.use;
                return;
            }
            // Entries are never erased, so the Condition outlives the wait.
            wait = entry.released.get();
        }
        // Waits with mMutex already given up, since Release needs it to free the signal. Waking
        // promises nothing: another Set may have taken the signal first, so the loop looks again.
        wait->Wait();
    }
}

void SystemSignal::Release(int sig) {
    MutexLocker lock(&mMutex);
    auto it = mSignals.find(sig);
    if (it == mSignals.end()) return;
    SignalEntry& entry = it->second;
    if (entry.use > 1) {
        --entry.use;
    } else if (entry.use == 1) {
        entry.use = 0;
        ::signal(sig, entry.previous);
        entry.released->Signal(1);
    }
}
