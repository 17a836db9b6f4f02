#pragma once
// One OS command-line tool run as a child process, talked to through pipes, without a shell.
//
// The command text is split into arguments by ParseCommand (quotes and backslashes only; no
// expansion of any kind) and started with execvp; the program name passes through the
// platform's tool mapping first. The parent writes the child's standard input, reads its
// standard output and error (one pipe) line by line with time-outs, and on destruction waits
// for the child and kills it when it hangs, so every child is reaped.
//
// One object is used by one thread at a time; different objects may be used at once. Starting
// children is serialised on gPOpenMutex. While any POpen exists SIGCHLD keeps its default
// disposition, so no one reaps a child behind the object's back.

#include <sys/types.h>

#include <csignal>

#include <atomic>
#include <string>
#include <vector>

#include "Mutex.h"
#include "TimeClass.h"

class BaseThread;

class POpen {
public:
    enum POpenModes : int {
        ModeWriteData = 0,     // the parent writes the child's standard input
        ModeReadData = 1,      // the parent reads the child's standard output and error
        ModeReadAndWrite = 2,  // both
    };

    enum ErrCode : int {
        ErrSuccess = 0,     // data was read, or is ready
        ErrNotReady = -1,   // the child was never started
        ErrEndOfData = -2,  // the read failed, or the expected line did not come
        ErrTimeout = -3,    // the time-out passed, or the process is stopping
        ErrTerm = -4,       // the child has ended
        ErrIOError = -5,    // waiting on the pipe failed, or the failure line came
    };

    // Wait slice of CheckForData, and how long Close gives a child before killing it.
    static constexpr int kWaitSliceMs = 50;
    static constexpr int kClosePolls = 199;
    static constexpr unsigned int kClosePollMs = 20;
    static constexpr long long kStoppingGraceMs = 500;
    static constexpr unsigned int kSendPauseMs = 10;
    static constexpr int kExpectMaxLines = 10;
    // Exit codes of a child that could not run its program.
    static constexpr int kExitIdentityFailed = 126;
    static constexpr int kExitExecFailed = 127;

    POpen(const std::string& command, POpenModes mode, bool useEffectiveId);
    virtual ~POpen();
    POpen(const POpen&) = delete;
    POpen& operator=(const POpen&) = delete;

    bool IsOpened() const { return mOpened; }
    int GetPid() const { return mPid; }
    int GetExitStatus() const { return mExitStatus; }

    bool Open();
    void Close();
    static bool ParseCommand(const std::string& command, std::vector<std::string>& args);

    void Send(const std::string& text, bool pause);
    void CloseWrite();
    ErrCode CheckForData(long long timeoutMs);
    ErrCode GetLine(std::string& line, unsigned int timeoutMs);
    ErrCode ReadLine(std::string& line);
    ErrCode GetChar(char& c, unsigned int timeoutMs);
    int ReadChar();
    ErrCode Expect(const std::string& expected, const std::string& failure, std::string& line,
                   unsigned int timeoutMs);
    static std::string ErrCodeToString(const ErrCode& code);

    // The hung-child guard: kills every process named processName (but sparePid) once a read
    // has waited longer than gIoMaxWait.
    static void CheckIO(const std::string& processName, unsigned int sparePid);
    static void StartIOCheck(const std::string& processName, unsigned int sparePid,
                             unsigned int intervalMs);

    static Mutex gPOpenMutex;
    static TimeClass gIoStart;
    static std::atomic<bool> gWaitingIOFlg;
    static std::atomic<unsigned int> gIoMaxWait;
    static BaseThread* gTestThread;

private:
    pid_t SpawnWithoutCopy(const std::string& program, const std::vector<char*>& argv, bool writes, bool reads,
                           const sigset_t& defaults);
    void ClosePipes();
    bool Reaped(int status);

    std::string mCommand;
    bool mOpened = false;
    POpenModes mMode;
    int mExitStatus = 0;
    bool mUseEffectiveId;
    int mPid = 0;
    bool mReaped = false;
    // [0] the reading end, [1] the writing end; -1 when not open.
    int mReadPipe[2] = {-1, -1};   // the child writes, the parent reads
    int mWritePipe[2] = {-1, -1};  // the parent writes, the child reads
    bool mLastReadGotBytes = false;  // whether the last ReadLine read any byte of the child's
};
