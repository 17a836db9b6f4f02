/*
 * Runs the desktop application as chains of one-shot timers on the main thread: launch prepares
 * the logs and menu, opens the client and schedules the first update check, health check, language
 * save and client poll. A step that must recur schedules its own next run. The update and health
 * checks wait on a worker thread, which posts its result back through ScheduleOnce with no delay.
 * openOlvesta records the client's process in mClient; the poll, the quit command and the
 * termination act on it through isClientRunning.
 */
#include "AppDelegate.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "DeepLink.h"
#include "ProcessManager.h"
#include "ScriptRequest.h"
#include "SorvaneCmd.h"
#include "SorvaneLog.h"

extern char** environ;

bool gIsARM64 = false;

AppDelegate::AppDelegate(UtilsHost& host, StatusItemHost& front, Utils& utils, AppDelegateConfig config)
    : mHost(host), mFront(front), mUtils(utils), mConfig(std::move(config))
{
}

AppDelegate::~AppDelegate()
{
    // Destroying a std::thread that is still joinable ends the process, and both workers use this
    // object, so they are waited for first.
    if (mHealthWorker.joinable())
        mHealthWorker.join();
    if (mUpdateWorker.joinable())
        mUpdateWorker.join();
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The order matters: the folder must exist before the logs are rotated, and the streams are
    // reopened after the rotation so that they do not stay on the files just moved away.
    const std::string logDir = DesktopUtils::LogDir(mConfig.home);
    DesktopUtils::MakeLogDir(mConfig.home);
    DesktopUtils::RotateLog(logDir, "Olvesta.log");
    DesktopUtils::RotateLog(logDir, "Olvesta-electron.log");
    if (mConfig.reopenStreams)
        DesktopUtils::ReopenStreams(logDir);
    mStatusItem.BuildMenu();
    mFront.StatusItemChanged(mStatusItem);
    gIsARM64 = DesktopUtils::isArm64();
    SorvaneLog("Now starting UI");
    // Must come before the poll is scheduled: pollClientApp quits the application when mClient
    // names no live process.
    openOlvesta();
    mHost.ScheduleOnce(mConfig.updateFirst, [this] { checkForUpdates(); });
    mHost.ScheduleOnce(mConfig.healthFirst, [this] { checkServiceHealth(); });
    mHost.ScheduleOnce(mConfig.languageAfter, [this] { saveLanguage(); });
    mHost.ScheduleOnce(mConfig.pollFirst, [this] { pollClientApp(); });
}

void AppDelegate::checkForUpdates()
{
    if (!mUpdater) {
        const auto next = mConfig.noUpdaterInterval;
        SorvaneLog("no updater installed: update check skipped, running update timer again in %d sec",
                   static_cast<int>(next.count()));
        mHost.ScheduleOnce(next, [this] { checkForUpdates(); });
        return;
    }
    // The previous worker has already posted its result, so this wait is short. Assigning a new
    // thread over a joinable one would end the process.
    if (mUpdateWorker.joinable())
        mUpdateWorker.join();
    // Copied here so that the worker does not read mUpdater, which SetUpdateChecker may change on
    // the main thread.
    UpdateChecker* updater = mUpdater;
    mUpdateWorker = std::thread([this, updater] {
        const bool ready = updater->checkForUpdates();
        mHost.ScheduleOnce(std::chrono::milliseconds(0), [this, updater, ready] {
            if (!ready) {
                const uint32_t interval = updater->sUpdateInterval();
                SorvaneLog("running update timer again in %d sec", static_cast<int>(interval));
                mHost.ScheduleOnce(std::chrono::seconds(interval), [this] { checkForUpdates(); });
                return;
            }
            // No further check is scheduled on this path: once updates are ready, the chain of
            // update timers ends.
            mUtils.issueNotification("Updates ready", "Updates have been downloaded and are ready to be installed");
            mUtils.setUpdatesReady();
            showUpdateToolbarIconAndAddUpdateMenuItem();
        });
    });
}

void AppDelegate::showUpdateToolbarIconAndAddUpdateMenuItem()
{
    mStatusItem.ShowUpdate();
    mFront.StatusItemChanged(mStatusItem);
}

void AppDelegate::saveLanguage()
{
    const std::string language = DesktopUtils::getLanguage();
    SorvaneLog("Language is %s", language.c_str());
    // The command library percent-encodes every parameter itself, so the key path goes as it is.
    SorvaneCmd::setIniString("Software\\Tavoria\\Sorvane Connection", "Language", language);
}

void AppDelegate::PerformMenuAction(MenuItem::Action action)
{
    switch (action) {
    case MenuItem::Action::ShowOlvesta:
        openOlvesta();
        break;
    case MenuItem::Action::Quit:
        menuQuit();
        break;
    case MenuItem::Action::InstallUpdate:
        installUpdate();
        break;
    case MenuItem::Action::Separator:
        break;
    }
}

void AppDelegate::menuQuit()
{
    SorvaneLog("user selected Quit from system tray");
    if (isClientRunning())
        ::kill(mClient.pid, SIGTERM);
    mUtils.quit();
}

void AppDelegate::installUpdate()
{
    if (!mUpdater) {
        SorvaneLog("no updater installed: nothing to install");
        return;
    }
    mUpdater->installUpdate();
}

bool AppDelegate::continueUserActivity(const std::string& activityType, const std::string& webpageUrl)
{
    SorvaneLog("continueUserActivity - received deep link?");
    if (activityType != kBrowsingWeb)
        return true;
    SorvaneLog("Got deep link for url: %s", ScriptLogText(webpageUrl).c_str());
    const std::optional<std::string> link = DeepLink::RewriteScheme(webpageUrl, DeepLink::kWebScheme, DeepLink::kOwnScheme);
    if (!link) {
        SorvaneLog("not an https link, ignored");
        return true;
    }
    if (ProcessManager::StartProcess(std::vector<std::string>{"/usr/bin/open", *link}) < 0)
        SorvaneLog("Failed to execute ");
    return true;
}

void AppDelegate::getUrl(const std::string& urlStr)
{
    SorvaneLog("urlStr: %s", ScriptLogText(urlStr).c_str());
    const std::optional<std::string> link = DeepLink::RewriteScheme(urlStr, DeepLink::kOwnScheme, DeepLink::kWebScheme);
    if (!link) {
        SorvaneLog("not an olvesta link, ignored");
        return;
    }
    if (StartClient({mConfig.clientPath, *link}) < 0)
        SorvaneLog("Failed to execute ");
}

// The pointers in argv borrow the strings of args, which stay alive for the call. posix_spawn
// searches no PATH, so args[0] must be the path of the executable. It reports failure by its
// return value, not through errno.
pid_t AppDelegate::StartClient(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    // Its exit is seen by the poll; a thread reaps it so that it leaves no zombie.
    std::thread([pid] {
        // The detached thread holds nothing but a copy of the pid, so it may outlive this object.
        // The loop repeats a wait that a signal interrupted.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::printf("\ndidFinish: true\n");
        std::fflush(stdout);
    }).detach();
    return pid;
}

// Adopts a client that is already running instead of starting a second one. After a start, mClient
// is replaced only if the new process could be read; otherwise it keeps its former value.
void AppDelegate::openOlvesta()
{
    DesktopUtils::Process running;
    if (DesktopUtils::FindByName(DesktopUtils::kClientName, running)) {
        SorvaneLog("Olvesta already running, bringing it to front");
        mClient = running;
        return;
    }
    const pid_t pid = StartClient({mConfig.clientPath});
    if (pid < 0) {
        SorvaneLog("Failed to execute ");
        return;
    }
    DesktopUtils::Process started;
    char state = 0;
    std::string name;
    uid_t uid = 0;
    if (DesktopUtils::ReadProcess(pid, started, state, name, uid))
        mClient = started;
}

bool AppDelegate::isClientRunning() const
{
    // The pid test also protects the callers that send SIGTERM: kill with 0 or a negative pid
    // addresses a group of processes.
    return mClient.pid > 0 && DesktopUtils::IsAlive(mClient);
}

void AppDelegate::checkServiceHealth()
{
    if (mHealthWorker.joinable())
        mHealthWorker.join();
    // Counted on the calling thread, before the worker starts. The checks repeat every
    // healthRetry, with a service restart each time, until GetVersion answers once; then
    // mHealthDone is set and the chain ends.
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
