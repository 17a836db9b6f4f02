// Olvesta with the real daemon on an enrolled device host: the daemon started through the admin runner and
// the launcher, its fresh token taken up, and the script bridge answering as the user-interface
// application uses it: "geta" with the settings file's token and port, "getv", "logm" into the
// daemon's log, an unknown code, and a link of the scheme "olvesta" through the desktop's
// handler to the user-interface application. Then the user-interface application ends, and with
// it Olvesta and the daemon.
//
//   host (Olvesta, TavoriaPlatform, Nimbrel)      up (connect-server double :443)
//   veth 198.18.43.1/24  ------------------------  veth 198.18.43.2/24
//   default route via 198.18.43.2

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "BaseOsUtils.h"
#include "ConnectServerDouble.h"
#include "EnrolledDevice.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;

const std::string kBin = OLVESTA_BIN_DIR;
const std::string kTools = OLVESTA_TEST_TOOLS;
constexpr int kDaemonStartWaitMs = 60000;
constexpr int kStopWaitMs = 30000;

// The value after the last "=" of the last line that names key (as Olvesta reads it).
std::string IniValue(const std::string& ini, const std::string& key)
{
    std::string value;
    std::istringstream in(ini);
    for (std::string line; std::getline(in, line);)
        if (line.find(key) != std::string::npos)
            value = line.substr(line.rfind('=') + 1);
    return value;
}

TEST(SysOlvestaDaemon, ScriptsAndLinksReachTheRealDaemonAndTheUserInterface)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs host("nameserver 198.18.43.2\n");
    testsupport::NetNs up;
    testsupport::Veth link(host, "198.18.43.1", up, "198.18.43.2");
    testsupport::MustShell("ip -n " + host.Name() + " route add default via 198.18.43.2");
    testsupport::ConnectServerDouble server(testsupport::TestPki(), up);
    // The registry's name resolves at once (nothing answers DNS here); the daemon looks it up
    // before it takes commands.
    testsupport::MustShell("echo '198.18.43.2 registry.tavoria.com' > /etc/netns/" + host.Name() + "/hosts");
    testsupport::TempHome home;
    testsupport::TempDir res;
    testsupport::TempDir runtime;
    const std::string r = res.Path();
    testsupport::MustShell("chmod 700 '" + runtime.Path() + "' && cp '" + kBin + "/Olvesta' '" + kBin +
                           "/olvesta-launcher' '" + kBin + "/TavoriaPlatform' '" + kBin + "/Nimbrel' '" + r +
                           "/' && cp '" + kTools + "/standin-ui' '" + r + "/Tavoria Olvesta'");
    const std::string state = r + "/netservices.json";
    const std::string uiArgs = r + "/ui-args";
    const std::string errFile = r + "/stderr";
    const std::string olvestaLog = home.Path() + "/.tavoria/logs/Olvesta.log";
    const std::string daemonLog = home.Path() + "/.tavoria/logs/TavoriaPlatform.log";
    const auto script = [&](const std::string& args) {
        return testsupport::Shell("XDG_RUNTIME_DIR='" + runtime.Path() + "' '" + kBin + "/olvesta-script' " + args);
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };

    const int rc = host.ForkIn(
        [&] {
            // An enrolled device (the daemon answers the web API's commands only then), with
            // developer logging, which keeps the lines of "logm" below ERR.
            std::string error;
            const bool mounted = testbeddevice::MountInstallationFolders(host.Name(), r + "/install", error);
            if (!mounted)
                std::fprintf(stderr, "%s\n", error.c_str());
            SIDE_CHECK(mounted);
            ::setenv("TAV_NETSERVICES_STATE", state.c_str(), 1);
            ::setenv("HOME", home.Path().c_str(), 1);
            testbeddevice::Enrolment enrolment;
            enrolment.pkiDir = testsupport::TestPki();
            enrolment.file = "id-alice-laptop";
            enrolment.name = "laptop.alice.acme.tcom";
            enrolment.connectServer = "198.18.43.2";
            const bool enrolled = testbeddevice::Enrol(enrolment, error);
            if (!enrolled)
                std::fprintf(stderr, "%s\n", error.c_str());
            SIDE_CHECK(enrolled);
            BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
            BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");
            const pid_t olvesta = ::fork();
            if (olvesta == 0) {
                ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
                ::setenv("OLVESTA_ADMIN_RUNNER", (kTools + "/as-admin").c_str(), 1);
                ::setenv("STANDIN_UI_ARGS", uiArgs.c_str(), 1);
                ::setenv("OLVESTA_POLL_FIRST_MS", "300", 1);
                ::setenv("OLVESTA_POLL_MS", "200", 1);
                if (!freopen(errFile.c_str(), "w", stderr))
                    ::_exit(120);
                const std::string program = r + "/Olvesta";
                ::execl(program.c_str(), program.c_str(), nullptr);
                ::_exit(121);
            }
            SIDE_CHECK(olvesta > 0);
            const bool ready = testsupport::WaitFor(
                [&] { return count(ReadFile(olvestaLog), "appears to be ready") == 1; }, kDaemonStartWaitMs);
            if (!ready) {
                ::kill(olvesta, SIGTERM);
                ::waitpid(olvesta, nullptr, 0);
            }
            SIDE_CHECK(ready);

            // The token and the first port of the daemon's settings file, and the word olvesta.
            const std::string ini = ReadFile(home.Path() + "/.tavoria/HKCU_registry.ini");
            const std::string token = IniValue(ini, "WebToken");
            const std::string ports = IniValue(ini, "WebPort");
            SIDE_CHECK(token.size() >= 32);
            const std::string port = ports.substr(0, ports.find(','));
            const auto geta = script("geta");
            SIDE_CHECK(geta.status == 0);
            SIDE_CHECK(geta.output == token + "," + port + ",olvesta\n");
            SIDE_CHECK(ReadFile(olvestaLog).find(token) == std::string::npos);  // never logged

            const auto getv = script("getv");
            SIDE_CHECK(getv.status == 0 && getv.output.size() > 1 && getv.output[0] >= '0' && getv.output[0] <= '9');

            // The daemon takes commands once its identities are up.
            SIDE_CHECK(testsupport::WaitFor(
                [&] { return ReadFile(daemonLog).find("Initializing Identities - Finished") != std::string::npos; },
                kDaemonStartWaitMs));
            SIDE_CHECK(script("logm 'a b/c'").status == 0);
            SIDE_CHECK(testsupport::WaitFor([&] { return ReadFile(daemonLog).find("[gui] a b/c\n") != std::string::npos; }, 5000));

            SIDE_CHECK(script("xyz1").status == 0);
            SIDE_CHECK(ReadFile(olvestaLog).find("unknown code from applescript xyz1") != std::string::npos);

            // The desktop's handler of the scheme, as its desktop file says to run it.
            const std::string desktop = ReadFile(OLVESTA_SHARE_DIR "/applications/olvesta-url-handler.desktop");
            const size_t exec = desktop.find("\nExec=");
            SIDE_CHECK(exec != std::string::npos);
            std::string command = desktop.substr(exec + 6, desktop.find('\n', exec + 6) - exec - 6);
            command.replace(command.find("%u"), 2, "'olvesta://app.olvesta.example/x?u=https://y'");
            SIDE_CHECK(testsupport::Shell("XDG_RUNTIME_DIR='" + runtime.Path() + "' " + command).status == 0);
            SIDE_CHECK(testsupport::WaitFor(
                [&] { return ReadFile(uiArgs).find("\nhttps://app.olvesta.example/x?u=https://y\n") != std::string::npos; }, 3000));

            // The status menu on request.
            ::kill(olvesta, SIGUSR1);
            SIDE_CHECK(testsupport::WaitFor(
                [&] { return ReadFile(olvestaLog).find("icon: tray_icon_Template\n1. Show Olvesta [s]\n2. ----\n3. Quit [q]\n") != std::string::npos; }, 3000));

            // The user-interface application ends: Olvesta stops the daemon and ends.
            const std::string ui = testsupport::Shell("pgrep -P " + std::to_string(olvesta) + " -f 'Tavoria Olvesta$'").output;
            SIDE_CHECK(!ui.empty());
            ::kill(std::stoi(ui), SIGKILL);
            int status = -1;
            SIDE_CHECK(testsupport::WaitFor([&] { return ::waitpid(olvesta, &status, WNOHANG) == olvesta; }, kStopWaitMs));
            SIDE_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            SIDE_CHECK(testsupport::WaitFor(
                [] { return testsupport::Shell("pgrep -x TavoriaPlatform").status != 0; }, kStopWaitMs));
            return 0;
        },
        true, true);
    EXPECT_EQ(rc, 0) << "--- Olvesta.log\n"
                     << ReadFile(olvestaLog) << "\n--- stderr\n"
                     << ReadFile(errFile) << "\n--- daemon log (end)\n"
                     << ReadFile(daemonLog).substr(ReadFile(daemonLog).size() > 4000 ? ReadFile(daemonLog).size() - 4000 : 0);
}

}  // namespace
