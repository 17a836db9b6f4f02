#pragma once
// Static, blocking one-shot UDP functions: make a descriptor, bind to loopback or to any address
// and report the port, bind to a given address, wait for one datagram with a time-out, send and
// receive one message, close.

#include <sys/socket.h>

#include <cstdint>

#include "IPAddr.h"

class BaseMessage;
class IpDestination;

class GenericUdp {
public:
    // Largest datagram RecvMessage takes.
    static constexpr unsigned int kMaxDatagram = 2048;

    // A new IPv4 datagram socket, or -1.
    static int CreateSocketFd();
    // Binds to 127.0.0.1 (loopbackOnly) or 0.0.0.0 at a port of the kernel's choice; the bound
    // port, or 0 on failure (the failed bind is reported to the user's notifications).
    static uint16_t Bind(int fd, bool loopbackOnly);
    static bool Bind(int fd, const sockaddr* address, uint32_t length);
    // Waits up to timeoutMs for one datagram of at most size bytes: its length, 0 when none
    // came in time, -1 on an error.
    static int RecvData(int fd, char* buffer, uint32_t size, int flags, uint32_t timeoutMs);
    // Sends the message's packed payload (without the block header); the sendto result.
    static int SendMessageTo(int fd, const BaseMessage& message, int flags, const IpDestination& to);
    // Receives one datagram within ms and makes its message (owned by the caller); false, with
    // message null, when none came or it did not unpack.
    static bool RecvMessage(int fd, BaseMessage*& message, int flags, const IpDestination& from, unsigned int ms);
    // Whether an echo request sent to address and port is answered within ms.
    static bool CheckAccess(const tav::IPAddr& address, uint16_t port, unsigned int ms);
    static void CloseFd(int fd);
};
