#pragma once
// The service host's ready flag, which the lower layers wait on before they talk to the
// registry. The flag and its condition live here, below every library that waits on them; the
// service host's start sequence sets the flag once it has completed and broadcasts the condition.
// The service host's own operations (start, run loop, stop, sleep and wake) are declared here too
// and defined in the pPlatformService library, which only the daemon links.

#include <atomic>
#include <string>

#include "Mutex.h"
#include "TimeClass.h"
#include "mtype.h"

class Condition;
class SvcStatusUpdate;

class pPlatformService {
public:
    pPlatformService() = delete;

    // Until gPlatformReady is set, in waits of kReadyWaitMs; never gives up. Logs EVENT
    // "pPlatformService::WaitForReady: %d ms" with the time spent.
    static void WaitForReady();

    // True while the service's run loop runs; set and cleared by the service host. The adapter
    // refresh starts the NAT64 prefix discovery only while it and gPlatformReady are set.
    static std::atomic<bool> bRunning;

    // False at start; set once by the start sequence (then gPlatformReadyCond is broadcast);
    // never cleared.
    static std::atomic<bool> gPlatformReady;
    // Broadcast when gPlatformReady becomes true. Never destroyed.
    static Condition& gPlatformReadyCond;

    static constexpr unsigned int kReadyWaitMs = 200;

    // --- The service host of the daemon (defined in the pPlatformService library) ---
    // The start sequence; returns only when a step fails (after its log line). With runInline
    // the run loop runs on the calling thread and ends the process; else it runs on a task.
    static void Start(const std::string& programPath, bool unused, bool runInline);
    static void SetInitialLogging(bool toConsole);
    static void SetMaximumThreads();
    static void CheckMessageLogging(mtype::MessageGroup group, const char* name);
    static void SetMessageLogging();
    // Bodies of one-shot tasks; the argument is ignored.
    static void InitFirewall(char* unused);
    static void AsyncInit(char* unused);
    static void StopNimbrel(char* unused);
    // The run loop: half-second ticks until bRunning is cleared, then Stop.
    static void SorvaneRun();
    // The SIGINT and SIGTERM handler (also the web API's stop with 2): records the signal and
    // clears bRunning; the run loop's next tick writes its lines.
    static void InterruptApplication(int signal);
    // The stop sequence; ends the process with status 0.
    static void Stop();
    static void RemoveAppPorts();
    static void OnSleep();
    static void OnWake();

    static TimeClass mStartTime;
    static SvcStatusUpdate* mStatusUpdater;
    static Mutex sleepWakeMutex;
    static bool mShouldSleep;
    static bool mIsSleeping;
    // True in a run that only activates an identity (never in the daemon).
    static bool mIsActivationApp;
    // Signalled when the web service thread is up, and by client services (bit 1) when
    // identities change. Defined with the ready flag, below client services. Never destroyed.
    static Condition& mServerThreadCond;
    // The signal that the handler recorded and the run loop has not yet reported (0: none).
    static std::atomic<int> mPendingSignal;
    // Lets the tunnel table reach client services, the connect-server sockets and the VPN
    // handshake handler, the connect-server links reach client services' peer checks and the DNS
    // server, and client services reach the DNS server and the interceptor (the start sequence
    // calls it before client services start).
    static void ConnectServiceHooks();
};
