/*
 * Gives bounds-checked access to an IPv4 packet in a buffer that the object either owns or merely
 * views. The header starts mMemOffset bytes into the buffer, which leaves room for a prefix in
 * front of it. Field reads and writes go through the Rd and Wr helpers, and length questions
 * through IpHeaderLen and TransportLength, which reject headers that do not fit. After a packet's
 * content or payload size changes, PrepareHeader brings the total length and checksums up to date;
 * GetPacketData then hands out the finished bytes.
 */
#include "IpPacket.h"

#include <cstdio>
#include <cstring>

#include "BaseOsUtils.h"
#include "ByteOrder.h"
#include "IcmpPacket.h"
#include "Log.h"
#include "TcpPacket.h"
#include "UdpPacket.h"

namespace {

// Ones' complement sum of the bytes taken as 16-bit words in memory order. Summing in the host's
// order and storing the folded result back in the host's order gives the same bytes as the
// big-endian arithmetic of RFC 1071 (the sum is independent of byte order, section 2(B)); four
// bytes are added at a time since a 32-bit word folds to the sum of its two halves.
std::uint64_t SumWords(const std::uint8_t* p, std::uint32_t n, std::uint64_t acc) {
    // memcpy lets p have any alignment. The 64-bit sum cannot overflow from one call: 2^32 bytes
    // make 2^30 words, together below 2^62. A caller chaining pieces through acc must give each
    // piece but the last an even length, or the words shift.
    while (n >= 8) {
        std::uint32_t a;
        std::uint32_t b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        acc += a;
        acc += b;
        p += 8;
        n -= 8;
    }
    while (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        // A final odd byte is the high byte of a last word: in memory order, followed by a zero.
        const std::uint8_t last[2] = {*p, 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    return acc;
}

// One pass may leave a new carry, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, then 0 + 1
// = 1.
std::uint16_t Fold(std::uint64_t acc) {
    while ((acc >> 16) != 0) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<std::uint16_t>(acc);
}

std::string AddrText(const std::uint8_t* p) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return text;
}

}  // namespace

IpPacket::IpPacket() = default;

IpPacket::IpPacket(std::uint8_t* data, std::uint32_t size, std::uint32_t offset)
    : mData(data), mDataSize(size), mMemOffset(offset), mOwnData(false) {
    // A total length beyond the buffer is only logged; the view is still made, and
    // TransportLength, PrepareHeader and GetPacketData refuse it later.
    if (size != 0 && Has(2, 2) && TotalLength() > Present()) {
        logger.Write(Log::DEBUG1, "TotalLength(%d) > datalen(%d) - error in IpPacket constructor",
                     static_cast<int>(TotalLength()), static_cast<int>(size));
    }
}

// The copy follows the source: an owner is duplicated, a view shares the same bytes and must not
// outlive them.
IpPacket::IpPacket(const IpPacket& other) { CopyFrom(other, other.mOwnData); }

IpPacket::IpPacket(const IpPacket& other, bool own) { CopyFrom(other, own); }

IpPacket& IpPacket::operator=(const IpPacket& other) {
    // On self-assignment FreeOwned would delete the very bytes about to be copied.
    if (this != &other) {
        FreeOwned();
        CopyFrom(other, other.mOwnData);
    }
    return *this;
}

IpPacket::~IpPacket() { FreeOwned(); }

// Leaves size and offset untouched, so callers that go on using the object set them again.
void IpPacket::FreeOwned() {
    if (mOwnData) delete[] mData;
    mData = nullptr;
    mOwnData = false;
}

// Overwrites mData without freeing it: an owned buffer must be released first. An owning copy
// takes the whole buffer, prefix included.
void IpPacket::CopyFrom(const IpPacket& other, bool own) {
    mDataSize = other.mDataSize;
    mMemOffset = other.mMemOffset;
    if (own && other.mData != nullptr) {
        mData = new std::uint8_t[mDataSize == 0 ? 1 : mDataSize];
        if (mDataSize != 0) std::memcpy(mData, other.mData, mDataSize);
        mOwnData = true;
    } else {
        mData = other.mData;
        mOwnData = false;
    }
}

void IpPacket::SetMemoryToUse(std::uint8_t* data, std::uint32_t size, std::uint32_t offset) {
    // The old buffer goes first, so data must not point into it. The new memory stays the
    // caller's, and a header that does not fit is logged but adopted all the same.
    FreeOwned();
    mData = data;
    mDataSize = size;
    mMemOffset = offset;
    const std::uint32_t ihl = Has(0, 1) ? (Rd8(0) & 0x0F) * 4u : kMinIpHeaderLen;
    if (!Has(0, ihl)) {
        logger.Write(Log::ERR, "IpPacket::SetMemoryToUse len(%d) > datalen(%d)",
                     static_cast<int>(ihl), static_cast<int>(size));
    }
}

// Offsets count from the IP header. An out-of-range read gives 0, which callers cannot tell from a
// stored 0; an out-of-range write is dropped silently.
std::uint8_t IpPacket::Rd8(std::uint32_t off) const { return Has(off, 1) ? Ip()[off] : 0; }

std::uint16_t IpPacket::Rd16(std::uint32_t off) const {
    if (!Has(off, 2)) return 0;
    return tav::LoadBE16(Ip() + off);
}

std::uint32_t IpPacket::Rd32(std::uint32_t off) const {
    if (!Has(off, 4)) return 0;
    return tav::LoadBE32(Ip() + off);
}

void IpPacket::Wr8(std::uint32_t off, std::uint8_t v) {
    if (Has(off, 1)) Ip()[off] = v;
}

void IpPacket::Wr16(std::uint32_t off, std::uint16_t v) {
    if (Has(off, 2)) tav::StoreBE16(Ip() + off, v);
}

void IpPacket::Wr32(std::uint32_t off, std::uint32_t v) {
    if (Has(off, 4)) tav::StoreBE32(Ip() + off, v);
}

std::uint32_t IpPacket::IpHeaderLen() const {
    if (!Has(0, 1)) return 0;
    const std::uint32_t ihl = (Ip()[0] & 0x0F) * 4u;
    // 0 tells callers that no usable header exists. A first byte of 0x45 gives 5 * 4 = 20; 0x44
    // gives 16, below the minimum, and so 0.
    if (ihl < kMinIpHeaderLen || !Has(0, ihl)) return 0;
    return ihl;
}

// The separate flag is needed because 0 is also a valid result, when the total length equals the
// header length.
std::uint32_t IpPacket::TransportLength(bool& ok) const {
    ok = false;
    const std::uint32_t ihl = IpHeaderLen();
    if (ihl == 0) return 0;
    const std::uint32_t total = TotalLength();
    if (total < ihl || total > Present()) return 0;
    ok = true;
    return total - ihl;
}

bool IpPacket::IsFragment() const {
    // Both tests are needed: the first fragment has offset 0 but the flag set, the last one has
    // the flag clear but an offset.
    return (Rd8(6) & kFlagMF) != 0 || (Rd16(6) & kFragOffsetMask) != 0;
}

bool IpPacket::IsValidPacket() const {
    if (IpHeaderLen() == 0 || (Rd8(0) >> 4) != 4) return false;
    bool ok = false;
    TransportLength(ok);
    return ok;
}

std::uint32_t IpPacket::GetPayloadSize() const {
    const std::uint32_t ihl = IpHeaderLen();
    const std::uint32_t total = TotalLength();
    return (ihl != 0 && total >= ihl) ? total - ihl : 0;
}

void IpPacket::Init(std::uint32_t size, std::uint32_t offset, const w_in_addr& source,
                    const w_in_addr& destination, IpProtocol protocol) {
    FreeOwned();
    mDataSize = size + offset;
    mMemOffset = offset;
    // The trailing parentheses zero the buffer, so the prefix and the header fields not set below
    // start as 0.
    mData = new std::uint8_t[mDataSize == 0 ? 1 : mDataSize]();
    mOwnData = true;
    if (size < kMinIpHeaderLen) return;
    Wr8(0, 0x45);
    // Covers the headers only, 20 + 8 = 28 for ICMP; PrepareHeader adds the payload. The virtual
    // call reaches the derived class because Init runs in that class's constructor body.
    SetTotalLength(static_cast<std::uint16_t>(kMinIpHeaderLen + GetProtocolSize()));
    Wr8(8, kDefaultTtl);
    Wr8(9, protocol);
    std::memcpy(Ip() + 12, &source.s_addr, 4);
    std::memcpy(Ip() + 16, &destination.s_addr, 4);
}

std::uint16_t IpPacket::Checksum(const std::uint8_t* data, std::uint32_t length) {
    if (data == nullptr) length = 0;
    // The result is in memory order and must be stored with memcpy; Wr16 would swap it on a
    // little-endian host. Null data gives 0xFFFF.
    return static_cast<std::uint16_t>(~Fold(SumWords(data, length, 0)));
}

std::uint16_t IpPacket::IpChecksum() {
    const std::uint32_t ihl = IpHeaderLen();
    if (ihl == 0) return 0;
    std::memset(Ip() + 10, 0, 2);
    const std::uint16_t sum = Checksum(Ip(), ihl);
    std::memcpy(Ip() + 10, &sum, 2);
    return sum;
}

std::uint16_t IpPacket::PseudoHeaderChecksum(std::uint8_t protocol,
                                             std::uint32_t transportLength) const {
    // Source and destination address, a zero byte, the protocol and the transport length.
    std::uint8_t pseudo[12];
    // Nothing is checked here: the caller must have made sure that the header and transportLength
    // bytes are present. The 12 bytes are an even count, so the second sum continues on a word
    // boundary.
    std::memcpy(pseudo, Ip() + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    pseudo[10] = static_cast<std::uint8_t>(transportLength >> 8);
    pseudo[11] = static_cast<std::uint8_t>(transportLength);
    std::uint64_t acc = SumWords(pseudo, sizeof pseudo, 0);
    acc = SumWords(Ip() + IpHeaderLen(), transportLength, acc);
    return static_cast<std::uint16_t>(~Fold(acc));
}

void IpPacket::PrepareHeader() {
    const std::uint32_t ihl = IpHeaderLen();
    // Summed in 64 bits because SetPayloadSize accepts any 32-bit value, which could wrap past the
    // limits below.
    const std::uint64_t total =
        std::uint64_t{GetProtocolSize()} + ihl + std::uint64_t{GetPayloadSize()};
    // A packet that is cut short (its header claims more than the bytes present) stays as it is.
    if (ihl == 0 || TotalLength() > Present() || total > Present() || total > kMaxTotalLength) {
        logger.Write(Log::DEBUG1,
                     "IpPacket::PrepareHeader refused: header length %u, total length %llu, "
                     "bytes present %u",
                     ihl, static_cast<unsigned long long>(total), Present());
        return;
    }
    // The order matters: PayloadPrepare takes the transport length from the total length, and the
    // IP checksum covers that field, so it comes last.
    SetTotalLength(static_cast<std::uint16_t>(total));
    PayloadPrepare();
    IpChecksum();
}

bool IpPacket::GetPacketData(std::uint8_t*& data, std::uint32_t& length,
                             std::uint32_t prefix) const {
    data = nullptr;
    length = 0;
    if (mMemOffset < prefix) return false;
    const std::uint32_t ihl = IpHeaderLen();
    const std::uint32_t total = TotalLength();
    if (ihl == 0 || total < ihl || total > Present()) return false;
    // Points into the buffer without copying. With mMemOffset 4, prefix 4 and total length 84,
    // data is mData and length is 88.
    data = mData + mMemOffset - prefix;
    length = total + prefix;
    return true;
}

void IpPacket::DumpPacket(std::ostream& os) const {
    std::uint32_t length = TotalLength();
    if (mData == nullptr || std::uint64_t{mMemOffset} + length > mDataSize) {
        logger.Write(Log::ERR,
                     "IpPacket::DumpPakct: Packet Length Error: TotalLength: %d DataSize: %d "
                     "MemOffset: %d",
                     static_cast<int>(length), static_cast<int>(mDataSize),
                     static_cast<int>(mMemOffset));
        length = Present();
    }
    BaseOsUtils::DumpHexData(os, length != 0 ? Ip() : nullptr, length, "");
}

std::string IpPacket::ProtocolToStr(std::uint8_t protocol) {
    switch (protocol) {
        case 0: return "NOT SET";
        case 1: return "ICMP";
        case 2: return "IGMP";
        case 3: return "GGP";
        case 4: return "IP-in-IP";
        case 5: return "ST";
        case 6: return "TCP";
        case 17: return "UDP";
        case 41: return "IPv6";
        default: return "UNKNOWN(" + std::to_string(protocol) + ")";
    }
}

// The caller owns the returned object, but it only views the header's bytes, which must outlive
// it. Bytes past the total length are cut off: 46 received with a total of 40 give a 40-byte view.
IpPacket* IpPacket::CreatePacket(_iphdr* header, std::uint32_t length) {
    if (header == nullptr || length < kMinIpHeaderLen) return nullptr;
    auto* bytes = reinterpret_cast<std::uint8_t*>(header);
    const std::uint32_t total = (std::uint32_t{bytes[2]} << 8) | bytes[3];
    const std::uint32_t ihl = (bytes[0] & 0x0F) * 4u;
    if (ihl < kMinIpHeaderLen || total < ihl || total > length) return nullptr;
    switch (bytes[9]) {
        case PROTO_TCP: return new TcpPacket(bytes, total, 0);
        case PROTO_UDP: return new UdpPacket(bytes, total, 0);
        case PROTO_ICMP: return new IcmpPacket(bytes, total, 0);
        default: return new IpPacket(bytes, total, 0);
    }
}

void IpPacket::HexDumpLines(std::ostream& os, std::uint32_t length) const {
    // The length passed by DebugPrint is the header's own claim, so it is cut to the bytes
    // present.
    if (length > Present()) length = Present();
    char cell[16];
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            if (i != 0) os << "\n";
            std::snprintf(cell, sizeof cell, "%04x ", i);
            os << cell;
        } else if (i % 8 == 0) {
            os << " ";
        }
        std::snprintf(cell, sizeof cell, "%02x ", Ip()[i]);
        os << cell;
    }
    os << "\n";
}

void IpPacket::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << "****** IpPacket " << prefix << "\n";
    os << "\tDo we own data? " << (mOwnData ? "yes" : "no") << "\n";
    const std::string dest = Has(16, 4) ? AddrText(Ip() + 16) : std::string("0.0.0.0");
    const std::string src = Has(12, 4) ? AddrText(Ip() + 12) : std::string("0.0.0.0");
    os << "\tDest IP: " << dest << "\t" << "Src  IP: " << src << "\n";
    os << "\tVersion " << (Rd8(0) >> 4) << "\n";
    // Printed from the raw field, not IpHeaderLen, so a malformed length such as 16 shows up
    // instead of 0.
    os << "\tIpHeaderLen " << (Rd8(0) & 0x0F) * 4 << "\n";
    os << "\tDSCP " << (Rd8(1) >> 2) << "\n";
    os << "\tECN " << (Rd8(1) & 0x03) << "\n";
    os << "\tTotal Length " << TotalLength() << "\n";
    HexDumpLines(os, TotalLength());
}
