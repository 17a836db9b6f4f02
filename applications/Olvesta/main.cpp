// The desktop application Olvesta: starts the daemon, hands its web token to the command library,
// watches the daemon and the user-interface application, and stops the daemon when it ends.
// This front end is the headless one: notifications and message boxes go to its log, and SIGUSR1
// prints the status item's icon and menu there. Scripts and deep links reach it through its
// script socket (olvesta-script).

#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "AppDelegate.h"
#include "HeadlessHost.h"
#include "MyScriptInterface.h"
#include "RunLoop.h"
#include "ScriptSocket.h"
#include "Utils.h"

namespace {

std::string UserHome()
{
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return home;
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

// Milliseconds from the environment, for a test bed that cannot wait the real periods.
std::chrono::milliseconds Period(const char* name, std::chrono::milliseconds fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    return *end == '\0' && ms >= 0 ? std::chrono::milliseconds(ms) : fallback;
}

}  // namespace

int main()
{
    // SIGTERM and SIGINT end the application through its termination steps, on the main loop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    RunLoop loop;
    HeadlessHost host(loop);
    UtilsConfig config;
    config.resourcesPath = UtilsConfig::OwnResourcesPath();
    config.home = UserHome();
    if (const char* runner = std::getenv("OLVESTA_ADMIN_RUNNER"))
        config.adminRunner = {runner};
    config.stopStep = Period("OLVESTA_STOP_STEP_MS", config.stopStep);
    Utils utils(host, config);

    AppDelegateConfig appConfig;
    appConfig.home = config.home;
    appConfig.clientPath = config.resourcesPath + DesktopUtils::kClientName;
    appConfig.healthFirst = appConfig.healthRetry = Period("OLVESTA_HEALTH_MS", appConfig.healthFirst);
    appConfig.pollFirst = Period("OLVESTA_POLL_FIRST_MS", appConfig.pollFirst);
    appConfig.pollEvery = Period("OLVESTA_POLL_MS", appConfig.pollEvery);
    appConfig.updateFirst = Period("OLVESTA_UPDATE_FIRST_MS", appConfig.updateFirst);
    appConfig.languageAfter = Period("OLVESTA_LANGUAGE_MS", appConfig.languageAfter);
    AppDelegate app(host, host, utils, appConfig);
    MyScriptInterface script(app, utils);
    ScriptSocket bridge(host, [&](const ScriptRequest& request) { return script.Perform(request); });
    host.SetTerminationSteps([&] {
        bridge.Stop();
        app.applicationShouldTerminate();
        app.applicationWillTerminate();
    });

    utils.startPlatformService();
    loop.Post([&] {
        app.applicationDidFinishLaunching();
        bridge.Start(ScriptSocket::RuntimeDir());
    });

    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    std::thread signals([&] {
        signalfd_siginfo info{};
        while (sfd >= 0 && ::read(sfd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1) {
                loop.Post([&] { host.PrintStatusMenu(); });
                continue;
            }
            loop.Post([&] { utils.quit(); });
            return;
        }
    });
    signals.detach();
    loop.Run();
    return 0;
}
