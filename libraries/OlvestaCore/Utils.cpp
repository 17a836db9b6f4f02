/*
 * Runs the daemon as a child process and follows it from start to exit. A start records the token
 * known so far, checks file ownership, spawns the child, gives it a reaper thread and begins a
 * chain of timed token polls. The reaper threads and the signalling code share a Child record,
 * whose mutex ties the reaped flag to the pid. Stopping and restarting send signals and watch the
 * process table between them. Programs that need administrator rights run to completion in
 * runProcessAsAdministrator, which blocks its caller.
 */
#include "Utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DesktopUtils.h"
#include "SorvaneCmd.h"
#include "SorvaneLog.h"
#include "WebTokenFile.h"

extern char** environ;

// Owned jointly by Utils and the child's reaper thread, so a restart can replace mChild while the
// old reaper still uses its own record. Whoever sends a signal directly must hold the mutex and
// have found reaped false.
struct Utils::Child {
    std::mutex mutex;
    pid_t pid = 0;
    bool reaped = false;
};

namespace {

// Starts argv[0] with the arguments; stdout and stderr go to the given descriptors when they are
// not -1. Returns the child's pid, or -1 with errno set.
pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd)
{
    if (args.empty()) {
        errno = EINVAL;
        return -1;
    }
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn. The const_cast is there for the C signature; posix_spawn does not write to the texts.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copy without close-on-exec, so the child keeps its stdout and stderr while
    // the O_CLOEXEC pipe ends themselves vanish at exec.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn takes a path and does not search PATH. It returns the error number, which is put
    // into errno below for the callers.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// statFailed is set but never cleared here, so one flag can gather the outcome of several calls.
// The caller sets it to false first.
bool OwnedByRoot(const std::string& path, bool& statFailed)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        statFailed = true;
        return false;
    }
    return st.st_uid == 0;
}

std::string TrimEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

std::string UtilsConfig::OwnResourcesPath()
{
    char buf[4096];
    // readlink adds no ending NUL, so the text is built from the returned length. For "/opt/x/app"
    // the last slash is at 6, and the first 7 characters give "/opt/x/".
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

Utils::Utils(UtilsHost& host, UtilsConfig config) : mHost(host), mConfig(std::move(config)) {}

Utils::~Utils()
{
    // A daemon that outlives its supervisor object would have no one to stop it.
    if (mChild) {
        std::lock_guard<std::mutex> lock(mChild->mutex);
        if (!mChild->reaped)
            ::kill(mChild->pid, SIGKILL);
    }
    // The reapers call issueNotification on this object, so they must have ended before its
    // members are destroyed.
    for (std::thread& t : mReapers)
        t.join();
}

pid_t Utils::PlatformServicePid() const
{
    return mPlatformServicePID;
}

void Utils::startPlatformService()
{
    // Read before the daemon starts, so that a token left in the file by an earlier run is known
    // as old and is not taken for the new daemon's.
    getWebTokenAndPort();
    mLastToken = gWebToken;
    SorvaneLog("last known token recorded");
    if (!verifyStickyBit())
        return;

    const std::string path = mConfig.DaemonPath();
    // The launcher starts the daemon with "-b" in its own place (the same process).
    std::vector<std::string> args = mConfig.adminRunner;
    args.push_back(mConfig.LauncherPath());
    SorvaneLog("Utils :: startPlatformService - forking platform service %s", path.c_str());
    const pid_t pid = Spawn(args, -1, -1);
    if (pid < 0) {
        // Nothing started: no pid to supervise, and the user is told instead of a false start.
        SorvaneLog("Utils :: startPlatformService - could not start %s: %s", path.c_str(), std::strerror(errno));
        issueNotification("Olvesta", "The VPN service has quit");
        return;
    }
    auto child = std::make_shared<Child>();
    child->pid = pid;
    mChild = child;
    mPlatformServicePID = pid;
    // Each start adds one thread. It captures its own child pointer, as mChild may point to a
    // later child by the time this one exits.
    mReapers.emplace_back([this, child] {
        siginfo_t info{};
        // WNOWAIT reports the exit but leaves the child unreaped, so its pid stays reserved. The
        // real waitpid then happens under the lock together with the flag. Reaping right here
        // would open a gap in which SignalDaemon sees reaped false while the pid already belongs
        // to another process.
        while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> lock(child->mutex);
            child->reaped = true;
            int status = 0;
            ::waitpid(child->pid, &status, 0);
        }
        issueNotification("Olvesta", "The VPN service has quit");
    });
    issueNotification("Olvesta", "The VPN service has been started");
    SorvaneLog("Utils :: startPlatformService -  platform service pid is %d", static_cast<int>(pid));

    // Each start takes a new number, and a poll carries the number of its own start. After a
    // restart raises it from 1 to 2, a pending poll with 1 does nothing and its chain ends, so two
    // chains never run side by side.
    const uint64_t generation = ++mWaitGeneration;
    mTokenHandedOver = false;
    mHost.ScheduleOnce(mConfig.tokenPoll, [this, generation] {
        if (generation == mWaitGeneration)
            checkPlatformServiceToken();
    });
}

void Utils::checkPlatformServiceToken()
{
    // Tokens are secrets: the log says whether one changed, never what it is.
    SorvaneLog("last_token inside timer event is %s", mLastToken && !mLastToken->empty() ? "set" : "empty");
    getWebTokenAndPort();
    // An empty token means the daemon has not written one yet, and an unchanged one is left from
    // before the start.
    if (!gWebToken.empty() && gWebToken != mLastToken.value_or("")) {
        SorvaneLog("Utils :: checkPlatformServiceToken - new webtoken found, platform service appears to be ready");
        SorvaneCmd::SetAuthToken(gWebToken, gWebPort);
        mTokenHandedOver = true;
        return;
    }
    SorvaneLog("Utils :: checkPlatformServiceToken - waiting for platform service to change token");
    // The number is passed on without raising it, since this is the same wait. The polling has no
    // limit of its own; it goes on until the token changes or a newer start takes over.
    const uint64_t generation = mWaitGeneration;
    mHost.ScheduleOnce(mConfig.tokenPoll, [this, generation] {
        if (generation == mWaitGeneration)
            checkPlatformServiceToken();
    });
}

void Utils::getWebTokenAndPort()
{
    std::string token = gWebToken;
    int32_t port = gWebPort;
    WebTokenFile::Read(WebTokenFile::PathFor(mConfig.home), token, port);
    gWebToken = token;
    gWebPort = port;
}

bool Utils::verifyStickyBit()
{
    const std::string daemon = mConfig.DaemonPath();
    const std::string watchdog = mConfig.WatchdogPath();
    bool statFailed = false;
    const bool daemonRoot = OwnedByRoot(daemon, statFailed);
    const bool watchdogRoot = OwnedByRoot(watchdog, statFailed);
    if (statFailed) {
        msgBox("Could not stat TavoriaPlatform and/or Nimbrel: " + daemon + " / " + watchdog, "Error");
        mHost.Terminate();
        return false;
    }
    if (daemonRoot && watchdogRoot)
        return true;

    std::string output;
    std::string error;
    if (!runProcessAsAdministrator(mConfig.RootItPath(), {mConfig.resourcesPath}, output, error)) {
        msgBox("Failed in: verifyStickyBit", "Error");
        mHost.Terminate();
        return false;
    }
    statFailed = false;
    // The owners are read again because a zero exit status of the script does not prove that both
    // files now belong to root.
    const bool daemonNow = OwnedByRoot(daemon, statFailed);
    const bool watchdogNow = OwnedByRoot(watchdog, statFailed);
    if (statFailed || !daemonNow || !watchdogNow) {
        msgBox(std::string("Could not elevate TavoriaPlatform privilege: ") + "\n" + "(" + "Path" + " = " +
                   mConfig.resourcesPath + ")",
               "Error");
        mHost.Terminate();
        return false;
    }
    return true;
}

// Having no child at all counts as gone, so the caller has one test for "nothing to signal".
bool Utils::ReapedOrGone() const
{
    if (!mChild)
        return true;
    std::lock_guard<std::mutex> lock(mChild->mutex);
    return mChild->reaped;
}

void Utils::SignalDaemon(int sig)
{
    if (!mChild)
        return;
    bool needAdmin = false;
    {
        // Holding the lock across the test and the kill keeps the reaper from collecting the child
        // in between, which would free the pid.
        std::lock_guard<std::mutex> lock(mChild->mutex);
        if (mChild->reaped)
            return;  // its pid may belong to another process by now
        if (::kill(mChild->pid, sig) == 0)
            return;
        // errno is copied at once, before unlocking or another call can change it. Failures other
        // than EPERM end the attempt.
        needAdmin = errno == EPERM;
    }
    if (!needAdmin)
        return;
    // The daemon runs as root: the signal goes through the admin runner. The pid is still ours
    // unless the child has been reaped in between, which the admin run checks again below.
    if (ReapedOrGone())
        return;
    // The mutex is not held from here on: the admin run may wait for a password dialog, and the
    // reaper needs the lock to record an exit.
    std::string output;
    std::string error;
    // The launcher signals only a daemon that it started for this user.
    runProcessAsAdministrator(mConfig.LauncherPath(), {"--signal", sig == SIGKILL ? "KILL" : "TERM", std::to_string(mChild->pid)},
                              output, error);
}

bool Utils::isPidRunning(pid_t pid)
{
    bool running = false;
    // The pid is 0 until a first successful start, and that counts as not running.
    if (pid >= 1) {
        DesktopUtils::Process p;
        char state = 0;
        std::string name;
        uid_t uid = 0;
        // Cleared first, so that the test below sees an error from this lookup and not one left by
        // an earlier call.
        errno = 0;
        if (DesktopUtils::ReadProcess(pid, p, state, name, uid)) {
            // A zombie (Z) or dead (X) process still has an entry but has stopped working, so the
            // waits in stopService and restartService may end before the reaper has run.
            running = state != 'Z' && state != 'X';
        } else if (errno != 0 && errno != ENOENT && errno != ESRCH) {
            // A process table this program may not read: the process is taken to run.
            std::perror("proc");
            running = true;
        }
    }
    std::printf(running ? "Process is running.\n" : "Process is NOT running.\n");
    std::fflush(stdout);
    return running;
}

void Utils::stopService()
{
    SignalDaemon(SIGTERM);
    // With the default step of 1000 ms this waits at most 5 seconds after a single SIGTERM, and
    // leaves early once the process is down.
    for (int i = 0; i < 5; ++i) {
        if (!isPidRunning(mPlatformServicePID))
            break;
        std::this_thread::sleep_for(mConfig.stopStep);
    }
    // Sent without another check, as SignalDaemon does nothing for a child already reaped.
    SignalDaemon(SIGKILL);
}

void Utils::restartService()
{
    // Unlike stopService, this sends SIGTERM again on each of the up to five turns, and sends none
    // when the daemon is already down.
    for (int i = 0; i < 5; ++i) {
        if (!isPidRunning(mPlatformServicePID))
            break;
        SignalDaemon(SIGTERM);
        std::this_thread::sleep_for(mConfig.stopStep);
    }
    if (isPidRunning(mPlatformServicePID))
        SignalDaemon(SIGKILL);
    startPlatformService();
}

void Utils::quit()
{
    stopService();
    mHost.Terminate();
}

bool Utils::runProcessAsAdministrator(const std::string& path, const std::vector<std::string>& arguments,
                                      std::string& output, std::string& errorDescription)
{
    std::vector<std::string> args = mConfig.adminRunner;
    args.push_back(path);
    args.insert(args.end(), arguments.begin(), arguments.end());
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    const pid_t pid = Spawn(args, outPipe[1], errPipe[1]);
    // Saved now because the closes below may change errno. The parent's write ends have to be
    // closed, or the reads would never see the end of the output.
    const int spawnErr = errno;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    std::string out;
    std::string err;
    if (pid > 0) {
        // Both pipes are watched together. Reading one to its end first could hang, with the child
        // blocked on the other once that is full.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&out, &err};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // Past 1 MiB (1 << 20 bytes) the data is still read but dropped, so the child can
                // go on writing and finish. The size is tested before appending, so the text can
                // pass the limit by less than one buffer.
                if (n > 0 && sinks[i]->size() < (1u << 20)) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else if (n <= 0 && !(n < 0 && errno == EINTR)) {
                    // poll skips an entry whose descriptor is negative, so a finished pipe does
                    // not wake it again. The descriptor itself is closed after the loop through
                    // outPipe or errPipe.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    errorDescription.clear();
    if (pid < 0) {
        errorDescription = std::strerror(spawnErr);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The caller's output is changed on success alone; on failure the reason goes into
    // errorDescription.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        output = out;
        return true;
    }
    // The admin runner answers 126 when the user dismissed the password dialog and 127 when
    // the user could not be authorised.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        errorDescription = kPasswordRequired;
    // The reason is chosen in order: the password text, then what the program wrote to stderr,
    // then its status. Exit code 3 with nothing on stderr gives "exit status 3".
    if (errorDescription.empty())
        errorDescription = TrimEnd(err);
    if (errorDescription.empty())
        errorDescription = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                             : "ended by signal " + std::to_string(WTERMSIG(status));
    return false;
}

void Utils::issueNotification(const std::string& title, const std::string& msg)
{
    mHost.IssueNotification(title, msg);
}

void Utils::msgBox(const std::string& msg, const std::string& windowTitle)
{
    mHost.MsgBox(msg, windowTitle);
}
