#include "UdpBatch.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "UdpBuffers.h"

void UdpReceiveBatch::Allocate() {
    mStorage.resize(static_cast<std::size_t>(kSlots) * kSlotSize);
    mHeaders.resize(kSlots);
    mVectors.resize(kSlots);
    mSenders.resize(kSlots);
}

int UdpReceiveBatch::Receive(int fd) {
    mCount = mNext = 0;
    if (mStorage.empty()) Allocate();
    for (unsigned int i = 0; i < kSlots; ++i) {
        mVectors[i] = iovec{mStorage.data() + static_cast<std::size_t>(i) * kSlotSize, kSlotSize};
        msghdr& h = mHeaders[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &mSenders[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &mVectors[i];
        h.msg_iovlen = 1;
        mHeaders[i].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd, mHeaders.data(), kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    mCount = static_cast<unsigned int>(n);
    return n;
}

bool UdpReceiveBatch::Next(Datagram& out) {
    if (mNext >= mCount) return false;
    const unsigned int i = mNext++;
    const msghdr& h = mHeaders[i].msg_hdr;
    out.data = mStorage.data() + static_cast<std::size_t>(i) * kSlotSize;
    out.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    out.length = out.truncated ? kSlotSize : mHeaders[i].msg_len;
    out.from = &mSenders[i];
    out.fromLength = h.msg_namelen;
    return true;
}

void UdpSendBatch::Allocate() {
    mStorage.resize(static_cast<std::size_t>(kSlots) * kSlotSize);
    mHeaders.resize(kSlots);
    mVectors.resize(kSlots);
}

unsigned char* UdpSendBatch::Reserve() {
    if (mCount >= kSlots) return nullptr;
    if (mStorage.empty()) Allocate();
    return mStorage.data() + static_cast<std::size_t>(mCount) * kSlotSize;
}

void UdpSendBatch::Commit(unsigned int length) {
    if (mCount >= kSlots || length > kSlotSize) return;
    mLengths[mCount++] = length;
}

int UdpSendBatch::Send(int fd, const sockaddr* to, socklen_t toLength, std::uint64_t& bytesSent) {
    bytesSent = 0;
    const unsigned int count = mCount;
    mCount = 0;
    if (count == 0) return 0;
    for (unsigned int i = 0; i < count; ++i) {
        mVectors[i] = iovec{mStorage.data() + static_cast<std::size_t>(i) * kSlotSize, mLengths[i]};
        msghdr& h = mHeaders[i].msg_hdr;
        h = msghdr{};
        h.msg_name = const_cast<sockaddr*>(to);
        h.msg_namelen = to == nullptr ? 0 : toLength;
        h.msg_iov = &mVectors[i];
        h.msg_iovlen = 1;
        mHeaders[i].msg_len = 0;
    }
    unsigned int done = 0;
    while (done < count) {
        const int n = ::sendmmsg(fd, mHeaders.data() + done, count - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done == 0 ? -1 : static_cast<int>(done);
        }
        if (n == 0) break;
        for (int i = 0; i < n; ++i) bytesSent += mHeaders[done + static_cast<unsigned int>(i)].msg_len;
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

void EnlargeUdpBuffers(int fd) {
    if (fd < 0) return;
    const int size = kUdpBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}
