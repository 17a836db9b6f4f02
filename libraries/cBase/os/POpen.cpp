#include "POpen.h"

#include <algorithm>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include "AppState.h"
#include "BaseThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "POpenTest.h"
#include "ProcTable.h"
#include "ProcessInfo.h"
#include "ProcessManager.h"
#include "SelectFd.h"
#include "SystemSignal.h"
#include "ToolMap.h"

Mutex POpen::gPOpenMutex;
TimeClass POpen::gIoStart;
std::atomic<bool> POpen::gWaitingIOFlg{false};
std::atomic<unsigned int> POpen::gIoMaxWait{5000};
BaseThread* POpen::gTestThread = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the process: the
// signal is held for this thread during the write and a pending one is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t length) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n;
    do {
        n = ::write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

}  // namespace

POpen::POpen(const std::string& command, POpenModes mode, bool useEffectiveId)
    : mCommand(command), mMode(mode), mUseEffectiveId(useEffectiveId) {
    MutexLocker lock(&gPOpenMutex);
    SystemSignal::GetSingleton()->Set(SIGCHLD, SIG_DFL);
    Open();
}

POpen::~POpen() {
    Close();
    if (mPid != 0) ProcessManager::NoteToolFinished();
    SystemSignal::GetSingleton()->Release(SIGCHLD);
    // The command may carry secrets (passwords on a tool's command line).
    volatile char* p = mCommand.data();
    for (size_t i = 0; i < mCommand.size(); ++i) p[i] = 0;
}

bool POpen::ParseCommand(const std::string& command, std::vector<std::string>& args) {
    args.clear();
    bool escape = false;
    char quote = 0;  // 0, '"' or '\''
    bool open = true;
    std::string collected;  // a newline ends each argument
    for (char c : command) {
        if (escape) {
            collected += c;
            escape = false;
            continue;
        }
        switch (c) {
            case '\\':
                escape = true;
                open = true;
                break;
            case '"':
            case '\'':
                if (quote == 0) {
                    quote = c;
                } else if (quote == c) {
                    quote = 0;
                }
                open = true;
                break;
            case ' ':
                if (!open) break;
                if (quote != 0) {
                    collected += c;
                } else {
                    collected += '\n';
                    open = false;
                }
                break;
            default:
                collected += c;
                open = true;
                break;
        }
    }
    if (open) collected += '\n';
    size_t start = 0;
    for (size_t nl = collected.find('\n'); nl != std::string::npos;
         nl = collected.find('\n', start)) {
        args.emplace_back(collected, start, nl - start);
        start = nl + 1;
    }
    return true;
}

// Starts the program without copying this process: the daemon is large and many-threaded, and a
// fork copies its page tables and leaves every running thread to fault on the pages it writes
// until the child has called exec, which costs a link set-up tens of milliseconds a tool run under
// load. Only when the child's identity change does nothing (the real and the effective user
// agree) does the child need nothing but its descriptors moved, which the spawn's file actions
// do; the pipes are close-on-exec, so the ends the child does not use close at its exec. Returns
// the child's pid, or -1 when the program could not be started this way (it cannot be run, say);
// the caller then forks, and the child reports the failure with its exit code as before.
pid_t POpen::SpawnWithoutCopy(const std::string& program, const std::vector<char*>& argv, bool writes,
                              bool reads, const sigset_t& defaults) {
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) return -1;
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return -1;
    }
    bool ready = ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                 ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0;
    if (writes) ready = ::posix_spawn_file_actions_adddup2(&actions, mWritePipe[0], STDIN_FILENO) == 0;
    if (reads && ready)
        ready = ::posix_spawn_file_actions_adddup2(&actions, mReadPipe[1], STDOUT_FILENO) == 0 &&
                ::posix_spawn_file_actions_adddup2(&actions, mReadPipe[1], STDERR_FILENO) == 0;
    pid_t pid = -1;
    if (ready && ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return pid;
}

bool POpen::Open() {
    if (mMode == ModeReadAndWrite) {
        if (::pipe2(mWritePipe, O_CLOEXEC) != 0) {
            mWritePipe[0] = mWritePipe[1] = -1;
            logger.Write(Log::ERR, "pipe failed in POpen::Open writing ModeReadAndWrite for %s",
                         mCommand.c_str());
            return false;
        }
        if (::pipe2(mReadPipe, O_CLOEXEC) != 0) {
            mReadPipe[0] = mReadPipe[1] = -1;
            logger.Write(Log::ERR, "pipe failed in POpen::Open reading ModeReadAndWrite for %s",
                         mCommand.c_str());
            CloseFd(mWritePipe[0]);
            CloseFd(mWritePipe[1]);
            return false;
        }
    } else if (mMode == ModeReadData) {
        if (::pipe2(mReadPipe, O_CLOEXEC) != 0) {
            mReadPipe[0] = mReadPipe[1] = -1;
            logger.Write(Log::ERR, "pipe failed in POpen::Open ModeReadData for %s",
                         mCommand.c_str());
            return false;
        }
    } else {
        if (::pipe2(mWritePipe, O_CLOEXEC) != 0) {
            mWritePipe[0] = mWritePipe[1] = -1;
            logger.Write(Log::ERR, "pipe failed in POpen::Open ModeWriteData for %s",
                         mCommand.c_str());
            return false;
        }
    }

    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in the child of a threaded process.
    std::vector<std::string> args;
    ParseCommand(mCommand, args);
    const std::string program = platform::MapProgram(args[0]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool writes = mMode == ModeWriteData || mMode == ModeReadAndWrite;
    const bool reads = mMode == ModeReadData || mMode == ModeReadAndWrite;

    ::signal(SIGHUP, SIG_IGN);
    logger.Write(Log::DEBUG1, "POpen about to execute %s", mCommand.c_str());

    const sigset_t defaults = OsUtils::SignalsForChild();
    pid_t pid = ::getuid() == ::geteuid() ? SpawnWithoutCopy(program, argv, writes, reads, defaults) : -1;
    if (pid < 0) pid = ::fork();
    if (pid == 0) {
        OsUtils::DefaultSignalsInChild(defaults);
        int identity = mUseEffectiveId ? ::setuid(::geteuid()) : ::seteuid(::getuid());
        if (writes) {
            ::dup2(mWritePipe[0], STDIN_FILENO);
            ::close(mWritePipe[0]);
            ::close(mWritePipe[1]);
        }
        if (reads) {
            ::dup2(mReadPipe[1], STDOUT_FILENO);
            ::dup2(mReadPipe[1], STDERR_FILENO);
            ::close(mReadPipe[0]);
            ::close(mReadPipe[1]);
        }
        if (identity != 0) ::_exit(kExitIdentityFailed);
        ::execvp(program.c_str(), argv.data());
        ::_exit(kExitExecFailed);
    }
    if (pid < 0) {
        ClosePipes();
        return false;
    }
    mPid = pid;
    if (reads) {
        int flags = ::fcntl(mReadPipe[0], F_GETFL);
        ::fcntl(mReadPipe[0], F_SETFL, flags | O_NONBLOCK);
    }
    mOpened = true;
    logger.Write(Log::DEBUG1, "POpen finished executing %s", mCommand.c_str());
    return true;
}

void POpen::ClosePipes() {
    CloseFd(mReadPipe[0]);
    CloseFd(mReadPipe[1]);
    CloseFd(mWritePipe[0]);
    CloseFd(mWritePipe[1]);
}

void POpen::Close() {
    ClosePipes();
    if (mPid == 0 || mReaped) return;
    int status = 0;
    auto poll = [&] {
        pid_t r;
        do {
            r = ::waitpid(mPid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == mPid || r < 0) {
            // Ended, or cannot be waited for any more.
            mReaped = true;
            return true;
        }
        return false;
    };
    bool ended = poll();
    if (!ended) {
        // The child's end wakes the wait at once (a route or address tool on a link's set-up
        // would otherwise lose up to a poll step each time); the bound stays the polls' total.
        const int handle = platform::OpenExitHandle(mPid);
        if (handle >= 0) {
            SelectFd exit({handle});
            std::set<int> readable, failed;
            const auto deadline = Clock::now() + std::chrono::milliseconds(kClosePolls * kClosePollMs);
            while (!ended && Clock::now() < deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                exit.WaitOnRead(readable, failed, static_cast<int>(std::max<long long>(left, 1)));
                ended = poll();
            }
            ::close(handle);
        } else {
            for (int i = 0; i < kClosePolls && !ended; ++i) {
                BaseThread::ThreadSleep(kClosePollMs);
                ended = poll();
            }
        }
    }
    if (!ended) {
        OsUtils::System("kill -SIGKILL " + std::to_string(mPid), mUseEffectiveId, 500);
        // Should the kill tool fail, the blocking wait below must still end: the child is
        // not reaped yet, so its pid cannot belong to another process.
        ::kill(mPid, SIGKILL);
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mReaped = true;
    }
}

bool POpen::Reaped(int status) {
    mReaped = true;
    if (WIFSIGNALED(status)) {
        mExitStatus = WTERMSIG(status);
        logger.Write(Log::WARNING, "POpen child received signal: %d", mExitStatus);
    } else {
        mExitStatus = WEXITSTATUS(status);
        if (mExitStatus != 0)
            logger.Write(Log::WARNING, "POpen child exited with: %d", mExitStatus);
    }
    return true;
}

void POpen::Send(const std::string& text, bool pause) {
    if (!mOpened) return;
    if (WriteNoSigpipe(mWritePipe[1], text.data(), text.size()) < 0)
        logger.Write(Log::ERR, "write returned error in file %s at line %d", __FILE__, __LINE__);
    if (pause) BaseThread::ThreadSleep(kSendPauseMs);
}

void POpen::CloseWrite() {
    CloseFd(mWritePipe[0]);
    CloseFd(mWritePipe[1]);
}

POpen::ErrCode POpen::CheckForData(long long timeoutMs) {
    const auto start = Clock::now();
    SelectFd select({mReadPipe[0]});
    std::set<int> readable, failed;
    int r = select.WaitOnRead(readable, failed, kWaitSliceMs);
    for (;;) {
        if (r < 0) {
            int err = errno;
            logger.Write(Log::INFO, "POpen Select error: %s", std::strerror(err));
            return ErrIOError;
        }
        if (!readable.empty() || !failed.empty()) return ErrSuccess;
        r = select.WaitOnRead(readable, failed, kWaitSliceMs);
        if (timeoutMs != 0 && MsSince(start) > timeoutMs) {
            logger.Write(Log::WARNING, "POpen has timed out. %s", mCommand.c_str());
            return ErrTimeout;
        }
        if (r < 0 || !readable.empty() || !failed.empty()) continue;
        if (mReaped) return ErrTerm;  // its end was reported before
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(mPid, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == mPid) {
            Reaped(status);
            return ErrTerm;
        }
        if (w < 0) {  // no such child any more: nothing will ever come
            mReaped = true;
            return ErrTerm;
        }
        if (AppState::IsStopping() && MsSince(start) > kStoppingGraceMs) {
            logger.Write(Log::WARNING, "POpen has timed out. %s", mCommand.c_str());
            return ErrTimeout;
        }
    }
}

POpen::ErrCode POpen::GetLine(std::string& line, unsigned int timeoutMs) {
    if (!mOpened) return ErrNotReady;
    const auto start = Clock::now();
    gIoStart.SetCurrentTime();
    gWaitingIOFlg = true;
    ErrCode r;
    // A wake-up that finds no byte (the pipe momentarily empty, or at its end before the child
    // is reaped) is not a line: wait again, within what is left of the time-out, so callers
    // never see empty lines the child did not write.
    for (;;) {
        long long left = timeoutMs == 0 ? 0 : std::max<long long>(1, timeoutMs - MsSince(start));
        r = CheckForData(left);
        if (r != ErrSuccess) break;
        r = ReadLine(line);
        if (r != ErrSuccess || mLastReadGotBytes) break;
    }
    gWaitingIOFlg = false;
    if (r != ErrSuccess) {
        if (r == ErrTimeout) {
            logger.Write(Log::ERR, "POpen::CheckForData %s error: %s after %d ms.",
                         mCommand.c_str(), ErrCodeToString(r).c_str(),
                         static_cast<int>(MsSince(start)));
        }
        return r;
    }
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.erase(end);
    return ErrSuccess;
}

POpen::ErrCode POpen::ReadLine(std::string& line) {
    line.clear();
    mLastReadGotBytes = false;
    for (;;) {
        char c;
        ssize_t n = ::read(mReadPipe[0], &c, 1);
        if (n == 1) {
            mLastReadGotBytes = true;
            line += c;
            if (c == '\n') return ErrSuccess;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrEndOfData;
        line += '\n';
        return ErrSuccess;
    }
}

POpen::ErrCode POpen::GetChar(char& c, unsigned int timeoutMs) {
    if (!mOpened) return ErrNotReady;
    ErrCode r = CheckForData(timeoutMs);
    if (r != ErrSuccess) return r;
    gIoStart.SetCurrentTime();
    gWaitingIOFlg = true;
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(mReadPipe[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    gWaitingIOFlg = false;
    if (n != 1 || static_cast<unsigned char>(byte) == 0xFF) return ErrEndOfData;
    c = byte;
    return ErrSuccess;
}

int POpen::ReadChar() {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(mReadPipe[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return -1;
    return static_cast<int>(static_cast<signed char>(byte));
}

POpen::ErrCode POpen::Expect(const std::string& expected, const std::string& failure,
                             std::string& line, unsigned int timeoutMs) {
    if (!mOpened) return ErrNotReady;
    if (GetLine(line, timeoutMs) != ErrSuccess) {
        line.clear();
        return ErrEndOfData;
    }
    for (int examined = 1;; ++examined) {
        if (StartsWith(line, expected)) return ErrSuccess;
        if (!failure.empty() && StartsWith(line, failure)) {
            line.clear();
            return ErrIOError;
        }
        if (examined == kExpectMaxLines || GetLine(line, timeoutMs) != ErrSuccess) break;
    }
    line.clear();
    return ErrEndOfData;
}

std::string POpen::ErrCodeToString(const ErrCode& code) {
    switch (code) {
        case ErrSuccess: return "ErrSuccess";
        case ErrNotReady: return "ErrNotReady";
        case ErrEndOfData: return "ErrEndOfData";
        case ErrTimeout: return "ErrTimeout";
        case ErrTerm: return "ErrTerm";
        case ErrIOError: return "ErrIOError";
    }
    return "";
}

void POpen::CheckIO(const std::string& processName, unsigned int sparePid) {
    if (!gWaitingIOFlg) return;
    if (gIoStart.GetElapsedMSecs() <= static_cast<long long>(gIoMaxWait.load())) return;
    logger.Write(Log::WARNING, "CheckIO");
    gWaitingIOFlg = false;
    for (auto info : ProcessManager::ListProcesses(processName)) {
        if (info.GetPid() == sparePid) continue;
        logger.Write(Log::WARNING, "Terminating hung POpen: %d", static_cast<int>(info.GetPid()));
        info.Terminate(SIGKILL, false);
    }
}

void POpen::StartIOCheck(const std::string& processName, unsigned int sparePid,
                         unsigned int intervalMs) {
    auto* thread = new POpenTest(processName, sparePid, intervalMs);
    gTestThread = thread->GetInstance();
    thread->Start();
}
