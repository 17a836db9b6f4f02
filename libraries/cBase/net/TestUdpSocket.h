#pragma once
// A UDP socket for trying out a path by hand: it counts the bytes of every datagram it receives
// (in one process-wide counter) and answers the first datagram by starting a SendBack thread,
// which streams test datagrams back to that sender.

#include <atomic>
#include <cstdint>
#include <string>

#include "UdpSocket.h"

class SendBack;

class TestUdpSocket : public UdpSocket {
public:
    TestUdpSocket(uint16_t& port, bool useThreadPool, int family);
    ~TestUdpSocket() override;

    std::string GetMyClassName() const override;  // "TestUdpSocket"
    void HandleRaw(Binary& datagram, const IpDestination& from) override;

    // Bytes received by every TestUdpSocket of the process.
    static std::atomic<uint64_t> mBytesReceived;

private:
    std::atomic<bool> mAnswered{false};
};
