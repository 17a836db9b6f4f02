/*
 * Lays an ICMP message over the packet buffer of IpPacket and keeps a payload size beside it. That
 * size comes from the buffer length or the header's total length, depending on how the object was
 * made. PrepareHeader of the base adds it into the total length and then calls PayloadPrepare here
 * for the checksum.
 */
#include "IcmpPacket.h"

#include <cstring>

IcmpPacket::IcmpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset)
    : IpPacket(data, size, offset) {
    const std::uint32_t ihl = IpHeaderLen();
    const std::uint32_t present = Present();
    // Bytes behind the packet count as payload here: a 60-byte buffer whose total length says 40
    // gives 60 - 20 - 8 = 32, while PayloadByTotalLength gives 12.
    mPayloadSize = (ihl != 0 && present >= ihl + kIcmpHeaderLen) ? present - ihl - kIcmpHeaderLen : 0;
}

IcmpPacket::IcmpPacket(std::uint32_t size, const w_in_addr& source, const w_in_addr& destination,
                       const std::uint8_t* prefix, std::uint32_t prefixLength) {
    // Init allocates the buffer, so it must run before the prefix is copied into it.
    Init(size, prefixLength, source, destination, PROTO_ICMP);
    if (prefix != nullptr && prefixLength != 0) std::memcpy(mData, prefix, prefixLength);
    const std::uint32_t ihl = IpHeaderLen();
    mPayloadSize = (ihl != 0 && size >= ihl + kIcmpHeaderLen) ? size - ihl - kIcmpHeaderLen : 0;
}

IcmpPacket::IcmpPacket(const IpPacket& other, bool own) : IpPacket(other, own) {
    mPayloadSize = PayloadByTotalLength();
}

IcmpPacket::IcmpPacket(IpPacket& other) : IpPacket(other) { mPayloadSize = PayloadByTotalLength(); }

void IcmpPacket::SetMemoryToUse(std::uint8_t* data, std::uint32_t size, std::uint32_t offset) {
    IpPacket::SetMemoryToUse(data, size, offset);
    mPayloadSize = PayloadByTotalLength();
}

std::uint32_t IcmpPacket::PayloadByTotalLength() const {
    const std::uint32_t ihl = IpHeaderLen();
    const std::uint32_t total = TotalLength();
    return (ihl != 0 && total >= ihl + kIcmpHeaderLen) ? total - ihl - kIcmpHeaderLen : 0;
}

bool IcmpPacket::IsValidPacket() const {
    if (!IpPacket::IsValidPacket()) return false;
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    return ok && transport >= kIcmpHeaderLen;
}

void IcmpPacket::PayloadChecksum() {
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    if (!ok || transport < kIcmpHeaderLen) return;
    std::uint8_t* icmp = Ip() + Icmp();
    // The checksum field is part of the bytes summed and must be zero meanwhile.
    std::memset(icmp + 2, 0, 2);
    const std::uint16_t sum = Checksum(icmp, transport);
    std::memcpy(icmp + 2, &sum, 2);
}

void IcmpPacket::PayloadPrepare() {
    // The ICMP checksum covers the whole message, of which a fragment holds only a part.
    if (!IsFragment()) PayloadChecksum();
}

void IcmpPacket::DebugPrint(std::ostream& os, const std::string& prefix) const {
    const std::uint32_t icmp = Icmp();
    os << "IcmpPacket " << prefix << "\n";
    IpPacket::DebugPrint(os, "  ");
    os << "IcmpHeader " << prefix << "\n";
    // Without a usable IP header the offset is 0, and reading there would show IP header bytes as
    // ICMP fields.
    os << "  IcmpType:          " << (icmp == 0 ? 0 : Rd8(icmp)) << "\n";
    os << "  IcmpCode:          " << (icmp == 0 ? 0 : Rd8(icmp + 1)) << "\n";
    os << "  IcmpPingId:        " << (icmp == 0 ? 0 : Rd16(icmp + 4)) << "\n";
    os << "  IcmpPingSeq:       " << (icmp == 0 ? 0 : Rd16(icmp + 6)) << "\n";
}
