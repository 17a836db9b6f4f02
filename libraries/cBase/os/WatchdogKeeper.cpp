#include "WatchdogKeeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "AppState.h"
#include "DnsInfo.h"
#include "Log.h"
#include "ProcTable.h"
#include "ProcessManager.h"

namespace {

struct KeeperState {
    std::mutex mutex;
    std::string command;  // the watchdog's start command
    std::string name;     // its process name
    int handle = -1;      // exit handle of the watched watchdog
    int pid = 0;
    bool retired = false;
    bool threadStarted = false;
    int wake = -1;  // eventfd: the watched process changed
};

KeeperState& State() {
    static KeeperState& state = *new KeeperState();  // outlives the keeper thread
    return state;
}

std::string NameOf(const std::string& command) {
    std::string path = command;
    if (!path.empty() && path.front() == '"') {
        const size_t close = path.find('"', 1);
        path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Wake(KeeperState& s) {
    if (s.wake < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(s.wake, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

// Watches pid (callers hold the mutex); false when it already ended.
bool WatchLocked(KeeperState& s, int pid) {
    if (s.handle >= 0) ::close(s.handle);
    s.handle = platform::OpenExitHandle(pid);
    s.pid = s.handle >= 0 ? pid : 0;
    Wake(s);
    return s.handle >= 0;
}

// The watched watchdog ended: watch a copy that took over, or start a new one.
void OnEnded(int pid) {
    KeeperState& s = State();
    std::string command;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.retired || AppState::IsStopping()) return;
        command = s.command;
    }
    DnsInfo* info = DnsInfo::GetSingleton();
    const long long sinceBeat = info->_MsSinceOwnBeat();
    if (sinceBeat < 0 || sinceBeat > WatchdogKeeper::kRecentBeatMs) {
        // A daemon that no longer beats must not have the DNS pointed at it again; the status
        // thread's check starts a watchdog once it beats.
        logger.Write(Log::EVENT, "WatchdogKeeper: %s pid %d ended, no recent heartbeat: none started", s.name.c_str(),
                     pid);
        return;
    }
    for (const ProcessInfo& other : ProcessManager::ListProcesses(s.name)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.retired) return;
        if (WatchLocked(s, static_cast<int>(other.GetPid()))) {
            logger.Write(Log::EVENT, "WatchdogKeeper: %s pid %d ended, pid %d took over", s.name.c_str(), pid,
                         s.pid);
            return;
        }
    }
    logger.Write(Log::EVENT, "WatchdogKeeper: %s pid %d ended, starting %s", s.name.c_str(), pid, command.c_str());
    WatchdogKeeper::Start(command);
}

void KeeperThread() {
    KeeperState& s = State();
    for (;;) {
        pollfd fds[2] = {{s.wake, POLLIN, 0}, {-1, POLLIN, 0}};
        int watched = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            fds[1].fd = s.handle;
            watched = s.pid;
        }
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (::read(s.wake, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) return;
        }
        if (fds[1].fd < 0 || fds[1].revents == 0) continue;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.handle != fds[1].fd) continue;  // another one is watched meanwhile
            ::close(s.handle);
            s.handle = -1;
            s.pid = 0;
        }
        OnEnded(watched);
    }
}

}  // namespace

bool WatchdogKeeper::Start(const std::string& command) {
    KeeperState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.retired) return false;
        if (s.handle >= 0) {
            pollfd p{s.handle, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return true;  // the one started here still runs
        }
        s.command = command;
        s.name = NameOf(command);
        if (!s.threadStarted) {
            s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (s.wake < 0) return ProcessManager::StartProcess(command, true, true);
            s.threadStarted = true;
            std::thread(KeeperThread).detach();
        }
    }
    // A beat for the new watchdog to see at its first check: it then holds the DNS on this
    // daemon at once, and should this daemon die before it beats again, the watchdog finds the
    // beat's process gone and gives the DNS back.
    DnsInfo::GetSingleton()->_SetHb(true);
    const pid_t pid = ProcessManager::StartChildProcess(command, true);
    if (pid <= 0) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.retired) return true;
    if (!WatchLocked(s, pid)) logger.Write(Log::ERR, "WatchdogKeeper: %s pid %d ended at once", s.name.c_str(), pid);
    return true;
}

void WatchdogKeeper::Retire() {
    KeeperState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.retired = true;
    if (s.handle >= 0) ::close(s.handle);
    s.handle = -1;
    s.pid = 0;
    Wake(s);
}
