#include "NetworkWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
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

// A tunnel device (no link-layer header: the kernel's TUN) by its index. False when it cannot
// be told, also for a device already gone: its change is then reported.
bool IsTunnelDevice(int index)
{
    if (index <= 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    request.ifr_ifindex = index;
    bool tunnel = false;
    if (::ioctl(fd, SIOCGIFNAME, &request) == 0 && ::ioctl(fd, SIOCGIFHWADDR, &request) == 0)
        tunnel = request.ifr_hwaddr.sa_family == ARPHRD_NONE;
    ::close(fd);
    return tunnel;
}

// Whether one announcement changes the system's network state as a whole: its links, the
// addresses of its interfaces and its routes. What a tunnel's own set-up makes does not: the
// addresses and routes of a tunnel device, and host routes (one address each, such as the
// route to a peer), which the daemon adds for every link it sets up.
bool IsNetworkStateChange(const unsigned char* message, const nlmsghdr& header)
{
    const unsigned char* body = message + NLMSG_HDRLEN;
    const std::size_t bodyLength = header.nlmsg_len - NLMSG_HDRLEN;
    switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (bodyLength < sizeof(ifinfomsg))
            return true;
        ifinfomsg link;
        std::memcpy(&link, body, sizeof link);
        return link.ifi_type != ARPHRD_NONE;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (bodyLength < sizeof(ifaddrmsg))
            return true;
        ifaddrmsg address;
        std::memcpy(&address, body, sizeof address);
        return !IsTunnelDevice(static_cast<int>(address.ifa_index));
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (bodyLength < sizeof(rtmsg))
            return true;
        rtmsg route;
        std::memcpy(&route, body, sizeof route);
        if ((route.rtm_family == AF_INET && route.rtm_dst_len == 32) ||
            (route.rtm_family == AF_INET6 && route.rtm_dst_len == 128))
            return false;
        // The route's output device, if it names one.
        std::size_t at = NLMSG_ALIGN(sizeof(rtmsg));
        while (at + sizeof(rtattr) <= bodyLength) {
            rtattr attribute;
            std::memcpy(&attribute, body + at, sizeof attribute);
            if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > bodyLength)
                break;
            if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(int))) {
                int index;
                std::memcpy(&index, body + at + RTA_LENGTH(0), sizeof index);
                return !IsTunnelDevice(index);
            }
            at += RTA_ALIGN(attribute.rta_len);
        }
        return true;
    }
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
        if (!changed && IsNetworkStateChange(buffer.data() + at, header))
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
