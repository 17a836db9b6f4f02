/*
 * Reads, edits and builds TCP segments inside IPv4 packets. Field access starts from Tcp(), the IP
 * header length, which is 0 when that header is not readable; the accessors then give 0 and the
 * setters do nothing. Option length and payload size are kept beside the buffer: they are taken
 * from the header when memory is attached, while SetPayload changes only the stored size. A packet
 * being built therefore needs PrepareHeader after its payload is set, so that total length and
 * checksums follow.
 */
#include "TcpPacket.h"

#include <cstdio>
#include <cstring>

#include "Log.h"

TcpPacket::TcpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset)
    : IpPacket(data, size, offset) {
    // Must run here: a virtual call made during base construction does not reach this class, and
    // the member initializers reset both counters after the base constructor ends.
    CountersFromHeader();
}

TcpPacket::TcpPacket(std::uint32_t size, const w_in_addr& source, const w_in_addr& destination,
                     const std::uint8_t* prefix, std::uint32_t prefixLength) {
    Init(size, prefixLength, source, destination, PROTO_TCP);
    // Init placed the IP header at prefixLength, so exactly that many bytes lie in front of it.
    // With a null prefix they stay zero.
    if (prefix != nullptr && prefixLength != 0) std::memcpy(mData, prefix, prefixLength);
    mTcpOptionsLen = 0;
    mPayloadSize = 0;
    SetTcpHeaderLen(kMinTcpHeaderLen);
    const std::uint32_t tcp = Tcp();
    if (tcp != 0) Wr16(tcp + 14, kDefaultWindow);
}

// The counters are copied, not read again, so a payload size not yet written to the total length
// survives the copy.
TcpPacket::TcpPacket(const TcpPacket& other, bool own)
    : IpPacket(other, own), mTcpOptionsLen(other.mTcpOptionsLen), mPayloadSize(other.mPayloadSize) {}

void TcpPacket::SetMemoryToUse(std::uint8_t* data, std::uint32_t size, std::uint32_t offset) {
    IpPacket::SetMemoryToUse(data, size, offset);
    CountersFromHeader();
}

void TcpPacket::CountersFromHeader() {
    mTcpOptionsLen = 0;
    mPayloadSize = 0;
    const std::uint32_t ihl = IpHeaderLen();
    const std::uint32_t doff = DataOffsetBytes();
    const std::uint32_t total = TotalLength();
    // A packet cut short, a data offset below 20 bytes or one that reaches past the total length
    // leaves both counters 0 rather than taking the header's word or wrapping around.
    if (ihl == 0 || doff < kMinTcpHeaderLen || total < ihl || total > Present() ||
        total - ihl < doff)
        return;
    // Total length 60, IP header 20 and data offset 32 give 12 option bytes and 8 payload bytes.
    mTcpOptionsLen = static_cast<std::uint16_t>(doff - kMinTcpHeaderLen);
    mPayloadSize = total - ihl - doff;
}

// The high nibble counts 32-bit words: 0x80 in that byte means 8 words, 32 bytes.
std::uint32_t TcpPacket::DataOffsetBytes() const {
    const std::uint32_t tcp = Tcp();
    return tcp == 0 ? 0 : (Rd8(tcp + 12) >> 4) * 4u;
}

bool TcpPacket::IsValidPacket() const {
    if (!IpPacket::IsValidPacket()) return false;
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    const std::uint32_t doff = DataOffsetBytes();
    return ok && doff >= kMinTcpHeaderLen && doff <= transport;
}

std::uint8_t TcpPacket::Flags() const {
    const std::uint32_t tcp = Tcp();
    return tcp == 0 ? 0 : Rd8(tcp + 13);
}

// Without the test for 0, offset 0 would read the start of the IP header as if it were TCP.
std::uint16_t TcpPacket::GetSrcPort() const { return Tcp() == 0 ? 0 : Rd16(Tcp()); }
std::uint16_t TcpPacket::GetDestPort() const { return Tcp() == 0 ? 0 : Rd16(Tcp() + 2); }
std::uint32_t TcpPacket::GetSeq() const { return Tcp() == 0 ? 0 : Rd32(Tcp() + 4); }
std::uint32_t TcpPacket::GetAckNum() const { return Tcp() == 0 ? 0 : Rd32(Tcp() + 8); }

void TcpPacket::SetSrcPort(std::uint16_t port) {
    if (Tcp() != 0) Wr16(Tcp(), port);
}

void TcpPacket::SetDestPort(std::uint16_t port) {
    if (Tcp() != 0) Wr16(Tcp() + 2, port);
}

void TcpPacket::SetSeq(std::uint32_t seq) {
    if (Tcp() != 0) Wr32(Tcp() + 4, seq);
}

// Changes one bit and keeps the other flags. The checksum is not refreshed, so it has to be
// recomputed before the packet is sent.
void TcpPacket::SetRst(bool on) {
    const std::uint32_t tcp = Tcp();
    if (tcp == 0) return;
    const std::uint8_t flags = Rd8(tcp + 13);
    Wr8(tcp + 13, on ? static_cast<std::uint8_t>(flags | kRst)
                     : static_cast<std::uint8_t>(flags & ~kRst));
}

void TcpPacket::SetTcpHeaderLen(std::uint8_t length) {
    logger.Write(Log::DEBUG1, "TcpPacket::SetTcpHeaderLen %d", static_cast<int>(length));
    const std::uint32_t tcp = Tcp();
    // 60 bytes are 15 words, the largest value the nibble holds.
    if (tcp == 0 || length < 1 || length > 60) return;
    // Rounds up to whole words: 20 gives 5, 21 gives 6.
    const std::uint8_t words = static_cast<std::uint8_t>((length + 3) / 4);
    Wr8(tcp + 12, static_cast<std::uint8_t>((words << 4) | (Rd8(tcp + 12) & 0x0F)));
}

// Options are padded to whole words: 10 option bytes count as 12, for a size of 32.
std::uint32_t TcpPacket::GetProtocolSize() const {
    return kMinTcpHeaderLen + ((mTcpOptionsLen + 3u) & ~3u);
}

void TcpPacket::SetPayloadChecksum(std::uint16_t sum) {
    if (Tcp() != 0) Wr16(Tcp() + 16, sum);
}

std::uint16_t TcpPacket::GetPayloadChecksum() const {
    return Tcp() == 0 ? 0 : Rd16(Tcp() + 16);
}

void TcpPacket::PayloadChecksum() {
    bool ok = false;
    const std::uint32_t transport = TransportLength(ok);
    if (!ok || transport < kMinTcpHeaderLen) return;
    // The checksum field is part of the summed bytes and must be 0 while they are added up.
    SetPayloadChecksum(0);
    const std::uint16_t sum = PseudoHeaderChecksum(PROTO_TCP, transport);
    // The sum is already in network byte order; SetPayloadChecksum would convert it a second time.
    std::memcpy(Ip() + Tcp() + 16, &sum, 2);
}

// Walks the option list as kind, length, value. The bytes 02 04 05 B4 give an mss of 0x05B4, 1460.
bool TcpPacket::GetTcpMaxSegmentSize(std::uint16_t& mss) const {
    mss = 0;
    const std::uint32_t tcp = Tcp();
    const std::uint32_t doff = DataOffsetBytes();
    if (tcp == 0 || doff <= kMinTcpHeaderLen) return false;
    // Options lie between byte 20 and the data offset; never past the bytes present.
    std::uint32_t end = tcp + doff;
    if (end > Present()) end = Present();
    std::uint32_t pos = tcp + kMinTcpHeaderLen;
    while (pos < end) {
        const std::uint8_t kind = Ip()[pos];
        if (kind == 0) return false;
        if (kind == 1) {
            ++pos;
            continue;
        }
        if (pos + 1 >= end) return false;
        const std::uint8_t len = Ip()[pos + 1];
        // The length counts its own two leading bytes. A value of 0 would keep the loop on the
        // same option forever.
        if (len < 2) return false;
        if (kind == 2) {
            if (len < 4 || pos + 4 > end) return false;
            mss = static_cast<std::uint16_t>((Ip()[pos + 2] << 8) | Ip()[pos + 3]);
            return true;
        }
        pos += len;
    }
    return false;
}

std::uint32_t TcpPacket::SetPayload(std::uint8_t*& data, std::uint32_t& length) {
    const std::uint32_t tcp = Tcp();
    const std::uint32_t doff = DataOffsetBytes();
    // Has() also keeps the subtraction for room from wrapping below zero.
    if (tcp == 0 || doff < kMinTcpHeaderLen || !Has(tcp, doff)) return 0;
    const std::uint32_t room = Present() - tcp - doff;
    const std::uint32_t count = (data == nullptr) ? 0 : (length < room ? length : room);
    if (count != 0) std::memcpy(Ip() + tcp + doff, data, count);
    mPayloadSize = count;
    return count;
}

void TcpPacket::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << "TcpPacket\n";
    IpPacket::DebugPrint(os, prefix);
    const std::uint32_t tcp = Tcp();
    char sum[8];
    std::snprintf(sum, sizeof sum, "%04x", GetPayloadChecksum());
    os << "TcpHeader\n";
    os << "  TcpHeaderLen:  " << DataOffsetBytes() << "\n";
    os << "  syn:           " << IsSyn() << "\n";
    os << "  rst:           " << IsRst() << "\n";
    os << "  ack:           " << IsAck() << "\n";
    os << "  fin:           " << IsFin() << "\n";
    os << "  psh:           " << IsPsh() << "\n";
    os << "  urg:           " << IsUrg() << "\n";
    os << "  Sequence:      " << GetSeq() << "\n";
    os << "  Ack:           " << GetAckNum() << "\n";
    os << "  Src Port:      " << GetSrcPort() << "\n";
    os << "  Dest Port:     " << GetDestPort() << "\n";
    os << "  Window:        " << (tcp == 0 ? 0 : Rd16(tcp + 14)) << "\n";
    os << "  Checksum:      " << sum << "\n";
}
