#pragma once
// The parameters of a recently deleted tunnel, kept for a short time under the peer's private
// address so that new traffic can set the VPN up again with the same addresses, and the TCP
// connection attempts (SYNs) sent to it meanwhile. The tunnel table's quiescent lock guards
// every field.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TimeClass.h"
#include "_iphdr.h"
#include "w_in_addr.h"

class QuiescentTunnel {
public:
    QuiescentTunnel() = default;
    QuiescentTunnel(const std::string& localName, w_in_addr localAddress, const std::string& remoteName,
                    w_in_addr remoteAddress);
    // A copy carries the names, addresses, times and flags but no queued packet: only the
    // entry in the table owns packets.
    QuiescentTunnel(const QuiescentTunnel& other);
    QuiescentTunnel& operator=(const QuiescentTunnel& other);
    QuiescentTunnel(QuiescentTunnel&& other) = default;
    QuiescentTunnel& operator=(QuiescentTunnel&& other) = default;
    virtual ~QuiescentTunnel();

    // Takes a copy of `length` packet bytes.
    void QueuePacket(const std::uint8_t* packet, std::uint16_t length);

    w_in_addr mLocalAddress;
    w_in_addr mRemoteAddress;
    std::string mLocalName;
    std::string mRemoteName;
    TimeClass mCreated;
    TimeClass mLastRestart;
    // Copies of the TCP SYNs sent to the address while quiescent, with their lengths.
    std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::uint16_t>> mQueuedPackets;
    bool mRestartRequested = false;
    bool mRestartFailed = false;
};
