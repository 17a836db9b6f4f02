// Cutting what a TUN device with offloads hands up into plain packets: super-packets built by
// hand, each packet out checked by a strict parser with a checksum of its own; partial checksums;
// and frames whose lengths, offsets or types lie.

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TunOffload.h"
#include "TunPacketCheck.h"

namespace {

using platform::TunSegmenter;
using platform::TunVnetHeader;
using Bytes = std::vector<unsigned char>;
using tunpacketcheck::Checksum16;
using tunpacketcheck::CheckPacket;
using tunpacketcheck::Checked;

// An IPv4 TCP packet with a payload of n bytes (i & 0xff) and the given flags; checksums left
// as a sending stack with checksum offload leaves them (IP complete, TCP the pseudo-header sum).
Bytes Ipv4Tcp(std::size_t payload, unsigned char flags, std::size_t tcpOptions = 0) {
    const std::size_t tcpLen = 20 + tcpOptions;
    const std::size_t total = 20 + tcpLen + payload;
    Bytes p(total, 0);
    p[0] = 0x45;                                 // version 4, IHL 5
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p[4] = 0xff; p[5] = 0xfe;                    // identification 0xfffe: wraps on the third
    p[6] = 0x40;                                 // DF
    p[8] = 64;                                   // TTL
    p[9] = 6;                                    // TCP
    const unsigned char src[] = {198, 18, 6, 1}, dst[] = {198, 18, 6, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    const std::uint16_t ipSum = Checksum16(p.data(), 20);
    p[10] = static_cast<unsigned char>(ipSum >> 8);
    p[11] = static_cast<unsigned char>(ipSum);
    unsigned char* t = &p[20];
    t[0] = 0x9c; t[1] = 0x40;                    // source port 40000
    t[2] = 0x14; t[3] = 0x51;                    // destination port 5201
    t[4] = 0xff; t[5] = 0xff; t[6] = 0xfc; t[7] = 0x00;  // sequence 0xfffffc00: wraps
    t[8] = 0; t[9] = 0; t[10] = 0x10; t[11] = 0; // acknowledgement
    t[12] = static_cast<unsigned char>((tcpLen / 4) << 4);
    t[13] = flags;
    t[14] = 0x01; t[15] = 0xf5;                  // window
    for (std::size_t i = 0; i < tcpOptions; ++i) t[20 + i] = 1;  // NOPs
    for (std::size_t i = 0; i < payload; ++i) t[tcpLen + i] = static_cast<unsigned char>(i);
    // The partial checksum a stack with offload leaves: the pseudo-header sum, not inverted.
    const std::uint16_t pseudo = static_cast<std::uint16_t>(~tunpacketcheck::PseudoSum4(p.data(), tcpLen + payload));
    t[16] = static_cast<unsigned char>(pseudo >> 8);
    t[17] = static_cast<unsigned char>(pseudo);
    return p;
}

Bytes Ipv6Tcp(std::size_t payload, unsigned char flags) {
    Bytes p(40 + 20 + payload, 0);
    p[0] = 0x60;
    const std::size_t plen = 20 + payload;
    p[4] = static_cast<unsigned char>(plen >> 8);
    p[5] = static_cast<unsigned char>(plen);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd; p[23] = 1;                      // fd00::1
    p[24] = 0xfd; p[39] = 2;                     // fd00::2
    unsigned char* t = &p[40];
    t[1] = 80; t[3] = 81;
    t[7] = 100;                                  // sequence 100
    t[12] = 0x50;
    t[13] = flags;
    for (std::size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<unsigned char>(i * 7);
    return p;
}

TunVnetHeader Gso(std::uint8_t type, std::uint16_t size, std::uint16_t csumStart, std::uint16_t hdrLen) {
    TunVnetHeader h;
    h.flags = platform::kVnetFlagNeedsCsum;
    h.gsoType = type;
    h.gsoSize = size;
    h.hdrLen = hdrLen;
    h.csumStart = csumStart;
    h.csumOffset = 16;
    return h;
}

std::vector<Bytes> Drain(TunSegmenter& s, std::size_t room = 2048) {
    std::vector<Bytes> out;
    while (s.Pending()) {
        Bytes b(room);
        b.resize(s.Next(b.data(), b.size()));
        out.push_back(b);
    }
    return out;
}

TEST(TunSegmenter, SuperPacketBecomesSegmentsWithTheirOwnLengthsIdsSequencesAndChecksums) {
    // 2500 payload bytes at 1000 a segment: 1000, 1000, 500. FIN, PSH and CWR set on the frame.
    Bytes frame = Ipv4Tcp(2500, 0x80 | 0x10 | 0x08 | 0x01);
    TunSegmenter s;
    ASSERT_TRUE(s.Load(Gso(platform::kVnetGsoTcpV4, 1000, 20, 40), frame.data(), frame.size()));
    const auto segments = Drain(s);
    ASSERT_EQ(segments.size(), 3u);
    const std::size_t payloads[] = {1000, 1000, 500};
    const std::uint16_t ids[] = {0xfffe, 0xffff, 0x0000};
    const std::uint32_t seqs[] = {0xfffffc00u, 0xfffffc00u + 1000, 0xfffffc00u + 2000};
    const unsigned char flags[] = {0x80 | 0x10, 0x10, 0x10 | 0x08 | 0x01};  // CWR first, FIN+PSH last
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Checked c;
        ASSERT_TRUE(CheckPacket(segments[i].data(), segments[i].size(), c)) << c.error;
        EXPECT_EQ(c.payload, payloads[i]);
        EXPECT_EQ(c.id, ids[i]);
        EXPECT_EQ(c.seq, seqs[i]);
        EXPECT_EQ(c.flags, flags[i]);
        // The payload is the frame's, in order.
        for (std::size_t j = 0; j < c.payload; ++j)
            ASSERT_EQ(segments[i][40 + j], static_cast<unsigned char>(i * 1000 + j)) << j;
        // Everything else of the headers is the frame's.
        EXPECT_EQ(std::memcmp(segments[i].data() + 12, frame.data() + 12, 8), 0);
        EXPECT_EQ(segments[i][6], 0x40);
        EXPECT_EQ(segments[i][8], 64);
    }
}

TEST(TunSegmenter, TcpOptionsAreRepeatedInEverySegment) {
    Bytes frame = Ipv4Tcp(300, 0x10, 12);
    TunSegmenter s;
    ASSERT_TRUE(s.Load(Gso(platform::kVnetGsoTcpV4 | platform::kVnetGsoEcn, 128, 20, 52), frame.data(), frame.size()));
    const auto segments = Drain(s);
    ASSERT_EQ(segments.size(), 3u);
    for (const Bytes& seg : segments) {
        Checked c;
        ASSERT_TRUE(CheckPacket(seg.data(), seg.size(), c)) << c.error;
        EXPECT_EQ(c.tcpHeader, 32u);
        EXPECT_EQ(std::memcmp(seg.data() + 40, frame.data() + 40, 12), 0);
    }
}

TEST(TunSegmenter, Ipv6SuperPacketGetsPayloadLengthsAndChecksums) {
    Bytes frame = Ipv6Tcp(3000, 0x18);
    TunSegmenter s;
    ASSERT_TRUE(s.Load(Gso(platform::kVnetGsoTcpV6, 1220, 40, 60), frame.data(), frame.size()));
    const auto segments = Drain(s);
    ASSERT_EQ(segments.size(), 3u);
    const std::size_t payloads[] = {1220, 1220, 560};
    for (std::size_t i = 0; i < 3; ++i) {
        Checked c;
        ASSERT_TRUE(CheckPacket(segments[i].data(), segments[i].size(), c)) << c.error;
        EXPECT_EQ(c.payload, payloads[i]);
        EXPECT_EQ(c.seq, 100 + 1220 * i);
        EXPECT_EQ(c.flags, i == 2 ? 0x18 : 0x10);
    }
}

TEST(TunSegmenter, SuperPacketWithoutPayloadIsOnePacketWithItsChecksumDone) {
    Bytes frame = Ipv4Tcp(0, 0x11);
    TunSegmenter s;
    ASSERT_TRUE(s.Load(Gso(platform::kVnetGsoTcpV4, 1000, 20, 40), frame.data(), frame.size()));
    const auto segments = Drain(s);
    ASSERT_EQ(segments.size(), 1u);
    Checked c;
    ASSERT_TRUE(CheckPacket(segments[0].data(), segments[0].size(), c)) << c.error;
    EXPECT_EQ(c.flags, 0x11);
}

TEST(TunSegmenter, PartialChecksumOfASinglePacketIsCompleted) {
    Bytes frame = Ipv4Tcp(700, 0x18);
    TunVnetHeader h;
    h.flags = platform::kVnetFlagNeedsCsum;
    h.csumStart = 20;
    h.csumOffset = 16;
    TunSegmenter s;
    ASSERT_TRUE(s.Load(h, frame.data(), frame.size()));
    const auto out = Drain(s);
    ASSERT_EQ(out.size(), 1u);
    Checked c;
    ASSERT_TRUE(CheckPacket(out[0].data(), out[0].size(), c)) << c.error;
    EXPECT_EQ(c.payload, 700u);
}

TEST(TunSegmenter, PacketWithoutChecksumWorkIsHandedOnUnchanged) {
    Bytes frame = Ipv4Tcp(10, 0x10);
    const Bytes before = frame;
    TunSegmenter s;
    ASSERT_TRUE(s.Load(TunVnetHeader{}, frame.data(), frame.size()));
    const auto out = Drain(s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], before);
}

TEST(TunChecksum, UdpChecksumThatComesOutZeroIsSentAsAllOnes) {
    // A UDP packet whose complete sum is 0xffff: 0 would mean "no checksum", so 0xffff is sent.
    // The field holds the partial sum; a payload is chosen that brings the total to 0xffff.
    Bytes p = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00};  // UDP header + 2 bytes
    const std::uint64_t partial = platform::OnesSum(p.data(), p.size());
    std::uint32_t folded = static_cast<std::uint32_t>(partial);
    while (folded >> 16) folded = (folded & 0xffff) + (folded >> 16);
    const std::uint16_t fill = static_cast<std::uint16_t>(0xffff - folded);
    p[8] = static_cast<unsigned char>(fill >> 8);
    p[9] = static_cast<unsigned char>(fill);
    TunVnetHeader h;
    h.flags = platform::kVnetFlagNeedsCsum;
    h.csumStart = 0;
    h.csumOffset = 6;
    ASSERT_TRUE(platform::CompleteTunChecksum(h, p.data(), p.size()));
    EXPECT_EQ(p[6], 0xff);
    EXPECT_EQ(p[7], 0xff);
}

TEST(TunChecksum, SumMatchesASixteenBitReferenceForEveryLengthAndAlignment) {
    Bytes data(301);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (std::size_t start = 0; start < 4; ++start)
        for (std::size_t len = 0; len + start <= data.size(); ++len)
            ASSERT_EQ(platform::FoldChecksum(platform::OnesSum(data.data() + start, len)),
                      Checksum16(data.data() + start, len))
                << start << " " << len;
}

// Every loop OnesSum can run on this processor.
std::vector<platform::OnesSumKernel> SumKernels() {
    std::vector<platform::OnesSumKernel> out;
    for (auto k : {platform::OnesSumKernel::Portable, platform::OnesSumKernel::Avx2, platform::OnesSumKernel::Avx512})
        if (platform::OnesSumAvailable(k)) out.push_back(k);
    return out;
}

TEST(TunChecksum, EveryLoopFoldsToTheReferenceForEveryLengthAndAlignment) {
    // Lengths across the wide loops' steps (32, 64, 128 bytes) and their tails, from every start
    // within a cache line, odd ones included.
    Bytes data(64 + 700);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (const auto k : SumKernels())
        for (std::size_t start = 0; start < 64; ++start)
            for (std::size_t len = 0; len <= 700; ++len)
                ASSERT_EQ(platform::FoldChecksum(platform::OnesSumWith(k, data.data() + start, len)),
                          Checksum16(data.data() + start, len))
                    << platform::OnesSumName(k) << " start " << start << " length " << len;
}

TEST(TunChecksum, EveryLoopAddsTheSumItIsGivenAsThePortableLoopDoes) {
    // A running sum (a pseudo header's, or a large unfolded one) goes on as the portable loop
    // takes it on; the folded results agree.
    Bytes data(1500);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 89 + 250);
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xffff}, std::uint64_t{0x10000},
                                      std::uint64_t{0x1234567890}, std::uint64_t{0xfffffffffff0}})
        for (const auto k : SumKernels())
            for (const std::size_t len : {std::size_t{64}, std::size_t{65}, std::size_t{1240}, std::size_t{1500}})
                ASSERT_EQ(platform::FoldChecksum(platform::OnesSumWith(k, data.data(), len, start)),
                          platform::FoldChecksum(platform::OnesSumWith(platform::OnesSumKernel::Portable, data.data(), len, start)))
                    << platform::OnesSumName(k) << " " << start << " " << len;
}

TEST(TunChecksum, EveryLoopKeepsAllZerosAndAllOnesApart) {
    // Zero bytes sum to zero (checksum 0xffff); all-ones bytes to the other zero of the
    // ones'-complement sum (checksum 0): a loop that folded the first into the second would
    // turn a UDP checksum into "none". All-ones over a whole super-packet also carries most.
    const Bytes zeros(65535, 0x00);
    const Bytes ones(65535, 0xff);
    for (const auto k : SumKernels()) {
        for (const std::size_t len : {std::size_t{64}, std::size_t{100}, std::size_t{1400}, std::size_t{65534}, std::size_t{65535}}) {
            EXPECT_EQ(platform::FoldChecksum(platform::OnesSumWith(k, zeros.data(), len)), 0xffff)
                << platform::OnesSumName(k) << " " << len;
            EXPECT_EQ(platform::FoldChecksum(platform::OnesSumWith(k, ones.data(), len)), Checksum16(ones.data(), len))
                << platform::OnesSumName(k) << " " << len;
        }
    }
}

TEST(TunChecksum, ThreadsSummingForTheFirstTimeAtOnceAgree) {
    // The tunnel reader and a link's thread may both take their first long sum at once, while
    // the loop is being chosen.
    Bytes data(1240);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::uint16_t want = Checksum16(data.data(), data.size());
    std::vector<std::uint16_t> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = platform::FoldChecksum(platform::OnesSum(data.data(), data.size())); });
    for (auto& t : threads) t.join();
    for (const std::uint16_t g : got) EXPECT_EQ(g, want);
}

TEST(TunChecksum, TheSelectedLoopIsTheBestThisProcessorHas) {
    const auto selected = platform::OnesSumSelected();
    EXPECT_TRUE(platform::OnesSumAvailable(selected));
    if (platform::OnesSumAvailable(platform::OnesSumKernel::Avx512)) {
        EXPECT_EQ(selected, platform::OnesSumKernel::Avx512);
    } else if (platform::OnesSumAvailable(platform::OnesSumKernel::Avx2)) {
        EXPECT_EQ(selected, platform::OnesSumKernel::Avx2);
    }
}

TEST(TunSegmenter, ShortBufferCutsThePacketAsAShortReadWould) {
    Bytes frame = Ipv4Tcp(2000, 0x10);
    TunSegmenter s;
    ASSERT_TRUE(s.Load(Gso(platform::kVnetGsoTcpV4, 1000, 20, 40), frame.data(), frame.size()));
    const auto out = Drain(s, 30);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 30u);
    EXPECT_EQ(out[0][3], static_cast<unsigned char>(1040 & 0xff));  // total length of the whole segment
    EXPECT_EQ(out[1].size(), 30u);
}

struct Hostile {
    const char* name;
    Bytes packet;
    TunVnetHeader header;
};

std::vector<Hostile> HostileFrames() {
    const TunVnetHeader v4 = Gso(platform::kVnetGsoTcpV4, 1000, 20, 40);
    const TunVnetHeader v6 = Gso(platform::kVnetGsoTcpV6, 1000, 40, 60);
    std::vector<Hostile> cases;
    auto add = [&](const char* name, Bytes p, TunVnetHeader h) { cases.push_back({name, std::move(p), h}); };
    add("empty packet", {}, v4);
    add("shorter than an IPv4 header", Bytes(19, 0x45), v4);
    { Bytes p = Ipv4Tcp(100, 0x10); p[0] = 0x65; add("IPv4 type on an IPv6 packet", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[0] = 0x44; add("IHL under 5", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[0] = 0x4f; p.resize(50); p[2] = 0; p[3] = 50; add("IHL past the TCP header", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[2] = 0xff; add("total length past the bytes", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[2] = 0; p[3] = 30; add("total length under the headers", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[9] = 17; add("not TCP", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[6] = 0x20; add("a fragment", p, v4); }
    { Bytes p = Ipv4Tcp(100, 0x10); p[32] = 0x40; add("TCP header under 20 bytes", p, v4); }
    { Bytes p = Ipv4Tcp(10, 0x10); p[32] = 0xf0; add("TCP header past the packet", p, v4); }
    { TunVnetHeader h = v4; h.gsoSize = 0; add("segment size 0", Ipv4Tcp(100, 0x10), h); }
    { TunVnetHeader h = v4; h.gsoType = platform::kVnetGsoUdp; add("UDP segmentation", Ipv4Tcp(100, 0x10), h); }
    { TunVnetHeader h = v4; h.gsoType = 0x7f; add("unknown segmentation", Ipv4Tcp(100, 0x10), h); }
    add("shorter than an IPv6 header", Bytes(39, 0x60), v6);
    { Bytes p = Ipv6Tcp(100, 0x10); p[4] = 0xff; add("IPv6 payload length past the bytes", p, v6); }
    { Bytes p = Ipv6Tcp(100, 0x10); p[6] = 0; add("IPv6 extension header", p, v6); }
    { Bytes p = Ipv6Tcp(100, 0x10); p[4] = 0; p[5] = 10; add("IPv6 payload under a TCP header", p, v6); }
    { TunVnetHeader h; h.flags = platform::kVnetFlagNeedsCsum; h.csumStart = 200; h.csumOffset = 0;
      add("checksum start past the packet", Ipv4Tcp(10, 0x10), h); }
    { TunVnetHeader h; h.flags = platform::kVnetFlagNeedsCsum; h.csumStart = 20; h.csumOffset = 29;
      add("checksum field past the packet", Ipv4Tcp(10, 0x10), h); }
    { TunVnetHeader h; h.flags = platform::kVnetFlagNeedsCsum; h.csumStart = 0xffff; h.csumOffset = 0xffff;
      add("offsets that overflow", Ipv4Tcp(10, 0x10), h); }
    return cases;
}

TEST(TunSegmenter, HostileFramesAreRefusedWithoutReadingPastThem) {
    for (Hostile& c : HostileFrames()) {
        SCOPED_TRACE(c.name);
        // Copied to a buffer of exactly its size, so a read past it shows under the sanitizers.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.packet.size()]);
        if (!c.packet.empty()) std::memcpy(exact.get(), c.packet.data(), c.packet.size());
        TunSegmenter s;
        EXPECT_FALSE(s.Load(c.header, exact.get(), c.packet.size()));
        EXPECT_FALSE(s.Pending());
        unsigned char out[64];
        EXPECT_EQ(s.Next(out, sizeof out), 0u);
    }
}

TEST(TunSegmenter, TinySegmentSizeGivesOneByteSegments) {
    Bytes frame = Ipv4Tcp(5, 0x18);
    TunSegmenter s;
    ASSERT_TRUE(s.Load(Gso(platform::kVnetGsoTcpV4, 1, 20, 40), frame.data(), frame.size()));
    const auto segments = Drain(s);
    ASSERT_EQ(segments.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        Checked c;
        ASSERT_TRUE(CheckPacket(segments[i].data(), segments[i].size(), c)) << c.error;
        EXPECT_EQ(c.payload, 1u);
    }
}

}  // namespace
