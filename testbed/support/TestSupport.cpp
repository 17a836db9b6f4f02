/*
 * Gives tests isolated surroundings: temporary folders, a replaced HOME, network namespaces joined
 * by veth pairs, and ways to run commands or functions inside them. Objects set things up in their
 * constructors and undo them in their destructors, mostly by running `ip` through Shell, which
 * reports a failure, or MustShell, which throws on it. Names of namespaces and links draw on one
 * process-wide counter, so objects made in the same process do not collide. HOME belongs to the
 * whole process, so nested TempHome objects must end in reverse order.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {
namespace {

constexpr const char* kNsPrefix = "tavt";
std::atomic<int> gCounter{0};

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string MakeTempDir(const char* tag) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Removes namespaces left by test processes that died without their destructors.
void SweepStale() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind(kNsPrefix, 0) != 0)
                continue;
            // A name is the prefix, the process id, an x and a counter. For tavt4711x0 the search
            // from index 4 finds the x at 8, and substr(4, 4) yields 4711.
            auto x = n.find('x', 4);
            if (x == std::string::npos)
                continue;
            pid_t pid = static_cast<pid_t>(std::atol(n.substr(4, x - 4).c_str()));
            // Signal 0 only tests whether the process exists. Only ESRCH proves that it is gone;
            // EPERM would mean that it lives under another user, and its namespace must stay.
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
                Shell("ip netns del " + n);
                fs::remove_all("/etc/netns/" + n, ec);
            }
        }
    });
}

}  // namespace

std::string UniqueSuffix() {
    return std::to_string(getpid()) + "x" + std::to_string(gCounter++);
}

CmdResult Shell(const std::string& cmd) {
    CmdResult r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    // An exit status is passed on as it is, and death by a signal becomes 128 plus its number, as
    // shells do: SIGKILL (9) gives 137.
    int st = pclose(p);
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.status = 128 + WTERMSIG(st);
    return r;
}

std::string MustShell(const std::string& cmd) {
    CmdResult r = Shell(cmd);
    if (r.status != 0)
        throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + cmd + "\n" + r.output);
    return r.output;
}

bool CanUseNamespaces() {
    return geteuid() == 0 && Shell("ip netns list").status == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 5 ms and asks once more after the deadline, so a condition met during the last sleep
// still counts and ms = 0 still gives one check. The condition runs on the caller's thread and is
// not called again once it has returned true, which callers that reap a child in it rely on.
bool WaitFor(const std::function<bool()>& cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Counts how often a path is opened while body runs, or returns -1, without running body, when it
// cannot be watched. The watch is set before body so that no early open is missed, and the
// non-blocking descriptor lets the read loop end once the queue is empty.
int OpensOf(const std::string& path, const std::function<void()>& body) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    body();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(fd, events, sizeof events)) > 0;)
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + off);
            if ((e->mask & IN_OPEN) && e->len == 0) ++opens;  // the watched path, not an entry of it
            // Records vary in length: an optional name of e->len bytes follows the fixed header,
            // so both are skipped to reach the next one.
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    ::close(fd);
    return opens;
}

long long WallSeconds() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

// Repeats the check until the wall clock shows the same second before and after it. If it starts
// at second 100 and ends at 101, the result is dropped and the check runs again, so it must be
// repeatable and should take well under a second.
bool WithinOneSecond(const std::function<bool(long long now)>& check) {
    for (;;) {
        const long long before = WallSeconds();
        const bool result = check(before);
        if (WallSeconds() == before)
            return result;
    }
}

TempHome::TempHome() : mPath(MakeTempDir("tavhome")) {
    // An unset HOME is remembered apart from an empty one, so that the destructor can restore
    // either exactly.
    if (const char* h = getenv("HOME")) {
        mHadHome = true;
        mOldHome = h;
    }
    setenv("HOME", mPath.c_str(), 1);
}

TempHome::~TempHome() {
    if (mHadHome)
        setenv("HOME", mOldHome.c_str(), 1);
    else
        unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

TempDir::TempDir() : mPath(MakeTempDir("tavtmp")) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

namespace {

struct ProcessPki {
    TempDir dir;
    // dir is a member and so exists before this body runs; if the script fails, the exception
    // leaves TestPki() and the next call tries again.
    ProcessPki() { MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki " + Quote(dir.Path())); }
};

}  // namespace

const std::string& TestPki() {
    // A function-local static: made once even when threads ask together, and its TempDir is
    // destroyed with the other statics at exit.
    static const ProcessPki pki;
    return pki.dir.Path();
}

NetNs::NetNs(const std::string& resolvConf) : mName(std::string(kNsPrefix) + UniqueSuffix()) {
    SweepStale();
    MustShell("ip netns add " + mName);
    // `ip netns exec` binds the files of this folder over their namesakes in /etc, which gives
    // commands run by Exec this resolv.conf. ForkIn does the same mounts itself.
    fs::create_directories("/etc/netns/" + mName);
    std::ofstream(ResolvConfPath()) << resolvConf;
    MustShell("ip -n " + mName + " link set lo up");
}

NetNs::~NetNs() {
    // Processes go first, because a namespace lives on after its name is deleted for as long as a
    // process is in it.
    Shell("ip netns pids " + mName + " | xargs -r kill -9");
    Shell("ip netns del " + mName);
    std::error_code ec;
    fs::remove_all("/etc/netns/" + mName, ec);
}

std::string NetNs::ResolvConfPath() const { return "/etc/netns/" + mName + "/resolv.conf"; }

CmdResult NetNs::Exec(const std::string& cmd) const {
    // Quoting hands cmd to the inner sh as one argument, so its pipes, variables and redirections
    // take effect inside the namespace and not in the outer shell.
    return Shell("ip netns exec " + mName + " sh -c " + Quote(cmd));
}

std::string NetNs::MustExec(const std::string& cmd) const {
    return MustShell("ip netns exec " + mName + " sh -c " + Quote(cmd));
}

// Runs fn in a forked child and returns its exit code, 128 plus the signal that killed it, or -1
// when fork fails. Failed set-up steps exit with codes from 118 to 127, and 124 stands for an
// exception from fn, so fn should return other values to stay distinguishable. Changes fn makes to
// memory stay in the child.
int NetNs::ForkIn(const std::function<int()>& fn, bool newIpc, bool newPid) const {
    fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The child (and the PID namespace's first process below) go with the thread that waits
        // for them: a test killed half-way leaves no device running.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(119);
        int fd = open(("/run/netns/" + mName).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(120);
        close(fd);
        if (unshare(CLONE_NEWNS | (newIpc ? CLONE_NEWIPC : 0)) != 0)
            _exit(121);
        // Slave propagation keeps the mounts below out of the parent's mount namespace; with
        // shared propagation, the bind over /etc/resolv.conf could show up on the whole machine.
        if (mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
            _exit(122);
        std::string rc = ResolvConfPath();
        if (mount(rc.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(123);
        // Host names of the test world, where the test mapped some (as `ip netns exec` does).
        const std::string hosts = "/etc/netns/" + mName + "/hosts";
        if (access(hosts.c_str(), F_OK) == 0 && mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(123);
        if (newPid) {
            // unshare does not move the caller into the new PID namespace, only children it forks
            // afterwards. Hence the second fork: its child is process 1 there and goes on to run
            // fn, while this process waits and hands on its status.
            if (unshare(CLONE_NEWPID) != 0)
                _exit(125);
            pid_t init = fork();
            if (init < 0)
                _exit(126);
            if (init > 0) {
                int st = 0;
                while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
                }
                _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
            }
            // (Its parent, outside the namespace, shows as 0 here and only waits for it.)
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
                _exit(118);
            // The inherited /proc still shows the outer process ids, so a new one is mounted for
            // the new namespace.
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(127);
        }
        int r = 1;
        try {
            r = fn();
        } catch (...) {
            r = 124;
        }
        // _exit writes out no stdio buffers, hence the flush. It also skips static destructors,
        // which in this copy of the process could delete the TestPki folder the parent still uses.
        fflush(nullptr);
        _exit(r);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

void NetNs::RunOnThread(const std::function<void()>& fn) const {
    std::string error;
    // setns with CLONE_NEWNET moves only the calling thread, so a short-lived one enters the
    // namespace and the caller stays where it is. A set-up failure travels back as text and is
    // thrown after the join; fn itself must not throw, since an exception leaving a std::thread
    // ends the process.
    std::thread worker([&] {
        int fd = open(("/run/netns/" + mName).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            error = "setns into " + mName + " failed: " + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return;
        }
        close(fd);
        fn();
    });
    worker.join();
    if (!error.empty())
        throw std::runtime_error(error);
}

Veth::Veth(const NetNs& a, const std::string& addrA, const NetNs& b, const std::string& addrB, int prefix)
    : mA(a) {
    std::string s = std::to_string(gCounter++);
    // Linux allows 15 characters for an interface name. The modulo keeps the process id to 5
    // digits, so 1234567 with counter 2 gives tva34567_2, and the counter has room for 6 digits.
    mNameA = "tva" + std::to_string(getpid() % 100000) + "_" + s;
    mNameB = "tvb" + std::to_string(getpid() % 100000) + "_" + s;
    MustShell("ip link add " + mNameA + " netns " + a.Name() + " type veth peer name " + mNameB + " netns " + b.Name());
    MustShell("ip -n " + a.Name() + " addr add " + addrA + "/" + std::to_string(prefix) + " dev " + mNameA);
    MustShell("ip -n " + b.Name() + " addr add " + addrB + "/" + std::to_string(prefix) + " dev " + mNameB);
    MustShell("ip -n " + a.Name() + " link set " + mNameA + " up");
    MustShell("ip -n " + b.Name() + " link set " + mNameB + " up");
}

// Deleting one end of a veth pair removes its peer too. Shell is used because it does not throw
// when the command fails, as it may if the link is already gone.
Veth::~Veth() { Shell("ip -n " + mA.Name() + " link del " + mNameA); }

}  // namespace testsupport
