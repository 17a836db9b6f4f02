#pragma once
// The listener's UDP traffic in batches: one recvmmsg takes the waiting datagrams with the local
// address each came to, and the datagrams relayed onwards leave with one sendmmsg, each from
// its chosen local address. Buffers are made once and reused; one thread uses an object.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <vector>

#include "IPAddr.h"
#include "UdpLocalAddress.h"

class UdpListenerBatch {
public:
    static constexpr unsigned int kSlots = 32;
    static constexpr unsigned int kSlotSize = 1500;  // longer datagrams arrive cut, as before

    struct Received {
        char* data = nullptr;
        size_t length = 0;
        sockaddr* from = nullptr;
        tav::IPAddr destination;  // invalid when the kernel did not report it
    };

    // One recvmmsg without waiting: the count, or -1 with errno (EAGAIN: nothing waiting).
    int Receive(int fd);
    Received Get(unsigned int i);
    // Gathers one datagram to relay to `to` from `source` (invalid: the system's choice);
    // sends what is gathered first when the batch is full.
    bool AddForward(const char* data, size_t length, const sockaddr* to, const tav::IPAddr& source);
    void SetForwardFd(int fd) { mForwardFd = fd; }
    // Sends what is gathered (errors are not reported, as a single relay does not report them).
    void SendForwards();

private:
    static constexpr size_t kControlSize = udplocal::kControlSize;
    struct Slot {
        char data[kSlotSize];
        sockaddr_storage address;
        alignas(cmsghdr) unsigned char control[kControlSize];
        iovec vector;
    };
    void Allocate();

    std::vector<Slot> mIn;
    std::vector<mmsghdr> mInHeaders;
    std::vector<Slot> mOut;
    std::vector<mmsghdr> mOutHeaders;
    unsigned int mOutCount = 0;
    int mForwardFd = -1;
};
