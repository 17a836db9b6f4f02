#pragma once
// The kernel's status record of one process (the per-process stat file), read when made.

#include <cstdint>
#include <ostream>
#include <string>
#include <sys/time.h>

class ProcStatus {
public:
    // Reads the record of pid; a process that cannot be read leaves every number 0, com empty
    // and state 'E'.
    explicit ProcStatus(int pid);
    ProcStatus(const ProcStatus&) = default;
    ProcStatus& operator=(const ProcStatus&) = default;
    virtual ~ProcStatus();

    void PrintOut(std::ostream& out) const;
    // Clock ticks as seconds and microseconds.
    static timeval TicksToFileTime(unsigned long long ticks);

    int pid = 0;
    std::string com;
    char state = 'E';
    int ppid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
    unsigned int flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    int priority = 0, nice = 0;
    unsigned int num_threads = 0;
    long long starttimeSec = 0;
    int starttimeUsec = 0;
};
