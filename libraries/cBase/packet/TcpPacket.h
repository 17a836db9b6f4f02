#pragma once
// A TCP segment inside an IPv4 packet (see IpPacket for the view rules). Transport offsets count
// from the end of the IP header; every access is bounded by the bytes present.

#include "IpPacket.h"

class TcpPacket : public IpPacket {
public:
    static constexpr std::uint32_t kMinTcpHeaderLen = 20;
    static constexpr std::uint16_t kDefaultWindow = 65535;
    static constexpr std::uint8_t kFin = 0x01;
    static constexpr std::uint8_t kSyn = 0x02;
    static constexpr std::uint8_t kRst = 0x04;
    static constexpr std::uint8_t kPsh = 0x08;
    static constexpr std::uint8_t kAck = 0x10;
    static constexpr std::uint8_t kUrg = 0x20;

    TcpPacket() = default;
    // A view; the option length and payload size come from the header (0 when the data offset is
    // below 5 words or reaches past the total length).
    TcpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset);
    // A new packet of `size` bytes from source to destination, the prefix bytes copied in front
    // of its header; TCP header length 20 and window 65535.
    TcpPacket(std::uint32_t size, const w_in_addr& source, const w_in_addr& destination,
              const std::uint8_t* prefix, std::uint32_t prefixLength);
    TcpPacket(const TcpPacket& other) = default;
    TcpPacket(const TcpPacket& other, bool own);
    TcpPacket& operator=(const TcpPacket& other) = default;
    ~TcpPacket() override = default;

    void SetMemoryToUse(std::uint8_t* data, std::uint32_t size, std::uint32_t offset) override;
    int GetClassType() const override { return 6; }
    void SetPayloadChecksum(std::uint16_t sum) override;
    std::uint32_t GetPayloadSize() const override { return mPayloadSize; }
    void PayloadChecksum() override;
    std::uint32_t GetProtocolSize() const override;
    void SetPayloadSize(std::uint32_t size) override { mPayloadSize = size; }
    std::uint16_t GetPayloadChecksum() const override;
    void PayloadPrepare() override { PayloadChecksum(); }
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    // A valid IPv4 packet whose data offset is at least 5 words and within the total length.
    bool IsValidPacket() const override;

    bool IsSyn() const { return (Flags() & kSyn) != 0; }
    bool IsAck() const { return (Flags() & kAck) != 0; }
    bool IsRst() const { return (Flags() & kRst) != 0; }
    bool IsFin() const { return (Flags() & kFin) != 0; }
    bool IsPsh() const { return (Flags() & kPsh) != 0; }
    bool IsUrg() const { return (Flags() & kUrg) != 0; }

    std::uint16_t GetSrcPort() const;
    std::uint16_t GetDestPort() const;
    void SetSrcPort(std::uint16_t port);
    void SetDestPort(std::uint16_t port);
    std::uint32_t GetSeq() const;
    void SetSeq(std::uint32_t seq);
    std::uint32_t GetAckNum() const;
    void SetRst(bool on);
    // Data offset := ceil(length / 4) for lengths 1 to 60, the low nibble of its byte kept.
    void SetTcpHeaderLen(std::uint8_t length);
    // The maximum segment size option; false with mss 0 when there is none.
    bool GetTcpMaxSegmentSize(std::uint16_t& mss) const;
    // Copies min(length, room after the TCP header) bytes behind the header; the count becomes
    // the payload size and is returned.
    std::uint32_t SetPayload(std::uint8_t*& data, std::uint32_t& length);

    std::uint16_t mTcpOptionsLen = 0;
    std::uint32_t mPayloadSize = 0;

private:
    // Offset of the TCP header from the IP header; 0 when the IP header is not readable.
    std::uint32_t Tcp() const { return IpHeaderLen(); }
    std::uint8_t Flags() const;
    // Data offset in bytes (0 when the IP header is not readable).
    std::uint32_t DataOffsetBytes() const;
    void CountersFromHeader();
};
