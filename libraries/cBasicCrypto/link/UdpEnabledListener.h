#pragma once
// UdpEnabledListener: a listener that also serves one UDP port for the links it accepts. It
// answers echo probes there, and when a peer's first UdpConnect arrives for a link waiting in
// socketMap, it gives that link a UDP socket of its own: on the listener's address and port,
// connected to the peer, so that the kernel delivers the peer's datagrams to the link directly
// and the link's datagrams leave from the address and port the peer sent to; the peer sees the
// same datagrams as from a relay, and no thread stands between it and the link. Where such a
// socket cannot be made, the link's socket goes on loopback and the listeners relay the peer's
// datagrams to it (and the link's datagrams out to the peer).
//
// socketMap is shared by every such listener: a link that accepts a connection registers under
// its cookie pair (the peer's cookie, its own); an entry that no UdpConnect claims within the
// maximum age is dropped on a listener turn and its reference released.
//
// Each datagram is decoded on its own: a datagram that does not hold one whole framed block is
// dropped (a shared buffer would let one sender's bytes complete another's).
//
// Threads: the listener thread runs ThreadIterate, the receive hook and the dispatch;
// AddSocketToMap runs on link threads. socketMapMutex guards socketMap and is released before a
// link's UDP path is built.

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <utility>

#include "IPAddr.h"
#include "Mutex.h"
#include "SocketListener.h"
#include "TimeClass.h"

class BaseMessage;

class UdpEnabledListener : public SocketListener {
public:
    static constexpr uint32_t kDefaultMaxAgeSeconds = 30;
    // The largest block taken from one datagram.
    static constexpr unsigned long kMaxUdpBlock = 1500;

    struct SocketEntry {
        TimeClass registered;
        Socket* socket = nullptr;  // holds one reference of its thread object
    };
    // (first cookie, second cookie), ordered by the first and then by the second.
    using ConnectionId = std::pair<uint32_t, uint32_t>;

    UdpEnabledListener(uint16_t tcpPort, uint16_t udpPort);
    // Releases every link still waiting in socketMap and empties it.
    ~UdpEnabledListener() override;

    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "UdpEnabledListener"
    void HandleUdpMessage(const char* data, size_t length, const sockaddr* from) override;
    // Answers EchoRequest and hands the UDP path to the link a UdpConnect names; m stays the
    // caller's.
    virtual void HandleUdpMessage(const BaseMessage* m, const sockaddr* from);

    // Packs m, frames it and sends it from the listener's first UDP socket; errors unreported.
    void SendUdpMessage(const BaseMessage& m, const tav::IPAddr& to, unsigned short port);

    // Takes a reference of s and registers it under (cookieA, cookieB), replacing an entry.
    static void AddSocketToMap(unsigned cookieA, unsigned cookieB, Socket* s);
    // Drops (and releases) every entry older than maxAgeSeconds whole seconds.
    static void RemoveStaleMapEntries(unsigned maxAgeSeconds);
    // Entries now (tests and reports).
    static size_t MapSize();

    static std::map<ConnectionId, SocketEntry>& socketMap;
    static Mutex& socketMapMutex;

    uint32_t mMaxAgeSeconds = kDefaultMaxAgeSeconds;

private:
    void HandUdpPathTo(Socket* link, const sockaddr* from);
    // The fallback: the link's socket on a fresh loopback port and the listener relaying
    // between it and the peer.
    void RelayUdpPathTo(Socket* link, const sockaddr* from);
    Mutex mSendMutex;
};
