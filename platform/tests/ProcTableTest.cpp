/*
 * Checks the process table reader first on fixed stat records, then on live processes: the test
 * itself, forked children and whatever ps lists. The fixed records pin down field positions and
 * refusals without depending on the machine. The live tests take a child through running, stopped,
 * killed and reaped in that order, because a zombie can be seen only before waitpid. State changes
 * reach the table with a delay, so they are awaited with a time limit rather than read once.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>
#include <sstream>

#include "ProcTable.h"
#include "TestSupport.h"

using namespace platform;

TEST(ProcStat, ParsesARecord) {
    // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice num_threads itrealvalue starttime ...
    const std::string text =
        "4242 (a (b) c) S 1 4242 4242 34816 4242 4194560 120 0 3 0 "
        "17 5 0 0 20 0 2 0 987654 12345678 300 18446744073709551615\n";
    ProcStatFields f;
    ASSERT_TRUE(ParseProcStat(text, f));
    EXPECT_EQ(f.pid, 4242);
    // The name ends at the last closing parenthesis of the record; stopping at the first would
    // give "a (b" and shift every later field.
    EXPECT_EQ(f.comm, "a (b) c");  // blanks and parentheses inside the name
    EXPECT_EQ(f.state, 'S');
    EXPECT_EQ(f.ppid, 1);
    EXPECT_EQ(f.pgrp, 4242);
    EXPECT_EQ(f.session, 4242);
    EXPECT_EQ(f.ttyNr, 34816);
    EXPECT_EQ(f.tpgid, 4242);
    EXPECT_EQ(f.flags, 4194560u);
    EXPECT_EQ(f.minflt, 120u);
    // The value 3 stands between two zeros, cminflt and cmajflt, so reading one field too early or
    // too late shows up here.
    EXPECT_EQ(f.majflt, 3u);
    EXPECT_EQ(f.utime, 17u);
    EXPECT_EQ(f.stime, 5u);
    EXPECT_EQ(f.priority, 20);
    EXPECT_EQ(f.nice, 0);
    EXPECT_EQ(f.numThreads, 2u);
    EXPECT_EQ(f.startTime, 987654u);
}

TEST(ProcStat, RefusesTruncatedAndHostileRecords) {
    // The long records run through to the start time, so each is refused for its one defect and
    // not for its length. The last number, 23 nines, does not fit in 64 bits.
    const char* bad[] = {
        "",
        "4242",
        "4242 (x",                           // no closing parenthesis
        "4242 (x)",                          // no state
        "4242 (x) S",                        // no numbers
        "4242 (x) S 1 2 3 4 5 6 7 8 9 10",   // cut short
        "abc (x) S 1 1 1 0 1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",  // pid not a number
        "4242 (x) SS 1 1 1 0 1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",  // state of two letters
        "4242 (x) S 1 1 1 0 1 0 0 0 0 0 0 0 0 0 20 0 1 0 5x",  // junk in a number
        "4242 (x) S 1 1 1 0 1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999999999999999999999",
        ") (",
    };
    for (const char* t : bad) {
        ProcStatFields f;
        EXPECT_FALSE(ParseProcStat(t, f)) << t;
    }
}

TEST(ProcTable, OwnProcess) {
    EXPECT_EQ(ExecutablePath(getpid()), OwnExecutablePath());
    EXPECT_NE(OwnExecutablePath().find("platform_tests"), std::string::npos);
    EXPECT_EQ(ProcessRunState(getpid()), RunState::Running);
    std::vector<std::string> args;
    ASSERT_TRUE(ProcessArguments(getpid(), args));
    ASSERT_FALSE(args.empty());
    ProcStatFields f;
    ASSERT_TRUE(ReadProcStat(getpid(), f));
    EXPECT_EQ(f.pid, getpid());
    EXPECT_EQ(f.ppid, getppid());
}

TEST(ProcTable, ArgumentsStateAndZombie) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves out the exit handlers and buffered output the
        // child copied from the test.
        _exit(127);
    }
    // Wait until the child has become sleep.
    std::vector<std::string> args;
    // Before execl takes effect the child still shows the test's own arguments. 200 rounds of 10
    // ms limit the wait to about two seconds.
    for (int i = 0; i < 200; ++i) {
        if (ProcessArguments(pid, args) && !args.empty() && args[0] == "sleep") break;
        usleep(10000);
    }
    EXPECT_EQ(args, (std::vector<std::string>{"sleep", "30"}));
    EXPECT_NE(ExecutablePath(pid).find("sleep"), std::string::npos);
    // sleep is blocked in the kernel, not using a CPU, and still counts as Running.
    EXPECT_EQ(ProcessRunState(pid), RunState::Running);
    kill(pid, SIGSTOP);
    for (int i = 0; i < 200 && ProcessRunState(pid) != RunState::Stopped; ++i) usleep(10000);
    EXPECT_EQ(ProcessRunState(pid), RunState::Stopped);
    kill(pid, SIGKILL);
    for (int i = 0; i < 200 && ProcessRunState(pid) != RunState::Zombie; ++i) usleep(10000);
    EXPECT_EQ(ProcessRunState(pid), RunState::Zombie);
    // Reaping removes the zombie's entry, so the Gone state, the empty path and the missing
    // arguments can be checked only after this.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(ProcessRunState(pid), RunState::Gone);
    EXPECT_EQ(ExecutablePath(pid), "");
    EXPECT_FALSE(ProcessArguments(pid, args));
}

TEST(ProcTable, ListPidsAgreesWithPs) {
    auto psOut = testsupport::MustShell("ps -e -o pid=");
    // Taken after ps has finished, so a process that ended in between may be missing here; the
    // loop skips those.
    auto pids = ListPids();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    std::set<int> listed(pids.begin(), pids.end());
    std::istringstream in(psOut);
    int pid = 0, seen = 0;
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does but
    // belongs to someone else.
    while (in >> pid) {
        // ps and its shell have ended meanwhile; every process ps saw that still lives is listed.
        if (kill(pid, 0) != 0 && errno != EPERM) continue;
        EXPECT_TRUE(listed.count(pid)) << pid;
        ++seen;
    }
    // Guards against a loop that compared nothing, as with empty ps output.
    EXPECT_GT(seen, 1);
    EXPECT_TRUE(listed.count(getpid()));
    EXPECT_TRUE(listed.count(1));
}

TEST(ProcTable, ExitHandleTellsOfTheEndWhoeverReapsIt) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const int handle = OpenExitHandle(child);
    ASSERT_GE(handle, 0);
    pollfd p{handle, POLLIN, 0};
    // A timeout of 0 makes poll return at once; the later 5000 ms is only an upper limit.
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // still running
    ::kill(child, SIGKILL);
    EXPECT_EQ(::poll(&p, 1, 5000), 1);  // ended, before anyone reaped it
    EXPECT_NE(p.revents & POLLIN, 0);
    // Getting the child's pid here shows that waiting on the handle did not reap it.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ::close(handle);
    // A process that is gone has no handle.
    EXPECT_EQ(OpenExitHandle(child), -1);
    EXPECT_EQ(OpenExitHandle(0), -1);
}
