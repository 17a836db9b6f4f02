// The status thread's watchdog check while the platform stops: a pass that began before the stop
// starts no watchdog (the stop has just ended it, and a new one would outlive the daemon).

#include <gtest/gtest.h>

#include "AppState.h"
#include "LogCapture.h"
#include "SvcStatusUpdate.h"

namespace {

TEST(StatusThreadStopping, NoWatchdogIsStartedOnceTheStopHasBegun) {
    LogCapture log;
    AppState::SetStopping(true);
    SvcStatusUpdate::CheckNimbrel();
    AppState::SetStopping(false);
    EXPECT_EQ(log.Count(Log::EVENT, "SvcStatusUpdate::CheckNimbrel: the platform is stopping, no watchdog"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, "pid [0-9]+ starting .*"), 0);
}

}  // namespace
