#include "AppDelegate.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "SorvaneCmd.h"
#include "SorvaneLog.h"

extern char** environ;

AppDelegate::AppDelegate(UtilsHost& host, Utils& utils, AppDelegateConfig config)
    : mHost(host), mUtils(utils), mConfig(std::move(config))
{
}

AppDelegate::~AppDelegate()
{
    if (mHealthWorker.joinable())
        mHealthWorker.join();
}

void AppDelegate::applicationDidFinishLaunching()
{
    const std::string logDir = DesktopUtils::LogDir(mConfig.home);
    DesktopUtils::MakeLogDir(mConfig.home);
    DesktopUtils::RotateLog(logDir, "Olvesta.log");
    DesktopUtils::RotateLog(logDir, "Olvesta-electron.log");
    if (mConfig.reopenStreams)
        DesktopUtils::ReopenStreams(logDir);
    SorvaneLog("Now starting UI");
    openOlvesta();
    mHost.ScheduleOnce(mConfig.healthFirst, [this] { checkServiceHealth(); });
    mHost.ScheduleOnce(mConfig.pollFirst, [this] { pollClientApp(); });
}

void AppDelegate::openOlvesta()
{
    DesktopUtils::Process running;
    if (DesktopUtils::FindByName(DesktopUtils::kClientName, running)) {
        SorvaneLog("Olvesta already running, bringing it to front");
        mClient = running;
        return;
    }
    char* argv[] = {const_cast<char*>(mConfig.clientPath.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        SorvaneLog("Failed to execute ");
        return;
    }
    // Its exit is seen by the poll; a thread reaps it so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::printf("\ndidFinish: true\n");
        std::fflush(stdout);
    }).detach();
    DesktopUtils::Process started;
    char state = 0;
    std::string name;
    uid_t uid = 0;
    if (DesktopUtils::ReadProcess(pid, started, state, name, uid))
        mClient = started;
}

bool AppDelegate::isClientRunning() const
{
    return mClient.pid > 0 && DesktopUtils::IsAlive(mClient);
}

void AppDelegate::checkServiceHealth()
{
    if (mHealthWorker.joinable())
        mHealthWorker.join();
    ++mHealthChecks;
    mHealthWorker = std::thread([this] {
        const bool answered = SorvaneCmd::GetVersion().has_value();
        mHost.ScheduleOnce(std::chrono::milliseconds(0), [this, answered] {
            if (answered) {
                SorvaneLog("platform service startup success");
                mHealthDone = true;
                return;
            }
            SorvaneLog("service failed to respond to health check, restarting");
            mUtils.issueNotification("Service Not Responding", "Service will be restarted");
            mUtils.restartService();
            mHost.ScheduleOnce(mConfig.healthRetry, [this] { checkServiceHealth(); });
        });
    });
}

void AppDelegate::pollClientApp()
{
    if (!isClientRunning()) {
        SorvaneLog("olvesta client is not running, terminating application");
        mUtils.quit();
        return;
    }
    mHost.ScheduleOnce(mConfig.pollEvery, [this] { pollClientApp(); });
}

void AppDelegate::applicationShouldTerminate()
{
    SorvaneLog("applicationShouldTerminate");
    mUtils.stopService();
}

void AppDelegate::applicationWillTerminate()
{
    // The user-interface application is asked to quit, if it is still the one that was watched.
    if (isClientRunning())
        ::kill(mClient.pid, SIGTERM);
    mUtils.stopService();
}
