#include "UdpListenerBatch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BaseOsUtils.h"

void UdpListenerBatch::Allocate() {
    mIn.resize(kSlots);
    mInHeaders.resize(kSlots);
    mOut.resize(kSlots);
    mOutHeaders.resize(kSlots);
}

int UdpListenerBatch::Receive(int fd) {
    if (mIn.empty()) Allocate();
    for (unsigned int i = 0; i < kSlots; ++i) {
        Slot& s = mIn[i];
        s.vector = iovec{s.data, kSlotSize};
        msghdr& h = mInHeaders[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &s.address;
        h.msg_namelen = sizeof s.address;
        h.msg_iov = &s.vector;
        h.msg_iovlen = 1;
        h.msg_control = s.control;
        h.msg_controllen = sizeof s.control;
        mInHeaders[i].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd, mInHeaders.data(), kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    return n;
}

UdpListenerBatch::Received UdpListenerBatch::Get(unsigned int i) {
    Received r;
    Slot& s = mIn[i];
    msghdr& h = mInHeaders[i].msg_hdr;
    r.data = s.data;
    r.length = mInHeaders[i].msg_len;
    r.from = reinterpret_cast<sockaddr*>(&s.address);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr = info.ipi_addr;
            r.destination = tav::IPAddr(reinterpret_cast<const sockaddr*>(&sa));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_addr = info.ipi6_addr;
            r.destination = tav::IPAddr(reinterpret_cast<const sockaddr*>(&sa));
        }
    }
    return r;
}

bool UdpListenerBatch::AddForward(const char* data, size_t length, const sockaddr* to, const tav::IPAddr& source) {
    if (to == nullptr || length > kSlotSize || mForwardFd < 0) return false;
    if (mOut.empty()) Allocate();
    if (mOutCount >= kSlots) SendForwards();
    Slot& s = mOut[mOutCount];
    std::memcpy(s.data, data, length);
    const socklen_t toLength = BaseOsUtils::GetSockaddrLen(*to);
    std::memcpy(&s.address, to, toLength);
    s.vector = iovec{s.data, length};
    msghdr& h = mOutHeaders[mOutCount].msg_hdr;
    h = msghdr{};
    h.msg_name = &s.address;
    h.msg_namelen = toLength;
    h.msg_iov = &s.vector;
    h.msg_iovlen = 1;
    // The same source choice as a single relay: the local address the peer's datagrams came to.
    std::unique_ptr<sockaddr, decltype(&std::free)> local(source.IsValid() ? source.MakeSockaddr(0) : nullptr,
                                                          &std::free);
    if (local && local->sa_family == to->sa_family) {
        std::memset(s.control, 0, sizeof s.control);
        h.msg_control = s.control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(s.control);
        if (local->sa_family == AF_INET) {
            h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.get())->sin_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        } else {
            h.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local.get())->sin6_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        }
    }
    mOutHeaders[mOutCount].msg_len = 0;
    ++mOutCount;
    return true;
}

void UdpListenerBatch::SendForwards() {
    unsigned int done = 0;
    while (done < mOutCount && mForwardFd >= 0) {
        const int n = ::sendmmsg(mForwardFd, mOutHeaders.data() + done, mOutCount - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            ++done;  // the one that failed is dropped, as a failed single send is
            continue;
        }
        if (n == 0) break;
        done += static_cast<unsigned int>(n);
    }
    mOutCount = 0;
}
