/*
 * Serves script requests on a Unix socket and also holds the client side, Send. Start checks the
 * folders, binds the socket and launches the thread that runs Serve, which passes one connection
 * at a time to Answer. Answer reads and parses the request, schedules the handler on the main
 * thread and sleeps on the shared condition variable until the result or a stop arrives. Stop
 * wakes both places where the thread may be waiting, joins it, and then closes the descriptors.
 */
#include "ScriptSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "SorvaneLog.h"

// Held through shared_ptr, because a task already scheduled on the main thread may run after the
// ScriptSocket is gone and still needs the mutex. The mutex guards stopping and the result of the
// current call.
struct ScriptSocket::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
};

namespace {

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    // The path needs room for its ending NUL too, so a length equal to the array's size is already
    // too long.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads until the peer closes its side, at most max bytes, within the deadline. False on a
// time-out, an error or too many bytes.
bool ReadAll(int fd, std::string& out, size_t max, Clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out anew on each turn, so a peer that sends a byte now and then
        // cannot stretch the deadline. Less than one whole millisecond rounds down to 0 and counts
        // as a time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // Tested before appending, so out never grows past max. Exactly max bytes are still
        // accepted.
        if (out.size() + static_cast<size_t>(got) > max)
            return false;
        out.append(buf, static_cast<size_t>(got));
    }
}

void WriteAll(int fd, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        // A stream socket may take only part of the data, so the loop carries on from at.
        // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default
        // end the whole process.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

// Something accepts connections at the address (a stale socket file refuses them).
bool Listening(const sockaddr_un& addr)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool yes = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return yes;
}

// The folder is a real folder of this user that no one else may write to.
bool OwnPrivateFolder(int fd)
{
    struct stat st {};
    // The mask 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020
    // and is refused.
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

ScriptSocket::ScriptSocket(UtilsHost& host, Handler handler)
    : mHost(host), mHandler(std::move(handler)), mShared(std::make_shared<Shared>())
{
}

ScriptSocket::~ScriptSocket()
{
    Stop();
}

std::string ScriptSocket::RuntimeDir()
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir && *dir == '/')
        return dir;
    const std::string fallback = "/run/user/" + std::to_string(::geteuid());
    struct stat st {};
    return ::stat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? fallback : "";
}

bool ScriptSocket::Start(const std::string& runtimeDir)
{
    if (runtimeDir.empty()) {
        SorvaneLog("script socket: no runtime folder, scripts are not answered");
        return false;
    }
    // The checks are made on the opened descriptor, and the steps below start from it, so they
    // concern the same folder even if the path is changed meanwhile. O_NOFOLLOW refuses a symbolic
    // link as the last part of the path.
    const int base = ::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0 || !OwnPrivateFolder(base)) {
        SorvaneLog("script socket: %s is not this user's private folder", runtimeDir.c_str());
        if (base >= 0)
            ::close(base);
        return false;
    }
    ::mkdirat(base, "olvesta", 0700);
    // The result of mkdirat is not needed: a folder left from an earlier run is normal, and a real
    // failure shows up here or in the checks below. The fchmod brings an existing folder back to
    // 0700.
    const int dir = ::openat(base, "olvesta", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(base);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ::fchmod(dir, 0700) != 0) {
        SorvaneLog("script socket: cannot make its folder in %s", runtimeDir.c_str());
        if (dir >= 0)
            ::close(dir);
        return false;
    }
    const std::string path = PathFor(runtimeDir);
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        ::close(dir);
        SorvaneLog("script socket: path too long: %s", path.c_str());
        return false;
    }
    // A socket that answers belongs to another running copy; one that does not is left over.
    if (Listening(addr)) {
        ::close(dir);
        SorvaneLog("script socket: another Olvesta answers at %s", path.c_str());
        return false;
    }
    // bind fails when the name already exists, so a leftover socket has to go first. Anything that
    // is not a socket stays, and bind then reports it.
    if (::fstatat(dir, "script", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        ::unlinkat(dir, "script", 0);
    mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters: the mode is set between bind and listen, so no client can connect before
    // it is 0600. The wake pipe must exist before the thread starts, since Serve polls it.
    bool ok = mListen >= 0 && ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::fchmodat(dir, "script", 0600, 0) == 0 && ::listen(mListen, 8) == 0 && ::pipe2(mWake, O_CLOEXEC) == 0;
    ::close(dir);
    if (!ok) {
        SorvaneLog("script socket: cannot listen at %s: %s", path.c_str(), std::strerror(errno));
        Stop();
        return false;
    }
    mPath = path;
    mThread = std::thread([this] { Serve(); });
    SorvaneLog("script socket listening at %s", path.c_str());
    return true;
}

void ScriptSocket::Stop()
{
    {
        // The flag releases an Answer that waits for the main thread. Without it, a Stop called on
        // that thread would join a thread that is itself waiting for the main thread.
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->stopping = true;
        mShared->cv.notify_all();
    }
    // The byte ends the poll in Serve, which has no time limit of its own.
    if (mWake[1] >= 0) {
        const char c = 0;
        (void)!::write(mWake[1], &c, 1);
    }
    if (mThread.joinable())
        mThread.join();
    // Closed after the join, because Serve uses these descriptors until it returns. Setting them
    // to -1 lets Stop run again, as it does when the destructor follows an explicit call.
    for (int* fd : {&mListen, &mWake[0], &mWake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (!mPath.empty())
        ::unlink(mPath.c_str());
    mPath.clear();
}

void ScriptSocket::Serve()
{
    for (;;) {
        pollfd p[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over connections still in the
        // queue.
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so it does not depend on anything the client
        // sends.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid())
            Answer(fd);
        else
            SorvaneLog("script socket: a request of another user refused");
        ::close(fd);
    }
}

void ScriptSocket::Answer(int fd)
{
    std::string bytes;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    if (!ReadAll(fd, bytes, ScriptRequest::kMaxBytes, deadline)) {
        WriteAll(fd, ScriptReply{ScriptReply::Kind::Refused, "request not read"}.Format());
        return;
    }
    std::optional<ScriptRequest> request = ScriptRequest::Parse(bytes);
    if (!request) {
        WriteAll(fd, ScriptReply{ScriptReply::Kind::Refused, "bad request"}.Format());
        return;
    }
    struct Call {
        bool done = false;
        std::optional<std::string> reply;
    };
    auto call = std::make_shared<Call>();
    std::shared_ptr<Shared> shared = mShared;
    // The task captures copies and shared pointers but not this, so it does not depend on the
    // ScriptSocket still existing. The handler runs before the lock is taken, which leaves the
    // mutex free for Stop while a slow command runs.
    mHost.ScheduleOnce(std::chrono::milliseconds(0), [handler = mHandler, shared, call, req = std::move(*request)] {
        std::optional<std::string> reply = handler(req);
        std::lock_guard<std::mutex> lock(shared->mutex);
        call->reply = std::move(reply);
        call->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    // There is no time limit here: a long command holds up later connections until it is done or
    // Stop is called.
    shared->cv.wait(lock, [&] { return call->done || shared->stopping; });
    if (!call->done)
        return;
    // An absent result becomes the default reply, sent as "-", while an empty text is still a
    // result and is sent as "+".
    const ScriptReply reply = call->reply ? ScriptReply{ScriptReply::Kind::Text, *call->reply} : ScriptReply{};
    lock.unlock();
    WriteAll(fd, reply.Format());
}

std::optional<ScriptReply> ScriptSocket::Send(const std::string& path, const ScriptRequest& request, int timeoutMs)
{
    sockaddr_un addr{};
    if (!FillAddress(path, addr))
        return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<ScriptReply> reply;
    std::string bytes;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Closing the sending side is what ends ReadAll in the server; without it the server would
        // wait for more until its time-out. A failed write is not reported here and shows up as a
        // missing or refused reply.
        WriteAll(fd, request.Format());
        ::shutdown(fd, SHUT_WR);
        if (ReadAll(fd, bytes, ScriptRequest::kMaxBytes, Clock::now() + std::chrono::milliseconds(timeoutMs)))
            reply = ScriptReply::Parse(bytes);
    }
    ::close(fd);
    return reply;
}
