// The status thread's connection check when there is nothing to connect: a stopping process, a
// service not yet running and ready, and no identity at all. (With identities it is shown against
// the connect-server double in SysConnectServerLink.)

#include <gtest/gtest.h>

#include "AppState.h"
#include "Log.h"
#include "LogCapture.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

class Services : public pClientServices {};

TEST(ConnectionCheck, NothingIsNeededWhileStoppingNotReadyOrWithoutIdentities) {
    const Log::LOG_LEVEL old = logger.GetLogLevel();
    logger.SetLogLevel(Log::INFO, false);
    const struct {
        const char* name;
        bool stopping, running, ready;
        const char* line;  // the EVENT line written, empty: none
    } cases[] = {
        {"stopping", true, true, true, "pClientServices::NeedsCSConnection\\(\\) - Skipping. Platform shutting down."},
        {"not running", false, false, true, "pClientServices::NeedsCSConnection\\(\\) - Skipping. Platform not ready."},
        {"not ready", false, true, false, "pClientServices::NeedsCSConnection\\(\\) - Skipping. Platform not ready."},
        {"no identity", false, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState::SetStopping(c.stopping);
        pPlatformService::bRunning = c.running;
        pPlatformService::gPlatformReady = c.ready;
        LogCapture log;
        Services services;
        EXPECT_FALSE(services.NeedsCSConnection());
        if (*c.line != '\0') {
            EXPECT_EQ(log.Count(Log::EVENT, c.line), 1);
        }
        EXPECT_EQ(log.Count(Log::EVENT, ".*not connected yet"), 0);
    }
    AppState::SetStopping(false);
    pPlatformService::bRunning = false;
    pPlatformService::gPlatformReady = false;
    logger.SetLogLevel(old, false);
}

}  // namespace
