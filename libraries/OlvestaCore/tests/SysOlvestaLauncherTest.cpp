// The launcher that pkexec runs as root: the daemon beside it gets "-b" and the HOME and USER of
// the user pkexec names (never the caller's), and a signal reaches only a copy of that daemon
// that was started for the same user. Also the polkit action and the URL handler's desktop file
// made for this build.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OlvestaLauncher.h"
#include "TestSupport.h"

namespace {

const std::string kBin = OLVESTA_BIN_DIR;

std::string Line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

TEST(SysOlvestaLauncher, TheDaemonGetsTheHomeAndUserOfTheUidPkexecNames)
{
    testsupport::TempDir dir;
    const std::string d = dir.Path();
    testsupport::MustShell("chmod 755 '" + d + "' && cp '" + kBin + "/olvesta-launcher' '" + d +
                           "/' && printf '#!/bin/sh\\necho \"$HOME|$USER|$LOGNAME|$*\" > \"$LAUNCH_OUT\"\\n' > '" + d +
                           "/TavoriaPlatform' && chmod 755 '" + d + "/TavoriaPlatform'");
    const passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    const std::string nobodyLine = std::string(nobody->pw_dir) + "|" + nobody->pw_name + "|" + nobody->pw_name + "|-b";
    const struct Case {
        const char* name;
        std::string env;   // env's options and settings
        std::string wrap;  // a command that runs the launcher
        int status;
        std::string ran;  // what the daemon saw; empty: it did not run
    } cases[] = {
        {"pkexec names nobody", "PKEXEC_UID=65534 HOME=/tmp/evil USER=evil LOGNAME=evil", "", 0, nobodyLine},
        {"root itself keeps its HOME", "-u PKEXEC_UID HOME=/x USER=u LOGNAME=u", "", 0, "/x|u|u|-b"},
        {"not a number", "PKEXEC_UID=65534x", "", 1, ""},
        {"empty", "PKEXEC_UID=", "", 1, ""},
        {"no such user", "PKEXEC_UID=2147483000", "", 1, ""},
        {"too large", "PKEXEC_UID=99999999999999999999", "", 1, ""},
        {"not root", "PKEXEC_UID=65534", "setpriv --reuid=65534 --regid=65534 --clear-groups", 1, ""},
    };
    for (const Case& c : cases) {
        const std::string out = d + "/out";
        ::unlink(out.c_str());
        const auto r = testsupport::Shell("env " + c.env + " LAUNCH_OUT='" + out + "' " + c.wrap + " '" + d + "/olvesta-launcher'");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
        EXPECT_EQ(Line(testsupport::ReadFile(out)), c.ran) << c.name;
    }
    EXPECT_EQ(testsupport::Shell("'" + d + "/olvesta-launcher' -b").status, 2);
}

pid_t StartCopy(const std::string& path, const char* pkexecUid)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("PKEXEC_UID", pkexecUid, 1);
        ::execl(path.c_str(), path.c_str(), "30", nullptr);
        ::_exit(127);
    }
    return pid;
}

bool Ended(pid_t pid)
{
    return testsupport::WaitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 3000);
}

TEST(SysOlvestaLauncher, SignalsOnlyTheDaemonStartedForTheSameUser)
{
    testsupport::TempDir dir;
    testsupport::TempDir other;
    const std::string d = dir.Path();
    // Copies of sleep stand in for the daemon: the launcher knows its daemon by its executable.
    testsupport::MustShell("cp '" + kBin + "/olvesta-launcher' /bin/sleep '" + d + "/' && mv '" + d + "/sleep' '" + d +
                           "/TavoriaPlatform' && cp /bin/sleep '" + other.Path() + "/TavoriaPlatform'");
    const pid_t daemon = StartCopy(d + "/TavoriaPlatform", "65534");
    const pid_t stranger = StartCopy(other.Path() + "/TavoriaPlatform", "65534");
    ASSERT_TRUE(testsupport::WaitFor([&] { return OlvestaLauncher::IsDaemonOf(daemon, d + "/TavoriaPlatform", 65534); }, 3000));
    const auto send = [&](const std::string& env, const std::string& args) {
        return testsupport::Shell("env " + env + " '" + d + "/olvesta-launcher' --signal " + args).status;
    };
    const std::string pid = std::to_string(daemon);
    EXPECT_EQ(send("PKEXEC_UID=0", "TERM " + pid), 1);                                     // another user's
    EXPECT_EQ(send("PKEXEC_UID=65534", "TERM " + std::to_string(stranger)), 1);           // another program
    EXPECT_EQ(send("PKEXEC_UID=65534", "TERM " + std::to_string(::getpid())), 1);         // not the daemon
    EXPECT_EQ(send("PKEXEC_UID=65534", "HUP " + pid), 2);
    EXPECT_EQ(send("PKEXEC_UID=65534", "TERM -" + pid), 2);
    EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0);  // still running
    EXPECT_EQ(send("PKEXEC_UID=65534", "TERM " + pid), 0);
    EXPECT_TRUE(Ended(daemon));
    EXPECT_EQ(send("-u PKEXEC_UID", "KILL " + std::to_string(stranger)), 1);  // root too: only its own daemon
    ::kill(stranger, SIGKILL);
    EXPECT_TRUE(Ended(stranger));
}

TEST(SysOlvestaLauncher, PolkitActionAndUrlHandlerNameThisBuildsPrograms)
{
    const std::string share = OLVESTA_SHARE_DIR;
    const std::string policy = share + "/polkit-1/actions/com.tavoria.olvesta.launcher.policy";
    EXPECT_EQ(testsupport::MustShell("xmllint --noout '" + policy + "' && xmllint --xpath "
                                     "'string(//action[@id=\"com.tavoria.olvesta.launcher\"]/annotate[@key=\"org.freedesktop.policykit.exec.path\"])' '" +
                                     policy + "'"),
              kBin + "/olvesta-launcher\n");
    EXPECT_EQ(testsupport::MustShell("xmllint --xpath 'string(//action/defaults/allow_any)' '" + policy + "'"), "no\n");
    const std::string desktop = testsupport::ReadFile(share + "/applications/olvesta-url-handler.desktop");
    EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/olvesta;\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nExec=" + kBin + "/olvesta-script --url %u\n"), std::string::npos) << desktop;
}

}  // namespace
