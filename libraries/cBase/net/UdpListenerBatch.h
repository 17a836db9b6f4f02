#pragma once
// The listener's UDP traffic in batches: one recvmmsg takes the waiting datagrams with the local
// address each came to (several of one flow may come joined, UDP_GRO, and are cut apart here),
// and the datagrams relayed onwards leave with one sendmmsg, each from its chosen local
// address. Buffers are made once and reused; one thread uses an object.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "IPAddr.h"
#include "UdpBatch.h"
#include "UdpLocalAddress.h"

class UdpListenerBatch {
public:
    static constexpr unsigned int kSlots = 32;
    static constexpr unsigned int kSlotSize = 1500;  // longer datagrams are handed on cut, as before
    // A received buffer holds what the kernel joins (at most 64 KiB); the 32 of them, 2 MiB,
    // belong to the listener's one thread, and pages never written stay unused.
    static constexpr unsigned int kReceiveSize = 65536;

    struct Received {
        char* data = nullptr;
        size_t length = 0;
        sockaddr* from = nullptr;
        tav::IPAddr destination;  // invalid when the kernel did not report it
    };

    // One recvmmsg without waiting: the count of buffers, or -1 with errno (EAGAIN: nothing
    // waiting).
    int Receive(int fd);
    // The next datagram of the last Receive (at most kSlotSize of its bytes); false when all
    // were taken.
    bool Next(Received& out);
    // Gathers one datagram to relay to `to` from `source` (invalid: the system's choice);
    // sends what is gathered first when the batch is full.
    bool AddForward(const char* data, size_t length, const sockaddr* to, const tav::IPAddr& source);
    void SetForwardFd(int fd) { mForwardFd = fd; }
    // Sends what is gathered (errors are not reported, as a single relay does not report them).
    void SendForwards();

private:
    static constexpr size_t kControlSize = udplocal::kControlSize;
    // The local address the datagram came to, and the joined datagrams' size.
    static constexpr size_t kReceiveControlSize = udplocal::kControlSize + CMSG_SPACE(sizeof(int));
    struct InSlot {
        sockaddr_storage address;
        alignas(cmsghdr) unsigned char control[kReceiveControlSize];
        iovec vector;
    };
    struct Slot {
        char data[kSlotSize];
        sockaddr_storage address;
        alignas(cmsghdr) unsigned char control[kControlSize];
        iovec vector;
    };
    void Allocate();

    std::unique_ptr<unsigned char[]> mInData;
    std::vector<InSlot> mIn;
    std::vector<mmsghdr> mInHeaders;
    unsigned int mInCount = 0;
    unsigned int mInNext = 0;
    UdpGroCursor mCursor;
    std::vector<Slot> mOut;
    std::vector<mmsghdr> mOutHeaders;
    unsigned int mOutCount = 0;
    int mForwardFd = -1;
};
