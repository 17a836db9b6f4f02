// DnsCapHost: runs the local DNS server as the daemon will, until the service host exists.
//
//   DnsCapHost            runs until SIGTERM or SIGINT
//
// Start: a one-shot task "DnsCap::StartCap" restarts the watchdog Nimbrel (from this program's
// own folder) and binds 127.0.0.1:53 once the watchdog has seen the heartbeat. The run loop
// writes the heartbeat every 500 ms. Stop: the DNS server closes and every Nimbrel gets SIGTERM
// (it gives the DNS settings back); the program then exits with status 0. Logs go to the
// console.

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "BaseThread.h"
#include "DnsCap.h"
#include "DnsInfo.h"
#include "Log.h"
#include "OsUtils.h"
#include "ProcessManager.h"
#include "WatchdogKeeper.h"
#include "RunFunctionThread.h"
#include "pPlatformService.h"

namespace {

constexpr unsigned int kTickMs = 500;
std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

}  // namespace

int main() {
    logger.SetLogMode(Log::MODE_CONSOLE | Log::MODE_FLUSH, "");
    logger.SetLogLevel(Log::EVENT, false);
    OsUtils::Signal(SIGTERM, &OnSignal);
    OsUtils::Signal(SIGINT, &OnSignal);
    if (::geteuid() != 0) {
        logger.Write(Log::ERR, "DnsCapHost: needs root");
        return 1;
    }

    (new RunFunctionThread(&DnsCap::StartCap, nullptr, "DnsCap::StartCap"))->Start(nullptr);
    pPlatformService::bRunning = true;
    pPlatformService::gPlatformReady = true;
    while (!gStop) {
        DnsInfo::GetSingleton()->_SetHb(true);
        ::usleep(kTickMs * 1000);
    }

    pPlatformService::bRunning = false;
    DnsCap::GetSingleton()->_Close();
    // As the daemon's stop does: the watchdog ends on purpose and is not started again.
    WatchdogKeeper::Retire();
    ProcessManager::KillProcess(DnsCap::kNimbrelName, false, false);
    logger.Write(Log::EVENT, "DnsCapHost stopped");
    return 0;
}
