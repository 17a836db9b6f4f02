// The tray front end under Xvfb: with a stand-in daemon and user-interface application it starts,
// takes up the token, and on request pops up its status menu, which a screenshot keeps
// (screenshots/olvesta-tray-menu.png in the build tree); SIGTERM ends it and the daemon.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"

#ifndef OLVESTA_XSHOT
#define OLVESTA_XSHOT ""
#endif

namespace {

const std::string kBin = OLVESTA_BIN_DIR;
const std::string kTools = OLVESTA_TEST_TOOLS;
// The screenshot tool (empty when the tray front end is not built).
const std::string kShot = OLVESTA_XSHOT;

int QuietPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

pid_t Start(const std::vector<std::string>& argv, const std::string& err, const std::function<void()>& env)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        env();
        if (!freopen(err.c_str(), "w", stderr))
            ::_exit(120);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    return pid;
}

struct Child {
    pid_t pid = -1;
    int stop = SIGKILL;  // the X server is asked to end, so that it takes its lock file with it
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, stop);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(SysOlvestaTray, ShowsItsMenuUnderXvfb)
{
    if (::access((kBin + "/OlvestaTray").c_str(), X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0 ||
        ::access(kShot.c_str(), X_OK) != 0)
        GTEST_SKIP() << "the tray front end or Xvfb is not installed";
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempHome home;
    testsupport::TempDir res;
    testsupport::TempDir runtime;
    ::chmod(runtime.Path().c_str(), 0700);
    const std::string r = res.Path();
    testsupport::MustShell("cp '" + kBin + "/OlvestaTray' '" + kBin + "/olvesta-launcher' '" + r + "/' && cp -r '" + kBin +
                           "/olvesta-icons' '" + r + "/' && cp '" + kTools + "/standin-daemon' '" + r +
                           "/TavoriaPlatform' && cp '" + kTools + "/standin-ui' '" + r + "/Tavoria Olvesta' && : > '" + r +
                           "/Nimbrel'");
    // A display no server holds: an X server that was killed leaves its lock file, which a new
    // server on that display would take for a running one.
    int number = 100 + ::getpid() % 800;
    for (int tries = 0; tries < 800 && (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
                                         std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)));
         ++tries)
        number = 100 + (number - 99) % 800;
    const std::string display = ":" + std::to_string(number);
    const std::string log = home.Path() + "/.tavoria/logs/Olvesta.log";
    const std::string shots = OLVESTA_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    const std::string before = shots + "/olvesta-tray-empty.png";
    const std::string after = shots + "/olvesta-tray-menu.png";

    // A PID namespace of its own: the tray front end sees no other test's user-interface
    // application, and everything it starts ends with the namespace.
    testsupport::NetNs ns;
    const int rc = ns.ForkIn(
        [&] {
            Child xvfb;
            xvfb.stop = SIGTERM;
            xvfb.pid = Start({"/usr/bin/Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp"}, r + "/xvfb.err", [] {});
            const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
            SIDE_CHECK(testsupport::WaitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10000));

            const std::string port = std::to_string(QuietPort());
            Child tray;
            tray.pid = Start({r + "/OlvestaTray"}, r + "/stderr", [&] {
                ::setenv("DISPLAY", display.c_str(), 1);
                ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
                ::setenv("OLVESTA_ADMIN_RUNNER", (kTools + "/as-admin").c_str(), 1);
                ::setenv("STANDIN_PORT", port.c_str(), 1);
            });
            SIDE_CHECK(testsupport::WaitFor([&] { return testsupport::ReadFile(log).find("appears to be ready") != std::string::npos; }, 10000));

            const auto shoot = [&](const std::string& file) {
                return testsupport::Shell("DISPLAY=" + display + " '" + kShot + "' '" + file + "'").status;
            };
            SIDE_CHECK(shoot(before) == 0);
            SIDE_CHECK(::kill(tray.pid, SIGUSR1) == 0);
            SIDE_CHECK(testsupport::WaitFor([&] {
                return testsupport::ReadFile(log).find("status menu:\nicon: tray_icon_Template\n1. Show Olvesta [s]\n2. ----\n3. Quit [q]\n") != std::string::npos;
            }, 5000));
            // The menu is on the screen once the picture differs from the empty screen's.
            SIDE_CHECK(testsupport::WaitFor([&] {
                return shoot(after) == 0 && std::filesystem::file_size(after) > std::filesystem::file_size(before) + 300;
            }, 5000));
            SIDE_CHECK(testsupport::ReadFile(after).substr(1, 3) == "PNG");

            SIDE_CHECK(::kill(tray.pid, SIGTERM) == 0);
            int status = -1;
            SIDE_CHECK(testsupport::WaitFor([&] { return ::waitpid(tray.pid, &status, WNOHANG) == tray.pid; }, 10000));
            tray.pid = -1;
            SIDE_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            SIDE_CHECK(testsupport::ReadFile(log).find("applicationShouldTerminate") != std::string::npos);
            return 0;
        },
        false, true);
    EXPECT_EQ(rc, 0) << "--- Olvesta.log\n" << testsupport::ReadFile(log) << "\n--- stderr\n" << testsupport::ReadFile(r + "/stderr")
                     << "\n--- Xvfb\n" << testsupport::ReadFile(r + "/xvfb.err");
}

}  // namespace
