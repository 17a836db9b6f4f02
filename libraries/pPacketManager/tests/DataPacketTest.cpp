#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Binary.h"
#include "DataPacket.h"

namespace {

// A 28-byte ICMP echo 100.72.0.1 -> 100.72.0.9 (checksums not needed here).
const std::vector<std::uint8_t> kEcho = {
    0x45, 0x00, 0x00, 0x1c,  // version 4, IHL 5; total length 28
    0x00, 0x07, 0x00, 0x00,  // id 7; no flags
    0x40, 0x01, 0x00, 0x00,  // TTL 64, ICMP; checksum
    0x64, 0x48, 0x00, 0x01,  // source 100.72.0.1
    0x64, 0x48, 0x00, 0x09,  // destination 100.72.0.9
    0x08, 0x00, 0x00, 0x00,  // echo request
    0x00, 0x01, 0x00, 0x01,  // identifier, sequence
    0xee, 0xee,              // bytes past the total length: not copied
};

TEST(DataPacket, FromAHeaderCopiesThePacketBehindTheFamilyWord) {
    DataPacket p(reinterpret_cast<const _iphdr*>(kEcho.data()), true);
    ASSERT_EQ(p.GetSize(), 4u + 28u);
    std::vector<std::uint8_t> expected = {0x00, 0x00, 0x00, 0x02};
    expected.insert(expected.end(), kEcho.begin(), kEcho.begin() + 28);
    EXPECT_EQ(std::vector<std::uint8_t>(p.Bytes(), p.Bytes() + p.GetSize()), expected);
    EXPECT_EQ(p.destination.GetStr(), "100.72.0.9");
    EXPECT_EQ(p.source.GetStr(), "100.72.0.1");
    EXPECT_TRUE(p.usePrimaryAdapter);
}

TEST(DataPacket, SizeIsReadFromTheBufferHeader) {
    auto* b = new Binary(kEcho.data(), 28);
    DataPacket p(0u, 0u, b, false);
    EXPECT_EQ(p.GetSize(), 28u);
    b->WriteByte(1, false);  // the data grows with its buffer
    EXPECT_EQ(p.GetSize(), 29u);

    DataPacket none(0u, 0u, nullptr, false);
    EXPECT_EQ(none.GetSize(), 0u);
    EXPECT_EQ(none.Bytes(), nullptr);
}

}  // namespace
