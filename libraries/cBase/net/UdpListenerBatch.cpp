/*
 * Takes a listener's datagrams in batches and gathers those to be relayed. Receive fills the slots
 * and Next cuts them into datagrams, each with its sender and the local address it came to.
 * AddForward copies a datagram into an outgoing slot, and SendForwards sends the gathered ones
 * through mForwardFd. AddForward sends on its own only when the slots are full, so the caller must
 * finish with SendForwards.
 */
#include "UdpListenerBatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BaseOsUtils.h"
#include "UdpLocalAddress.h"

void UdpListenerBatch::Allocate() {
    // Not cleared: the kernel writes what is read, and untouched pages cost nothing.
    mInData.reset(new unsigned char[static_cast<size_t>(kSlots) * kReceiveSize]);
    mIn.resize(kSlots);
    mInHeaders.resize(kSlots);
    mOut.resize(kSlots);
    mOutHeaders.resize(kSlots);
}

int UdpListenerBatch::Receive(int fd) {
    if (mIn.empty()) Allocate();
    mInCount = mInNext = 0;
    mCursor = UdpGroCursor();
    for (unsigned int i = 0; i < kSlots; ++i) {
        InSlot& s = mIn[i];
        s.vector = iovec{mInData.get() + static_cast<size_t>(i) * kReceiveSize, kReceiveSize};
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
    // On 0 or an error the count stays 0, so Next has nothing to give.
    if (n > 0) mInCount = static_cast<unsigned int>(n);
    return n;
}

bool UdpListenerBatch::Next(Received& out) {
    if (mInNext >= mInCount) return false;
    const unsigned int i = mInNext;
    InSlot& s = mIn[i];
    msghdr& h = mInHeaders[i].msg_hdr;
    if (mCursor.Done()) mCursor.Reset(std::min<size_t>(mInHeaders[i].msg_len, kReceiveSize), UdpGroSegmentSize(h));
    size_t offset = 0;
    size_t length = 0;
    mCursor.Next(offset, length);
    if (mCursor.Done()) {
        ++mInNext;
        mCursor = UdpGroCursor();
    }
    out.data = reinterpret_cast<char*>(mInData.get() + static_cast<size_t>(i) * kReceiveSize + offset);
    // The cursor has already moved on by the full length, so cutting to 1500 loses this datagram's
    // tail without shifting the start of the next.
    out.length = std::min<size_t>(length, kSlotSize);
    out.from = reinterpret_cast<sockaddr*>(&s.address);
    // Datagrams joined in one buffer share its control data, so each of them gets the same
    // destination.
    out.destination = udplocal::DestinationOf(h);
    return true;
}

bool UdpListenerBatch::AddForward(const char* data, size_t length, const sockaddr* to, const tav::IPAddr& source) {
    if (to == nullptr || length > kSlotSize || mForwardFd < 0) return false;
    if (mOut.empty()) Allocate();
    if (mOutCount >= kSlots) SendForwards();
    Slot& s = mOut[mOutCount];
    // Copied, so the caller may reuse its bytes, or call Receive again, before the batch is sent.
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
    udplocal::SetSource(h, s.control, source, to->sa_family);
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
            // Stepping over it lets the loop go on: with five held and the third failing, one call
            // sends two, the next fails and moves done to 3, and another sends the last two.
            ++done;  // the one that failed is dropped, as a failed single send is
            continue;
        }
        if (n == 0) break;
        done += static_cast<unsigned int>(n);
    }
    mOutCount = 0;
}
