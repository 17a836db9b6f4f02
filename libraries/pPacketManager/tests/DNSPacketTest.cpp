/*
 * Builds single-question DNS queries with MakeAQuery and checks the bytes it appends to a Binary.
 * The layout is compared byte for byte except for the id, which is random and gets a test of its
 * own. Names that break the wire format's limits must be refused with the output left empty.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Binary.h"
#include "DNSPacket.h"

namespace {
std::vector<unsigned char> Payload(const Binary& b) {
    const unsigned char* p = b.GetData() + Binary::kHeaderSize;
    return {p, p + b.GetDataSize()};
}
}  // namespace

TEST(DNSPacket, MakeAQueryWritesOneQuestionInNetworkOrder)
{
    Binary out;
    ASSERT_TRUE(DNSPacket::MakeAQuery("www.example.com", DNSPacket::kTypeA, out));
    std::vector<unsigned char> bytes = Payload(out);
    const std::vector<unsigned char> expected = {
        0x00, 0x00,                          // id (random; compared apart below)
        0x00, 0x00,                          // flags: query, no recursion
        0x00, 0x01,                          // one question
        0x00, 0x00,                          // no answers
        0x00, 0x00,                          // no authority records
        0x00, 0x00,                          // no additional records
        3, 'w', 'w', 'w',                    // label "www"
        7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',  // label "example"
        3, 'c', 'o', 'm',                    // label "com"
        0,                                   // root
        0x00, 0x01,                          // type A
        0x00, 0x01,                          // class IN
    };
    // Must stop the test on a mismatch, since std::equal below trusts both ranges to be equally
    // long.
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(std::equal(bytes.begin() + 2, bytes.end(), expected.begin() + 2));
}

TEST(DNSPacket, MakeAQueryAppendsAndTakesOtherTypes)
{
    Binary out;
    out.WriteByte(0xAA, false);
    ASSERT_TRUE(DNSPacket::MakeAQuery("a.", 28, out));  // AAAA, trailing dot
    std::vector<unsigned char> bytes = Payload(out);
    const std::vector<unsigned char> tail = {1, 'a', 0, 0x00, 0x1c, 0x00, 0x01};
    // One byte already there, a 12-byte header and the question, which therefore starts at offset
    // 13. The trailing dot adds no empty label.
    ASSERT_EQ(bytes.size(), 1u + 12u + tail.size());
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + 13));
}

TEST(DNSPacket, MakeAQueryIdsDiffer)
{
    bool differ = false;
    Binary first;
    DNSPacket::MakeAQuery("x.test", 1, first);
    // Two random 16-bit ids can be equal by chance, so up to eight more are drawn before the test
    // fails.
    for (int i = 0; i < 8 && !differ; ++i) {
        Binary b;
        DNSPacket::MakeAQuery("x.test", 1, b);
        differ = Payload(b)[0] != Payload(first)[0] || Payload(b)[1] != Payload(first)[1];
    }
    EXPECT_TRUE(differ);
}

TEST(DNSPacket, MakeAQueryRefusesNamesThatCannotBeWritten)
{
    const std::string label63(63, 'a');
    // The refused names have an empty label inside, an empty label first, a label of 64 bytes, and
    // a total of 4 * 64 + 1 = 257 bytes where 255 are allowed.
    for (const std::string& bad : {std::string("a..b"), std::string(".a"), std::string(64, 'a'),
                                   label63 + "." + label63 + "." + label63 + "." + label63}) {
        Binary out;
        EXPECT_FALSE(DNSPacket::MakeAQuery(bad, 1, out)) << bad;
        EXPECT_EQ(out.GetDataSize(), 0u);
    }
    Binary ok;
    EXPECT_TRUE(DNSPacket::MakeAQuery(label63, 1, ok));
}
