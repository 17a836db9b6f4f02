#pragma once
// Keeps the daemon's watchdog running: the daemon starts it as its child through Start, and the
// moment that child ends (whatever ended it, a SIGKILL included) a new one is started, so the
// system DNS is never left on the daemon without a watchdog to give it back should the daemon
// die too. The end is learnt from a process exit handle, not from a periodic look at the process
// table.
//
// A new watchdog is started only while the daemon is alive and beating (its last heartbeat is
// recent), and a beat goes ahead of every start, so that the watchdog holds the DNS on the daemon
// at once and, should the daemon die straight after, finds the beat's process gone and gives the
// DNS back at once. When another watchdog copy took over (a copy ends older ones), that copy is
// watched instead. Nothing is started once Retire was called (the daemon's stop) or the process
// is stopping.
//
// Callable from any thread; one keeper thread per process waits for the ends.

#include <string>

class WatchdogKeeper {
public:
    // Starts the watchdog program (command: its path in double quotes) as a child and watches
    // it, unless a child started here still runs. False when it could not be started.
    static bool Start(const std::string& command);

    // The stop: from now on no watchdog is started or watched.
    static void Retire();

    // A new watchdog is started only when the daemon beat within this time.
    static constexpr long long kRecentBeatMs = 2000;
};
