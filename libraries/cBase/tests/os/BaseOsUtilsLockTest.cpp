// Locks on a path shared between processes (BaseOsUtils::GetFileLock), with real processes and
// files.

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "OsUtils.h"
#include "TestSupport.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using testsupport::ReadFile;

std::string PidText(pid_t pid) {
    return std::to_string(pid) + std::string(1, '\0');
}

// A child process that sleeps until killed.
class Sleeper {
public:
    Sleeper() {
        mPid = fork();
        if (mPid == 0) {
            for (;;)
                pause();
        }
    }
    ~Sleeper() {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid;
};

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(BaseOsUtilsLock, HoldsAreCountedInOneProcess) {
    testsupport::TempDir t;
    const std::string path = t.Path() + "/settings.ini";
    const std::string lock = path + ".lck";
    EXPECT_FALSE(BaseOsUtils::GetFileLock("", 100));
    ASSERT_TRUE(BaseOsUtils::GetFileLock(path, 100));
    EXPECT_TRUE(BaseOsUtils::GetFileLock(path, 100));
    EXPECT_EQ(2, BaseOsUtils::gFileLocks[lock]);
    EXPECT_EQ(PidText(getpid()), ReadFile(lock));  // the pid in decimal and one NUL
    struct stat st {};
    ASSERT_EQ(0, lstat(lock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(-1, OsUtils::GetFType(lock + "." + std::to_string(getpid())));  // became the lock

    BaseOsUtils::ReleaseFileLock(path);
    EXPECT_EQ(6, OsUtils::GetFType(lock));  // one hold less only
    BaseOsUtils::ReleaseFileLock(path);
    EXPECT_EQ(-1, OsUtils::GetFType(lock));
    EXPECT_EQ(0u, BaseOsUtils::gFileLocks.count(lock));
    BaseOsUtils::ReleaseFileLock("");
}

TEST(BaseOsUtilsLock, LockOfAnEndedProcessIsTakenOverAtOnce) {
    testsupport::TempDir t;
    const std::string path = t.Path() + "/f";
    WriteFile(path + ".lck", PidText(DeadPid()));
    ASSERT_TRUE(BaseOsUtils::GetFileLock(path, 0));  // no limit: would hang if it waited
    EXPECT_EQ(PidText(getpid()), ReadFile(path + ".lck"));
    BaseOsUtils::ReleaseFileLock(path);
    EXPECT_EQ(-1, OsUtils::GetFType(path + ".lck"));

    // The text of an INI lock file also begins with the holder's id.
    WriteFile(path + ".lck", std::to_string(DeadPid()) + " TavoriaPlatform\n");
    ASSERT_TRUE(BaseOsUtils::GetFileLock(path, 0));
    BaseOsUtils::ReleaseFileLock(path);
}

TEST(BaseOsUtilsLock, LockOfARunningProcessTimesOut) {
    testsupport::TempDir t;
    Sleeper holder;
    const std::string path = t.Path() + "/f";
    WriteFile(path + ".lck", PidText(holder.Pid()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(BaseOsUtils::GetFileLock(path, 300));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(PidText(holder.Pid()), ReadFile(path + ".lck"));  // the other lock stays
    EXPECT_EQ(-1, OsUtils::GetFType(path + ".lck." + std::to_string(getpid())));

    // Releasing another holder's lock leaves it in place.
    BaseOsUtils::ReleaseFileLock(path);
    EXPECT_EQ(PidText(holder.Pid()), ReadFile(path + ".lck"));
}

TEST(BaseOsUtilsLock, WaitEndsWhenTheHolderReleases) {
    testsupport::TempDir t;
    Sleeper holder;
    const std::string path = t.Path() + "/f";
    WriteFile(path + ".lck", PidText(holder.Pid()));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        unlink((path + ".lck").c_str());
    });
    EXPECT_TRUE(BaseOsUtils::GetFileLock(path, 0));
    release.join();
    EXPECT_EQ(PidText(getpid()), ReadFile(path + ".lck"));
    BaseOsUtils::ReleaseFileLock(path);
}

TEST(BaseOsUtilsLock, PlantedLinkAtThePidFileIsNotWrittenThrough) {
    testsupport::TempDir t;
    testsupport::TempDir outside;
    const std::string target = outside.Path() + "/victim";
    WriteFile(target, "untouched");
    const std::string path = t.Path() + "/f";
    ASSERT_EQ(0, symlink(target.c_str(), (path + ".lck." + std::to_string(getpid())).c_str()));
    ASSERT_TRUE(BaseOsUtils::GetFileLock(path, 100));
    EXPECT_EQ("untouched", ReadFile(target));
    EXPECT_EQ(6, OsUtils::GetFType(path + ".lck"));
    BaseOsUtils::ReleaseFileLock(path);

    // A link planted as the lock file itself is neither followed nor taken over.
    ASSERT_EQ(0, symlink(target.c_str(), (path + ".lck").c_str()));
    EXPECT_FALSE(BaseOsUtils::GetFileLock(path, 100));
    BaseOsUtils::ReleaseFileLock(path);
    EXPECT_EQ("untouched", ReadFile(target));
    EXPECT_EQ(5, OsUtils::GetFType(path + ".lck"));
}

// Several processes add one to a counter file under the lock, each with a read, a pause and a
// write; without mutual exclusion increments would be lost.
TEST(BaseOsUtilsLock, ExcludesOtherProcesses) {
    testsupport::TempDir t;
    const std::string path = t.Path() + "/counter";
    WriteFile(path, "0");
    constexpr int kProcs = 4, kRounds = 5;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int r = 0; r < kRounds; ++r) {
                if (!BaseOsUtils::GetFileLock(path, 0))
                    _exit(1);
                int n = std::stoi(ReadFile(path));
                usleep(5000);
                WriteFile(path, std::to_string(n + 1));
                BaseOsUtils::ReleaseFileLock(path);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(std::to_string(kProcs * kRounds), ReadFile(path));
    EXPECT_EQ(-1, OsUtils::GetFType(path + ".lck"));
}

// Every holder but the last ends while it holds the lock, so each lock is taken over from an
// ended process by one of the processes still waiting, all of which look at it. A second
// holder at any moment would find the marker file of the first.
TEST(BaseOsUtilsLock, AStaleLockIsTakenOverByOneProcessAtATime) {
    testsupport::TempDir t;
    const std::string path = t.Path() + "/f";
    const std::string marker = t.Path() + "/holder";
    WriteFile(path + ".lck", PidText(DeadPid()));
    constexpr int kProcs = 6;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c;
            (void)read(go[0], &c, 1);  // all start together
            if (!BaseOsUtils::GetFileLock(path, 0))
                _exit(1);
            const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            if (fd < 0)
                _exit(2);  // another process holds the lock too
            close(fd);
            usleep(20000);
            unlink(marker.c_str());
            _exit(0);  // ends holding the lock: the next one takes it over
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    // Reaped as soon as they end, so that their ids are no longer running.
    for (int ended = 0; ended < kProcs; ++ended) {
        int status = -1;
        const pid_t pid = waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The last holder's lock is left; this process takes it over in turn.
    ASSERT_TRUE(BaseOsUtils::GetFileLock(path, 0));
    EXPECT_EQ(PidText(getpid()), ReadFile(path + ".lck"));
    BaseOsUtils::ReleaseFileLock(path);
    EXPECT_EQ(-1, OsUtils::GetFType(path + ".lck"));
}
