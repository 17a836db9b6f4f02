#pragma once
// Static, blocking one-shot TCP functions: make a descriptor, connect with a time-out by host
// name or address, probe whether a port answers, listen, accept, send and receive one message,
// close. Each call blocks its thread for at most its time-out (the default connect time, 5 s,
// when 0 is given) and shares nothing with other calls.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "IPAddr.h"

class BaseMessage;

class GenericTcp {
public:
    static constexpr int kListenBacklog = 128;
    // Largest message payload RecvMessage accepts.
    static constexpr unsigned int kMaxMessagePayload = 2044;
    // Wait for the payload once its block header has arrived.
    static constexpr unsigned int kPayloadWaitMs = 1000;

    // A new IPv4 stream socket, or -1.
    static int CreateSocketFd();
    // Resolves host and connects; false without a log line when the name does not resolve.
    static bool Connect(int fd, const std::string& host, uint16_t port, uint32_t timeoutMs);
    static bool Connect(int fd, const tav::IPAddr& address, uint16_t port, uint32_t timeoutMs);
    static bool Connect(int fd, const sockaddr* address, unsigned int length, unsigned int timeoutMs);
    // Whether a TCP connection to address and port succeeds within timeoutMs; the connection
    // is closed at once.
    static bool CheckAccess(const tav::IPAddr& address, uint16_t port, uint32_t timeoutMs);
    // Binds and listens; true when listening.
    static bool Listen(int fd, const sockaddr* address, unsigned int length);
    static int Accept(int fd, sockaddr* address, unsigned int* length);
    // Sends the message as one packed block; false when fewer bytes went out.
    static bool SendMessage(int fd, BaseMessage& message);
    // Reads exactly n bytes, waiting up to timeout (null: without limit) before each read. A
    // peer that closed, a read error or a descriptor exception sets closed; a wait that times
    // out does not. True only when all n bytes arrived.
    static bool RecvExactlyNBytes(int fd, char* buffer, unsigned int n, bool& closed, timeval* timeout);
    // Reads one packed block (payload at most kMaxMessagePayload bytes) and makes its message
    // (owned by the caller). False, with message null, when none came or it did not unpack.
    static bool RecvMessage(int fd, BaseMessage*& message, bool& closed, timeval* timeout);
    static void CloseFd(int fd);
};
