/*
 * Reads the process table to find processes, and starts or kills them. GetProcInfo builds one
 * record and decides what counts as running; ListProcesses, IsRunning and the kill calls rest on
 * it. A start prepares path and argument pointers first, takes StartLocks, forks, and lets the
 * child reset signals and identity before execv. Launch and StartProcessAndWaitForReturnCode then
 * pause and sweep away other processes with this program's own file name. Children that are waited
 * for here go through WaitForChild, which also counts them.
 */
#include "ProcessManager.h"

#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "BaseThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "ProcTable.h"
#include "BaseOsUtils.h"
#include "ToolMap.h"

Mutex ProcessManager::uidMutex;

namespace {

std::string LastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pointers refer into the strings of args, so args must stay alive and unchanged until execv.
// Callers build the list before the fork, which leaves the child nothing to allocate. The closing
// null is what execv needs to find the end.
std::vector<char*> ArgvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Holds the two start locks around one start, and the signals the child resets to their
// default actions (in the child alone: the parent's handlers stay installed throughout, so a
// SIGTERM that comes while a program starts still leads the stop its handler leads).
class StartLocks {
public:
    StartLocks() : mLock(&ProcessManager::uidMutex), mDefaults(OsUtils::SignalsForChild()) {
        mLock.Lock(&BaseThread::mSetuidMutex);
    }
    // In the child, first thing after the fork.
    void InChild() const { OsUtils::DefaultSignalsInChild(mDefaults); }

private:
    // Members are initialised in the order they are declared, so uidMutex is already held when
    // mDefaults is filled.
    MutexLocker mLock;
    const sigset_t mDefaults;
};

// Atomic because detached waiter threads raise it alongside the threads that wait for their own
// child.
std::atomic<unsigned long> gToolsFinished{0};

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin, or -1 when the child
// could not be waited for. Only a child really reaped here is counted.
int WaitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler that ran during the wait is no reason to give up; other errors, such as
        // ECHILD, are final.
        if (errno != EINTR) return -1;
    }
    ProcessManager::NoteToolFinished();
    return status;
}

}  // namespace

unsigned long ProcessManager::ToolsFinished() { return gToolsFinished.load(); }

void ProcessManager::NoteToolFinished() { ++gToolsFinished; }

std::set<ProcessInfo> ProcessManager::ListProcesses(const std::string& name) {
    std::set<ProcessInfo> result;
    for (int pid : platform::ListPids()) {
        ProcessInfo info;
        // A process may end between the listing and this read, so a failure just leaves it out.
        if (GetProcInfo(pid, info) != 0) continue;
        // An empty name matches every process. Otherwise the match is exact and case-sensitive,
        // against the file name or the whole path.
        if (name.empty() || name == info.GetFilename() || name == info.GetPath())
            result.insert(info);
    }
    return result;
}

// Answers 0 and fills info, or -1 and leaves info untouched. A process counts only when its
// executable path can be read and it is neither stopped nor a zombie.
int ProcessManager::GetProcInfo(int pid, ProcessInfo& info) {
    std::string command;
    // The result is not tested: a process whose arguments cannot be read still gets a record, with
    // whatever command text was gathered.
    GetProcCommand(pid, command);
    std::string path = platform::ExecutablePath(pid);
    platform::RunState state = platform::ProcessRunState(pid);
    if (path.empty() || state == platform::RunState::Stopped ||
        state == platform::RunState::Zombie)
        return -1;
    info = ProcessInfo(path, command, static_cast<unsigned int>(pid));
    return 0;
}

// Unlike GetProcInfo this does not look at the run state, so a stopped process is found too.
bool ProcessManager::FindProcess(unsigned int pid, ProcessInfo& info) {
    std::string path = platform::ExecutablePath(static_cast<int>(pid));
    if (path.empty()) return false;
    std::string command;
    GetProcCommand(static_cast<int>(pid), command);
    info = ProcessInfo(path, command, pid);
    return true;
}

// Appends to command rather than replacing it, so callers pass an empty string. An empty argument
// ends the call with false, and the arguments before it are then already in command.
bool ProcessManager::GetProcCommand(int pid, std::string& command) {
    if (platform::ExecutablePath(pid).empty()) return false;
    std::vector<std::string> args;
    if (!platform::ProcessArguments(pid, args) || args.empty()) return false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty()) return false;
        command += args[i];
        if (i + 1 < args.size()) command += ' ';
    }
    return true;
}

// A pid that is not in the list gives a default record with pid 0 and an empty command;
// RestartProcess recognises the failure by that empty command.
ProcessInfo ProcessManager::GetProcessInfo(unsigned int pid) {
    for (const auto& info : ListProcesses("")) {
        if (info.GetPid() == pid) return info;
    }
    return ProcessInfo();
}

// Stopped and zombie processes count as not running, because GetProcInfo refuses them; the waiting
// loop in ProcessInfo::Terminate depends on this.
bool ProcessManager::IsRunning(unsigned int pid) {
    ProcessInfo info;
    return GetProcInfo(static_cast<int>(pid), info) == 0;
}

int ProcessManager::NumberRunning(const std::string& name) {
    return static_cast<int>(ListProcesses(name).size());
}

std::string ProcessManager::GetProcessName(unsigned int pid) {
    std::string path = platform::ExecutablePath(static_cast<int>(pid));
    if (path.empty()) return {};
    return LastComponent(path);
}

std::string ProcessManager::GetMyProcessName() { return GetProcessName(GetMyProcessId()); }

unsigned int ProcessManager::GetMyProcessId() { return static_cast<unsigned int>(::getpid()); }

std::string ProcessManager::GetMyProcessPath() {
    std::string path = platform::OwnExecutablePath();
    size_t slash = path.rfind('/');
    // /usr/bin/foo gives /usr/bin, without a closing slash. An unreadable path has no slash and
    // gives an empty string.
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

bool ProcessManager::IsInSearchPath(const std::string& program, std::string& fullPath) {
    // getenv answers null for an unset variable, which must not reach the string constructor;
    // unset and empty are then treated alike.
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "";
    if (path.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        // With "/bin:/usr/bin" the first round takes 4 characters from position 0 and goes on at
        // 5; the second finds no colon, takes the rest and is the last.
        std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos
                                                                          : colon - start);
        std::string candidate = entry + "/" + program;
        if (OsUtils::GetFType(candidate) == 6) {
            fullPath = candidate;
            return true;
        }
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

bool ProcessManager::StartProcessAndWaitForFinish(const std::string& command, bool isChild,
                                                  bool useEffectiveId, bool wait) {
    return Launch(command, isChild, useEffectiveId, wait, nullptr);
}

// The pid starts at -1 and Launch sets it only after a successful fork, so a failure cannot hand
// back a stale number.
pid_t ProcessManager::StartChildProcess(const std::string& command, bool useEffectiveId) {
    pid_t pid = -1;
    return Launch(command, true, useEffectiveId, false, &pid) ? pid : -1;
}

// Splits the command text, finds the file, then forks and runs it. True means that the fork
// succeeded: a child that could not change identity or run its program shows this only in its exit
// code, which is not looked at here.
bool ProcessManager::Launch(const std::string& command, bool isChild, bool useEffectiveId, bool wait,
                            pid_t* started) {
    // 1. Program and argument text.
    std::string program, rest;
    bool hasArgs = false;
    // Quotes let the program name contain blanks: "/opt/my tool" -a gives the program /opt/my tool
    // and the rest " -a". Without a closing quote nothing is started.
    if (!command.empty() && command[0] == '"') {
        size_t close = command.find('"', 1);
        if (close == std::string::npos) return false;
        program = command.substr(1, close - 1);
        rest = command.substr(close + 1);
        hasArgs = true;
    } else {
        size_t blank = command.find(' ');
        // Without a blank the position is npos, and substr then takes the whole command.
        program = command.substr(0, blank);
        if (blank != std::string::npos) {
            rest = command.substr(blank + 1);
            hasArgs = true;
        }
    }
    // 2. and 3. The argument list: split at blanks not preceded by a backslash; after a
    // backslash-blank nothing further is split.
    std::vector<std::string> args{program};
    if (hasArgs) {
        size_t lead = rest.find_first_not_of(' ');
        rest = lead == std::string::npos ? std::string() : rest.substr(lead);
        for (;;) {
            size_t blank = rest.find(' ');
            if (blank == std::string::npos || (blank > 0 && rest[blank - 1] == '\\')) break;
            args.push_back(rest.substr(0, blank));
            rest = rest.substr(blank + 1);
        }
        if (!rest.empty()) args.push_back(rest);
        // Starts at 1 because the program name is not unescaped.
        for (size_t i = 1; i < args.size(); ++i) {
            BaseOsUtils::Replace(args[i], "\\ ", " ");
            BaseOsUtils::Replace(args[i], "\\(", "(");
            BaseOsUtils::Replace(args[i], "\\)", ")");
            BaseOsUtils::Replace(args[i], "\\!", "!");
        }
    }
    // 4. The file to execute.
    std::string path = platform::MapProgram(program);
    int type = OsUtils::GetFType(path);
    if (type != 6 && type != 5) {
        std::string found;
        // A path that is not of an accepted type as it stands is looked up in PATH, after the
        // mapping and not before it.
        if (!IsInSearchPath(path, found)) {
            logger.Write(Log::ERR, "Command %s not found\n", program.c_str());
            return false;
        }
        path = found;
    }
    logger.Write(Log::ERR, "Starting process: %s (isChild=%d, useEffectiveId=%d, wait=%d)",
                 program.c_str(), isChild ? 1 : 0, useEffectiveId ? 1 : 0, wait ? 1 : 0);
    std::vector<char*> argv = ArgvOf(args);
    {
        StartLocks locks;
        pid_t pid = ::fork();
        if (pid == 0) {
            locks.InChild();
            // The child leaves through _exit, not exit, so it neither runs the parent's exit
            // handlers nor writes out its copy of the parent's buffered output.
            if (!useEffectiveId && ::seteuid(::getuid()) != 0) ::_exit(kExitIdentityFailed);
            // A child stays in the caller's session; any other program gets a session of its own
            // and so loses the caller's controlling terminal.
            if (!isChild && ::setsid() < 0) ::_exit(kExitIdentityFailed);
            ::execv(path.c_str(), argv.data());
            ::_exit(kExitExecFailed);
        }
        if (pid < 0) return false;
        if (started != nullptr) *started = pid;
        // The wait happens with both start locks held, so further starts in this process block
        // until the program has ended.
        if (wait) WaitForChild(pid);
    }
    // Until execv the child still runs this program's executable, and the sweep below would take
    // it for a duplicate; the pause gives it time to become the new program.
    BaseThread::ThreadSleep(kStartPauseMs);
    KillDuplicateProcesses(false);
    return true;
}

bool ProcessManager::StartProcess(const std::string& command) {
    return StartProcessAndWaitForFinish(command, false, false, false);
}

bool ProcessManager::StartProcess(const std::string& command, bool isChild, bool useEffectiveId) {
    return StartProcessAndWaitForFinish(command, isChild, useEffectiveId, false);
}

// Gives the program's exit code, or -1 when nothing was started or the program did not exit by
// itself. 126 and 127 can also come from the child before the program ran.
int ProcessManager::StartProcessAndWaitForReturnCode(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return -1;
    logger.Write(Log::ERR, "Starting process: %s", arguments[0].c_str());
    std::vector<std::string> args = arguments;
    const std::string path = platform::MapProgram(args[0]);
    std::vector<char*> argv = ArgvOf(args);
    int result = -1;
    {
        StartLocks locks;
        pid_t pid = ::fork();
        if (pid == 0) {
            locks.InChild();
            if (::seteuid(::getuid()) != 0) ::_exit(kExitIdentityFailed);
            ::setsid();
            ::execv(path.c_str(), argv.data());
            ::_exit(kExitExecFailed);
        }
        if (pid < 0) return -1;
        int status = WaitForChild(pid);
        // An exit with code 3 arrives as status 768, from which WEXITSTATUS takes the 3. A program
        // ended by a signal leaves result at -1.
        if (status >= 0 && WIFEXITED(status)) result = WEXITSTATUS(status);
    }
    BaseThread::ThreadSleep(kStartPauseMs);
    KillDuplicateProcesses(false);
    return result;
}

// The pid serves for watching or signalling. The detached waiter reaps the child, so a waitpid by
// the caller would compete with it. This start neither pauses nor sweeps for duplicates.
pid_t ProcessManager::StartProcess(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return -1;
    logger.Write(Log::INFO, "Starting process: %s", arguments[0].c_str());
    std::vector<std::string> args = arguments;
    const std::string path = platform::MapProgram(args[0]);
    std::vector<char*> argv = ArgvOf(args);
    StartLocks locks;
    const pid_t pid = ::fork();
    if (pid == 0) {
        locks.InChild();
        if (::seteuid(::getuid()) != 0) ::_exit(kExitIdentityFailed);
        ::setsid();
        ::execv(path.c_str(), argv.data());
        ::_exit(kExitExecFailed);
    }
    // Not waited for by the caller: a detached waiter reaps it when it ends.
    if (pid > 0) std::thread([pid] { WaitForChild(pid); }).detach();
    return pid;
}

bool ProcessManager::RestartProcess(int pid) {
    ProcessInfo info = GetProcessInfo(static_cast<unsigned int>(pid));
    logger.Write(Log::INFO, "Restarting: %d %s", pid, info.GetCommand().c_str());
    if (info.GetCommand().empty()) return false;
    // The new copy starts before the old one is killed. info still holds the old pid, so the
    // SIGKILL goes to that process and not to its successor.
    StartProcessAndWaitForFinish(info.GetCommand(), false, false, false);
    info.Terminate(SIGKILL, false);
    return true;
}

// Forks twice and lets the first two processes end, so that only the last one returns 0. It is no
// longer a child of whoever started the program, and its pid differs from the one before the call.
int ProcessManager::PutProcessInBackground() {
    pid_t pid = ::fork();
    if (pid != 0) ::_exit(0);  // the caller ends, also when the fork failed
    pid = ::fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        // _exit does not flush stdio, so buffered text has to be written out first.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    return 0;
}

bool ProcessManager::KillProcess(const std::string& name, bool wait, bool force) {
    // Must come before the listing: ListProcesses takes an empty name as a match for every
    // process.
    if (name.empty()) return true;
    // Only the last path component is compared, so processes of that file name are hit whatever
    // folder they run from.
    const std::string wanted = LastComponent(name);
    logger.Write(Log::WARNING, "Killing %s", name.c_str());
    auto processes = ListProcesses(wanted);
    if (processes.empty()) {
        logger.Write(Log::ERR, "[ProcessManager::KillProcess] No process found by the name of: %s",
                     name.c_str());
        return true;
    }
    bool all = true;
    // Copied because the elements of a set are const and Terminate is not a const method.
    for (auto info : processes) {
        logger.Write(Log::ERR, "Killing process: %s %d", wanted.c_str(),
                     static_cast<int>(info.GetPid()));
        if (!info.Terminate(force ? SIGKILL : SIGTERM, wait)) all = false;
    }
    return all;
}

// Kills the other processes that have this program's file name and spares its own pid. It gives up
// without killing when its own record cannot be read, since it would then have no name to look
// for.
void ProcessManager::KillDuplicateProcesses(bool wait) {
    ProcessInfo me;
    if (!FindProcess(GetMyProcessId(), me)) return;
    auto processes = ListProcesses(me.GetFilename());
    if (processes.size() <= 1) return;
    for (auto info : processes) {
        if (info.GetPid() == me.GetPid()) continue;
        info.Terminate(SIGKILL, wait);
        logger.Write(Log::WARNING, "Duplicate process killed.");
    }
}

void ProcessManager::BackTrace(std::ostream& out) {
    void* frames[kBackTraceFrames];
    int n = ::backtrace(frames, kBackTraceFrames);
    // backtrace_symbols puts the pointers and their texts into one malloc block: a single free
    // releases it, and the texts must not be freed one by one.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
    if (n <= 0 || !symbols) {
        out << "Backtrace returned 0 frames" << "\n";
        return;
    }
    for (int i = 0; i < n; ++i) out << "  " << i << ": " << symbols.get()[i] << "\n";
}
