// The launcher and supervisor against a stand-in daemon started as a real child process: the
// token wait, stop and restart, the process check and the admin runner's argument list.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "RunLoop.h"
#include "SorvaneCmd.h"
#include "TestSupport.h"
#include "Utils.h"

namespace {

const std::string kTools = OLVESTA_TEST_TOOLS;

// Collects what Utils reports to the desktop so that a test can compare it afterwards. Delayed
// work is passed to the fixture's run loop, so nothing scheduled through this host happens until a
// test turns that loop, for example with RunUntil.
class RecordingHost : public UtilsHost {
public:
    explicit RecordingHost(RunLoop& loop) : mLoop(loop) {}
    void IssueNotification(const std::string& title, const std::string& msg) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        notes.push_back(title + ": " + msg);
    }
    void MsgBox(const std::string& msg, const std::string& windowTitle) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        boxes.push_back(windowTitle + ": " + msg);
    }
    void ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn) override
    {
        mLoop.After(delay, std::move(fn));
    }
    void Terminate() override { ++terminations; }
    // Returns a copy made under the lock, so a test can poll and compare it while further notes
    // may still arrive.
    std::vector<std::string> Notes()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return notes;
    }

    std::vector<std::string> notes;
    std::vector<std::string> boxes;
    int terminations = 0;

private:
    RunLoop& mLoop;
    std::mutex mMutex;
};

// Gives each test a fresh home, a fresh resources folder, a run loop and a host. The host keeps a
// reference to the loop, so it has to stay declared after it: members are built in the order of
// declaration and destroyed in reverse.
class OlvestaUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::MustShell("cp '" + kTools + "/standin-daemon' '" + resources.Path() +
                               "/TavoriaPlatform' && chmod 755 '" + resources.Path() + "/TavoriaPlatform' && : > '" +
                               resources.Path() + "/Nimbrel' && mkdir -p '" + home.Path() + "/.tavoria' && cp '" +
                               OLVESTA_BIN_DIR "/olvesta-launcher' '" + resources.Path() + "/'");
        // A token and a port from an earlier run. A start must not take them for the new daemon's,
        // so the tests can tell a fresh token from this one.
        WriteIni("WebToken=old\nWebPorts=1\n");
    }
    // These variables live in the test process and are inherited by the children it starts. One
    // left set would change how the daemon or the admin runner behaves in the next test.
    void TearDown() override
    {
        unsetenv("STANDIN_IGNORE_TERM");
        unsetenv("STANDIN_NO_TOKEN");
        unsetenv("STANDIN_PID_FILE");
        unsetenv("ADMIN_CANCEL");
        unsetenv("ADMIN_LOG");
    }
    void WriteIni(const std::string& text) { std::ofstream(home.Path() + "/.tavoria/HKCU_registry.ini") << text; }
    UtilsConfig Config() const
    {
        UtilsConfig c;
        c.resourcesPath = resources.Path() + "/";
        c.home = home.Path();
        c.adminRunner = {"/bin/sh", kTools + "/as-admin"};
        // With steps of 100 ms, a stop that goes through all five TERMs lasts at least 500 ms,
        // which is the bound the restart test checks.
        c.stopStep = std::chrono::milliseconds(100);
        c.tokenPoll = std::chrono::milliseconds(20);
        return c;
    }
    // Runs the main loop until cond holds or ms have passed; answers cond.
    bool RunUntil(const std::function<bool()>& cond, int ms)
    {
        const auto deadline = RunLoop::Clock::now() + std::chrono::milliseconds(ms);
        // Each run of check either stops the loop or queues itself once more, not both. So no copy
        // of it is left in the loop after Run returns, when the locals it refers to are gone.
        std::function<void()> check = [&] {
            if (cond() || RunLoop::Clock::now() > deadline)
                loop.Stop();
            else
                loop.After(std::chrono::milliseconds(5), check);
        };
        loop.Post(check);
        loop.Run();
        // Asks again instead of remembering why the loop stopped, so a condition that came true
        // right at the deadline still counts. cond therefore runs many times and should have no
        // side effects.
        return cond();
    }

    testsupport::TempHome home;
    testsupport::TempDir resources;
    RunLoop loop;
    RecordingHost host{loop};
};

TEST_F(OlvestaUtils, StartWaitsForTheNewTokenAndHandsItWithThePortToTheCommandLibrary)
{
    // Puts known wrong values into the command library, so that the token and port found there
    // later can only come from the hand-over.
    SorvaneCmd::SetAuthToken(std::string("none"), 1);
    Utils utils(host, Config());
    utils.startPlatformService();
    const pid_t pid = utils.PlatformServicePid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(RunUntil([&] { return utils.TokenHandedOver(); }, 5000));
    EXPECT_EQ(utils.WebToken().rfind("tok" + std::to_string(pid), 0), 0u) << utils.WebToken();
    EXPECT_EQ(SorvaneCmd::GetAuthToken().value_or(""), utils.WebToken());
    EXPECT_EQ(SorvaneCmd::GetWebPort(), 17780);  // "17780,17781"
    EXPECT_TRUE(Utils::isPidRunning(pid));

    utils.stopService();
    // It ended at TERM, within the stop's steps, before any KILL.
    EXPECT_EQ(testsupport::ReadFile(home.Path() + "/.tavoria/standin-signals"), "TERM\n");
    // The loop is not turning here, so the quit notice has to arrive without it.
    EXPECT_TRUE(testsupport::WaitFor([&] { return host.Notes().size() == 2; }, 3000));
    EXPECT_EQ(host.Notes(), (std::vector<std::string>{"Olvesta: The VPN service has been started",
                                                       "Olvesta: The VPN service has quit"}));
    EXPECT_FALSE(Utils::isPidRunning(pid));
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(OlvestaUtils, ASettingsFileWithoutATokenLineKeepsTheWaitGoing)
{
    setenv("STANDIN_NO_TOKEN", "1", 1);
    Utils utils(host, Config());
    utils.startPlatformService();
    // Waits for the port line to be read. The result is not checked here because the lines below
    // look at the token and the port separately.
    RunUntil([&] { return utils.TokenHandedOver() || utils.WebPort() == 17780; }, 5000);
    // 200 ms leaves room for about ten polls of 20 ms, in which the missing token line must not be
    // taken as a hand-over.
    EXPECT_FALSE(RunUntil([&] { return utils.TokenHandedOver(); }, 200));
    EXPECT_EQ(utils.WebToken(), "old");
    EXPECT_EQ(utils.WebPort(), 17780);  // the port line was still taken up
    // The daemon writes its token late: the wait, still running, takes it up.
    WriteIni("WebToken=late\nWebPorts=17790\n");
    EXPECT_TRUE(RunUntil([&] { return utils.TokenHandedOver(); }, 2000));
    EXPECT_EQ(utils.WebToken(), "late");
    EXPECT_EQ(SorvaneCmd::GetWebPort(), 17790);
}

TEST_F(OlvestaUtils, ADaemonThatIgnoresTermIsKilledAndARestartTakesUpTheNewToken)
{
    // Has to be set before the start, because the daemon gets its environment when it is launched.
    setenv("STANDIN_IGNORE_TERM", "1", 1);
    Utils utils(host, Config());
    utils.startPlatformService();
    ASSERT_TRUE(RunUntil([&] { return utils.TokenHandedOver(); }, 5000));
    const pid_t first = utils.PlatformServicePid();
    const std::string firstToken = utils.WebToken();

    const auto before = std::chrono::steady_clock::now();
    utils.restartService();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));  // five TERMs
    EXPECT_TRUE(testsupport::WaitFor([&] { return !Utils::isPidRunning(first); }, 1000));  // KILL lands at once
    const pid_t second = utils.PlatformServicePid();
    EXPECT_NE(second, first);
    // The restart must have cleared the earlier hand-over. Otherwise this wait would end at once
    // with the first token still in place, and the next check would fail.
    ASSERT_TRUE(RunUntil([&] { return utils.TokenHandedOver(); }, 5000));
    EXPECT_NE(utils.WebToken(), firstToken);
    EXPECT_EQ(SorvaneCmd::GetAuthToken().value_or(""), utils.WebToken());
}

TEST_F(OlvestaUtils, AStopAfterTheDaemonEndedSignalsNoOtherProcess)
{
    Utils utils(host, Config());
    utils.startPlatformService();
    const pid_t pid = utils.PlatformServicePid();
    // Ends the daemon behind the back of Utils, which then has to notice the exit by itself. The
    // second note, the quit notice, shows that it did.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return host.Notes().size() == 2; }, 3000));
    // The recorded pid is free again; a stop must not reach whatever process takes it next: the
    // admin runner (which would signal it) does not run at all.
    const std::string runs = home.Path() + "/admin-runs";
    // Set only after the start, since starting the daemon uses the admin runner too and would
    // leave a log entry of its own.
    setenv("ADMIN_LOG", runs.c_str(), 1);
    utils.stopService();
    // A repeated stop must be as harmless as the first and also leave the runner alone.
    utils.stopService();
    EXPECT_NE(::access(runs.c_str(), F_OK), 0) << testsupport::ReadFile(runs);
}

TEST_F(OlvestaUtils, AnUnstartableDaemonIsReportedAndNotSupervised)
{
    UtilsConfig c = Config();
    c.adminRunner = {resources.Path() + "/no-such-runner"};
    Utils utils(host, c);
    utils.startPlatformService();
    EXPECT_EQ(utils.PlatformServicePid(), 0);
    // The list is read without waiting, so the failure has to be reported before
    // startPlatformService returns, and no "started" note may come before it.
    EXPECT_EQ(host.Notes(), (std::vector<std::string>{"Olvesta: The VPN service has quit"}));
}

// Checks which process states count as running. A stopped process still exists and counts; a
// zombie has ended and merely waits for its parent to collect it, so it does not.
TEST(OlvestaProcess, IsPidRunningFromTheProcessTable)
{
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    // The child's exit takes a moment. In /proc the state letter follows the command name in
    // brackets, so ") Z" marks the zombie, which stays in the table until the waitpid at the end.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return testsupport::ReadFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z") != std::string::npos; },
        3000));
    const pid_t stopped = ::fork();
    if (stopped == 0) {
        ::pause();
        ::_exit(0);
    }
    ::kill(stopped, SIGSTOP);
    // Zero and negative numbers need their own cases because kill() reads them as process groups,
    // so a bare signal probe could succeed for them. 1 << 23 is 8388608, above the highest pid
    // limit Linux allows, 4194304.
    struct Case {
        const char* name;
        pid_t pid;
        bool running;
    } cases[] = {
        {"itself", ::getpid(), true},
        {"init", 1, true},
        {"stopped child", stopped, true},
        {"zombie", zombie, false},
        {"pid 0", 0, false},
        {"negative", -5, false},
        {"past the largest pid", 1 << 23, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::isPidRunning(c.pid), c.running) << c.name;
    ::waitpid(zombie, nullptr, 0);
    ::kill(stopped, SIGKILL);
    ::waitpid(stopped, nullptr, 0);
}

TEST_F(OlvestaUtils, TheAdminRunnerGetsAnArgumentListNeverAShellText)
{
    Utils utils(host, Config());
    std::string out;
    // Starts with text so that the check below proves a successful run empties it.
    std::string err = "stale";
    // Each argument holds something a shell would change: a space, quotes, a command substitution,
    // a backslash and a semicolon. print-args writes one argument per line, so a split or expanded
    // one would show in the output.
    ASSERT_TRUE(utils.runProcessAsAdministrator(kTools + "/print-args", {"a b", "\"q\"", "$(touch x)", "c\\d;e"}, out, err));
    EXPECT_EQ(out, "a b\n\"q\"\n$(touch x)\nc\\d;e\n");
    EXPECT_EQ(err, "");

    struct Case {
        const char* name;
        const char* cancel;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"script fails", nullptr, {"fail"}, "it failed"},
        {"password dialog dismissed", "1", {"x"}, Utils::kPasswordRequired},
    };
    // ADMIN_CANCEL stays set once a case has set it, so the dismissed dialog has to remain the
    // last case.
    for (const Case& c : cases) {
        if (c.cancel)
            setenv("ADMIN_CANCEL", c.cancel, 1);
        // On failure only the error text may change; the caller's output string keeps its old
        // value.
        out = "kept";
        EXPECT_FALSE(utils.runProcessAsAdministrator(kTools + "/print-args", c.args, out, err)) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(out, "kept") << c.name;
    }
}

// Root-owned executables (the tests run as root) need no admin run at all.
TEST_F(OlvestaUtils, ExecutablesOwnedByRootAskForNothing)
{
    // The script would create a file named "ran" in the folder passed to it, so the missing file
    // below shows that it was not run with that folder.
    testsupport::MustShell("printf '#!/bin/sh\\ntouch \"$1/ran\"\\n' > '" + resources.Path() + "/root-it' && chmod 755 '" +
                           resources.Path() + "/root-it'");
    Utils utils(host, Config());
    EXPECT_TRUE(utils.verifyStickyBit());
    EXPECT_NE(::access((resources.Path() + "/ran").c_str(), F_OK), 0);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.terminations, 0);
}

}  // namespace
