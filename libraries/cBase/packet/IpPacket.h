#pragma once
// A view over one IPv4 packet in a byte buffer, or a packet of its own: reads and changes header
// fields in place and computes the Internet checksums. TcpPacket, UdpPacket and IcmpPacket add
// their transport headers. Fields are big-endian in the buffer and taken and returned in host
// order by the accessors.
//
// Packets arrive from peers and from the tunnel device, so nothing here trusts the header: every
// read or write is bounded by the bytes present (mDataSize - mMemOffset), the header length,
// total length and transport lengths are checked before they steer an access, and an operation
// that would go past the bytes present does nothing (reads give 0). IsValidPacket() tells whether
// a received packet is whole and consistent; callers refuse those for which it is false.
//
// Not thread-safe: a packet object belongs to one thread. A view never frees the caller's buffer,
// which must outlive it; an owning packet frees its buffer on destruction, assignment and
// SetMemoryToUse.

#include <cstdint>
#include <ostream>
#include <string>

#include "_iphdr.h"
#include "w_in_addr.h"

class IpPacket {
public:
    // IP protocol numbers.
    enum IpProtocol : std::uint8_t {
        PROTO_NOTSET = 0,
        PROTO_ICMP = 1,
        PROTO_IGMP = 2,
        PROTO_TCP = 6,
        PROTO_UDP = 17,
        PROTO_IPV6 = 41,
    };

    static constexpr std::uint32_t kMinIpHeaderLen = 20;
    static constexpr std::uint32_t kMaxTotalLength = 0xFFFF;
    static constexpr std::uint8_t kDefaultTtl = 64;
    // Byte 6 of the header: more-fragments flag; bytes 6-7: the fragment offset bits.
    static constexpr std::uint8_t kFlagMF = 0x20;
    static constexpr std::uint16_t kFragOffsetMask = 0x1FFF;

    IpPacket();
    IpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset);
    IpPacket(const IpPacket& other);
    IpPacket(const IpPacket& other, bool own);
    IpPacket& operator=(const IpPacket& other);
    virtual ~IpPacket();

    // --- Virtual operations ---
    virtual void SetMemoryToUse(std::uint8_t* data, std::uint32_t size, std::uint32_t offset);
    virtual int GetClassType() const { return 0; }
    virtual void SetPayloadChecksum(std::uint16_t) {}
    virtual std::uint32_t GetPayloadSize() const;
    virtual void PayloadChecksum() {}
    virtual std::uint32_t GetProtocolSize() const { return 0; }
    virtual void SetPayloadSize(std::uint32_t) {}
    virtual std::uint16_t GetPayloadChecksum() const { return 0; }
    virtual void PayloadPrepare() {}
    virtual void DebugPrint(std::ostream& os, const std::string& prefix) const;
    // True when the packet is whole and consistent: an IPv4 header of 20 to 60 bytes, a total
    // length that covers the header and lies within the bytes present, and (in the subclasses) a
    // transport header that fits inside the total length.
    virtual bool IsValidPacket() const;

    // --- Buffer and header ---
    // An owned, zero-filled buffer of size + offset bytes with the IP header at offset; from a
    // size of 20 on, a minimal header (0x45, total length 20 + GetProtocolSize(), TTL 64, the
    // protocol and both addresses).
    void Init(std::uint32_t size, std::uint32_t offset, const w_in_addr& source,
              const w_in_addr& destination, IpProtocol protocol);
    // The Internet checksum (RFC 1071) of the bytes, in network byte order: store it as it is.
    static std::uint16_t Checksum(const std::uint8_t* data, std::uint32_t length);
    // Recomputes and stores the header checksum; returns it (0 when the header is not present).
    std::uint16_t IpChecksum();
    // Total length from the header and transport sizes, then the transport checksum, then the
    // header checksum. Does nothing (logged) when the new total length would not fit the bytes
    // present or the header length is not readable.
    void PrepareHeader();
    // The packet with `prefix` bytes in front of its header; false (null, 0) when the offset is
    // smaller than the prefix or the packet is not whole (header length or total length beyond
    // the bytes present).
    bool GetPacketData(std::uint8_t*& data, std::uint32_t& length, std::uint32_t prefix) const;
    void DumpPacket(std::ostream& os) const;
    static std::string ProtocolToStr(std::uint8_t protocol);
    // A new heap view of the class the protocol byte names over a packet of `length` bytes at
    // `header`, sized by the header's total length; null for a null header or when the header
    // or total length does not fit in `length`. The caller deletes it.
    static IpPacket* CreatePacket(_iphdr* header, std::uint32_t length);

    std::uint8_t* mData = nullptr;
    std::uint32_t mDataSize = 0;
    std::uint32_t mMemOffset = 0;
    bool mOwnData = false;

protected:
    // Bytes from the IP header to the end of the buffer.
    std::uint32_t Present() const {
        return (mData != nullptr && mDataSize > mMemOffset) ? mDataSize - mMemOffset : 0;
    }
    bool Has(std::uint32_t off, std::uint32_t n) const {
        const std::uint32_t present = Present();
        return n <= present && off <= present - n;
    }
    std::uint8_t* Ip() const { return mData + mMemOffset; }
    // Bounded field access, offsets from the IP header; out of range reads 0 and writes nothing.
    std::uint8_t Rd8(std::uint32_t off) const;
    std::uint16_t Rd16(std::uint32_t off) const;
    std::uint32_t Rd32(std::uint32_t off) const;
    void Wr8(std::uint32_t off, std::uint8_t v);
    void Wr16(std::uint32_t off, std::uint16_t v);
    void Wr32(std::uint32_t off, std::uint32_t v);
    // IHL·4 when it is 20 to 60 and the whole header is present, else 0.
    std::uint32_t IpHeaderLen() const;
    std::uint32_t TotalLength() const { return Rd16(2); }
    void SetTotalLength(std::uint16_t length) { Wr16(2, length); }
    // Bytes of the transport part by the total length (total length - IHL·4) when the header is
    // readable and the total length covers it and lies within the bytes present; else 0 with
    // `ok` false.
    std::uint32_t TransportLength(bool& ok) const;
    bool IsFragment() const;
    // The ones' complement sum of a pseudo-header and the transport part (for TCP and UDP).
    std::uint16_t PseudoHeaderChecksum(std::uint8_t protocol, std::uint32_t transportLength) const;
    void HexDumpLines(std::ostream& os, std::uint32_t length) const;

private:
    void FreeOwned();
    void CopyFrom(const IpPacket& other, bool own);
};
