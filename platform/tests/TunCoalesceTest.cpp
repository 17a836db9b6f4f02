// Joining TCP segments into super-packets for the tunnel device's write side: segments built by
// hand with checksums of their own (TunPacketCheck.h), the frames handed out compared field by
// field and cut back with the device's segmenter; segments that must not join; and packets whose
// lengths, headers or checksums lie.

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "TunCoalesce.h"
#include "TunOffload.h"
#include "TunPacketCheck.h"

namespace {

using platform::TunCoalescer;
using platform::TunVnetHeader;
using Bytes = std::vector<unsigned char>;
using tunpacketcheck::Be16;
using tunpacketcheck::Be32;

struct Seg {
    std::uint32_t seq = 1000;
    std::size_t payload = 1228;
    unsigned char flags = 0x10;     // ACK
    std::uint16_t id = 7;
    std::uint16_t sport = 40000;
    unsigned char tos = 0;
    std::size_t options = 12;       // NOP NOP timestamp, as Linux sends
    bool v6 = false;
};

void Put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// A TCP segment with complete, correct checksums, as a peer's stack sends it; the payload bytes
// count from the sequence number, so that joined payloads can be checked end to end.
Bytes Make(const Seg& s) {
    const std::size_t ip = s.v6 ? 40 : 20;
    const std::size_t tcpLen = 20 + s.options;
    const std::size_t total = ip + tcpLen + s.payload;
    Bytes p(total, 0);
    std::uint32_t sum = 0;
    if (!s.v6) {
        p[0] = 0x45;
        p[1] = s.tos;
        Put16(&p[2], static_cast<std::uint16_t>(total));
        Put16(&p[4], s.id);
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = 6;
        const unsigned char addrs[] = {198, 18, 9, 1, 198, 18, 9, 2};
        std::memcpy(&p[12], addrs, 8);
        Put16(&p[10], tunpacketcheck::Checksum16(p.data(), 20));
        sum = tunpacketcheck::Sum16(&p[12], 8);
    } else {
        p[0] = 0x60;
        Put16(&p[4], static_cast<std::uint16_t>(tcpLen + s.payload));
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd; p[23] = 1;   // fd00::1
        p[24] = 0xfd; p[39] = 2;  // fd00::2
        sum = tunpacketcheck::Sum16(&p[8], 32);
    }
    unsigned char* t = &p[ip];
    Put16(t, s.sport);
    Put16(t + 2, 5201);
    t[4] = static_cast<unsigned char>(s.seq >> 24);
    t[5] = static_cast<unsigned char>(s.seq >> 16);
    t[6] = static_cast<unsigned char>(s.seq >> 8);
    t[7] = static_cast<unsigned char>(s.seq);
    t[10] = 0x55;  // acknowledgement
    t[12] = static_cast<unsigned char>((tcpLen / 4) << 4);
    t[13] = s.flags;
    Put16(t + 14, 502);
    if (s.options >= 12) {
        t[20] = 1; t[21] = 1; t[22] = 8; t[23] = 10;  // NOP NOP timestamp
        t[27] = 0x33; t[31] = 0x44;
    }
    for (std::size_t i = 0; i < s.payload; ++i) t[tcpLen + i] = static_cast<unsigned char>((s.seq + i) * 13);
    sum += 6 + static_cast<std::uint32_t>(tcpLen + s.payload);
    Put16(t + 16, tunpacketcheck::Fold(tunpacketcheck::Sum16(t, tcpLen + s.payload, sum)));
    return p;
}

// Consecutive full segments of one stream, starting at `first`.
std::vector<Bytes> Segments(Seg first, int count) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(Make(first));
        first.seq += static_cast<std::uint32_t>(first.payload);
        ++first.id;
    }
    return out;
}

struct Frame {
    TunVnetHeader header;
    Bytes packet;
};

struct Collect {
    std::vector<Frame> frames;
    bool fail = false;
    static bool Sink(void* context, const TunVnetHeader& header, const unsigned char* packet, std::size_t len) {
        auto* self = static_cast<Collect*>(context);
        self->frames.push_back({header, Bytes(packet, packet + len)});
        return !self->fail;
    }
};

// Cuts a frame as the kernel cuts it: the segments, each checked by the strict parser.
std::vector<Bytes> Cut(Frame f) {
    platform::TunSegmenter segmenter;
    std::vector<Bytes> out;
    if (!segmenter.Load(f.header, f.packet.data(), f.packet.size())) return out;
    Bytes buf(2048);
    while (segmenter.Pending()) {
        const std::size_t n = segmenter.Next(buf.data(), buf.size());
        out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

TEST(TunCoalesce, ConsecutiveSegmentsBecomeOneSuperPacketThatCutsBackToThem) {
    Collect c;
    TunCoalescer co(&Collect::Sink, &c);
    const std::vector<Bytes> in = Segments(Seg{}, 5);
    for (const Bytes& p : in) EXPECT_TRUE(co.Add(p.data(), p.size()));
    EXPECT_EQ(co.Held(), 5u);
    EXPECT_TRUE(c.frames.empty());  // nothing leaves before the flush
    co.Flush();
    EXPECT_EQ(co.Held(), 0u);
    ASSERT_EQ(c.frames.size(), 1u);
    const Frame& f = c.frames[0];
    EXPECT_EQ(f.header.flags, platform::kVnetFlagNeedsCsum);
    EXPECT_EQ(f.header.gsoType, platform::kVnetGsoTcpV4);
    EXPECT_EQ(f.header.gsoSize, 1228);
    EXPECT_EQ(f.header.hdrLen, 20 + 32);
    EXPECT_EQ(f.header.csumStart, 20);
    EXPECT_EQ(f.header.csumOffset, 16);
    // One IP packet: the first's headers, every payload behind them.
    ASSERT_EQ(f.packet.size(), 52u + 5 * 1228);
    EXPECT_EQ(Be16(&f.packet[2]), f.packet.size());
    EXPECT_EQ(tunpacketcheck::Checksum16(f.packet.data(), 20), 0);
    EXPECT_EQ(Be32(&f.packet[24]), 1000u);
    // The TCP checksum field holds the pseudo-header sum over the whole TCP part, not inverted.
    const std::uint16_t partial = static_cast<std::uint16_t>(~tunpacketcheck::PseudoSum4(f.packet.data(), f.packet.size() - 20));
    EXPECT_EQ(Be16(&f.packet[36]), partial);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, std::memcmp(&f.packet[52 + i * 1228], &in[i][52], 1228)) << "payload " << i;
    // The kernel's cut gives back the segments sent, byte for byte.
    EXPECT_EQ(Cut(f), in);
}

TEST(TunCoalesce, ShorterLastSegmentAndPushJoinAndEndTheFrame) {
    Collect c;
    TunCoalescer co(&Collect::Sink, &c);
    std::vector<Bytes> in = Segments(Seg{}, 3);
    Seg last;
    last.seq = 1000 + 3 * 1228;
    last.id = 10;
    last.payload = 300;
    last.flags = 0x18;  // ACK PSH
    in.push_back(Make(last));
    Seg after = last;
    after.seq += 300;
    after.id = 11;
    after.flags = 0x10;
    in.push_back(Make(after));
    for (const Bytes& p : in) EXPECT_TRUE(co.Add(p.data(), p.size()));
    co.Flush();
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].packet[20 + 13], 0x18);  // PSH rides on the frame's end
    EXPECT_EQ(Cut(c.frames[0]), std::vector<Bytes>(in.begin(), in.begin() + 4));
    // A frame of one packet leaves exactly as it came, with a header that asks for nothing.
    EXPECT_EQ(c.frames[1].header.gsoType, platform::kVnetGsoNone);
    EXPECT_EQ(c.frames[1].header.flags, 0);
    EXPECT_EQ(c.frames[1].packet, in[4]);
}

TEST(TunCoalesce, Ipv6SegmentsJoinAsTcpV6) {
    Collect c;
    TunCoalescer co(&Collect::Sink, &c);
    Seg s;
    s.v6 = true;
    s.payload = 1208;
    const std::vector<Bytes> in = Segments(s, 4);
    for (const Bytes& p : in) EXPECT_TRUE(co.Add(p.data(), p.size()));
    co.Flush();
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].header.gsoType, platform::kVnetGsoTcpV6);
    EXPECT_EQ(c.frames[0].header.csumStart, 40);
    EXPECT_EQ(Be16(&c.frames[0].packet[4]), 32u + 4 * 1208);
    EXPECT_EQ(Cut(c.frames[0]), in);
}

// Each case: two segments that must not be joined, whatever else they share.
struct Apart {
    const char* name;
    Seg second;
};

TEST(TunCoalesce, SegmentsThatDifferWhereTheyMustMatchAreNotJoined) {
    Seg next;
    next.seq = 1000 + 1228;
    next.id = 8;
    auto with = [&](auto change) {
        Seg s = next;
        change(s);
        return s;
    };
    const std::vector<Apart> cases = {
        {"another flow (source port)", with([](Seg& s) { s.sport = 40001; })},
        {"a gap in the sequence", with([](Seg& s) { s.seq += 1228; })},
        {"a segment sent again", with([](Seg& s) { s.seq = 1000; })},
        {"a longer segment", with([](Seg& s) { s.payload = 1240; })},
        {"identification out of step", with([](Seg& s) { s.id = 9; })},
        {"another TOS (ECN mark)", with([](Seg& s) { s.tos = 3; })},
        {"other options", with([](Seg& s) { s.options = 0; })},
    };
    for (const Apart& a : cases) {
        Collect c;
        TunCoalescer co(&Collect::Sink, &c);
        const Bytes one = Make(Seg{});
        const Bytes two = Make(a.second);
        EXPECT_TRUE(co.Add(one.data(), one.size())) << a.name;
        EXPECT_TRUE(co.Add(two.data(), two.size())) << a.name;
        co.Flush();
        ASSERT_EQ(c.frames.size(), 2u) << a.name;
        EXPECT_EQ(c.frames[0].packet, one) << a.name;
        EXPECT_EQ(c.frames[1].packet, two) << a.name;
        EXPECT_EQ(c.frames[1].header.gsoType, platform::kVnetGsoNone) << a.name;
    }
}

TEST(TunCoalesce, PacketsThatCannotJoinPassAfterWhatIsHeld) {
    const std::vector<std::pair<const char*, unsigned char>> flags = {
        {"SYN", 0x12}, {"FIN", 0x11}, {"RST", 0x14}, {"URG", 0x30}, {"ECE", 0x50}, {"CWR", 0x90}, {"no ACK", 0x08}};
    for (const auto& [name, f] : flags) {
        Collect c;
        TunCoalescer co(&Collect::Sink, &c);
        const std::vector<Bytes> run = Segments(Seg{}, 2);
        for (const Bytes& p : run) co.Add(p.data(), p.size());
        Seg s;
        s.seq = 1000 + 2 * 1228;
        s.id = 9;
        s.flags = f;
        const Bytes odd = Make(s);
        // Refused, and what was held has left first: the caller writes it next, in order.
        EXPECT_FALSE(co.Add(odd.data(), odd.size())) << name;
        EXPECT_EQ(co.Held(), 0u) << name;
        ASSERT_EQ(c.frames.size(), 1u) << name;
        EXPECT_EQ(Cut(c.frames[0]), run) << name;
    }
}

TEST(TunCoalesce, AFrameStopsShortOf64KiB) {
    Collect c;
    TunCoalescer co(&Collect::Sink, &c);
    const std::vector<Bytes> in = Segments(Seg{}, 60);  // 60 * 1228 bytes of payload
    for (const Bytes& p : in) EXPECT_TRUE(co.Add(p.data(), p.size()));
    co.Flush();
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_LE(c.frames[0].packet.size(), TunCoalescer::kMaxFrame);
    std::vector<Bytes> back = Cut(c.frames[0]);
    const std::vector<Bytes> rest = Cut(c.frames[1]);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(back, in);
}

TEST(TunCoalesce, AFailedWriteIsCounted) {
    Collect c;
    c.fail = true;
    TunCoalescer co(&Collect::Sink, &c);
    for (const Bytes& p : Segments(Seg{}, 3)) co.Add(p.data(), p.size());
    co.Flush();
    EXPECT_EQ(co.TakeErrors(), 1u);
    EXPECT_EQ(co.TakeErrors(), 0u);
}

// Hostile packets: each is refused (the caller writes it as it is, for the kernel to judge),
// nothing is read past its bytes, and a frame held before it leaves untouched.
TEST(TunCoalesce, HostilePacketsAreNeverJoined) {
    auto mutate = [](auto change) {
        Bytes p = Make(Seg{});
        change(p);
        return p;
    };
    const Bytes good = Make(Seg{});
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", Bytes{}},
        {"shorter than an IPv4 header", Bytes(good.begin(), good.begin() + 19)},
        {"cut short of its total length", Bytes(good.begin(), good.end() - 1)},
        {"bytes beyond its total length", mutate([](Bytes& p) { p.push_back(0); })},
        {"total length beyond the bytes", mutate([](Bytes& p) { Put16(&p[2], static_cast<std::uint16_t>(p.size() + 1)); })},
        {"IPv4 options", mutate([](Bytes& p) { p[0] = 0x46; })},
        {"a fragment (more fragments)", mutate([](Bytes& p) { p[6] |= 0x20; })},
        {"a fragment (offset)", mutate([](Bytes& p) { p[7] = 1; })},
        {"not TCP", mutate([](Bytes& p) { p[9] = 17; })},
        {"a bad IPv4 header checksum", mutate([](Bytes& p) { p[11] ^= 1; })},
        {"a bad TCP checksum", mutate([](Bytes& p) { p[37] ^= 1; })},
        {"a payload byte changed", mutate([](Bytes& p) { p[100] ^= 0x40; })},
        {"TCP header length under 20", mutate([](Bytes& p) { p[32] = 0x40; })},
        {"TCP header length past the packet", mutate([](Bytes& p) { p.resize(50); Put16(&p[2], 50); p[32] = 0xf0; })},
        {"no payload (a pure ACK)", Make([] { Seg s; s.payload = 0; return s; }())},
        {"version 5", mutate([](Bytes& p) { p[0] = 0x55; })},
        {"IPv6 with an extension header", [] { Seg s; s.v6 = true; Bytes p = Make(s); p[6] = 0; return p; }()},
        {"IPv6 payload length past the bytes", [] { Seg s; s.v6 = true; Bytes p = Make(s); Put16(&p[4], 60000); return p; }()},
        {"IPv6 cut to 39 bytes", [] { Seg s; s.v6 = true; Bytes p = Make(s); p.resize(39); return p; }()},
    };
    for (const auto& [name, bytes] : cases) {
        Collect c;
        TunCoalescer co(&Collect::Sink, &c);
        const Bytes first = Make(Seg{});
        ASSERT_TRUE(co.Add(first.data(), first.size()));
        // In a buffer of exactly its size.
        std::vector<unsigned char> exact(bytes);
        EXPECT_FALSE(co.Add(exact.empty() ? nullptr : exact.data(), exact.size())) << name;
        EXPECT_EQ(co.Held(), 0u) << name;
        ASSERT_EQ(c.frames.size(), 1u) << name;
        EXPECT_EQ(c.frames[0].packet, first) << name;
    }
    Collect c;
    TunCoalescer co(&Collect::Sink, &c);
    EXPECT_FALSE(co.Add(nullptr, 100));
    EXPECT_TRUE(c.frames.empty());
}

}  // namespace
