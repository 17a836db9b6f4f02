#pragma once
// The daemon TavoriaPlatform as a program on a device host in the system tests: starting it
// and waiting for it and for its exit. An enrolled device host: testbed/device/EnrolledDevice.h.

#include <sys/types.h>

#include <string>
#include <vector>

namespace daemontest {

inline constexpr int kStartWaitMs = 60000;
inline constexpr int kStopWaitMs = 30000;

// The daemon program of the build.
std::string Daemon();

// Starts argv with stdout and stderr appended to out; the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out);

// The exit status of the child (128 + signal when a signal ended it), or -1 while it runs past
// the wait.
int WaitExit(pid_t pid, int ms);

// Whether something is bound to 127.0.0.1:53 (UDP) in this network namespace.
bool Port53Bound();

// Whether the daemon's log shows its run loop started.
bool Running(const std::string& log);

}  // namespace daemontest
