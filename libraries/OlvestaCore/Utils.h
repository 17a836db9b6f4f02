#pragma once
// The desktop application's launcher and supervisor of the daemon: it starts the daemon with
// "-b", waits for the fresh web token that the daemon writes to the user's settings file and
// hands it with the port to the command library, stops and restarts the daemon, and makes sure
// that the daemon and the watchdog executables belong to root.
//
// Desktop facilities (notifications, message boxes, the main thread's timers, ending the
// application) are the front end's, behind UtilsHost. Programs that need administrator rights
// run through the admin runner (pkexec) with an argument list, never a shell text; the daemon is
// started, and signalled when it runs as root, through the launcher (olvesta-launcher), the one
// program the polkit action allows.
//
// Signals go only to the daemon child that this object started and has not yet reaped: until it
// is reaped its process id cannot belong to any other process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class UtilsHost {
public:
    virtual ~UtilsHost() = default;
    // A user notification; may be called from any thread.
    virtual void IssueNotification(const std::string& title, const std::string& msg) = 0;
    // A modal message box; returns when the user has closed it.
    virtual void MsgBox(const std::string& msg, const std::string& windowTitle) = 0;
    // Runs fn once on the main thread after delay.
    virtual void ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Asks the application to end (its termination steps run on the main thread).
    virtual void Terminate() = 0;
};

struct UtilsConfig {
    // The folder of the installed programs, with its trailing slash: the daemon, the watchdog and
    // the ownership script "root-it" lie in it.
    std::string resourcesPath;
    // The user's home, where "~/.tavoria/HKCU_registry.ini" is read.
    std::string home;
    // The program (and its leading arguments) that runs another program with administrator
    // rights.
    std::vector<std::string> adminRunner{"/usr/bin/pkexec"};
    // One step of the stop and restart waits (five steps at most) and of the token wait.
    std::chrono::milliseconds stopStep{1000};
    std::chrono::milliseconds tokenPoll{1000};

    std::string DaemonPath() const { return resourcesPath + "TavoriaPlatform"; }
    std::string WatchdogPath() const { return resourcesPath + "Nimbrel"; }
    std::string RootItPath() const { return resourcesPath + "/root-it"; }
    // The one program run with administrator rights to start and signal the daemon.
    std::string LauncherPath() const { return resourcesPath + "olvesta-launcher"; }
    // The folder of this program's own executable, with its trailing slash.
    static std::string OwnResourcesPath();
};

class Utils {
public:
    Utils(UtilsHost& host, UtilsConfig config);
    ~Utils();
    Utils(const Utils&) = delete;
    Utils& operator=(const Utils&) = delete;

    void startPlatformService();
    void checkPlatformServiceToken();
    void getWebTokenAndPort();
    // True when both executables belong to root (after running "root-it" when needed); on
    // false the application has been asked to end.
    bool verifyStickyBit();
    void stopService();
    void restartService();
    void quit();
    static bool isPidRunning(pid_t pid);
    bool runProcessAsAdministrator(const std::string& path, const std::vector<std::string>& arguments,
                                   std::string& output, std::string& errorDescription);
    void issueNotification(const std::string& title, const std::string& msg);
    void msgBox(const std::string& msg, const std::string& windowTitle);
    bool mUpdatesReady() const { return mUpdatesReadyFlag; }
    void setUpdatesReady() { mUpdatesReadyFlag = true; }

    pid_t PlatformServicePid() const;
    bool TokenHandedOver() const { return mTokenHandedOver; }
    const std::string& WebToken() const { return gWebToken; }
    int32_t WebPort() const { return gWebPort; }

    static constexpr const char* kPasswordRequired = "The administrator password is required to do this.";

private:
    struct Child;
    // Sends sig to the daemon child while it is unreaped; through the admin runner when the
    // daemon runs as another user.
    void SignalDaemon(int sig);
    bool ReapedOrGone() const;

    UtilsHost& mHost;
    UtilsConfig mConfig;
    pid_t mPlatformServicePID = 0;
    std::optional<std::string> mLastToken;
    std::string gWebToken;
    int32_t gWebPort = 0;
    bool mUpdatesReadyFlag = false;
    bool mTokenHandedOver = false;
    uint64_t mWaitGeneration = 0;
    std::shared_ptr<Child> mChild;
    std::vector<std::thread> mReapers;
};
