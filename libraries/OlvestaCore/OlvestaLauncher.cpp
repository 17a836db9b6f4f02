/*
 * Runs as root to start the daemon or to signal it. Main checks for root, resolves PKEXEC_UID
 * through CallerOf, then either replaces itself with the daemon or lets IsDaemonOf approve the pid
 * before kill. The two paths meet in the environment: execv passes PKEXEC_UID on to the daemon,
 * and IsDaemonOf later looks for it there.
 */
#include "OlvestaLauncher.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::optional<long> Decimal(const char* text, long max)
{
    if (!text || !*text)
        return std::nullopt;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        // The limit is tested before the multiplication, so v cannot overflow: with a max of
        // 2147483647, 214748364 followed by 7 passes and followed by 8 is refused. Signs and
        // spaces fail as non-digits.
        if (*p < '0' || *p > '9' || v > (max - (*p - '0')) / 10)
            return std::nullopt;
        v = v * 10 + (*p - '0');
    }
    return v;
}

std::string OwnDir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::optional<OlvestaLauncher::Caller> OlvestaLauncher::CallerOf(const char* pkexecUid)
{
    const std::optional<long> uid = Decimal(pkexecUid, INT_MAX);
    if (!uid)
        return std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    char buf[16384];
    // An unknown uid can give 0 with found null, so both are tested; the home must be absolute
    // because it becomes HOME.
    if (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buf, sizeof buf, &found) != 0 || !found || !pw.pw_name ||
        !pw.pw_dir || pw.pw_dir[0] != '/')
        return std::nullopt;
    return Caller{static_cast<uid_t>(*uid), pw.pw_name, pw.pw_dir};
}

bool OlvestaLauncher::IsDaemonOf(pid_t pid, const std::string& daemonPath, const std::optional<uid_t>& caller)
{
    // kill takes 0 and negative numbers as process groups, and 1 is init.
    if (pid < 2)
        return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    char want[PATH_MAX];
    // The kernel's link is already resolved, so daemonPath goes through realpath to be comparable.
    if (n <= 0 || !::realpath(daemonPath.c_str(), want) || std::string(exe, static_cast<size_t>(n)) != want)
        return false;
    if (!caller)
        return true;
    std::ifstream in(proc + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "PKEXEC_UID=" + std::to_string(*caller);
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        // A whole entry must match, so uid 100 is not found in "PKEXEC_UID=1000".
        if (env.compare(at, end - at, mark) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

int OlvestaLauncher::Main(int argc, char** argv)
{
    if (::geteuid() != 0 || ::getuid() != 0) {
        std::fprintf(stderr, "%s: must be run as root, through pkexec\n", kProgram);
        return 1;
    }
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    std::optional<Caller> caller;
    // A PKEXEC_UID that names no user ends the program here; it is not treated like a direct run
    // by root.
    if (pkexecUid) {
        caller = CallerOf(pkexecUid);
        if (!caller) {
            std::fprintf(stderr, "%s: no such user: PKEXEC_UID=%s\n", kProgram, pkexecUid);
            return 1;
        }
    }
    const std::string daemon = DaemonPath(OwnDir());
    if (argc == 1) {
        if (caller) {
            ::setenv("HOME", caller->home.c_str(), 1);
            ::setenv("USER", caller->user.c_str(), 1);
            ::setenv("LOGNAME", caller->user.c_str(), 1);
        }
        char* args[] = {const_cast<char*>(daemon.c_str()), const_cast<char*>("-b"), nullptr};
        ::execv(args[0], args);
        // Reached only when execv fails, since on success the daemon has replaced this program.
        std::fprintf(stderr, "%s: cannot start %s: %s\n", kProgram, daemon.c_str(), std::strerror(errno));
        return 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--signal") == 0) {
        const int sig = std::strcmp(argv[2], "TERM") == 0 ? SIGTERM : std::strcmp(argv[2], "KILL") == 0 ? SIGKILL : 0;
        const std::optional<long> pid = Decimal(argv[3], INT_MAX);
        // Another signal word leaves sig 0 and, like a bad pid, falls through to the usage text
        // and status 2.
        if (sig && pid) {
            if (!IsDaemonOf(static_cast<pid_t>(*pid), daemon,
                            caller ? std::optional<uid_t>(caller->uid) : std::nullopt)) {
                std::fprintf(stderr, "%s: %ld is not a daemon started for this user\n", kProgram, *pid);
                return 1;
            }
            return ::kill(static_cast<pid_t>(*pid), sig) == 0 ? 0 : 1;
        }
    }
    std::fprintf(stderr, "usage: %s\n       %s --signal TERM|KILL <pid>\n", kProgram, kProgram);
    return 2;
}
