// Packet views: hand-written packets with a comment per field, the checksums worked out by hand
// (big-endian 16-bit sums, carries folded, complemented).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "IcmpPacket.h"
#include "IpPacket.h"
#include "TcpPacket.h"
#include "UdpPacket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

w_in_addr Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    w_in_addr w;
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&w.s_addr, bytes, 4);
    return w;
}

// Independent check: the big-endian ones' complement sum of the bytes, folded (not complemented).
std::uint32_t BigEndianSum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
    if (n % 2 == 1) acc += p[n - 1] << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return acc;
}

// True when the IPv4 header and the TCP or UDP segment (with its pseudo-header) verify.
bool HeaderVerifies(const std::uint8_t* ip) {
    const std::size_t ihl = (ip[0] & 0x0F) * 4;
    return BigEndianSum(ip, ihl) == 0xFFFF;
}

bool TransportVerifies(const std::uint8_t* ip) {
    const std::size_t ihl = (ip[0] & 0x0F) * 4;
    const std::size_t total = (ip[2] << 8) | ip[3];
    const std::size_t len = total - ihl;
    std::uint32_t acc = BigEndianSum(ip + 12, 8);  // both addresses
    acc += ip[9];                                  // zero byte and protocol
    acc += static_cast<std::uint32_t>(len);        // transport length
    return BigEndianSum(ip + ihl, len, acc) == 0xFFFF;
}

// A SYN from 198.18.0.1:49152 to 198.18.0.2:443.
Bytes SynTo443() {
    return {
        0x45, 0x00, 0x00, 0x28,  // version 4, IHL 5; DSCP/ECN 0; total length 40
        0x00, 0x01, 0x00, 0x00,  // id 1; no flags, fragment offset 0
        0x40, 0x06, 0x00, 0x00,  // TTL 64; protocol TCP; header checksum (not checked here)
        0xc6, 0x12, 0x00, 0x01,  // source 198.18.0.1
        0xc6, 0x12, 0x00, 0x02,  // destination 198.18.0.2
        0xc0, 0x00, 0x01, 0xbb,  // source port 49152; destination port 443
        0x00, 0x00, 0x00, 0x01,  // sequence 1
        0x11, 0x22, 0x33, 0x44,  // acknowledgement number 0x11223344
        0x50, 0x02, 0xff, 0xff,  // data offset 5 words; SYN; window 65535
        0x00, 0x00, 0x00, 0x00,  // checksum; urgent pointer
    };
}

TEST(IpPacketChecksum, HeaderChecksumThenVerifiesToZero) {
    Bytes header = {0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02};
    const std::uint16_t sum = IpPacket::Checksum(header.data(), 20);
    std::memcpy(&header[10], &sum, 2);
    // 4500+001c+4011+0a00+0001+0a00+0002 = 9930, complemented 66cf.
    EXPECT_EQ(header[10], 0x66);
    EXPECT_EQ(header[11], 0xcf);
    EXPECT_EQ(IpPacket::Checksum(header.data(), 20), 0);
}

TEST(IpPacketChecksum, Rfc1071ExampleAndOddByte) {
    // RFC 1071 section 3: the sum of 0001 f203 f4f5 f6f7 is ddf2; the checksum 220d.
    const Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    std::uint16_t sum = IpPacket::Checksum(rfc.data(), 8);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sum);
    EXPECT_EQ(b[0], 0x22);
    EXPECT_EQ(b[1], 0x0d);
    // 0102 + 0300 (the last byte high) = 0402, complemented fbfd.
    const Bytes odd = {0x01, 0x02, 0x03};
    sum = IpPacket::Checksum(odd.data(), 3);
    EXPECT_EQ(b[0], 0xfb);
    EXPECT_EQ(b[1], 0xfd);
    // Nine bytes take the 8-byte path and then the odd byte.
    const Bytes nine = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01};
    sum = IpPacket::Checksum(nine.data(), 9);  // ddf2 + 0100 = def2 -> 210d
    EXPECT_EQ(b[0], 0x21);
    EXPECT_EQ(b[1], 0x0d);
}

TEST(TcpPacketReset, BuiltFromSynToPort443) {
    Bytes syn = SynTo443();
    TcpPacket p(syn.data(), static_cast<std::uint32_t>(syn.size()), 0);
    ASSERT_TRUE(p.IsValidPacket());
    EXPECT_TRUE(p.IsSyn());
    EXPECT_EQ(p.GetDestPort(), 443);

    w_in_addr src;
    w_in_addr dst;
    std::memcpy(&src.s_addr, &syn[12], 4);
    std::memcpy(&dst.s_addr, &syn[16], 4);
    TcpPacket rst(1500, dst, src, nullptr, 0);
    rst.SetRst(true);
    rst.SetSrcPort(p.GetDestPort());
    rst.SetDestPort(p.GetSrcPort());
    rst.SetSeq(p.GetAckNum());
    rst.PrepareHeader();
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    ASSERT_TRUE(rst.GetPacketData(data, length, 0));
    ASSERT_EQ(length, 40u);
    const Bytes expected = {
        0x45, 0x00, 0x00, 0x28,  // IHL 5; total length 40
        0x00, 0x00, 0x00, 0x00,  // id 0; no flags
        0x40, 0x06, 0xee, 0xa8,  // TTL 64; TCP; header checksum eea8
        0xc6, 0x12, 0x00, 0x02,  // source: the SYN's destination
        0xc6, 0x12, 0x00, 0x01,  // destination: the SYN's source
        0x01, 0xbb, 0xc0, 0x00,  // ports swapped: 443 -> 49152
        0x11, 0x22, 0x33, 0x44,  // sequence: the SYN's acknowledgement number
        0x00, 0x00, 0x00, 0x00,  // acknowledgement 0
        0x50, 0x04, 0xff, 0xff,  // data offset 5; RST only; window 65535
        0x1d, 0x97, 0x00, 0x00,  // TCP checksum 1d97; urgent 0
    };
    EXPECT_EQ(Bytes(data, data + length), expected);
    EXPECT_TRUE(rst.IsRst());
    EXPECT_FALSE(rst.IsSyn());
}

TEST(TcpPacketView, RewrittenSourceKeepsLengthAndVerifies) {
    Bytes pkt = SynTo443();
    // Two bytes of payload behind the header.
    pkt[3] = 42;
    pkt.push_back(0xAB);
    pkt.push_back(0xCD);
    TcpPacket p(pkt.data(), static_cast<std::uint32_t>(pkt.size()), 0);
    ASSERT_TRUE(p.IsValidPacket());
    EXPECT_EQ(p.mPayloadSize, 2u);
    pkt[15] = 9;  // source 198.18.0.9
    p.PrepareHeader();
    EXPECT_EQ(pkt[3], 42);
    EXPECT_TRUE(HeaderVerifies(pkt.data()));
    EXPECT_TRUE(TransportVerifies(pkt.data()));
}

TEST(TcpPacketView, MaximumSegmentSizeOption) {
    Bytes pkt = SynTo443();
    pkt[3] = 48;        // total length 48
    pkt[32] = 0x70;     // data offset 7 words: 8 bytes of options
    const Bytes options = {0x01, 0x01, 0x02, 0x04, 0x05, 0xb4, 0x00, 0x00};  // NOP NOP MSS 1460
    pkt.insert(pkt.end(), options.begin(), options.end());
    TcpPacket p(pkt.data(), static_cast<std::uint32_t>(pkt.size()), 0);
    EXPECT_EQ(p.mTcpOptionsLen, 8);
    std::uint16_t mss = 1;
    EXPECT_TRUE(p.GetTcpMaxSegmentSize(mss));
    EXPECT_EQ(mss, 1460);

    pkt[40] = 0x03;  // window scale option ...
    pkt[41] = 0x00;  // ... with length byte 0 ends the walk
    TcpPacket q(pkt.data(), static_cast<std::uint32_t>(pkt.size()), 0);
    EXPECT_FALSE(q.GetTcpMaxSegmentSize(mss));
    EXPECT_EQ(mss, 0);
}

TEST(UdpPacketBuild, InitWithPrefixAndThirtyBytes) {
    UdpPacket u;
    u.Init(1500, 8, Addr(198, 18, 0, 1), Addr(198, 18, 0, 2), IpPacket::PROTO_UDP);
    EXPECT_EQ(u.mData[8 + 3], 28);  // Init: total length 20 + 8
    u.SetSrcPort(5353);
    u.SetDestPort(53);
    Bytes payload(30);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(u.SetPayload(payload.data(), 30), 30u);
    u.PrepareHeader();
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    ASSERT_TRUE(u.GetPacketData(data, length, 0));
    EXPECT_EQ(length, 58u);
    EXPECT_EQ(data, u.mData + 8);
    EXPECT_EQ(u.GetLength(), 38);
    EXPECT_EQ((data[2] << 8) | data[3], 58);
    EXPECT_TRUE(HeaderVerifies(data));
    EXPECT_TRUE(TransportVerifies(data));
    std::uint8_t* pl = nullptr;
    std::uint32_t plen = 0;
    u.GetPayload(pl, plen);
    EXPECT_EQ(plen, 30u);
    EXPECT_EQ(Bytes(pl, pl + plen), payload);
    // With the 8-byte prefix the packet starts at the buffer.
    ASSERT_TRUE(u.GetPacketData(data, length, 8));
    EXPECT_EQ(data, u.mData);
    EXPECT_EQ(length, 66u);
}

TEST(UdpPacketBuild, OddLengthPayloadChecksum) {
    UdpPacket u;
    u.Init(64, 0, Addr(10, 0, 0, 1), Addr(10, 0, 0, 2), IpPacket::PROTO_UDP);
    u.SetSrcPort(1);
    u.SetDestPort(2);
    const std::uint8_t one = 0x7f;
    u.SetPayload(&one, 1);
    u.PrepareHeader();
    // Pseudo-header 0a00+0001+0a00+0002+0011+0009 = 141d, header 0001+0002+0009 = 000c, the byte
    // 7f as the high byte 7f00: 9329, complemented 6cd6.
    EXPECT_EQ(u.GetPayloadChecksum(), 0x6cd6);
    EXPECT_TRUE(TransportVerifies(u.mData));
}

TEST(IcmpPacketBuild, FirstFragmentKeepsChecksumAlone) {
    IcmpPacket ic(36, Addr(10, 0, 0, 1), Addr(10, 0, 0, 2), nullptr, 0);
    EXPECT_EQ(ic.mPayloadSize, 8u);
    ic.mData[20] = 8;    // echo request
    ic.mData[6] = 0x20;  // MF: first fragment
    ic.PrepareHeader();
    EXPECT_EQ((ic.mData[2] << 8) | ic.mData[3], 36);
    EXPECT_EQ(ic.mData[22], 0);
    EXPECT_EQ(ic.mData[23], 0);
    EXPECT_TRUE(HeaderVerifies(ic.mData));
    ic.mData[6] = 0;  // whole packet: the ICMP checksum is now computed
    ic.PrepareHeader();
    EXPECT_EQ(BigEndianSum(ic.mData + 20, 16), 0xFFFFu);
}

TEST(IpPacketData, PrefixLargerThanOffsetAndProtocolNames) {
    IpPacket p;
    p.Init(40, 0, Addr(1, 2, 3, 4), Addr(5, 6, 7, 8), IpPacket::PROTO_TCP);
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(1);
    std::uint32_t length = 7;
    EXPECT_FALSE(p.GetPacketData(data, length, 4));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(IpPacket::ProtocolToStr(41), "IPv6");
    EXPECT_EQ(IpPacket::ProtocolToStr(7), "UNKNOWN(7)");
    EXPECT_EQ(IpPacket::ProtocolToStr(0), "NOT SET");
}

TEST(IpPacketCopy, OwnedCopiesAndSharedViews) {
    TcpPacket built(60, Addr(1, 1, 1, 1), Addr(2, 2, 2, 2), nullptr, 0);
    TcpPacket copy(built);
    EXPECT_TRUE(copy.mOwnData);
    EXPECT_NE(copy.mData, built.mData);
    EXPECT_EQ(0, std::memcmp(copy.mData, built.mData, 60));
    Bytes syn = SynTo443();
    TcpPacket view(syn.data(), 40, 0);
    TcpPacket shared(view);
    EXPECT_EQ(shared.mData, syn.data());
    TcpPacket owned(view, true);
    EXPECT_NE(owned.mData, syn.data());
    EXPECT_TRUE(owned.mOwnData);
    copy = view;
    EXPECT_FALSE(copy.mOwnData);
    EXPECT_EQ(copy.mData, syn.data());
    std::unique_ptr<IpPacket> made(
        IpPacket::CreatePacket(reinterpret_cast<_iphdr*>(syn.data()), 40));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetClassType(), 6);
    EXPECT_EQ(made->mDataSize, 40u);
}

TEST(IpPacketText, DebugPrintLines) {
    Bytes syn = SynTo443();
    TcpPacket p(syn.data(), 40, 0);
    std::ostringstream os;
    p.DebugPrint(os, "pfx");
    const std::string text = os.str();
    EXPECT_NE(text.find("TcpPacket\n****** IpPacket pfx\n\tDo we own data? no\n"), std::string::npos);
    EXPECT_NE(text.find("\tDest IP: 198.18.0.2\tSrc  IP: 198.18.0.1\n"), std::string::npos);
    EXPECT_NE(text.find("0000 45 00 00 28 00 01 00 00  40 06 00 00 c6 12 00 01 \n"),
              std::string::npos);
    EXPECT_NE(text.find("  Dest Port:     443\n"), std::string::npos);
    EXPECT_NE(text.find("  syn:           1\n"), std::string::npos);
}

// --- Truncated and hostile packets ---

// Each case is copied into a heap buffer of exactly its size, so a read past it is caught by
// the address sanitizer.
struct Hostile {
    const char* name;
    Bytes bytes;
};

Bytes Patch(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> values) {
    for (auto v : values) b.at(at++) = v;
    return b;
}

Bytes Head(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

Bytes Udp(std::uint16_t udpLength) {
    return {
        0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00,  // IHL 5; total length 28
        0x40, 0x11, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01,  // UDP; source 10.0.0.1
        0x0a, 0x00, 0x00, 0x02,                          // destination 10.0.0.2
        0x00, 0x35, 0x00, 0x35,                          // ports 53, 53
        static_cast<std::uint8_t>(udpLength >> 8), static_cast<std::uint8_t>(udpLength),
        0x00, 0x00,                                      // checksum
    };
}

Bytes Icmp28() {
    return Patch(Udp(8), 9, {0x01});
}

std::vector<Hostile> HostileTable() {
    return {
        {"empty", {}},
        {"one byte", {0x45}},
        {"nineteen bytes", Head(SynTo443(), 19)},
        {"IHL 4", Patch(SynTo443(), 0, {0x44})},
        {"IHL 0", Patch(SynTo443(), 0, {0x40})},
        {"IHL 15 over 20 bytes", Patch(Head(SynTo443(), 20), 0, {0x4f})},
        {"IHL 15 over 40 bytes", Patch(SynTo443(), 0, {0x4f})},
        {"version 6", Patch(SynTo443(), 0, {0x65})},
        {"total length past buffer", Patch(SynTo443(), 2, {0x05, 0xdc})},
        {"total length 65535", Patch(SynTo443(), 2, {0xff, 0xff})},
        {"total length below header", Patch(SynTo443(), 2, {0x00, 0x10})},
        {"total length 0", Patch(SynTo443(), 2, {0x00, 0x00})},
        {"TCP header cut", Head(SynTo443(), 30)},
        {"TCP data offset 15 past end", Patch(SynTo443(), 32, {0xf0})},
        {"TCP data offset 0", Patch(SynTo443(), 32, {0x00})},
        {"TCP data offset 4", Patch(SynTo443(), 32, {0x40})},
        {"TCP total length covers only IP", Patch(Head(SynTo443(), 20), 2, {0x00, 0x14})},
        {"UDP length past total", Udp(0x0400)},
        {"UDP length 65535", Udp(0xffff)},
        {"UDP length below header", Udp(4)},
        {"UDP header cut", Head(Udp(8), 24)},
        {"ICMP header cut", Patch(Head(Icmp28(), 24), 2, {0x00, 0x18})},
        {"ICMP total length past buffer", Patch(Icmp28(), 2, {0x00, 0xff})},
    };
}

// Calls every accessor of the view; the sanitizer build turns any read past the buffer into a
// failure.
template <class P>
void Exercise(P& p) {
    std::ostringstream os;
    p.DebugPrint(os, "x");
    p.DumpPacket(os);
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    (void)p.GetPacketData(data, length, 0);
    if (data != nullptr) {
        EXPECT_LE(data + length, p.mData + p.mDataSize);
    }
    (void)p.GetPayloadSize();
    (void)p.GetPayloadChecksum();
    (void)p.GetProtocolSize();
    p.PayloadChecksum();
    p.PrepareHeader();
    p.IpChecksum();
}

void ExerciseTcp(TcpPacket& p) {
    Exercise(p);
    std::uint16_t mss = 0;
    (void)p.GetTcpMaxSegmentSize(mss);
    (void)(p.IsSyn() + p.IsAck() + p.IsRst() + p.IsFin() + p.IsPsh() + p.IsUrg());
    (void)(p.GetSrcPort() + p.GetDestPort() + p.GetSeq() + p.GetAckNum());
    p.SetSrcPort(1);
    p.SetDestPort(2);
    p.SetSeq(3);
    p.SetRst(true);
    std::uint8_t bytes[64] = {};
    std::uint8_t* src = bytes;
    std::uint32_t n = sizeof bytes;
    (void)p.SetPayload(src, n);
}

void ExerciseUdp(UdpPacket& p) {
    Exercise(p);
    (void)(p.GetSrcPort() + p.GetDestPort() + p.GetLength());
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    p.GetPayload(data, length);
    if (data != nullptr) {
        EXPECT_LE(data + length, p.mData + p.mDataSize);
    }
    p.SetSrcPort(1);
    p.SetDestPort(2);
}

TEST(IpPacketHostile, TruncatedAndInconsistentPacketsAreRefused) {
    for (const auto& c : HostileTable()) {
        SCOPED_TRACE(c.name);
        const auto size = static_cast<std::uint32_t>(c.bytes.size());
        // Every class over its own exact-size copy.
        auto heap = [&] {
            auto* b = new std::uint8_t[size == 0 ? 1 : size];
            if (size != 0) std::memcpy(b, c.bytes.data(), size);
            return std::unique_ptr<std::uint8_t[]>(b);
        };
        {
            auto b = heap();
            IpPacket p(b.get(), size, 0);
            TcpPacket t(b.get(), size, 0);
            UdpPacket u(b.get(), size, 0);
            IcmpPacket i(b.get(), size, 0);
            const std::uint8_t proto = size > 9 ? c.bytes[9] : 0;
            // The transport check of the packet's own protocol refuses every case.
            if (proto == 6) {
                EXPECT_FALSE(t.IsValidPacket());
            } else if (proto == 17) {
                EXPECT_FALSE(u.IsValidPacket());
            } else if (proto == 1) {
                EXPECT_FALSE(i.IsValidPacket());
            } else {
                EXPECT_FALSE(p.IsValidPacket());
            }
            EXPECT_FALSE(t.IsValidPacket() && u.IsValidPacket() && i.IsValidPacket());
            // A refused TCP view never wraps its counters around.
            EXPECT_LE(t.mPayloadSize, size);
            EXPECT_LE(t.mTcpOptionsLen, 40);
            EXPECT_LE(i.mPayloadSize, size);
            // A header that claims more than the buffer holds: preparing changes nothing.
            if (size >= 4 && static_cast<std::uint32_t>((c.bytes[2] << 8) | c.bytes[3]) > size) {
                TcpPacket again(b.get(), size, 0);
                again.PrepareHeader();
                EXPECT_EQ(0, std::memcmp(b.get(), c.bytes.data(), size));
            }
        }
        {
            auto b = heap();
            IpPacket p(b.get(), size, 0);
            Exercise(p);
        }
        {
            auto b = heap();
            TcpPacket t(b.get(), size, 0);
            ExerciseTcp(t);
        }
        {
            auto b = heap();
            UdpPacket u(b.get(), size, 0);
            ExerciseUdp(u);
        }
        {
            auto b = heap();
            IcmpPacket i(b.get(), size, 0);
            Exercise(i);
            IcmpPacket j;
            j.SetMemoryToUse(b.get(), size, 0);
            Exercise(j);
        }
        {
            // A view whose offset lies beyond the buffer.
            auto b = heap();
            TcpPacket t(b.get(), size, size + 4);
            ExerciseTcp(t);
        }
        {
            auto b = heap();
            std::unique_ptr<IpPacket> made(
                IpPacket::CreatePacket(reinterpret_cast<_iphdr*>(b.get()), size));
            if (made) {
                EXPECT_LE(made->mDataSize, size);
                Exercise(*made);
            }
        }
    }
}

TEST(IpPacketHostile, CreatePacketRefusesWhatDoesNotFit) {
    Bytes syn = SynTo443();
    EXPECT_EQ(IpPacket::CreatePacket(nullptr, 40), nullptr);
    EXPECT_EQ(IpPacket::CreatePacket(reinterpret_cast<_iphdr*>(syn.data()), 39), nullptr);
    Bytes low = Patch(syn, 2, {0x00, 0x10});
    EXPECT_EQ(IpPacket::CreatePacket(reinterpret_cast<_iphdr*>(low.data()), 40), nullptr);
    Bytes ihl = Patch(syn, 0, {0x43});
    EXPECT_EQ(IpPacket::CreatePacket(reinterpret_cast<_iphdr*>(ihl.data()), 40), nullptr);
}

TEST(IpPacketHostile, ValidCasesStillPass) {
    Bytes syn = SynTo443();
    EXPECT_TRUE(TcpPacket(syn.data(), 40, 0).IsValidPacket());
    Bytes udp = Udp(8);
    EXPECT_TRUE(UdpPacket(udp.data(), 28, 0).IsValidPacket());
    Bytes icmp = Icmp28();
    EXPECT_TRUE(IcmpPacket(icmp.data(), 28, 0).IsValidPacket());
    // A UDP length below the total length (trailing padding) is consistent.
    Bytes padded = Patch(Udp(8), 2, {0x00, 0x1e});
    padded.push_back(0);
    padded.push_back(0);
    EXPECT_TRUE(UdpPacket(padded.data(), 30, 0).IsValidPacket());
}

}  // namespace
