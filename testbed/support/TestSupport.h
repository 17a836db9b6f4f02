#pragma once
// Test support for suites that touch the machine. Everything made here is removed by the
// destructors, also when a test fails; nothing here ever touches the host's own network state.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// A check inside a forked child or a side thread, where gtest's assertions cannot report: prints
// the failed condition and makes the enclosing function return 1.
#define SIDE_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

namespace testsupport {

// Result of a command run through /bin/sh (test code only; the product never uses a shell).
struct CmdResult {
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // stdout and stderr together
};

// Runs a shell command line and collects its output.
CmdResult Shell(const std::string& cmd);
// Runs it and throws std::runtime_error with the output when it exits non-zero.
std::string MustShell(const std::string& cmd);

// True when the process runs as root and can make network namespaces.
bool CanUseNamespaces();

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Checks cond every few milliseconds for up to ms; true as soon as it holds.
bool WaitFor(const std::function<bool()>& cond, int ms);

// How many times the file or folder at path itself was opened while body ran, as the kernel
// saw it (inotify; a safe walk's O_PATH steps are not opens, nor are opens of a folder's
// entries); -1 when it cannot be watched.
int OpensOf(const std::string& path, const std::function<void()>& body);

// The wall clock's second as the code under test reads it (gettimeofday). time() answers from
// the coarse clock, which may still show the last second for a few milliseconds after that, so a
// test that compares seconds with the code's own must not use it.
long long WallSeconds();

// Runs check(now) until the wall clock did not tick to a new second during the run, so that a
// boundary case is judged against the second it was built for.
bool WithinOneSecond(const std::function<bool(long long now)>& check);

// A temporary directory that is HOME for the life of the object; the previous HOME comes back
// and the directory is removed in the destructor.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
    std::string mOldHome;
    bool mHadHome = false;
};

// A temporary directory removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// Folder of the process's test PKI (testbed/pki/make-pki, which copies the build's cached one when
// TAV_PKI_CACHE is set), made at the first call from any thread and removed at process exit.
// One PKI per process because the trust and certificate caches are process-wide: certificates
// of a second PKI (another root) would not be trusted by them. Suites that issue more
// certificates into it (testbed/pki/make-cert) use names of their own. Throws
// std::runtime_error when make-pki fails; the next call tries again.
const std::string& TestPki();

// A network namespace with a unique name ("tavt<pid>x<n>"), loopback up, and its own
// /etc/netns/NAME/resolv.conf (which `ip netns exec` and ForkIn mount over /etc/resolv.conf).
// The first NetNs of a process sweeps stale namespaces of dead test processes.
class NetNs {
public:
    explicit NetNs(const std::string& resolvConf = "nameserver 127.0.0.1\n");
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& Name() const { return mName; }
    // Path of the namespace's resolv.conf as seen from the host.
    std::string ResolvConfPath() const;

    // Runs a shell command inside the namespace ("ip netns exec NAME sh -c ...").
    CmdResult Exec(const std::string& cmd) const;
    std::string MustExec(const std::string& cmd) const;

    // Forks, enters the namespace (network, a private mount namespace with resolv.conf, and the
    // hosts file when /etc/netns/NAME/hosts exists, bound like `ip netns exec`, and a fresh IPC namespace when newIpc), runs fn and returns its
    // result as the child's exit code. Waits for the child; a crash gives 128 + signal.
    // With newPid, fn runs as the first process of a fresh PID namespace with its own /proc, so
    // code that looks for (or kills) other processes of its name sees only its own; every
    // process left in that namespace ends with it.
    int ForkIn(const std::function<int()>& fn, bool newIpc = false, bool newPid = false) const;

    // Runs fn on a new thread of this process that has entered the namespace's network
    // namespace (only that: files and /etc/resolv.conf stay the host's), and waits for it.
    // Sockets that fn makes, and threads that it starts, live in the namespace; gtest
    // assertions inside fn report as usual. Throws std::runtime_error when setns fails.
    void RunOnThread(const std::function<void()>& fn) const;

private:
    std::string mName;
};

// A veth pair joining two namespaces, with IPv4 addresses (prefix length 24 by default), both
// ends up. Addresses should come from 198.18.0.0/15. Removed with its namespaces, or here.
class Veth {
public:
    Veth(const NetNs& a, const std::string& addrA, const NetNs& b, const std::string& addrB,
         int prefix = 24);
    ~Veth();
    Veth(const Veth&) = delete;
    Veth& operator=(const Veth&) = delete;
    const std::string& NameA() const { return mNameA; }
    const std::string& NameB() const { return mNameB; }

private:
    const NetNs& mA;
    std::string mNameA, mNameB;
};

// Path of a file the build installs for tests (the tools folder and the like are in tav_config.h).
std::string UniqueSuffix();

}  // namespace testsupport
