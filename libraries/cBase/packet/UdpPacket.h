#pragma once
// A UDP datagram inside an IPv4 packet (see IpPacket for the view rules).

#include "IpPacket.h"

class UdpPacket : public IpPacket {
public:
    static constexpr std::uint32_t kUdpHeaderLen = 8;

    UdpPacket() = default;
    UdpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset)
        : IpPacket(data, size, offset) {}
    UdpPacket(const UdpPacket& other) = default;
    UdpPacket(const UdpPacket& other, bool own) : IpPacket(other, own) {}
    UdpPacket& operator=(const UdpPacket& other) = default;
    ~UdpPacket() override = default;

    int GetClassType() const override { return 17; }
    void SetPayloadChecksum(std::uint16_t sum) override;
    // UDP length - 8 (0 when the length field is below 8).
    std::uint32_t GetPayloadSize() const override;
    void PayloadChecksum() override;
    std::uint32_t GetProtocolSize() const override { return kUdpHeaderLen; }
    std::uint16_t GetPayloadChecksum() const override;
    void PayloadPrepare() override { PayloadChecksum(); }
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    // A valid IPv4 packet with room for the UDP header and a UDP length of at least 8 that lies
    // within the total length.
    bool IsValidPacket() const override;

    std::uint16_t GetSrcPort() const;
    std::uint16_t GetDestPort() const;
    void SetSrcPort(std::uint16_t port);
    void SetDestPort(std::uint16_t port);
    std::uint16_t GetLength() const;
    // Copies min(length, room after the UDP header) bytes behind the header, sets the UDP length
    // and the total length to match and returns the count.
    std::uint32_t SetPayload(const std::uint8_t* data, std::uint32_t length);
    // The bytes behind the UDP header up to the total length; null and 0 for a packet that is not
    // valid (IsValidPacket).
    void GetPayload(std::uint8_t*& data, std::uint32_t& length);

private:
    std::uint32_t Udp() const { return IpHeaderLen(); }
};
