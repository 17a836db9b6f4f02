#pragma once
// The service host's ready flag, which the lower layers wait on before they talk to the
// registry. The flag and its condition live here, below every library that waits on them; the
// service host's start sequence sets the flag once it has completed and broadcasts the condition.

#include <atomic>

class Condition;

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
};
