/*
 * Reads and sets the local address of UDP datagrams through packet-info control messages, and
 * opens sockets tied to one peer. DestinationOf and SetSource do the control-data work for one
 * message header; ReceiveWithDestination and SendFromAddress wrap them around a single recvmsg or
 * sendmsg. The kernel attaches the destination only after EnableDestinationInfo has succeeded on
 * the socket. OpenConnectedOnPort stands apart and fixes both ends of a socket by bind and
 * connect.
 */
#include "UdpLocalAddress.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace udplocal {

// Walks all control messages and skips other kinds, so a UDP_GRO message beside the address does
// no harm. If more than one address is present, the last one counts.
tav::IPAddr DestinationOf(msghdr& msg) {
    tav::IPAddr destination;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            // Only the address is reported by the kernel here; the port in the sockaddr stays 0.
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr = info.ipi_addr;
            destination = tav::IPAddr(reinterpret_cast<const sockaddr*>(&sa));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_addr = info.ipi6_addr;
            destination = tav::IPAddr(reinterpret_cast<const sockaddr*>(&sa));
        }
    }
    return destination;
}

void SetSource(msghdr& msg, unsigned char* control, const tav::IPAddr& source, int family) {
    // Cleared first, so the early return below leaves a message that sends with the system's
    // choice of source.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    std::unique_ptr<sockaddr, decltype(&std::free)> local(source.IsValid() ? source.MakeSockaddr(0) : nullptr,
                                                          &std::free);
    if (!local || local->sa_family != family) return;
    // Also clears the padding between and after the fields, which the writes below do not reach.
    std::memset(control, 0, kControlSize);
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (family == AF_INET) {
        // The message's control length counts the padded space, while cmsg_len below counts header
        // and payload without the trailing padding.
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // On sending, ipi_spec_dst names the source address, whereas DestinationOf reads ipi_addr.
        // The interface index stays 0, which leaves the interface to routing.
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.get())->sin_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    } else {
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local.get())->sin6_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    }
}

bool EnableDestinationInfo(int fd) {
    const int on = 1;
    // Both options are set before the results are joined; inside a single || expression, success
    // with the first would skip the second.
    const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
    const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) == 0;
    return v4 || v6;
}

ssize_t ReceiveWithDestination(int fd, void* buffer, size_t size, sockaddr* from, socklen_t* fromLength,
                               tav::IPAddr& destination) {
    // Reset before the call, so a failed receive does not leave the caller an earlier datagram's
    // address.
    destination = tav::IPAddr();
    iovec iov{buffer, size};
    alignas(cmsghdr) unsigned char control[kControlSize];
    msghdr msg{};
    msg.msg_name = from;
    // fromLength is read as the room at from and, after a successful receive, written back as the
    // sender's address length.
    msg.msg_namelen = fromLength != nullptr ? *fromLength : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    if (fromLength != nullptr) *fromLength = msg.msg_namelen;
    destination = DestinationOf(msg);
    return n;
}

ssize_t SendFromAddress(int fd, const void* data, size_t length, const sockaddr* to, socklen_t toLength,
                        const tav::IPAddr& source) {
    iovec iov{const_cast<void*>(data), length};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = toLength;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[kControlSize];
    // Without a destination there is no family to match the source against, so the message goes
    // without control data.
    if (to != nullptr) SetSource(msg, control, source, to->sa_family);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

int OpenConnectedOnPort(const tav::IPAddr& local, unsigned short port, const sockaddr* peer, socklen_t peerLength) {
    if (peer == nullptr || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // The peer's family decides the socket's family and which local address can be used, since one
    // socket cannot bind in one family and connect in the other.
    const int family = peer->sa_family;
    sockaddr_storage bindAddress{};
    socklen_t bindLength = 0;
    bool specific = false;
    if (local.IsValid()) {
        std::unique_ptr<sockaddr, decltype(&std::free)> own(local.MakeSockaddr(port), &std::free);
        // A local address of another family is passed over, and the wildcard below takes its place
        // with the same port.
        if (own && own->sa_family == family) {
            bindLength = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            std::memcpy(&bindAddress, own.get(), bindLength);
            specific = true;
        }
    }
    if (!specific) {
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(bindAddress);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            bindLength = sizeof(sockaddr_in);
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(bindAddress);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            bindLength = sizeof(sockaddr_in6);
        }
    }
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // The order matters: SO_REUSEADDR must be set before bind, or the port held by the listener
    // would be refused, and bind must come before connect, which would otherwise pick a local port
    // itself.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0 ||
        ::connect(fd, peer, peerLength) != 0) {
        // Saved because close may change errno, and the caller is to see why the setup failed.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace udplocal
