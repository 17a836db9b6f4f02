/*
 * Reads, edits and fills UDP datagrams inside IPv4 packets. Nothing is cached: ports, lengths and
 * payload are worked out from the buffer on each call, starting at Udp(), which is 0 when the IP
 * header is not readable. SetPayload writes both length fields but no checksum, so the checksums
 * have to be computed after it, the transport one by PayloadChecksum.
 */
#include "UdpPacket.h"

#include <cstdio>
#include <cstring>

std::uint16_t UdpPacket::GetSrcPort() const { return Udp() == 0 ? 0 : Rd16(Udp()); }
std::uint16_t UdpPacket::GetDestPort() const { return Udp() == 0 ? 0 : Rd16(Udp() + 2); }
std::uint16_t UdpPacket::GetLength() const { return Udp() == 0 ? 0 : Rd16(Udp() + 4); }

void UdpPacket::SetSrcPort(std::uint16_t port) {
    if (Udp() != 0) Wr16(Udp(), port);
}

void UdpPacket::SetDestPort(std::uint16_t port) {
    if (Udp() != 0) Wr16(Udp() + 2, port);
}

void UdpPacket::SetPayloadChecksum(std::uint16_t sum) {
    if (Udp() != 0) Wr16(Udp() + 6, sum);
}

std::uint16_t UdpPacket::GetPayloadChecksum() const { return Udp() == 0 ? 0 : Rd16(Udp() + 6); }

std::uint32_t UdpPacket::GetPayloadSize() const {
    const std::uint32_t length = GetLength();
    // A length field below 8 would wrap around to a huge size if it were subtracted from directly.
    return length >= kUdpHeaderLen ? length - kUdpHeaderLen : 0;
}

bool UdpPacket::IsValidPacket() const {
    if (!IpPacket::IsValidPacket()) return false;
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    const std::uint32_t length = GetLength();
    // The UDP length may be shorter than the transport part but not longer.
    return ok && transport >= kUdpHeaderLen && length >= kUdpHeaderLen && length <= transport;
}

void UdpPacket::PayloadChecksum() {
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    if (!ok || transport < kUdpHeaderLen) return;
    SetPayloadChecksum(0);
    // A computed 0 is stored as it is.
    const std::uint16_t sum = PseudoHeaderChecksum(PROTO_UDP, transport);
    // Copied as raw bytes because the sum is already in network byte order.
    std::memcpy(Ip() + Udp() + 6, &sum, 2);
}

std::uint32_t UdpPacket::SetPayload(const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t udp = Udp();
    if (udp == 0 || !Has(udp, kUdpHeaderLen)) return 0;
    std::uint32_t room = Present() - udp - kUdpHeaderLen;
    // The lengths are 16-bit fields.
    if (room > kMaxTotalLength - udp - kUdpHeaderLen) room = kMaxTotalLength - udp - kUdpHeaderLen;
    const std::uint32_t count = (data == nullptr) ? 0 : (length < room ? length : room);
    if (count != 0) std::memcpy(Ip() + udp + kUdpHeaderLen, data, count);
    // 100 payload bytes behind a 20-byte IP header give a UDP length of 108 and a total length of
    // 128.
    Wr16(udp + 4, static_cast<std::uint16_t>(count + kUdpHeaderLen));
    SetTotalLength(static_cast<std::uint16_t>(count + udp + kUdpHeaderLen));
    return count;
}

void UdpPacket::GetPayload(std::uint8_t*& data, std::uint32_t& length) {
    data = nullptr;
    length = 0;
    if (!IsValidPacket()) return;
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    // Points into the packet's own buffer, so it is valid only as long as that buffer is.
    data = Ip() + Udp() + kUdpHeaderLen;
    length = transport - kUdpHeaderLen;
}

void UdpPacket::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << "UdpPacket\n";
    IpPacket::DebugPrint(os, prefix);
    char sum[8];
    std::snprintf(sum, sizeof sum, "%04x", GetPayloadChecksum());
    os << "UdpHeader\n";
    os << "  SrcPort:      :" << GetSrcPort() << "\n";
    os << "  DestPort:     :" << GetDestPort() << "\n";
    os << "  Length:       :" << GetLength() << "\n";
    os << "  Checksum:     :" << sum << "\n";
}
