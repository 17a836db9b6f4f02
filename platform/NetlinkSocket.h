#pragma once
// The small pieces of rtnetlink that the route table and the route and DNS tools share.
// Header-only, so that the tools, programs of their own, need nothing of the platform library.

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

namespace platform {

// A NETLINK_ROUTE socket closed on scope exit (Fd() is -1 when it could not be opened).
class NetlinkSocket {
public:
    // With extendedAck the kernel adds its reason text to a refusal, as ip(8) shows it.
    explicit NetlinkSocket(bool extendedAck = false)
        : mFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (mFd >= 0 && extendedAck) {
            const int one = 1;
            setsockopt(mFd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
        }
    }
    ~NetlinkSocket() {
        if (mFd >= 0) close(mFd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int Fd() const { return mFd; }

private:
    int mFd;
};

// The message after h, with left lowered by h's aligned length (0 when that is all there is).
inline const nlmsghdr* NextMessage(const nlmsghdr* h, std::size_t& left) {
    const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
    left = step < left ? left - step : 0;
    return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
}

// Sends one dump request and hands every message of the reply to `each`. False with `error`
// set when the request fails, the kernel answers with an error or a reply is malformed.
inline bool Dump(int type, const void* body, std::size_t bodyLength,
                 const std::function<void(const nlmsghdr*)>& each, int& error) {
    NetlinkSocket s;
    if (s.Fd() < 0) {
        error = errno;
        return false;
    }
    struct {
        nlmsghdr header;
        unsigned char body[64];
    } request{};
    if (bodyLength > sizeof request.body) {
        error = EINVAL;
        return false;
    }
    static std::atomic<unsigned int> sequence{1};
    const unsigned int seq = sequence.fetch_add(1);
    request.header.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(bodyLength));
    request.header.nlmsg_type = static_cast<__u16>(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    std::memcpy(request.body, body, bodyLength);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.Fd(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
        return false;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = recv(s.Fd(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            error = EIO;
            return false;
        }
        // Walks the messages with every length checked against the bytes left.
        std::size_t left = static_cast<std::size_t>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data());
             left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
             h = NextMessage(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    error = EIO;
                    return false;
                }
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                error = e->error < 0 ? -e->error : EIO;
                return false;
            }
            each(h);
        }
    }
}

}  // namespace platform
