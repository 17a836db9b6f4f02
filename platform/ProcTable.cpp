/*
 * Answers questions about running processes from Linux's /proc, reading afresh on each call and
 * keeping no state. A process may end between two calls, so a failed lookup is an ordinary result:
 * an empty value, -1, false or the Gone state. The stat path runs in layers: the file is read
 * whole, its text is split into fields, and the run state is derived from one of them.
 */
#include "ProcTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace platform {
namespace {

std::string ProcPath(int pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads a whole (small) /proc file; false when it cannot be opened or read.
bool ReadWhole(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    // Reads until end of file, because /proc files report no useful size beforehand.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

std::string ReadLink(const std::string& path) {
    std::string target(1024, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return {};
        // readlink neither terminates its result nor reports a cut, so only a count below the
        // buffer size proves the target whole. Exactly 1024 bytes leads to a second try with 2048.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // the target may have been cut: read again
    }
}

// Cuts the next blank-separated field from text at pos; false when none is left.
bool NextField(const std::string& text, size_t& pos, std::string_view& field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) return false;
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    // The view points into text, which must outlive it unchanged.
    field = std::string_view(text).substr(pos, end - pos);
    pos = end;
    return true;
}

// The whole field must be a number that fits T: "12x", an overflow, or a minus sign for an
// unsigned T fails. The newline is dropped for a field that ends the line.
template <typename T>
bool NextNumber(const std::string& text, size_t& pos, T& value) {
    std::string_view field;
    if (!NextField(text, pos, field)) return false;
    if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::vector<int> ListPids() {
    std::vector<int> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir.get())) {
        int pid = 0;
        const char* name = entry->d_name;
        const char* end = name + std::char_traits<char>::length(name);
        auto [p, ec] = std::from_chars(name, end, pid);
        // Only names that are digits throughout are processes: "123" is taken, "self" is not.
        if (ec == std::errc() && p == end && pid > 0) pids.push_back(pid);
    }
    // readdir promises no order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string ExecutablePath(int pid) {
    if (pid <= 0) return {};
    return ReadLink(ProcPath(pid, "exe"));
}

int OpenExitHandle(int pid) {
    if (pid <= 0) return -1;
    // The descriptor stays tied to this process even if its number is reused later, and polls
    // readable once the process ends. The caller owns it and must close it.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

std::string OwnExecutablePath() { return ReadLink("/proc/self/exe"); }

bool ProcessArguments(int pid, std::vector<std::string>& args) {
    args.clear();
    if (pid <= 0) return false;
    std::string raw;
    if (!ReadWhole(ProcPath(pid, "cmdline"), raw)) return false;
    // Each argument ends with a NUL; a process that rewrote its arguments may drop the last.
    size_t start = 0;
    // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". An empty file, as a
    // zombie or kernel thread has, gives success with no arguments.
    while (start < raw.size()) {
        size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        args.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return true;
}

bool ParseProcStat(const std::string& text, ProcStatFields& out) {
    // "PID (COMM) STATE PPID ...": the command name may hold blanks and parentheses, so it
    // runs from the first "(" to the last ")".
    size_t open = text.find(" (");
    size_t close = text.rfind(')');
    // The last test keeps the name's length from wrapping below zero; "7 ()" just passes, with an
    // empty name.
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return false;
    // Filled locally, so out stays untouched when a later field fails.
    ProcStatFields f;
    {
        auto [end, ec] = std::from_chars(text.data(), text.data() + open, f.pid);
        if (ec != std::errc() || end != text.data() + open) return false;
    }
    // For "7 (a) b) S 1", open is 1 and close is 7, so four characters from index 3 give "a) b".
    f.comm = text.substr(open + 2, close - open - 2);
    size_t pos = close + 1;
    std::string_view state;
    if (!NextField(text, pos, state) || state.size() != 1) return false;
    f.state = state[0];
    // Read only to step over its column, so that startTime takes the right one.
    long long itrealvalue = 0;
    // The order is the file's own: each call moves pos one field on, and && stops at the first
    // failure. Swapping two calls would still parse but mix up the values.
    bool ok = NextNumber(text, pos, f.ppid) && NextNumber(text, pos, f.pgrp) &&
              NextNumber(text, pos, f.session) && NextNumber(text, pos, f.ttyNr) &&
              NextNumber(text, pos, f.tpgid) && NextNumber(text, pos, f.flags) &&
              NextNumber(text, pos, f.minflt) && NextNumber(text, pos, f.cminflt) &&
              NextNumber(text, pos, f.majflt) && NextNumber(text, pos, f.cmajflt) &&
              NextNumber(text, pos, f.utime) && NextNumber(text, pos, f.stime) &&
              NextNumber(text, pos, f.cutime) && NextNumber(text, pos, f.cstime) &&
              NextNumber(text, pos, f.priority) && NextNumber(text, pos, f.nice) &&
              NextNumber(text, pos, f.numThreads) && NextNumber(text, pos, itrealvalue) &&
              NextNumber(text, pos, f.startTime);
    if (!ok) return false;
    out = std::move(f);
    return true;
}

bool ReadProcStat(int pid, ProcStatFields& out) {
    if (pid <= 0) return false;
    std::string text;
    if (!ReadWhole(ProcPath(pid, "stat"), text)) return false;
    return ParseProcStat(text, out);
}

RunState ProcessRunState(int pid) {
    ProcStatFields f;
    // Any failure to read or parse counts as gone, a pid of zero or below included.
    if (!ReadProcStat(pid, f)) return RunState::Gone;
    switch (f.state) {
        case 'T':
        case 't':
            return RunState::Stopped;
        case 'Z':
        case 'X':
        case 'x':
            return RunState::Zombie;
        // Sleeping, disk-waiting and idle states also land here, so Running means neither stopped
        // nor ended.
        default:
            return RunState::Running;
    }
}

}  // namespace platform
