#pragma once
// One IP packet on its way to the tunnel device: an owned Binary whose payload is the packet,
// with or without the device's 4-byte family word in front. The addresses and the time are
// carried along for reports; the write path reads only the data and the adapter flag.
//
// Not thread-safe: a packet belongs to one thread at a time (queued packets are handed over
// under the queue's mutex).

#include <cstdint>

#include "Binary.h"
#include "IPAddr.h"
#include "TimeClass.h"
#include "_iphdr.h"

class DataPacket {
public:
    // The family word the interceptor puts in front of every IPv4 packet it writes.
    static constexpr unsigned int kTunHeaderSize = 4;
    static constexpr std::uint8_t kTunHeaderInet[kTunHeaderSize] = {0, 0, 0, 2};

    // Take over a Binary that a VPN link filled; the addresses are the ones the link chose.
    DataPacket(std::uint32_t destination, std::uint32_t source, Binary* data, bool usePrimaryAdapter);
    DataPacket(const tav::IPAddr& destination, const tav::IPAddr& source, Binary* data,
               bool usePrimaryAdapter);
    // A Binary of its own: 00 00 00 02, then the IPv4 packet copied for its total length. The
    // caller guarantees that the header's total length bytes are readable at packet.
    DataPacket(const _iphdr* packet, bool usePrimaryAdapter);
    DataPacket(const DataPacket&) = delete;
    DataPacket& operator=(const DataPacket&) = delete;
    virtual ~DataPacket();

    // The data length: the Binary's total length minus its 8-byte header, read from the
    // buffer's header; 0 without a buffer.
    std::uint32_t GetSize() const;
    // The first data byte (the family word or the IP header), or null without a buffer.
    std::uint8_t* Bytes() const;

    tav::IPAddr destination;
    tav::IPAddr source;
    Binary* data = nullptr;
    bool usePrimaryAdapter = false;
    TimeClass timeReceived;
};
