#pragma once
// Stands in for sysctlbyname for the system facts the device metadata reads, answered from
// uname, /proc and /etc/os-release:
//   "kern.osproductversion"    VERSION_ID of os-release
//   "kern.osversion"           the kernel release (uname -r)
//   "kern.version"             uname -s -r -v -m, blank-separated
//   "kern.hostname"            the node name (uname -n)
//   "machdep.cpu.brand_string" the first "model name" of /proc/cpuinfo, else the machine
//   "hw.model"                 the DMI product name, else the machine (uname -m)
//   "hw.optional.arm64"        int: 1 on a 64-bit ARM machine, else 0
//   "hw.cputype"               int: the CPU type code of the machine (0x0100000C for 64-bit ARM,
//                              0x01000007 for x86_64, 7 for x86, 12 for ARM, else -1)
//   "hw.physicalcpu"           int: distinct cores of /proc/cpuinfo, else the online CPUs
//   "net.inet.ip.forwarding"   int: IPv4 forwarding of the caller's network namespace
// Text items come with their terminating NUL, integers as a native int.
//
// Thread-safe: reads only the system.

#include <cstddef>
#include <string>

namespace platform {

// As sysctlbyname for reading: copies the value into buffer (at most *size bytes) and sets
// *size to the value's size. 0 on success; -1 with errno ENOENT for an unknown name, ENOMEM
// when the buffer is too small (the part that fits is copied), EIO when the fact cannot be read.
int SysCtlByName(const std::string& name, void* buffer, std::size_t* size);

// The path of os-release this machine uses (/etc/os-release, else /usr/lib/os-release).
std::string OsReleasePath();
// The value of KEY in os-release, without quotes; empty when absent.
std::string OsReleaseValue(const std::string& key);

// The folder of the running program, which stands for the application bundle's path.
std::string MainBundlePath();

}  // namespace platform
