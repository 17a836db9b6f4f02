/*
 * Takes a snapshot of one process's kernel status record and turns its start time from clock ticks
 * into seconds and microseconds. The constructor does all the reading, so the fields do not follow
 * the process afterwards, and PrintOut writes only what was stored then.
 */
#include "ProcStatus.h"

#include <unistd.h>

#include "ProcTable.h"

ProcStatus::ProcStatus(int id) {
    platform::ProcStatFields f;
    if (!platform::ReadProcStat(id, f)) return;
    pid = f.pid;
    com = f.comm;
    state = f.state;
    ppid = f.ppid;
    pgrp = f.pgrp;
    session = f.session;
    tty_nr = f.ttyNr;
    tpgid = f.tpgid;
    flags = f.flags;
    minflt = f.minflt;
    cminflt = f.cminflt;
    majflt = f.majflt;
    cmajflt = f.cmajflt;
    utime = f.utime;
    stime = f.stime;
    cutime = f.cutime;
    cstime = f.cstime;
    priority = f.priority;
    nice = f.nice;
    num_threads = f.numThreads;
    // Only the start time is converted here. utime, stime, cutime and cstime keep the unit they
    // were read in, and a caller converts them itself, as ProcessInfo::UpdateCpuUsage does.
    timeval start = TicksToFileTime(f.startTime);
    starttimeSec = start.tv_sec;
    starttimeUsec = static_cast<int>(start.tv_usec);
}

ProcStatus::~ProcStatus() = default;

timeval ProcStatus::TicksToFileTime(unsigned long long ticks) {
    long perSecond = ::sysconf(_SC_CLK_TCK);
    // sysconf answers -1 on failure; the fallback also keeps the divisions below from dividing by
    // zero.
    if (perSecond <= 0) perSecond = 100;
    const auto tps = static_cast<unsigned long long>(perSecond);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ticks / tps);
    // The remainder is scaled up before the division so that the fraction survives: at 100 ticks a
    // second, 12345 ticks give 123 s and 45 * 1000000 / 100 = 450000 us.
    tv.tv_usec = static_cast<suseconds_t>((ticks % tps) * 1000000ULL / tps);
    return tv;
}

void ProcStatus::PrintOut(std::ostream& out) const {
    out << "pid: " << pid << "\n"
        << "com: " << com << "\n"
        << "state: " << state << "\n"
        << "ppid: " << ppid << "\n"
        << "pgrp: " << pgrp << "\n"
        << "session: " << session << "\n"
        << "tty_nr: " << tty_nr << "\n"
        << "tpgid: " << tpgid << "\n"
        << "flags: " << flags << "\n"
        << "minflt: " << minflt << "\n"
        << "cminflt: " << cminflt << "\n"
        << "majflt: " << majflt << "\n"
        << "cmajflt: " << cmajflt << "\n"
        << "utime: " << utime << "\n"
        << "stime: " << stime << "\n"
        << "cutime: " << cutime << "\n"
        << "cstime: " << cstime << "\n"
        << "priority: " << priority << "\n"
        << "nice: " << nice << "\n"
        << "num_threads: " << num_threads << "\n"
        << "starttime: " << starttimeSec << " sec " << starttimeUsec << " usec" << "\n";
}
