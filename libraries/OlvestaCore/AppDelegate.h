#pragma once
// The desktop application after the daemon's start: its log files, the user-interface
// application (started or found, then watched), the daemon's health check and the termination
// steps. Timer work that waits on the daemon runs on a worker thread and hands its result to the
// main thread.

#include <chrono>
#include <string>
#include <thread>

#include "DesktopUtils.h"
#include "Utils.h"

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
};

class AppDelegate {
public:
    AppDelegate(UtilsHost& host, Utils& utils, AppDelegateConfig config);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void openOlvesta();
    bool isClientRunning() const;
    void checkServiceHealth();
    void pollClientApp();
    // Termination: the daemon is stopped and the user-interface application asked to quit.
    void applicationShouldTerminate();
    void applicationWillTerminate();

    int HealthChecks() const { return mHealthChecks; }
    bool HealthDone() const { return mHealthDone; }

private:
    UtilsHost& mHost;
    Utils& mUtils;
    AppDelegateConfig mConfig;
    DesktopUtils::Process mClient;
    std::thread mHealthWorker;
    int mHealthChecks = 0;
    bool mHealthDone = false;
};
