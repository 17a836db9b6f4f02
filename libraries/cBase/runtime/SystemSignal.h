#pragma once
// Shares the disposition of one POSIX signal among several users. The first user installs its
// handler and remembers the one it replaced; more users of the same handler only count up; a
// user with another handler waits until the current one is fully released; the last release
// puts the previous disposition back. Process-wide singleton; every call is thread-safe.

#include <csignal>
#include <map>
#include <memory>

#include "Condition.h"
#include "Mutex.h"

class SystemSignal {
public:
    using Handler = void (*)(int);

    struct SignalEntry {
        Handler previous = SIG_DFL;            // what signal() returned when current went in
        Handler current = nullptr;
        std::unique_ptr<Condition> released;   // callers with another handler wait here
        int use = 0;                           // users holding current
    };

    virtual ~SystemSignal();

    // The process-wide instance, made on first use under gSingletonMutex.
    static SystemSignal* GetSingleton();

    // Takes the signal for the caller with handler; returns once that handler is in place
    // (waits, without a limit, while another handler holds it).
    void Set(int sig, Handler handler);
    // Gives one use back; the last one restores the previous disposition and lets one waiting
    // Set go on. A release without a matching Set does nothing.
    void Release(int sig);

    static SystemSignal* gSingleton;
    static Mutex gSingletonMutex;

private:
    SystemSignal() = default;

    std::map<int, SignalEntry> mSignals;
    Mutex mMutex;
};
