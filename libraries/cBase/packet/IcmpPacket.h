#pragma once
// An ICMP message inside an IPv4 packet (see IpPacket for the view rules).

#include "IpPacket.h"

class IcmpPacket : public IpPacket {
public:
    static constexpr std::uint32_t kIcmpHeaderLen = 8;

    IcmpPacket() = default;
    // A view; the payload size is the bytes after the 8-byte ICMP header by the buffer size
    // (0 when the buffer is shorter).
    IcmpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset);
    // A new packet of `size` bytes, the prefix copied in front of its header.
    IcmpPacket(std::uint32_t size, const w_in_addr& source, const w_in_addr& destination,
               const std::uint8_t* prefix, std::uint32_t prefixLength);
    IcmpPacket(const IcmpPacket& other) = default;
    // An ICMP view (or owning copy) of any packet; payload size by its total length.
    IcmpPacket(const IpPacket& other, bool own);
    explicit IcmpPacket(IpPacket& other);
    IcmpPacket& operator=(const IcmpPacket& other) = default;
    ~IcmpPacket() override = default;

    void SetMemoryToUse(std::uint8_t* data, std::uint32_t size, std::uint32_t offset) override;
    int GetClassType() const override { return 1; }
    std::uint32_t GetPayloadSize() const override { return mPayloadSize; }
    void PayloadChecksum() override;
    std::uint32_t GetProtocolSize() const override { return kIcmpHeaderLen; }
    void SetPayloadSize(std::uint32_t size) override { mPayloadSize = size; }
    // The checksum only for a packet that is not a fragment.
    void PayloadPrepare() override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    // A valid IPv4 packet with room for the 8-byte ICMP header inside the total length.
    bool IsValidPacket() const override;

    std::uint32_t mPayloadSize = 0;

private:
    std::uint32_t Icmp() const { return IpHeaderLen(); }
    // Total length - IHL·4 - 8, or 0 when that would be negative.
    std::uint32_t PayloadByTotalLength() const;
};
