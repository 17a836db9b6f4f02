#pragma once
// The desktop application after the daemon's start: its log files, the status item and its menu,
// the user-interface application (started or found, then watched), the four timers (update
// check, the daemon's health check, the language, the watch on the user-interface application),
// the deep links and the termination steps. Timer work that waits on the daemon or the network
// runs on a worker thread and hands its result to the main thread.

#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "DesktopUtils.h"
#include "StatusItem.h"
#include "UpdateChecker.h"
#include "Utils.h"

// The processor is 64-bit ARM; set at launch, read by the updater to choose its feed entries.
extern bool gIsARM64;

struct AppDelegateConfig {
    std::string home;
    // The user-interface application's executable.
    std::string clientPath;
    // Reopen standard error and output on the log files (off in tests, which keep their own).
    bool reopenStreams = true;
    std::chrono::milliseconds healthFirst{30000};
    std::chrono::milliseconds healthRetry{30000};
    std::chrono::milliseconds pollFirst{10000};
    std::chrono::milliseconds pollEvery{5000};
    std::chrono::milliseconds updateFirst{10000};
    std::chrono::milliseconds languageAfter{10000};
    // The next update check while no updater is installed.
    std::chrono::seconds noUpdaterInterval{3600};
};

class AppDelegate {
public:
    AppDelegate(UtilsHost& host, StatusItemHost& front, Utils& utils, AppDelegateConfig config);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void openOlvesta();
    bool isClientRunning() const;
    void checkServiceHealth();
    void pollClientApp();
    void checkForUpdates();
    void saveLanguage();
    void showUpdateToolbarIconAndAddUpdateMenuItem();
    // The updater, once it is there (main thread); null leaves the update checks idle.
    void SetUpdateChecker(UpdateChecker* updater) { mUpdater = updater; }
    // The menu's items (main thread).
    void PerformMenuAction(MenuItem::Action action);
    void menuQuit();
    // "Install updates..." and the script command "OViu".
    void installUpdate();
    const StatusItem& statusItem() const { return mStatusItem; }

    // A web link handed to the application: rewritten to the application's own scheme and
    // opened again (through the desktop's opener). Answers true.
    bool continueUserActivity(const std::string& activityType, const std::string& webpageUrl);
    // A URL of the application's own scheme: rewritten to HTTPS and handed to a new process of
    // the user-interface application as its one argument.
    void getUrl(const std::string& urlStr);
    static constexpr const char* kBrowsingWeb = "NSUserActivityTypeBrowsingWeb";
    // Termination: the daemon is stopped and the user-interface application asked to quit.
    void applicationShouldTerminate();
    void applicationWillTerminate();

    int HealthChecks() const { return mHealthChecks; }
    bool HealthDone() const { return mHealthDone; }

private:
    // Starts the user-interface application with the arguments; its pid, or -1.
    pid_t StartClient(const std::vector<std::string>& args);

    UtilsHost& mHost;
    StatusItemHost& mFront;
    Utils& mUtils;
    AppDelegateConfig mConfig;
    DesktopUtils::Process mClient;
    std::thread mHealthWorker;
    std::thread mUpdateWorker;
    StatusItem mStatusItem;
    UpdateChecker* mUpdater = nullptr;
    int mHealthChecks = 0;
    bool mHealthDone = false;
};
