#pragma once
// The small pieces of rtnetlink that the route table and the route tool share. Header-only, so
// that the tool, a static program of its own, needs nothing of the platform library.

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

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

}  // namespace platform
