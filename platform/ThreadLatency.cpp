#include "ThreadLatency.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// The kernel's struct sched_attr (glibc 2.36 has no wrapper for these calls).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilMin;
    std::uint32_t utilMax;
};

// SCHED_FLAG_RESET_ON_FORK of the kernel's uapi.
constexpr std::uint64_t kResetOnFork = 0x01;

bool ReadAttr(pid_t tid, SchedAttr& attr) {
    std::memset(&attr, 0, sizeof attr);
    return syscall(SYS_sched_getattr, tid, &attr, static_cast<unsigned>(sizeof attr), 0u) == 0;
}

// The first call's answer, kept for the thread's later calls.
thread_local int tMarked = -1;

}  // namespace

bool MarkDataPathThread() {
    if (tMarked < 0) {
        SchedAttr attr;
        if (!ReadAttr(0, attr)) {
            tMarked = 0;
        } else if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) {
            // Only a thread of the normal policy takes a slice; a real-time or idle one stays.
            tMarked = 1;
        } else {
            // The read attributes go back as they were (policy, nice), with the slice changed.
            // Threads and programs this thread starts later (one-shot tasks, tool runs) begin
            // with the normal slice: the hint is this thread's alone.
            attr.size = sizeof attr;
            attr.flags = kResetOnFork;
            attr.runtime = kDataPathSliceNs;
            tMarked = syscall(SYS_sched_setattr, 0, &attr, 0u) == 0 ? 1 : 0;
        }
    }
    return tMarked == 1;
}

std::uint64_t ThreadTimeSliceNs(pid_t tid) {
    SchedAttr attr;
    return ReadAttr(tid, attr) ? attr.runtime : 0;
}

}  // namespace platform
