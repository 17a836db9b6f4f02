#include "NetworkWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kReceiveBuffer = 64 * 1024;
constexpr unsigned int kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                 RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

bool IsChangeType(unsigned int type)
{
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return true;
    default:
        return false;
    }
}

}  // namespace

NetworkWatcher::~NetworkWatcher()
{
    if (mFd >= 0)
        ::close(mFd);
}

bool NetworkWatcher::Open()
{
    if (mFd >= 0)
        return true;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kGroups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    mFd = fd;
    return true;
}

bool NetworkWatcher::ReadChange()
{
    std::vector<unsigned char> buffer(kReceiveBuffer);
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(mFd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0)
        return errno == ENOBUFS;  // the queue overflowed: changes were lost, so one happened
    // Only the kernel (port 0) speaks for the network state.
    if (fromLength < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
        return false;

    bool changed = false;
    std::size_t left = static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, buffer.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left)
            break;  // malformed: the rest cannot be walked
        if (IsChangeType(header.nlmsg_type))
            changed = true;
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left)
            break;
        left -= step;
        at += step;
    }
    return changed;
}

}  // namespace platform
