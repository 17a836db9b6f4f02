/*
 * Performs one blocking GET over a non-blocking loopback socket. The URL is split and checked
 * first, then the connection, the sending and the receiving follow in turn, and each step that
 * cannot go on at once sleeps in a shared poll helper under one common deadline. Received bytes
 * are fed to the HttpClient parser until it calls the reply complete or bad, or the connection
 * ends. Each failure returns early with the error set and no body, and the socket's destructor
 * closes the descriptor on every path.
 */
#include "CmdHttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HttpClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

CmdError Failure(long code, const std::string& description)
{
    return CmdError{CmdHttpRequest::kDomain, code, description};
}

const CmdError& TimedOut()
{
    // Built once on first use; callers copy it into their result.
    static const CmdError e = Failure(CmdHttpRequest::kTimedOut, "The request timed out.");
    return e;
}

class Socket {
public:
    // Non-blocking, so that connect, send and recv return at once and the time limits in Wait
    // govern all the waiting; close-on-exec keeps the descriptor out of programs the process
    // starts.
    Socket() : mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return mFd; }

private:
    int mFd;
};

// Waits for events on fd until the next idle limit or the deadline, whichever comes first.
// 1 ready, 0 timed out, -1 failed.
int Wait(int fd, short events, Clock::time_point deadline, milliseconds idle)
{
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return 0;
        // Recomputed on each pass, so a wait interrupted by a signal still ends at the deadline.
        const auto left = std::min(std::chrono::duration_cast<milliseconds>(deadline - now), idle);
        pollfd p{fd, events, 0};
        // At least 1 ms: a remainder of 0.4 ms truncates to 0, which would not wait at all, and a
        // negative value would make poll wait without limit. An error or hang-up on the socket
        // also counts as ready; the caller's next socket call then reports it.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // Silent past the idle limit or the deadline: both end the request.
        return r == 0 ? 0 : 1;
    }
}

}  // namespace

bool CmdHttpRequest::SplitUrl(const std::string& url, int& port, std::string& target)
{
    static const std::string prefix = "http://127.0.0.1:";
    if (url.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t at = prefix.size();
    long value = 0;
    size_t digits = 0;
    // Stops after six digits, which keeps value small. "65536" fails the range check below, and in
    // "1234567" the seventh digit stands where the "/" must be.
    while (at < url.size() && url[at] >= '0' && url[at] <= '9' && digits < 6) {
        value = value * 10 + (url[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || value < 1 || value > 65535 || at >= url.size() || url[at] != '/')
        return false;
    std::string rest = url.substr(at);
    const size_t hash = rest.find('#');
    if (hash != std::string::npos)
        rest.erase(hash);
    for (const unsigned char c : rest)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    port = static_cast<int>(value);
    target = std::move(rest);
    return true;
}

CmdHttpRequest::Result CmdHttpRequest::Get(const std::string& url, const std::string& referer,
                                           milliseconds requestTimeout, milliseconds resourceTimeout)
{
    Result result;
    int port = 0;
    std::string target;
    // A line break in the referer would end its header line and begin another.
    if (!SplitUrl(url, port, target) || referer.find_first_of("\r\n") != std::string::npos) {
        result.error = Failure(kBadURL, "unsupported URL");
        return result;
    }
    // Fixed once for the whole request; later steps renew only the idle limit.
    const auto deadline = Clock::now() + resourceTimeout;

    Socket s;
    if (s.Fd() < 0) {
        result.error = Failure(kCannotConnect, "Could not connect to the server.");
        return result;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            result.error = Failure(kCannotConnect, "Could not connect to the server.");
            return result;
        }
        const int ready = Wait(s.Fd(), POLLOUT, deadline, requestTimeout);
        if (ready == 0) {
            result.error = TimedOut();
            return result;
        }
        // A socket turns writable when the connection fails too, so SO_ERROR tells which of the
        // two happened.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (ready < 0 || ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            result.error = Failure(kCannotConnect, "Could not connect to the server.");
            return result;
        }
    }

    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nReferer: " + referer + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(s.Fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = Wait(s.Fd(), POLLOUT, deadline, requestTimeout);
            if (ready == 0) {
                result.error = TimedOut();
                return result;
            }
            // Writable again: retry the rest. A failed wait falls through to the lost connection
            // below.
            if (ready > 0)
                continue;
        }
        result.error = Failure(kConnectionLost, "The network connection was lost.");
        return result;
    }

    HttpClient::Reply reply;
    bool closed = false;
    char buffer[16384];
    while (!reply.Complete() && !reply.bad) {
        const int ready = Wait(s.Fd(), POLLIN, deadline, requestTimeout);
        if (ready == 0) {
            result.error = TimedOut();
            return result;
        }
        if (ready < 0) {
            result.error = Failure(kConnectionLost, "The network connection was lost.");
            return result;
        }
        const ssize_t n = ::recv(s.Fd(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            // Only an orderly end sets closed. After a receive error it stays false, so a reply
            // framed by the close is not taken as whole.
            closed = n == 0;
            break;
        }
        HttpClient::Feed(reply, buffer, static_cast<size_t>(n));
    }
    if (reply.bad) {
        result.error = Failure(kBadServerResponse, "The server returned a bad response (" + reply.error + ").");
        return result;
    }
    // A close completes only a reply framed by the close; anything cut short is lost.
    const bool whole = reply.Complete() || (closed && reply.HeaderDone() && reply.framing == HttpClient::Reply::kClose);
    if (!whole) {
        result.error = Failure(kConnectionLost, "The network connection was lost.");
        return result;
    }
    // Bytes past the declared length are dropped: with a length of 10 and 12 bytes collected, the
    // last 2 go.
    if (reply.framing == HttpClient::Reply::kLength && static_cast<long long>(reply.body.size()) > reply.contentLength)
        reply.body.resize(static_cast<size_t>(reply.contentLength));
    result.status = HttpClient::GetStatus(reply.header);
    result.body = std::move(reply.body);
    return result;
}
