#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "OsUtils.h"
#include "ProcStatus.h"
#include "ProcessManager.h"
#include "TestSupport.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A running copy of /bin/sleep under a name no other process has, started by fork and exec.
class NamedSleeper {
public:
    explicit NamedSleeper(const std::string& dir, bool ignoreTerm = false, const char* seconds = "60") {
        mPath = dir + "/tavsleep" + testsupport::UniqueSuffix();
        testsupport::MustShell("cp /bin/sleep " + mPath);
        mPid = fork();
        if (mPid == 0) {
            if (ignoreTerm) signal(SIGTERM, SIG_IGN);  // kept across exec
            execl(mPath.c_str(), mPath.c_str(), seconds, static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until it runs its own program as far as its sleep. The executable link turns to
        // the new program early in the exec, before the argument list of the new image is in
        // place; a process blocked in the sleep call is past all of that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(mStarted = InItsSleep()) && std::chrono::steady_clock::now() < deadline) usleep(10000);
    }
    ~NamedSleeper() {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    std::string Name() const { return mPath.substr(mPath.rfind('/') + 1); }
    const std::string& Path() const { return mPath; }
    unsigned int Pid() const { return static_cast<unsigned int>(mPid); }
    // Whether the copy was seen blocked in its sleep.
    bool Started() const { return mStarted; }

private:
    bool InItsSleep() const {
        if (ProcessManager::GetProcessName(static_cast<unsigned int>(mPid)) != Name()) return false;
        // The first field is the number of the system call the process is blocked in.
        std::ifstream in("/proc/" + std::to_string(mPid) + "/syscall");
        long number = -1;
        in >> number;
        return number == SYS_clock_nanosleep || number == SYS_nanosleep;
    }

    std::string mPath;
    pid_t mPid;
    bool mStarted = false;
};

// The ps states of a process that is not listed: stopped by a signal (T), stopped while traced
// (t: a sanitizer's leak check at exit stops every thread of its process that way), zombie.
bool StoppedOrZombie(char state) { return state == 'T' || state == 't' || state == 'Z'; }

// Runs fn as pid 1 of a fresh PID namespace with its own /proc, so process sweeps (which kill
// every other process of the starter's name) see only what the test made. The exit code of fn
// is the result; 128 + signal when it crashed.
int RunInPidNamespace(const std::function<int()>& fn) {
    pid_t outer = fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
        pid_t inner = fork();
        if (inner == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(92);
            int rc = fn();
            fflush(nullptr);
            _exit(rc);
        }
        int status = 0;
        if (inner < 0 || waitpid(inner, &status, 0) != inner) _exit(93);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(ProcessManager, FindsAProcessByNamePathAndPidAsPsSeesIt) {
    testsupport::TempDir dir;
    NamedSleeper sleeper(dir.Path());
    ASSERT_TRUE(sleeper.Started());
    auto byName = ProcessManager::ListProcesses(sleeper.Name());
    ASSERT_EQ(byName.size(), 1u);
    const ProcessInfo& info = *byName.begin();
    EXPECT_EQ(info.GetPid(), sleeper.Pid());
    EXPECT_EQ(info.GetPath(), sleeper.Path());
    EXPECT_EQ(info.GetFilename(), sleeper.Name());
    // The command line as ps shows it.
    std::string psArgs = testsupport::MustShell("ps -o args= -p " + std::to_string(sleeper.Pid()));
    psArgs.pop_back();
    EXPECT_EQ(info.GetCommand(), psArgs);
    EXPECT_EQ(info.GetCommand(), sleeper.Path() + " 60");
    auto byPath = ProcessManager::ListProcesses(sleeper.Path());
    ASSERT_EQ(byPath.size(), 1u);
    EXPECT_EQ(byPath.begin()->GetPid(), sleeper.Pid());
    EXPECT_TRUE(ProcessManager::IsRunning(sleeper.Pid()));
    EXPECT_EQ(ProcessManager::NumberRunning(sleeper.Name()), 1);
    EXPECT_EQ(ProcessManager::GetProcessInfo(sleeper.Pid()).GetPath(), sleeper.Path());
    EXPECT_EQ(ProcessManager::GetProcessName(sleeper.Pid()), sleeper.Name());
    ProcessInfo found;
    ASSERT_TRUE(ProcessManager::FindProcess(sleeper.Pid(), found));
    EXPECT_EQ(found.GetCommand(), sleeper.Path() + " 60");
    EXPECT_TRUE(ProcessManager::ListProcesses("TAVSLEEP").empty());  // exact, case-sensitive
}

TEST(ProcessManager, AllProcessesAgreeWithPs) {
    auto all = ProcessManager::ListProcesses("");
    // Ordered by upper-case file name, then pid.
    std::string previousKey;
    unsigned int previousPid = 0;
    for (const auto& p : all) {
        std::string key = p.GetFilename();
        for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(previousKey < key || (previousKey == key && previousPid < p.GetPid()));
        previousKey = key;
        previousPid = p.GetPid();
    }
    // Every process listed that still lives is a process ps sees, neither stopped nor zombie;
    // and every process ps sees running, with an executable, is listed. A listing and a ps run
    // never happen at the same instant, and other processes stop, go on and end meanwhile, so
    // a process is compared only when ps saw it in the same state before and after the listing.
    // Even then a process may have stopped and gone on in between (a sanitizer's leak check at
    // the exit of a test process stops it for a moment, traced): a disagreement counts only
    // when it holds over three listings in a row, which no passing stop explains.
    auto psStates = [] {
        std::istringstream ps(testsupport::MustShell("ps -e -o pid=,stat="));
        std::map<unsigned int, char> states;
        unsigned int pid;
        std::string stat;
        while (ps >> pid >> stat) states[pid] = stat[0];
        return states;
    };
    size_t checked = 0;
    std::map<unsigned int, std::string> disagreements;
    for (int round = 0; round < 3; ++round) {
        const auto before = psStates();
        all = ProcessManager::ListProcesses("");
        const auto after = psStates();
        auto consider = [&](unsigned int pid) { return round == 0 || disagreements.count(pid) != 0; };
        std::map<unsigned int, std::string> found;
        std::set<unsigned int> listed;
        for (const auto& p : all) {
            listed.insert(p.GetPid());
            auto b = before.find(p.GetPid()), a = after.find(p.GetPid());
            if (b == before.end() || a == after.end() || a->second != b->second) continue;
            if (round == 0) ++checked;
            if (consider(p.GetPid()) && StoppedOrZombie(a->second))
                found[p.GetPid()] = std::string("listed, but ps state ") + a->second;
        }
        for (const auto& [pid, state] : before) {
            auto a = after.find(pid);
            if (!consider(pid) || a == after.end() || a->second != state || StoppedOrZombie(state)) continue;
            if (ProcessManager::GetProcessName(pid).empty()) continue;  // kernel thread
            if (!listed.count(pid)) found[pid] = std::string("not listed, ps state ") + state;
        }
        disagreements = found;
        if (disagreements.empty()) break;
    }
    for (const auto& [pid, what] : disagreements) ADD_FAILURE() << pid << ": " << what;
    EXPECT_GT(checked, 1u);
    EXPECT_EQ(ProcessManager::GetMyProcessName(), "cBase_tests");
    EXPECT_EQ(ProcessManager::GetMyProcessId(), static_cast<unsigned int>(getpid()));
    EXPECT_NE(ProcessManager::GetMyProcessPath().find("/libraries/cBase"), std::string::npos);
}

TEST(ProcessManager, StoppedAndZombieProcessesAreNotListed) {
    testsupport::TempDir dir;
    NamedSleeper sleeper(dir.Path());
    ASSERT_TRUE(sleeper.Started());
    kill(static_cast<pid_t>(sleeper.Pid()), SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ProcessManager::IsRunning(sleeper.Pid()) && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_TRUE(ProcessManager::ListProcesses(sleeper.Name()).empty());
    kill(static_cast<pid_t>(sleeper.Pid()), SIGKILL);  // a zombie until the destructor reaps it
    usleep(100000);
    EXPECT_TRUE(ProcessManager::ListProcesses(sleeper.Name()).empty());
    EXPECT_FALSE(ProcessManager::IsRunning(sleeper.Pid()));
}

TEST(ProcessManager, KillProcessEscalatesToSigkill) {
    testsupport::TempDir dir;
    NamedSleeper stubborn(dir.Path(), true);
    ASSERT_TRUE(stubborn.Started());
    ASSERT_TRUE(ProcessManager::IsRunning(stubborn.Pid()));
    auto start = std::chrono::steady_clock::now();
    // A full path: the name looked for is its last component; SIGTERM first, ignored.
    EXPECT_TRUE(ProcessManager::KillProcess(stubborn.Path(), true, false));
    double took = SecondsSince(start);
    EXPECT_FALSE(ProcessManager::IsRunning(stubborn.Pid()));
    EXPECT_GE(took, 5.0);  // SIGKILL only from the sixth pass on
    // The process stops counting as running once its exit has released its program, which is
    // before it is a zombie that can be reaped; on a loaded machine the rest of the exit may
    // take a while.
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((reaped = waitpid(static_cast<pid_t>(stubborn.Pid()), &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10 * 1000);
    ASSERT_EQ(reaped, static_cast<pid_t>(stubborn.Pid()));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(ProcessManager::KillProcess("", true, false));
    EXPECT_TRUE(ProcessManager::KillProcess("/no/such/tavprocess-x", true, false));
}

TEST(ProcessManager, GetProcCommand) {
    testsupport::TempDir dir;
    NamedSleeper sleeper(dir.Path(), false, "61");
    ASSERT_TRUE(sleeper.Started());
    std::string command = "before:";
    ASSERT_TRUE(ProcessManager::GetProcCommand(static_cast<int>(sleeper.Pid()), command));
    EXPECT_EQ(command, "before:" + sleeper.Path() + " 61");  // appended
    std::string none;
    EXPECT_FALSE(ProcessManager::GetProcCommand(2, none));  // a kernel thread has no executable
}

TEST(ProcessManager, IsInSearchPathSkipsSymbolicLinks) {
    testsupport::TempDir first, second;
    testsupport::MustShell("ln -s /bin/true " + first.Path() + "/tavprog && cp /bin/true " +
                           second.Path() + "/tavprog");
    const char* old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", (first.Path() + ":" + second.Path()).c_str(), 1);
    std::string full;
    bool found = ProcessManager::IsInSearchPath("tavprog", full);
    setenv("PATH", "", 1);
    std::string none;
    bool emptyPath = ProcessManager::IsInSearchPath("tavprog", none);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(found);
    EXPECT_EQ(full, second.Path() + "/tavprog");
    EXPECT_FALSE(emptyPath);
}

TEST(ProcessManager, ProcessInfoRecord) {
    ProcessInfo a("/usr/bin/zeta", "zeta -x", 5), b("/opt/Alpha", "Alpha", 9), c("/x/alpha", "", 3);
    EXPECT_EQ(a.GetFilename(), "zeta");
    EXPECT_TRUE(c < b);  // same key ALPHA: by pid
    EXPECT_TRUE(b < a);
    std::ostringstream out;
    a.DebugPrint(out);
    EXPECT_EQ(out.str(), "ProcessInfo: \nfilename = 'zeta'\npathName = '/usr/bin/zeta'\nid =   5\n");
    ProcessInfo me;
    me.GetCurrent();
    EXPECT_EQ(me.GetFilename(), "cBase_tests");
    EXPECT_EQ(me.GetPid(), static_cast<unsigned int>(getpid()));
    timeval part{1, 500000}, whole{3, 0};
    EXPECT_DOUBLE_EQ(ProcessInfo::Percent(part, whole), 50.0);
}

TEST(ProcessManager, ProcStatusOfOwnProcess) {
    ProcStatus status(getpid());
    EXPECT_EQ(status.pid, getpid());
    EXPECT_EQ(status.ppid, getppid());
    EXPECT_EQ(status.com, "cBase_tests");
    timeval tv = ProcStatus::TicksToFileTime(static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)) * 3 / 2);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    std::ostringstream out;
    status.PrintOut(out);
    EXPECT_EQ(out.str().rfind("pid: " + std::to_string(getpid()) + "\ncom: cBase_tests\nstate: ", 0), 0u);
    ProcStatus gone(999999999);
    EXPECT_EQ(gone.state, 'E');
    EXPECT_EQ(gone.pid, 0);
}

TEST(ProcessManager, BackTraceListsFrames) {
    std::ostringstream out;
    ProcessManager::BackTrace(out);
    EXPECT_EQ(out.str().rfind("  0: ", 0), 0u);
    EXPECT_NE(out.str().find("\n  1: "), std::string::npos);
}

// Starting programs, each inside a PID namespace of its own (the start ends with a sweep that
// kills every other process of the starter's file name).
TEST(SysProcessManager, StartAndReturnCodes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = RunInPidNamespace([] {
        if (ProcessManager::StartProcessAndWaitForReturnCode({"/bin/sh", "-c", "exit 14"}) != 14) return 1;
        if (ProcessManager::StartProcessAndWaitForReturnCode({"/bin/sh", "-c", "kill -9 $$"}) != -1) return 2;
        // A program that cannot be executed is reported, not mistaken for success.
        if (ProcessManager::StartProcessAndWaitForReturnCode({"/nonexistent/prog"}) != 127) return 3;
        if (ProcessManager::StartProcessAndWaitForFinish("/nonexistent/prog -a", false, false, true)) return 4;
        if (ProcessManager::StartProcessAndWaitForFinish("\"/unclosed -a", false, false, true)) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A SIGTERM that comes while a started program is waited for goes to the handler installed
// through OsUtils::Signal (the process's own stop), not to the default action that ends it.
TEST(SysProcessManager, ASignalDuringTheWaitForAProgramReachesItsHandler) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    static volatile sig_atomic_t handled = 0;
    int rc = RunInPidNamespace([] {
        OsUtils::Signal(SIGTERM, [](int) { handled = handled + 1; });
        const pid_t self = ::getpid();
        // One while the first program runs, one (as a rule) while the second does.
        std::thread signaller([self] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(self, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            ::kill(self, SIGTERM);
        });
        const int code = ProcessManager::StartProcessAndWaitForReturnCode({"/bin/sleep", "1"});
        const bool finished = ProcessManager::StartProcessAndWaitForFinish("/bin/sleep 1", true, true, true);
        signaller.join();
        if (code != 0 || !finished) return 1;
        return handled == 2 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SysProcessManager, StartSplitsArgumentsAndFindsThePath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    testsupport::TempDir dir;
    // A program under a path with blanks that writes its arguments, one per line, to a file.
    const std::string folder = dir.Path() + "/with blanks";
    const std::string out = dir.Path() + "/args";
    mkdir(folder.c_str(), 0755);
    {
        FILE* f = fopen((folder + "/show").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%%s]\\n' \"$a\"; done > '%s'\n", out.c_str());
        fclose(f);
        chmod((folder + "/show").c_str(), 0755);
    }
    int rc = RunInPidNamespace([&] {
        if (!ProcessManager::StartProcessAndWaitForFinish("\"" + folder + "/show\" -a", true, true, true))
            return 1;
        std::string text = testsupport::MustShell("cat '" + out + "'");
        if (text != "[" + folder + "/show]\n[-a]\n") {
            fprintf(stderr, "got %s\n", text.c_str());
            return 2;
        }
        // Two blanks give an empty argument; after a backslash-blank nothing more is split.
        if (!ProcessManager::StartProcessAndWaitForFinish("\"" + folder + "/show\" a  b x\\ y z", true,
                                                          true, true))
            return 3;
        text = testsupport::MustShell("cat '" + out + "'");
        if (text != "[" + folder + "/show]\n[a]\n[]\n[b]\n[x y z]\n") {
            fprintf(stderr, "got %s\n", text.c_str());
            return 4;
        }
        // A bare name is looked up in PATH.
        if (!ProcessManager::StartProcessAndWaitForFinish("true", true, true, true)) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SysProcessManager, StartSweepsDuplicatesOfTheStarter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = RunInPidNamespace([] {
        // Another process of the starter's own file name (a forked copy) falls to the sweep.
        pid_t twin = fork();
        if (twin == 0) {
            for (;;) pause();
        }
        if (!ProcessManager::StartProcess("/bin/true")) return 1;
        int status = 0;
        if (waitpid(twin, &status, 0) != twin || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
