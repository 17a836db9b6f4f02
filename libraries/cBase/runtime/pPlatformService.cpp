#include "pPlatformService.h"

#include <chrono>

#include "Condition.h"
#include "Log.h"

std::atomic<bool> pPlatformService::bRunning{false};
std::atomic<bool> pPlatformService::gPlatformReady{false};
Condition& pPlatformService::gPlatformReadyCond = *new Condition;
// Here too: client services below the service host wake its server thread.
Condition& pPlatformService::mServerThreadCond = *new Condition;

void pPlatformService::WaitForReady()
{
    const auto start = std::chrono::steady_clock::now();
    // Short waits rather than one long one: the flag is read again after each, so a broadcast
    // that comes between the test and the wait costs at most one wait.
    while (!gPlatformReady.load())
        gPlatformReadyCond.Wait(kReadyWaitMs, 0);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    logger.Write(Log::EVENT, "pPlatformService::WaitForReady: %d ms", static_cast<int>(spent.count()));
}
