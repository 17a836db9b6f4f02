#pragma once
// Scheduling hints for the threads that carry a tunnel packet from one descriptor to the next
// (the tunnel device's reader, a VPN link's receiver). Each such thread wakes for one packet,
// works for some microseconds and sleeps again; on a busy machine the scheduler otherwise leaves
// it queued behind batch work for whole time slices (milliseconds each), and every such wait
// lands on a packet's round trip. A short time slice asks the kernel to run the woken thread
// promptly, in short turns, without giving it a larger share of the processor than any other
// thread of its priority: the hint changes when the thread runs, not how much.
//
// Linux (6.12 and later) takes the hint as the thread's custom time slice (sched_runtime of
// SCHED_OTHER); older kernels accept and ignore it.

#include <sys/types.h>

#include <cstdint>

namespace platform {

// The time slice asked for a data-path thread: the smallest the kernel accepts.
inline constexpr std::uint64_t kDataPathSliceNs = 100'000;

// Marks the calling thread as a data-path thread (short time slice, its priority and policy
// kept). Once per thread: later calls on the same thread return at once. Returns true when the
// kernel took the request (also when it has no custom slices and ignores it), false when it
// refused it (the thread then runs as before).
bool MarkDataPathThread();

// The time slice in nanoseconds that the kernel reports for thread TID (0: the calling thread),
// or 0 when it cannot be read.
std::uint64_t ThreadTimeSliceNs(pid_t tid);

}  // namespace platform
