// The desktop application Olvesta: starts the daemon, hands its web token to the command library,
// watches the daemon and the user-interface application, and stops the daemon when it ends.
// This front end is the headless one: notifications and message boxes go to its log, and SIGUSR1
// prints the status item's icon and menu there. Scripts and deep links reach it through its
// script socket (olvesta-script).

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "AppDelegate.h"
#include "HeadlessHost.h"
#include "MyScriptInterface.h"
#include "OlvestaSettings.h"
#include "RunLoop.h"
#include "ScriptSocket.h"
#include "Utils.h"

int main()
{
    // SIGTERM, SIGINT and SIGHUP end the application through its termination steps, on the main
    // loop; SIGUSR1 prints the status menu.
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
    const UtilsConfig config = OlvestaSettings::Launcher();
    Utils utils(host, config);
    AppDelegate app(host, host, utils, OlvestaSettings::Delegate(config));
    OlvestaSettings::InstallUpdater(app, utils, host, config);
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
