/*
 * Packs DNS replies into fixed slots and hands them to the kernel in groups. Add copies a datagram
 * into the slot at mCount and fills the address, vector and message header of the same index, so
 * index i describes one datagram in all four arrays. Flush then sends the first mCount messages on
 * mSock and resets the count. Whoever calls Add must finish with Flush, or the last replies stay
 * queued.
 */
#include "DnsReplyBatch.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

// The vectors get their full size here and are not resized later, since the message headers hold
// raw pointers into mAddresses, mVectors and mBuffers.
DnsReplyBatch::DnsReplyBatch()
    : mBuffers(static_cast<size_t>(kCapacity) * kSlotSize), mMessages(kCapacity), mVectors(kCapacity),
      mAddresses(kCapacity) {}

socklen_t DnsReplyBatch::FillAddress(sockaddr_storage& address, const tav::IPAddr& to, unsigned short port) {
    std::memset(&address, 0, sizeof address);
    unsigned char bytes[16];
    if (to.GetIPv4(bytes)) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&address);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, bytes, 4);
        return sizeof(sockaddr_in);
    }
    if (to.GetIPv6(bytes)) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        std::memcpy(&sin6->sin6_addr, bytes, 16);
        sin6->sin6_scope_id = to.mScopeId;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

void DnsReplyBatch::Add(int sock, const unsigned char* data, unsigned int length, const tav::IPAddr& to,
                        unsigned short port) {
    if (sock < 0 || length == 0) return;
    // The count may rest at 64; it is the next Add that flushes, which keeps the index below
    // within 0 to 63.
    if (mCount != 0 && (sock != mSock || mCount == kCapacity)) Flush();
    sockaddr_storage& address = mAddresses[mCount];
    const socklen_t addressLength = FillAddress(address, to, port);
    if (addressLength == 0) return;
    // A length of exactly 4096 still fits. A larger datagram borrows the address entry without
    // raising mCount, and leaves ahead of those already queued.
    if (length > kSlotSize) {
        ::sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&address), addressLength);
        return;
    }
    unsigned char* slot = mBuffers.data() + static_cast<size_t>(mCount) * kSlotSize;
    std::memcpy(slot, data, length);
    mVectors[mCount] = iovec{slot, length};
    mmsghdr& message = mMessages[mCount];
    std::memset(&message, 0, sizeof message);
    message.msg_hdr.msg_name = &address;
    message.msg_hdr.msg_namelen = addressLength;
    message.msg_hdr.msg_iov = &mVectors[mCount];
    message.msg_hdr.msg_iovlen = 1;
    mSock = sock;
    ++mCount;
}

void DnsReplyBatch::Flush() {
    unsigned int sent = 0;
    while (sent < mCount) {
        const int n = ::sendmmsg(mSock, mMessages.data() + sent, mCount - sent, 0);
        if (n > 0) {
            // A partial send resumes behind the accepted part: with 10 queued and 4 taken, the
            // next call starts at index 4.
            sent += static_cast<unsigned int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // The datagram at the front was refused (or the socket fails): skip it, as a
            // single reply's failed send is skipped.
            ++sent;
        }
    }
    mCount = 0;
}
