#pragma once
// Helpers of the message-socket tests: a Socket that records what it receives, plain kernel
// sockets for the far side, and a wait with a limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseMessage.h"
#include "IpDestination.h"
#include "LogCapture.h"
#include "Socket.h"
#include "StringMessage.h"
#include "TestSupport.h"

namespace sockettest {

using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Holds one reference of a socket for the test and closes it at the end.
template <class T>
class Held {
public:
    explicit Held(T* socket) : mSocket(socket) { mSocket->GetInstance(); }
    ~Held() {
        mSocket->CloseSocket();
        BaseThread::ReleaseInstance(mSocket, "");
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return mSocket; }
    T* get() const { return mSocket; }

private:
    T* mSocket;
};

inline tav::IPAddr Loopback() {
    tav::IPAddr a;
    a.PutIPv4(127, 0, 0, 1);
    return a;
}

inline tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text));
    return a;
}

inline IpDestination Udp(const char* address, uint16_t port) { return IpDestination(Ip(address), port, 17, ""); }

// The bound address and port of a descriptor.
inline std::pair<std::string, uint16_t> BoundTo(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof(s);
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    const tav::IPAddr a(reinterpret_cast<sockaddr*>(&s));
    const uint16_t port = s.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return {a.GetStr(), port};
}

struct Received {
    mtype::MessageType type;
    std::string text;  // StringMessage text
    bool tcp;
};

// A socket that records every message and raw chunk, and the connection events.
class TestSocket : public Socket {
public:
    explicit TestSocket(bool pooled, std::string name = "TestSocket") : Socket(pooled), mName(std::move(name)) {}

    std::string GetMyClassName() const override { return mName; }

    void HandleMessage(BaseMessage* msg, bool tcp) override {
        Received r{msg->GetType(), {}, tcp};
        if (auto* s = dynamic_cast<StringMessage*>(msg)) r.text = s->mText;
        delete msg;
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived.push_back(r);
    }
    void HandleRaw(const char* data, int len, bool) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRaw.append(data, static_cast<size_t>(len));
    }
    void ConnectionFailed() override { ++mFailures; }
    void ThreadIterate() override {
        Socket::ThreadIterate();
        ++mIterations;
    }
    void SocketLost() override {
        mLostCalls++;
        Socket::SocketLost();
    }

    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }
    // The StringMessage texts received, in order.
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& r : Messages())
            if (r.type == mtype::StringMessage) out.push_back(r.text);
        return out;
    }
    std::string Raw() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRaw;
    }

    std::atomic<int> mFailures{0};
    std::atomic<int> mIterations{0};  // own-thread turns finished
    std::atomic<int> mLostCalls{0};

private:
    std::string mName;
    std::mutex mMutex;
    std::vector<Received> mReceived;
    std::string mRaw;
};

// A capture of the log for tests with live sockets: declared before the sockets, it outlives
// them, and it waits until their threads are done with them (and so with logging) before it
// stops listening.
class SocketLogCapture : public LogCapture {
public:
    ~SocketLogCapture() override { Socket::WaitOnCloseAllSockets(5000); }
};

inline StringMessage Text(const std::string& text) {
    StringMessage m;
    m.mText = text;
    return m;
}

// A listening IPv4 TCP socket on addr (port chosen by the kernel).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(const char* addr = "127.0.0.1", uint16_t wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        a.sin_port = htons(wanted);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd != -1) ::close(fd);
    }
    // One accepted connection (blocking), with its peer address.
    int Accept(sockaddr_in& peer) const {
        socklen_t len = sizeof peer;
        return ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    }
    // The same, giving up with -1 after ms.
    int AcceptWithin(sockaddr_in& peer, int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        return Accept(peer);
    }
};

// A bound IPv4 UDP socket (port chosen by the kernel) with a receive time-out.
struct UdpPeer {
    int fd = -1;
    uint16_t port = 0;
    explicit UdpPeer(const char* addr = "127.0.0.1", int timeoutMs = 2000) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpPeer() {
        if (fd != -1) ::close(fd);
    }
    // One datagram; empty with ok false on a time-out.
    std::vector<unsigned char> Recv(bool& ok, uint16_t* fromPort = nullptr) const {
        std::vector<unsigned char> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        ok = n >= 0;
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return buf;
    }
    void SendTo(const std::vector<unsigned char>& bytes, uint16_t toPort, const char* to = "127.0.0.1") const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, to, &a.sin_addr);
        a.sin_port = htons(toPort);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

// The packed bytes of a message, as a socket sends them on TCP.
inline std::vector<unsigned char> Packed(const BaseMessage& m) {
    Binary b;
    m.Pack(b);
    return std::vector<unsigned char>(b.GetData(), b.GetData() + b.GetTotalSize());
}

}  // namespace sockettest
