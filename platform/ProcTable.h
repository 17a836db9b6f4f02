#pragma once
// Facts about the processes of this machine, read from /proc. Stands in for macOS's libproc,
// the KERN_PROCARGS2 argument area and _NSGetExecutablePath.
//
// Every call reads the process table afresh; none keeps state, none throws. A process may end
// between two calls: callers treat the answers as a snapshot. Callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Every process id of the machine (as far as this process may see them), ascending.
std::vector<int> ListPids();

// The full path of the process's executable; empty when it cannot be read (the process is gone,
// it is a kernel thread, or access is denied).
std::string ExecutablePath(int pid);

// The executable path of the calling process; empty when it cannot be read.
std::string OwnExecutablePath();

// The process's argument list as it was given to exec (argv). False when it cannot be read.
// A process without arguments (a kernel thread, a zombie) gives true with an empty list.
bool ProcessArguments(int pid, std::vector<std::string>& args);

enum class RunState {
    Gone,      // no such process (or its status cannot be read)
    Running,   // running, sleeping, waiting on I/O, idle
    Stopped,   // stopped by a signal or traced
    Zombie,    // ended and not yet reaped (or dead)
};
RunState ProcessRunState(int pid);

// A descriptor of the running process pid that becomes readable (poll POLLIN) once the process
// has ended, whoever reaps it; the caller owns and closes it. -1 when no such process runs.
// Nothing is read from it: it only tells of the end.
int OpenExitHandle(int pid);

// The kernel's per-process status record (the fields of /proc/PID/stat that the system uses).
struct ProcStatFields {
    int pid = 0;
    std::string comm;  // the command name, without its parentheses
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, ttyNr = 0, tpgid = 0;
    unsigned int flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
    std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
    int priority = 0, nice = 0;
    unsigned int numThreads = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot
};
// Reads and parses the record; false when it cannot be read or is malformed.
bool ReadProcStat(int pid, ProcStatFields& out);
// Parses the text of a /proc/PID/stat file; false when it is malformed.
bool ParseProcStat(const std::string& text, ProcStatFields& out);

}  // namespace platform
