/*
 * Answers sysctl-style queries by name from uname, /proc, /sys and os-release. The lookup compares
 * the name with each known one, gathers the fact as text or an integer, and passes it to one
 * shared routine that applies the sysctl rules for buffer and size. Nothing is cached, so each
 * query reads its source again. Small helpers trim and pick out values from the text files, and a
 * missing file simply yields an empty value, which the lookup replaces with a fallback or reports
 * as an error where it needs one.
 */
#include "SysCtl.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "ProcTable.h"

namespace platform {
namespace {

std::string Trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A file that cannot be opened leaves the line empty, so callers see the same result as for a
// blank first line.
std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return Trimmed(line);
}

// The value after "key<blanks>:" of the first matching line of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& key)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && Trimmed(line.substr(0, colon)) == key)
            return Trimmed(line.substr(colon + 1));
    }
    return {};
}

// Counts distinct pairs of package and core id. Two hardware threads of one core repeat the same
// pair and count once; two packages that each have cores 0 and 1 give four.
int PhysicalCores()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, physical, core;
    std::set<std::pair<std::string, std::string>> cores;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        // A line without a colon, normally the blank one between processors, ends a block. Both
        // ids are cleared so that they cannot leak into the next processor.
        if (colon == std::string::npos) {
            if (!core.empty())
                cores.emplace(physical, core);
            physical.clear();
            core.clear();
            continue;
        }
        const std::string key = Trimmed(line.substr(0, colon));
        if (key == "physical id")
            physical = Trimmed(line.substr(colon + 1));
        else if (key == "core id")
            core = Trimmed(line.substr(colon + 1));
    }
    // The last block may end with the file instead of a blank line.
    if (!core.empty())
        cores.emplace(physical, core);
    if (!cores.empty())
        return static_cast<int>(cores.size());
    // Some machines list no core ids at all; the online CPUs then stand in, and at least 1 is
    // returned if even that count fails.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// The size is both input and output: the caller's room is saved before it is overwritten with the
// full size. For a 6-byte value and room for 4, four bytes are copied, the size becomes 6 and the
// call fails with ENOMEM, so cut-off text has no terminating NUL.
int CopyOut(const void* value, std::size_t valueSize, void* buffer, std::size_t* size)
{
    if (size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::size_t room = *size;
    *size = valueSize;
    if (buffer == nullptr)
        return 0;  // a size query
    std::memcpy(buffer, value, valueSize < room ? valueSize : room);
    if (valueSize > room) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int CopyText(const std::string& text, void* buffer, std::size_t* size)
{
    return CopyOut(text.c_str(), text.size() + 1, buffer, size);
}

// The CPU type codes of mach/machine.h for the machines of uname -m.
int CpuType(const std::string& machine)
{
    constexpr int kArch64 = 0x01000000;
    if (machine == "aarch64" || machine == "arm64")
        return kArch64 | 12;
    if (machine == "x86_64")
        return kArch64 | 7;
    // Matches i386 to i686: an i, any one character, then 86.
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return 7;
    if (machine.rfind("arm", 0) == 0)
        return 12;
    return -1;
}

int CopyInt(int value, void* buffer, std::size_t* size)
{
    return CopyOut(&value, sizeof value, buffer, size);
}

}  // namespace

std::string OsReleasePath()
{
    return ::access("/etc/os-release", R_OK) == 0 ? "/etc/os-release" : "/usr/lib/os-release";
}

std::string OsReleaseValue(const std::string& key)
{
    std::ifstream in(OsReleasePath());
    std::string line;
    while (std::getline(in, line)) {
        // The equals sign is part of the match, so asking for VERSION does not stop at a
        // VERSION_ID line.
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string v = line.substr(key.size() + 1);
        // Strips one matching pair of quotes, turning "12" into 12. The length check keeps a lone
        // quote character from counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

std::string MainBundlePath()
{
    const std::string exe = OwnExecutablePath();
    const auto slash = exe.rfind('/');
    // Without a slash, which includes an unreadable, empty path, the text is returned unchanged. A
    // program directly under the root gives "/" rather than an empty string.
    if (slash == std::string::npos)
        return exe;
    return slash == 0 ? "/" : exe.substr(0, slash);
}

int SysCtlByName(const std::string& name, void* buffer, std::size_t* size)
{
    utsname u{};
    if (::uname(&u) < 0) {
        errno = EIO;
        return -1;
    }
    const std::string machine = u.machine;
    if (name == "kern.osproductversion")
        return CopyText(OsReleaseValue("VERSION_ID"), buffer, size);
    if (name == "kern.osversion")
        return CopyText(u.release, buffer, size);
    if (name == "kern.version")
        return CopyText(std::string(u.sysname) + " " + u.release + " " + u.version + " " + machine,
                        buffer, size);
    if (name == "kern.hostname")
        return CopyText(u.nodename, buffer, size);
    if (name == "machdep.cpu.brand_string") {
        std::string brand = CpuInfoValue("model name");
        return CopyText(brand.empty() ? machine : brand, buffer, size);
    }
    if (name == "hw.model") {
        std::string model = FirstLine("/sys/class/dmi/id/product_name");
        return CopyText(model.empty() ? machine : model, buffer, size);
    }
    if (name == "hw.optional.arm64")
        return CopyInt(machine == "aarch64" || machine == "arm64" ? 1 : 0, buffer, size);
    if (name == "hw.cputype")
        return CopyInt(CpuType(machine), buffer, size);
    if (name == "hw.physicalcpu")
        return CopyInt(PhysicalCores(), buffer, size);
    if (name == "net.inet.ip.forwarding") {
        // Per network namespace: /proc/sys/net shows the namespace of the reading thread.
        const std::string value = FirstLine("/proc/sys/net/ipv4/ip_forward");
        // At most nine digits are let through, so the largest value, 999999999, fits an int and
        // std::stoi cannot throw.
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
            errno = EIO;
            return -1;
        }
        return CopyInt(std::stoi(value), buffer, size);
    }
    errno = ENOENT;
    return -1;
}

}  // namespace platform
