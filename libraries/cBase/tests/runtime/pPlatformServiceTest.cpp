// The wait for the service's ready flag.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Condition.h"
#include "LogCapture.h"
#include "pPlatformService.h"

namespace {

// In a fresh process (the flag is never cleared): WaitForReady waits until another thread sets
// the flag and broadcasts, then logs the time spent. 0 when all holds.
int WaitScenario(bool broadcast)
{
    LogCapture log;
    // Taken before the starter exists: its 500 ms may begin before this thread runs again.
    const auto start = std::chrono::steady_clock::now();
    std::thread starter([broadcast] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pPlatformService::gPlatformReady = true;
        if (broadcast)
            pPlatformService::gPlatformReadyCond.Broadcast(1);
    });
    pPlatformService::WaitForReady();
    const auto spent = std::chrono::steady_clock::now() - start;
    starter.join();
    if (spent < std::chrono::milliseconds(450))
        return 1;
    if (log.Count(Log::EVENT, "pPlatformService::WaitForReady: [0-9]+ ms") != 1)
        return 2;
    return 0;
}

}  // namespace

TEST(pPlatformService, WaitForReadyWaitsForTheFlagAndItsBroadcast)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(WaitScenario(true)), ::testing::ExitedWithCode(0), "");
}

TEST(pPlatformService, WaitForReadyNoticesTheFlagEvenWithoutABroadcast)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(WaitScenario(false)), ::testing::ExitedWithCode(0), "");
}

TEST(pPlatformService, OnceReadyTheWaitReturnsAtOnce)
{
    pPlatformService::gPlatformReady = true;
    LogCapture log;
    pPlatformService::WaitForReady();
    EXPECT_EQ(log.Count(Log::EVENT, "pPlatformService::WaitForReady: [0-9] ms"), 1);
}
