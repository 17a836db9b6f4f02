// The Olvesta program itself, headless, with a stand-in daemon and a stand-in user-interface
// application as its real children: first launch, the token wait, scripts that need no daemon's
// answer, the health check's restart of a daemon that never answers, and the end of the program
// when the user-interface application ends.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "TestSupport.h"

namespace {

const std::string kTools = OLVESTA_TEST_TOOLS;

// A loopback port that nothing listens on (the stand-in daemon has no web API).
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

std::vector<pid_t> Pids(const std::string& file)
{
    std::vector<pid_t> pids;
    std::istringstream in(testsupport::ReadFile(file));
    for (pid_t p; in >> p;)
        pids.push_back(p);
    return pids;
}

bool Alive(pid_t pid)
{
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z") == std::string::npos;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(SysOlvestaProgram, RestartsASilentDaemonAndEndsWithTheUserInterface)
{
    testsupport::TempHome home;
    testsupport::TempDir res;
    const std::string r = res.Path();
    testsupport::MustShell("cp '" OLVESTA_PROGRAM "' '" + r + "/Olvesta' && cp '" + kTools + "/standin-daemon' '" + r +
                           "/TavoriaPlatform' && cp '" + kTools + "/standin-ui' '" + r +
                           "/Tavoria Olvesta' && : > '" + r + "/Nimbrel' && cp '" OLVESTA_BIN_DIR "/olvesta-launcher' '" + r + "/'");
    const std::string pidFile = r + "/daemon-pids";
    const std::string errFile = r + "/stderr";
    testsupport::TempDir runtime;
    ::chmod(runtime.Path().c_str(), 0700);
    const pid_t olvesta = ::fork();
    if (olvesta == 0) {
        ::setenv("STANDIN_PID_FILE", pidFile.c_str(), 1);
        ::setenv("STANDIN_PORT", std::to_string(QuietPort()).c_str(), 1);
        ::setenv("OLVESTA_ADMIN_RUNNER", (kTools + "/as-admin").c_str(), 1);
        ::setenv("OLVESTA_HEALTH_MS", "1500", 1);
        ::setenv("OLVESTA_STOP_STEP_MS", "100", 1);
        ::setenv("OLVESTA_POLL_FIRST_MS", "300", 1);
        ::setenv("OLVESTA_POLL_MS", "200", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (!freopen(errFile.c_str(), "w", stderr))
            ::_exit(120);
        const std::string program = r + "/Olvesta";
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(121);
    }
    ASSERT_GT(olvesta, 0);
    // Whatever happens, nothing started from the test's folder outlives the test.
    struct Reap {
        pid_t pid;
        std::string dir;
        ~Reap()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            std::istringstream in(testsupport::Shell("pgrep -f '^/bin/sh " + dir + "/'").output);
            for (pid_t p; in >> p;)
                if (p > 1)
                    ::kill(p, SIGKILL);
        }
    } reap{olvesta, r};
    const std::string log = home.Path() + "/.tavoria/logs/Olvesta.log";

    // First launch: five failed rotation steps per log, then both logs exist.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Count(testsupport::ReadFile(log), "appears to be ready") == 1; }, 5000))
        << testsupport::ReadFile(errFile);
    EXPECT_EQ(Count(testsupport::ReadFile(errFile), "Error rotating log files"), 10u);
    EXPECT_EQ(::access((home.Path() + "/.tavoria/logs/Olvesta-electron.log").c_str(), F_OK), 0);

    // Scripts: a silent daemon gives no version; a web link goes out again in the application's
    // own scheme through the desktop's opener.
    const auto script = [&](const std::string& args) {
        return testsupport::Shell("XDG_RUNTIME_DIR='" + runtime.Path() + "' '" OLVESTA_BIN_DIR "/olvesta-script' " + args);
    };
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(log).find("script socket listening") != std::string::npos; }, 3000));
    const auto getv = script("getv");
    EXPECT_EQ(getv.status, 0);
    EXPECT_EQ(getv.output, "");
    EXPECT_EQ(script("--web-link 'https://a.example/x?u=https://y'").status, 0);
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return testsupport::ReadFile(home.Path() + "/.tavoria/logs/Olvesta-electron.log").find("Open: olvesta://a.example/x?u=https://y\n") != std::string::npos;
    }, 3000)) << testsupport::ReadFile(log);

    // The first daemon stops before it ever answers: the health check replaces it.
    ASSERT_EQ(Pids(pidFile).size(), 1u);
    const pid_t first = Pids(pidFile)[0];
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Pids(pidFile).size() >= 2; }, 5000)) << testsupport::ReadFile(log);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !Alive(first); }, 2000));
    EXPECT_TRUE(testsupport::WaitFor([&] { return Count(testsupport::ReadFile(log), "appears to be ready") == 2; }, 3000));
    EXPECT_GE(Count(testsupport::ReadFile(log), "service failed to respond to health check, restarting"), 1u);

    // The user-interface application ends: the daemon is stopped and Olvesta ends within 5 s.
    const std::string ui = testsupport::MustShell("pgrep -P " + std::to_string(olvesta) + " -f '^/bin/sh " + r + "/Tavoria Olvesta$'");
    ASSERT_FALSE(ui.empty());
    const pid_t uiPid = std::stoi(ui);
    const pid_t last = Pids(pidFile).back();
    ASSERT_EQ(::kill(uiPid, SIGKILL), 0);
    int status = -1;
    EXPECT_TRUE(testsupport::WaitFor([&] { return ::waitpid(olvesta, &status, WNOHANG) == olvesta; }, 5000));
    reap.pid = 0;  // reaped
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Alive(last));
    EXPECT_NE(testsupport::ReadFile(log).find("olvesta client is not running, terminating application"), std::string::npos);
}

}  // namespace
