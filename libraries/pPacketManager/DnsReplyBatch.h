#pragma once
// Replies of the DNS server gathered during one pass and sent together: one sendmmsg for up to
// kCapacity datagrams instead of one sendto each. The datagrams are copied into buffers that the
// batch keeps for its whole life, so a pass allocates nothing for its replies.
//
// Used by the DNS server's thread only. Send errors are not reported (as for a single reply):
// a datagram the kernel refuses is skipped and the rest of the batch still goes out.

#include <sys/socket.h>

#include <vector>

#include "IPAddr.h"

class DnsReplyBatch {
public:
    static constexpr unsigned int kCapacity = 64;
    static constexpr unsigned int kSlotSize = 4096;

    DnsReplyBatch();
    DnsReplyBatch(const DnsReplyBatch&) = delete;
    DnsReplyBatch& operator=(const DnsReplyBatch&) = delete;

    // Queues one datagram for to:port (port in host order) on sock; a full batch, or one for
    // another socket, is sent first. A datagram larger than a slot is sent at once on its own.
    void Add(int sock, const unsigned char* data, unsigned int length, const tav::IPAddr& to, unsigned short port);
    // Sends every queued datagram.
    void Flush();
    unsigned int Pending() const { return mCount; }

private:
    // Fills address with to:port; its length, 0 for an address of no usable family.
    static socklen_t FillAddress(sockaddr_storage& address, const tav::IPAddr& to, unsigned short port);

    int mSock = -1;
    unsigned int mCount = 0;
    std::vector<unsigned char> mBuffers;
    std::vector<mmsghdr> mMessages;
    std::vector<iovec> mVectors;
    std::vector<sockaddr_storage> mAddresses;
};
