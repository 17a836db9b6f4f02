// Splitting IPv4 packets for the tunnel device's MTU. The expected headers are written out by
// hand, field by field, with their checksums worked out apart from the code under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FragmentHandler.h"
#include "IpPacket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP packet 198.18.0.1 -> 100.72.0.5, id 0x1c46, TTL 64, of `total` bytes; the header's
// bytes 6-7 carry `frag`; `options` follow the fixed header. Payload byte i is i % 251.
Bytes MakePacket(std::uint16_t total, std::uint16_t frag, const Bytes& options = {}) {
    const auto ihl = static_cast<std::uint8_t>((20 + options.size()) / 4);
    Bytes p = {
        static_cast<std::uint8_t>(0x40 | ihl), 0x00,                            // version, IHL; TOS
        static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),  // total length
        0x1c, 0x46,                                                              // identification
        static_cast<std::uint8_t>(frag >> 8), static_cast<std::uint8_t>(frag),  // flags, offset
        0x40, 0x11,                                                              // TTL 64, UDP
        0x00, 0x00,                                                              // checksum (unset)
        0xc6, 0x12, 0x00, 0x01,                                                  // 198.18.0.1
        0x64, 0x48, 0x00, 0x05,                                                  // 100.72.0.5
    };
    for (std::uint8_t b : options) p.push_back(b);
    for (std::size_t i = 0; p.size() < total; ++i) p.push_back(static_cast<std::uint8_t>(i % 251));
    return p;
}

// The ones' complement sum over a header, as a receiver checks it: 0xFFFF when valid.
std::uint16_t HeaderSum(const std::uint8_t* h, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += (std::uint32_t{h[i]} << 8) | h[i + 1];
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

struct Owned {
    std::vector<IpPacket*> list;
    ~Owned() {
        for (IpPacket* p : list) delete p;
    }
};

Bytes FragmentBytes(const IpPacket* p) {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!p->GetPacketData(data, length, 0)) return {};
    return {data, data + length};
}

const Bytes kRouterAlert = {0x94, 0x04, 0x00, 0x00};

struct Case {
    const char* name;
    std::uint16_t total;
    std::uint16_t frag;
    Bytes options;
    std::vector<Bytes> headers;  // expected header of each fragment, in order
    std::vector<std::uint32_t> payloads;
};

const Case kCases[] = {
    {"PlainPacketOf1400GivesTwo", 1400, 0x0000, {},
     {{0x45, 0x00, 0x04, 0xfc, 0x1c, 0x46, 0x20, 0x00, 0x40, 0x11, 0x0f, 0x4b,  // 1276, MF, offset 0
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05},
      {0x45, 0x00, 0x00, 0x90, 0x1c, 0x46, 0x00, 0x9d, 0x40, 0x11, 0x33, 0x1a,  // 144, offset 157
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05}},
     {1256, 124}},
    {"OptionsRideInEveryFragment", 1500, 0x0000, kRouterAlert,
     {{0x46, 0x00, 0x05, 0x00, 0x1c, 0x46, 0x20, 0x00, 0x40, 0x11, 0x7a, 0x42,  // 1280, MF, offset 0
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05, 0x94, 0x04, 0x00, 0x00},
      {0x46, 0x00, 0x00, 0xf4, 0x1c, 0x46, 0x00, 0x9d, 0x40, 0x11, 0x9d, 0xb1,  // 244, offset 157
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05, 0x94, 0x04, 0x00, 0x00}},
     {1256, 220}},
    // A middle fragment (MF, offset 100): the pieces add their position to its offset and all
    // keep MF, so the receiver still waits for the rest of the datagram.
    {"AFragmentIsSplitAtItsOwnOffset", 1400, 0x2000 | 100, {},
     {{0x45, 0x00, 0x04, 0xfc, 0x1c, 0x46, 0x20, 0x64, 0x40, 0x11, 0x0e, 0xe7,  // offset 100
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05},
      {0x45, 0x00, 0x00, 0x90, 0x1c, 0x46, 0x21, 0x01, 0x40, 0x11, 0x12, 0xb6,  // MF, offset 257
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05}},
     {1256, 124}},
    {"DontFragmentIsKept", 1400, 0x4000, {},
     {{0x45, 0x00, 0x04, 0xfc, 0x1c, 0x46, 0x60, 0x00, 0x40, 0x11, 0xcf, 0x4a,  // DF, MF
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05},
      {0x45, 0x00, 0x00, 0x90, 0x1c, 0x46, 0x40, 0x9d, 0x40, 0x11, 0xf3, 0x19,  // DF, offset 157
       0xc6, 0x12, 0x00, 0x01, 0x64, 0x48, 0x00, 0x05}},
     {1256, 124}},
};

class FragmentCases : public ::testing::TestWithParam<Case> {};

TEST_P(FragmentCases, GivesTheWrittenHeadersAndThePayloadInOrder) {
    const Case& c = GetParam();
    Bytes input = MakePacket(c.total, c.frag, c.options);
    IpPacket view(input.data(), static_cast<std::uint32_t>(input.size()), 0);
    Owned out;
    ASSERT_TRUE(FragmentHandler::GetSingleton()->_FragmentPacket(1280, &view, out.list, 0));
    ASSERT_EQ(out.list.size(), c.headers.size());
    const std::size_t h = 20 + c.options.size();
    std::size_t at = h;
    for (std::size_t i = 0; i < out.list.size(); ++i) {
        const Bytes got = FragmentBytes(out.list[i]);
        ASSERT_EQ(got.size(), h + c.payloads[i]) << "fragment " << i;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(h)), c.headers[i]) << "fragment " << i;
        EXPECT_EQ(HeaderSum(got.data(), h), 0xFFFF) << "fragment " << i;
        EXPECT_EQ(Bytes(got.begin() + static_cast<long>(h), got.end()),
                  Bytes(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + c.payloads[i])))
            << "fragment " << i;
        at += c.payloads[i];
    }
    EXPECT_EQ(at, input.size());
}

INSTANTIATE_TEST_SUITE_P(FragmentHandler, FragmentCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FragmentHandler, APacketThatFitsIsNotSplit) {
    for (std::uint16_t total : {std::uint16_t{20}, std::uint16_t{576}, std::uint16_t{1280}}) {
        Bytes input = MakePacket(total, 0);
        IpPacket view(input.data(), total, 0);
        Owned out;
        EXPECT_FALSE(FragmentHandler::GetSingleton()->_FragmentPacket(1280, &view, out.list, 0)) << total;
        EXPECT_TRUE(out.list.empty());
    }
}

TEST(FragmentHandler, LeavesTheAskedRoomInFrontOfEachFragment) {
    Bytes input = MakePacket(1400, 0);
    IpPacket view(input.data(), 1400, 0);
    Owned out;
    ASSERT_TRUE(FragmentHandler::GetSingleton()->_FragmentPacket(1280, &view, out.list, 12));
    ASSERT_EQ(out.list.size(), 2u);
    for (IpPacket* p : out.list) {
        EXPECT_EQ(p->mMemOffset, 12u);
        std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        EXPECT_TRUE(p->GetPacketData(data, length, 12));
    }
}

// Peer bytes that do not form a whole IPv4 packet are refused, never read past.
TEST(FragmentHandler, RefusesPacketsThatAreNotWhole) {
    struct Bad {
        const char* name;
        Bytes bytes;
        std::uint32_t viewLength;
        std::uint32_t mtu;
    };
    Bytes shortHeader = MakePacket(1400, 0);
    shortHeader[0] = 0x44;  // IHL 4 words: 16 bytes
    Bytes headerPastTotal = MakePacket(1400, 0);
    headerPastTotal[2] = 0x00;
    headerPastTotal[3] = 0x10;  // total length 16, below the 20-byte header
    Bytes notV4 = MakePacket(1400, 0);
    notV4[0] = 0x65;
    Bytes offsetTooFar = MakePacket(1400, 0x1FFF);  // the last piece would need offset 0x1FFF + 157
    Bytes longHeader = MakePacket(1400, 0, Bytes(40, 0x01));  // 60-byte header
    const Bad cases[] = {
        {"header under 20", shortHeader, 1400, 1280},
        {"total under header", headerPastTotal, 1400, 1280},
        {"total past the bytes held", MakePacket(1400, 0), 1000, 1280},
        {"not IPv4", notV4, 1400, 1280},
        {"offset overflows", offsetTooFar, 1400, 1280},
        {"no payload room under the mtu", longHeader, 1400, 64},
        {"one byte", Bytes{0x45}, 1, 1280},
    };
    for (const Bad& c : cases) {
        Bytes copy = c.bytes;
        IpPacket view(copy.data(), c.viewLength, 0);
        Owned out;
        EXPECT_FALSE(FragmentHandler::GetSingleton()->_FragmentPacket(c.mtu, &view, out.list, 0)) << c.name;
        EXPECT_TRUE(out.list.empty()) << c.name;
    }
    Owned out;
    EXPECT_FALSE(FragmentHandler::GetSingleton()->_FragmentPacket(1280, nullptr, out.list, 0));
}

TEST(FragmentHandler, IsOneObjectNamedAsAPacketHandler) {
    FragmentHandler* a = FragmentHandler::GetSingleton();
    EXPECT_EQ(a, FragmentHandler::GetSingleton());
    EXPECT_EQ(a->GetMyClassName(), "PacketHandler");
}

}  // namespace
