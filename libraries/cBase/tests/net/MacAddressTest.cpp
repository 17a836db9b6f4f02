// Hardware addresses: text, comparison, the kernel's link-level form and both packed layouts.

#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "MacAddress.h"

namespace {

// Get fills a buffer of six bytes owned by the caller; the vector copy lets EXPECT_EQ compare and
// print the raw bytes, independent of the text form.
std::vector<unsigned char> Bytes(const MacAddress& m)
{
    unsigned char out[6];
    m.Get(out);
    return std::vector<unsigned char>(out, out + 6);
}

}  // namespace

TEST(MacAddressText, ParseAndPrint)
{
    const MacAddress a(std::string("00:1a:2B:3c:4d:5e"));
    EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    EXPECT_EQ(a.GetStr(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(static_cast<std::string>(a), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(a.mFamily, 18u);
    const MacAddress b(std::string("001a2b3c4d5e"));
    EXPECT_EQ(Bytes(b), Bytes(a));
    // Extra characters beyond six bytes and a last single character are ignored; a non-digit
    // gives its own low four bits ('z' is 0x7a).
    EXPECT_EQ(MacAddress(std::string("0102030405060708")).GetStr(), "01:02:03:04:05:06");
    // The pair "ab" gives 0xab, the lone "c" is dropped, and the bytes not given stay zero.
    EXPECT_EQ(MacAddress(std::string("abc")).GetStr(), "ab:00:00:00:00:00");
    EXPECT_EQ(MacAddress(std::string("zz")).GetStr(), "aa:00:00:00:00:00");
    EXPECT_EQ(MacAddress().GetStr(), "00:00:00:00:00:00");
}

TEST(MacAddressText, StreamOutput)
{
    std::ostringstream os;
    os << MacAddress(std::string("0a:0b:0c:0d:0e:0f"));
    EXPECT_EQ(os.str(), "0a:0b:0c:0d:0e:0f\n");
    os << 255;  // the stream is left in hexadecimal
    EXPECT_EQ(os.str(), "0a:0b:0c:0d:0e:0f\nff");
}

TEST(MacAddressOps, CompareAndXor)
{
    const MacAddress a(std::string("01:00:00:00:00:00"));
    const MacAddress b(std::string("00:ff:ff:ff:ff:ff"));
    // The first byte decides: 0x00 is less than 0x01, although each later byte of b is larger.
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a > b);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a != MacAddress(std::string("010000000000")));
    // 0x01 ^ 0x00 is 0x01 and 0x00 ^ 0xff is 0xff; the result also carries the family value.
    const MacAddress x = a ^ b;
    EXPECT_EQ(x.GetStr(), "01:ff:ff:ff:ff:ff");
    EXPECT_EQ(x.mFamily, 18u);
}

TEST(MacAddressKernel, LinkLevelAddress)
{
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_halen = 6;
    const unsigned char hw[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::memcpy(ll.sll_addr, hw, 6);
    const MacAddress a(reinterpret_cast<const sockaddr*>(&ll));
    EXPECT_EQ(a.GetStr(), "52:54:00:12:34:56");
    // An address of another family is not read as hardware bytes; the result is all zero.
    sockaddr other{};
    other.sa_family = AF_INET;
    EXPECT_EQ(MacAddress(&other).GetStr(), "00:00:00:00:00:00");
}

TEST(MacAddressPack, CurrentAndOldLayouts)
{
    Binary b;
    MacAddress(std::string("00:1a:2b:3c:4d:5e")).Pack(b);
    ASSERT_EQ(b.GetDataSize(), 6u);  // the six bytes, nothing else
    // Starting from all ff shows that UnPack replaces each byte; it returns false on success.
    MacAddress back(std::string("ff:ff:ff:ff:ff:ff"));
    EXPECT_FALSE(back.UnPack(b));
    EXPECT_EQ(back.GetStr(), "00:1a:2b:3c:4d:5e");

    const unsigned char old[] = {
        0x06, 0x00, 0x00, 0x00,              // u32 length 6
        0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,  // the bytes
    };
    Binary ob(old, sizeof(old));
    // Version 4 makes UnPack expect a length before the bytes, so it has to be set before the
    // call.
    ob.SetVersion(4);
    MacAddress fromOld;
    EXPECT_FALSE(fromOld.UnPack(ob));
    EXPECT_EQ(fromOld.GetStr(), "00:1a:2b:3c:4d:5e");
}

TEST(MacAddressPack, HostileOldLength)
{
    std::vector<unsigned char> old = {0x11, 0x00, 0x00, 0x00};  // u32 length 17: beyond the area
    // All 17 announced bytes are present, so the failure comes from the length itself and not from
    // a short buffer.
    old.resize(4 + 17, 0xee);
    Binary b(old.data(), static_cast<unsigned int>(old.size()));
    b.SetVersion(4);
    // The non-zero start shows that a failed read clears the address instead of keeping the old
    // one.
    MacAddress m(std::string("01:02:03:04:05:06"));
    EXPECT_TRUE(m.UnPack(b));
    EXPECT_EQ(m.GetStr(), "00:00:00:00:00:00");

    // The length is acceptable here, but only two of the six bytes follow.
    const unsigned char shortOld[] = {0x06, 0x00, 0x00, 0x00, 0x01, 0x02};
    Binary s(shortOld, sizeof(shortOld));
    s.SetVersion(4);
    EXPECT_TRUE(m.UnPack(s));
    // No version is set here, so the current layout applies and three bytes fall short of its six.
    const unsigned char three[] = {1, 2, 3};
    Binary t(three, sizeof(three));
    EXPECT_TRUE(m.UnPack(t));
}
