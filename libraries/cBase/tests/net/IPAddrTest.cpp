// IP addresses: parsing, text, comparison, masks, conversions and the packed forms, with
// expected values written by hand.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "IPAddr.h"
#include "w_in_addr.h"

using tav::IPAddr;

namespace {

// Copies only the bytes after the block header, so a packed layout can be compared with a
// hand-written list without depending on the header's contents.
std::vector<unsigned char> Payload(const Binary& b)
{
    return std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// Reads a text the test expects to be valid. EXPECT rather than ASSERT means a refused text is
// reported but the address is still returned, so later checks then run on whatever Put left
// behind. The text "::" cannot be used here, because Put refuses it.
IPAddr Ip(const std::string& text)
{
    IPAddr a;
    EXPECT_TRUE(a.Put(text)) << text;
    return a;
}

}  // namespace

TEST(IPAddrText, PutAndGetStrIPv4)
{
    IPAddr a;
    EXPECT_TRUE(a.Put("192.168.1.1"));
    EXPECT_EQ(a.mFamily, 2u);
    EXPECT_EQ(a.GetStr(), "192.168.1.1");
    EXPECT_EQ(a.mScopeId, 0u);
}

TEST(IPAddrText, PutIPv6WithScope)
{
    IPAddr a;
    EXPECT_TRUE(a.Put("fe80::1%4"));
    EXPECT_EQ(a.mFamily, 30u);
    EXPECT_EQ(a.mScopeId, 4u);
    const unsigned char expected[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(a.mAddr, expected, 16), 0);
    EXPECT_EQ(a.GetStr(), "fe80::1%4");
}

TEST(IPAddrText, PutIPv6Refusals)
{
    struct Case {
        const char* text;
    } refused[] = {
        {"fe80::1%en0"},            // interface names are not taken
        {"1::2:3:4:5:6:7:8"},       // nine groups with the gap
        {":1::2"},                  // a single leading colon
        {"1::2:"},                  // a single trailing colon
        {"1:::2"},                  // the tail starts with a colon
        {"1:2:3"},                  // too few groups without a gap
        {"1::2::3"},                // a second gap
        {"12345::"},                // five digits in a group
        {"1:2:3:4:5:6:7:8:9"},      // nine groups
        {"::ffff:1.2.3.4"},         // embedded IPv4 notation
        {"g::1"},                   // not hexadecimal
        {"1"},                      // too short
        {"fe80::1%"},               // no scope number
        {"fe80::1%4x"},             // junk after the scope
        {"fe80::1:%4"},             // trailing colon before the scope
        {"1%3::2"},                 // the scope in the middle
    };
    // PutIPv6 is called directly, so even a text without a colon, such as "1", is put to the IPv6
    // parser.
    for (const Case& c : refused) {
        IPAddr a;
        EXPECT_FALSE(a.PutIPv6(c.text)) << c.text;
        // No half-read address may remain after a refusal. "1::2::3" has good groups before its
        // second gap, yet the family must be 0 and all 16 bytes zero.
        EXPECT_EQ(a.mFamily, 0u) << c.text;
        const unsigned char zero[16] = {};
        EXPECT_EQ(std::memcmp(a.mAddr, zero, 16), 0) << c.text;
    }
}

TEST(IPAddrText, UnspecifiedIPv6IsNoAddress)
{
    IPAddr a;
    // Reading and printing are not symmetric here: sixteen zero bytes print as "::", but that text
    // is refused as input.
    EXPECT_FALSE(a.Put("::"));
    EXPECT_EQ(a.mFamily, 0u);
}

TEST(IPAddrText, TrailingLineEndsAreTrimmed)
{
    IPAddr a;
    EXPECT_TRUE(a.PutIPv6("2001:db8::1\r\n"));
    EXPECT_EQ(a.GetStr(), "2001:db8::1");
}

TEST(IPAddrText, IPv4TextRefusals)
{
    // Fewer or more than four numbers, numbers above 255, and leading zeros (octal to other
    // readers of the same text) are refused.
    for (const char* text : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", "", "1.2.3.4."}) {
        IPAddr a;
        EXPECT_FALSE(a.PutIPv4(std::string(text))) << text;
        EXPECT_EQ(a.GetStr(), "0.0.0.0") << text;
    }
    IPAddr a;
    // Both ends of the range are accepted. The all-zero IPv4 text counts as readable, unlike its
    // IPv6 counterpart "::".
    EXPECT_TRUE(a.PutIPv4(std::string("0.0.0.0")));
    EXPECT_TRUE(a.PutIPv4(std::string("255.255.255.255")));
}

TEST(IPAddrText, GetStrCompression)
{
    struct Case {
        unsigned short groups[8];
        unsigned int scope;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, 0, "::1"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4, "fe80::1%4"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, 0, "1::2:3:4:5:6:7"},          // a single zero group counts
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0, "::"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 0, "2001:db8::1:0:0:1"},  // first of two equal runs
        {{1, 0, 0, 2, 0, 0, 0, 3}, 0, "1:0:0:2::3"},              // the longer run wins
        {{1, 2, 3, 4, 5, 6, 7, 0}, 0, "1:2:3:4:5:6:7::"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 0, "::1:2:3:4:5:6:7"},
        {{0xabcd, 0xef01, 0x2345, 0x6789, 0xa, 0xbc, 0xdef, 0xffff}, 0,
         "abcd:ef01:2345:6789:a:bc:def:ffff"},
    };
    for (const Case& c : cases) {
        unsigned char bytes[16];
        for (int i = 0; i < 8; ++i) {
            // Each group is stored high byte first, so 0xfe80 becomes 0xfe, 0x80 whatever the byte
            // order of the host.
            bytes[2 * i] = static_cast<unsigned char>(c.groups[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(c.groups[i] & 0xff);
        }
        IPAddr a;
        // The byte form of PutIPv6 is needed for the all-zero case, which the text form would
        // refuse.
        a.PutIPv6(bytes, c.scope);
        EXPECT_EQ(a.GetStr(), c.text);
    }
}

TEST(IPAddrText, OtherFamiliesHaveNoText)
{
    IPAddr a = Ip("fe80::1");
    // Only the family number changes and the address bytes stay. The family alone decides how the
    // bytes are read, so a number GetStr does not know gives an empty text.
    a.mFamily = 10;
    EXPECT_EQ(a.GetStr(), "");
    EXPECT_FALSE(a.IsValid());
}

TEST(IPAddrSet, PutIPv4Numbers)
{
    IPAddr a = Ip("10.1.2.3");
    // An out-of-range number must be refused before anything is stored: as a plain byte, 256 would
    // turn into 0 and -1 into 255. The earlier address has to survive both calls.
    EXPECT_FALSE(a.PutIPv4(256, 1, 1, 1));
    EXPECT_FALSE(a.PutIPv4(-1, 1, 1, 1));
    EXPECT_EQ(a.GetStr(), "10.1.2.3");
    EXPECT_TRUE(a.PutIPv4(1, 2, 3, 4));
    EXPECT_EQ(a.GetStr(), "1.2.3.4");
}

TEST(IPAddrQuery, ValidityAndLocality)
{
    EXPECT_FALSE(IPAddr().IsValid());
    // Being link-local and being valid are separate questions: 169.254.x.x is link-local but not
    // valid, while ::1 is valid and also the local host.
    EXPECT_FALSE(Ip("169.254.3.4").IsValid());
    EXPECT_TRUE(Ip("10.0.0.1").IsValid());
    EXPECT_TRUE(Ip("::1").IsValid());
    EXPECT_TRUE(Ip("127.0.0.5").IsLinkLocal());
    EXPECT_TRUE(Ip("169.254.0.1").IsLinkLocal());
    EXPECT_TRUE(Ip("fe80::5").IsLinkLocal());
    // The second byte matters as well: fe80 matches and fe81 does not.
    EXPECT_FALSE(Ip("fe81::5").IsLinkLocal());
    EXPECT_TRUE(Ip("127.0.0.1").IsLocalHost());
    EXPECT_FALSE(Ip("127.0.0.2").IsLocalHost());
    EXPECT_TRUE(Ip("::1").IsLocalHost());
    EXPECT_TRUE(Ip("fe80::1").IsLocalHost());
}

TEST(IPAddrMask, MakeNetmaskAndSize)
{
    EXPECT_EQ(IPAddr::MakeNetmask(24, 2).GetStr(), "255.255.255.0");
    EXPECT_EQ(IPAddr::MakeNetmask(24, 2).GetNetmaskSize(), 24u);
    // A size beyond the 32 bits of IPv4 is not cut down to 32 but gives 0.0.0.0. The next line
    // expects the same for family 10, even though 64 bits would fit an IPv6 address.
    EXPECT_EQ(IPAddr::MakeNetmask(33, 2).GetStr(), "0.0.0.0");
    EXPECT_EQ(IPAddr::MakeNetmask(64, 10).GetStr(), "0.0.0.0");
    EXPECT_EQ(IPAddr::MakeNetmask(64, 30).GetStr(), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(IPAddr::MakeNetmask(64, 30).GetNetmaskSize(), 64u);
    EXPECT_EQ(IPAddr::MakeNetmask(128, 30).GetNetmaskSize(), 128u);
    EXPECT_EQ(IPAddr::MakeNetmask(0, 2).GetNetmaskSize(), 0u);
    EXPECT_EQ(IPAddr::MakeNetmask(32, 2).GetNetmaskSize(), 32u);
    // 13 bits are one full byte (255) and five bits of the next: 11111000 is 248.
    EXPECT_EQ(IPAddr::MakeNetmask(13, 2).GetStr(), "255.248.0.0");
}

TEST(IPAddrMask, Bits)
{
    // Bits are counted from the low end of the last byte, so the top bit of the first byte is
    // number 31 in IPv4 and 127 in IPv6.
    const IPAddr a = Ip("0.0.0.1");
    EXPECT_EQ(a.Bit(0), 1u);
    EXPECT_EQ(a.Bit(32), 1u);  // modulo 32
    EXPECT_EQ(a.Bit(1), 0u);
    EXPECT_EQ(Ip("128.0.0.0").Bit(31), 1u);
    EXPECT_EQ(Ip("8000::").Bit(127), 1u);
    EXPECT_EQ(Ip("::2").Bit(1), 1u);
}

TEST(IPAddrConvert, IncrementWraps)
{
    // The carry crosses byte borders: 0x0a0000ff + 1 is 0x0a000100, which is 10.0.1.0. A negative
    // step borrows in the same way.
    EXPECT_EQ(Ip("10.0.0.255").Increment(1).GetStr(), "10.0.1.0");
    EXPECT_EQ(Ip("255.255.255.255").Increment(1).GetStr(), "0.0.0.0");
    EXPECT_EQ(Ip("10.0.1.0").Increment(-1).GetStr(), "10.0.0.255");
    // IPv6: only the last four bytes count, and they wrap by themselves.
    EXPECT_EQ(Ip("1::ffff:ffff").Increment(1).GetStr(), "1::");
    // The result carries no scope id: the 4 of the source is gone.
    EXPECT_EQ(Ip("fe80::1%4").Increment(1).GetStr(), "fe80::2");
}

TEST(IPAddrConvert, VersionChanges)
{
    // The last four bytes become the IPv4 address: 0a01:0203 is 10.1.2.3.
    EXPECT_EQ(Ip("::a01:203").MakeIPv4().GetStr(), "10.1.2.3");
    EXPECT_EQ(IPAddr().MakeIPv6().GetStr(), "::");
    // The prefix is static and shared by the whole process, so it is saved here and put back at
    // the end; otherwise later tests would convert with the changed value. The checks between are
    // EXPECTs, so a failed one does not skip the restore.
    unsigned char saved[12];
    std::memcpy(saved, IPAddr::mIPv4Prefix, 12);
    const unsigned char prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(IPAddr::mIPv4Prefix, prefix, 12);
    EXPECT_EQ(Ip("192.0.2.33").MakeIPv6().GetStr(), "64:ff9b::c000:221");
    IPAddr::mUseIPv6 = true;
    // BestVersion converts only while mUseIPv6 is set, and even then leaves the loopback address
    // as IPv4.
    EXPECT_EQ(Ip("192.0.2.33").BestVersion().GetStr(), "64:ff9b::c000:221");
    EXPECT_EQ(Ip("127.0.0.1").BestVersion().GetStr(), "127.0.0.1");
    IPAddr::mUseIPv6 = false;
    EXPECT_EQ(Ip("192.0.2.33").BestVersion().GetStr(), "192.0.2.33");
    std::memcpy(IPAddr::mIPv4Prefix, saved, 12);
}

TEST(IPAddrOps, BitOperators)
{
    EXPECT_EQ((Ip("1.2.3.4") ^ Ip("1.2.3.0")).GetStr(), "0.0.0.4");
    EXPECT_EQ((Ip("1.2.3.4") & Ip("255.255.0.0")).GetStr(), "1.2.0.0");
    EXPECT_EQ((Ip("1.2.3.4") | Ip("0.0.255.255")).GetStr(), "1.2.255.255");
    EXPECT_EQ((~Ip("255.255.255.0")).GetStr(), "0.0.0.255");
    // 0xf0f0 ^ 0xff00 is 0x0ff0, printed without its leading zero, and 1 ^ 3 is 2.
    EXPECT_EQ((Ip("f0f0::1") ^ Ip("ff00::3")).GetStr(), "ff0::2");
    EXPECT_EQ((~Ip("ffff:ffff:ffff:ffff::")).GetStr(), "::ffff:ffff:ffff:ffff");
    const IPAddr mixed = Ip("1.2.3.4") & Ip("::1");
    EXPECT_EQ(mixed.mFamily, 2u);
    EXPECT_EQ(mixed.GetStr(), "0.0.0.0");
    // Scope ids do not survive an operator.
    EXPECT_EQ((Ip("fe80::1%3") & Ip("ffff::")).mScopeId, 0u);
}

TEST(IPAddrOps, Ordering)
{
    // The set sorts by operator<, and the entries are given out of order on purpose. Family is
    // compared first, then the address bytes, then the scope id, which also keeps fe80::1%1 and
    // fe80::1%2 apart as two entries.
    std::set<IPAddr> all = {Ip("::1"), Ip("255.255.255.255"), Ip("0.0.0.1"), Ip("fe80::1%2"),
                            Ip("fe80::1%1"), Ip("10.0.0.1")};
    std::vector<std::string> order;
    for (const IPAddr& a : all) {
        order.push_back(a.GetStr());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0.0.0.1", "10.0.0.1", "255.255.255.255", "::1",
                                               "fe80::1%1", "fe80::1%2"}));
    // By bytes alone 255 would come after 0; the family, 2 against 30, decides first.
    EXPECT_TRUE(Ip("255.255.255.255") < Ip("::1"));
    EXPECT_TRUE(Ip("1.2.3.4") == Ip("1.2.3.4"));
    EXPECT_TRUE(Ip("fe80::1%1") != Ip("fe80::1%2"));
    EXPECT_TRUE(Ip("1.2.3.4") <= Ip("1.2.3.4"));
    EXPECT_TRUE(Ip("1.2.3.5") > Ip("1.2.3.4"));
    EXPECT_TRUE(Ip("1.2.3.5") >= Ip("1.2.3.4"));
}

TEST(IPAddrSockaddr, RoundTripThroughKernelForms)
{
    const IPAddr v4 = Ip("198.18.0.7");
    // The caller owns the returned block and releases it with std::free. The port is given in host
    // order and stored in network order, hence the ntohs below.
    sockaddr* sa = v4.MakeSockaddr(8080);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->sa_family, AF_INET);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    EXPECT_EQ(ntohs(sin->sin_port), 8080);
    EXPECT_EQ(IPAddr(sa), v4);
    // Released before the pointer is reused for the IPv6 form, or the first block would leak.
    std::free(sa);

    const IPAddr v6 = Ip("fe80::abcd%7");
    sa = v6.MakeSockaddr(53);
    ASSERT_NE(sa, nullptr);
    // The kernel's own IPv6 family, not the protocol's 30.
    EXPECT_EQ(sa->sa_family, AF_INET6);
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    EXPECT_EQ(ntohs(sin6->sin6_port), 53);
    EXPECT_EQ(sin6->sin6_scope_id, 7u);
    const IPAddr back(sa);
    EXPECT_EQ(back.mFamily, 30u);
    // Equality includes the scope id, so this also proves that the 7 came back.
    EXPECT_EQ(back, v6);
    std::free(sa);

    EXPECT_EQ(IPAddr(nullptr).GetStr(), "0.0.0.0");
    IPAddr other = v6;
    other.mFamily = 10;
    // A family with no kernel form gives a null pointer, so callers must check the result before
    // using it.
    EXPECT_EQ(other.MakeSockaddr(1), nullptr);
}

TEST(IPAddrPack, CurrentLayouts)
{
    Binary b;
    // The leading family byte tells the reader how much follows: IPv4 takes 5 bytes in all, IPv6
    // takes 1 + 16 + 4 = 21.
    Ip("10.1.2.3").Pack(b);
    // 02: family IPv4; 0a 01 02 03: the address
    EXPECT_EQ(Payload(b), (std::vector<unsigned char>{0x02, 0x0a, 0x01, 0x02, 0x03}));

    Binary b6;
    Ip("fe80::1%4").Pack(b6);
    const std::vector<unsigned char> expected = {
        0x1e,                                            // family 30
        0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,  // the 16 address bytes
        0x04, 0x00, 0x00, 0x00,                          // scope id 4, little-endian
    };
    EXPECT_EQ(Payload(b6), expected);

    Binary bx;
    IPAddr odd;
    odd.mFamily = 0x112;  // only the low byte is written; nothing follows an unknown family
    odd.Pack(bx);
    EXPECT_EQ(Payload(bx), (std::vector<unsigned char>{0x12}));
}

TEST(IPAddrPack, RoundTrip)
{
    for (const char* text : {"10.1.2.3", "fe80::1%4", "2001:db8::8:800:200c:417a", "0.0.0.0"}) {
        Binary b;
        IPAddr a;
        // Starting from family 0 makes sure the family that is packed was set by Put.
        a.mFamily = 0;
        a.Put(text);
        a.Pack(b);
        // The target begins as a different IPv6 address, so a field that UnPack fails to overwrite
        // can show up in the comparison.
        IPAddr back = Ip("::7");
        // UnPack returns true on failure and false on success, the reverse of Put.
        EXPECT_FALSE(back.UnPack(b));
        EXPECT_EQ(back, a) << text;
        EXPECT_EQ(b.ReadAvail(), 0u);
    }
}

TEST(IPAddrPack, OldVersionHoldsBareIPv4)
{
    const unsigned char bytes[] = {0x0a, 0x01, 0x02, 0x03};  // the four address bytes only
    Binary b(bytes, sizeof(bytes));
    // The version selects the layout, so it must be set before UnPack. Up to version 4 there is no
    // family byte, and UnPack has to set family 2 itself, here over an IPv6 address.
    b.SetVersion(4);
    IPAddr a = Ip("fe80::9%5");
    EXPECT_FALSE(a.UnPack(b));
    EXPECT_EQ(a.mFamily, 2u);
    EXPECT_EQ(a.GetStr(), "10.1.2.3");
    EXPECT_EQ(a.mScopeId, 5u);  // the scope is left as it was
}

TEST(IPAddrPack, OtherIPv6Numbering)
{
    std::vector<unsigned char> bytes = {0x0a};  // family 10: IPv6 of other platforms
    for (int i = 0; i < 15; ++i) {
        bytes.push_back(0);
    }
    bytes.push_back(1);
    bytes.insert(bytes.end(), {0x02, 0, 0, 0});  // scope id 2
    Binary b(bytes.data(), static_cast<unsigned int>(bytes.size()));
    IPAddr a;
    EXPECT_FALSE(a.UnPack(b));
    // The number 10 is read with the same 21-byte layout as 30 but is kept, not translated. Text
    // and validity therefore fail, while IsLocalHost still recognises ::1 and MakeIPv6 leaves the
    // family alone.
    EXPECT_EQ(a.mFamily, 10u);
    EXPECT_EQ(a.GetStr(), "");
    EXPECT_FALSE(a.IsValid());
    EXPECT_TRUE(a.IsLocalHost());
    EXPECT_EQ(a.MakeIPv6().mFamily, 10u);
    EXPECT_EQ(a.mScopeId, 2u);
}

TEST(IPAddrPack, TruncatedInputFails)
{
    const std::vector<unsigned char> full = {0x1e, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                             4, 0, 0, 0};
    // Lengths 0 to 20 of the 21 bytes cover a missing family, a cut address (1 to 16) and a cut
    // scope id (17 to 20).
    for (std::size_t n = 0; n < full.size(); ++n) {
        Binary b(full.data(), static_cast<unsigned int>(n));
        IPAddr a;
        EXPECT_TRUE(a.UnPack(b)) << n;
    }
    // Three bytes are one short of the bare IPv4 address that a version 4 block holds.
    Binary old(full.data(), 3);
    old.SetVersion(4);
    IPAddr a;
    EXPECT_TRUE(a.UnPack(old));
}

TEST(IPAddrDebug, DebugPrint)
{
    std::ostringstream os;
    Ip("10.0.0.1").DebugPrint(os, "> ");
    EXPECT_EQ(os.str(), "> IPAddr\n> IP = 10.0.0.1\n");
}

TEST(IPAddrNetAddr, BaseTextByFamily)
{
    tav::NetAddr n;
    n.mFamily = 2;
    n.mAddr[0] = 10;
    n.mAddr[3] = 9;
    EXPECT_EQ(n.GetStr(), "10.0.0.9");
    // Family 18 prints the first six bytes as hexadecimal pairs. Bytes 0 and 3 still hold 10 and 9
    // from above, and the others are expected to be zero from construction.
    n.mFamily = 18;
    EXPECT_EQ(n.GetStr(), "0a:00:00:09:00:00");
    n.mFamily = 7;
    EXPECT_EQ(n.GetStr(), "");
    // The const reference keeps the temporary alive until the end of the test. Called through the
    // base type, GetStr must still give the IPv6 text with its scope.
    const tav::NetAddr& base = Ip("fe80::1%3");
    EXPECT_EQ(base.GetStr(), "fe80::1%3");
}

TEST(WInAddr, TextAndOrder)
{
    w_in_addr a;
    // With a string on the right, << reads the address. Numbers above 255 are not refused as in
    // IPAddr but wrap: 300 - 256 is 44.
    a << std::string("300.1.2.3");
    EXPECT_EQ(AddrToString(a), "44.1.2.3");
    w_in_addr b;
    b << std::string("10.0.0.1");
    std::ostringstream os;
    os << b;
    EXPECT_EQ(os.str(), "10.0.0.1");
    // The word is compared in host order: the last address byte is the most significant here.
    w_in_addr c;
    c << std::string("9.0.0.2");
    // The last bytes decide, 1 against 2, although 10 is greater than 9 in the first byte.
    EXPECT_TRUE(b < c);
    std::istringstream is("1.2.3.4 rest");
    w_in_addr d;
    is >> d;
    EXPECT_EQ(AddrToString(d), "1.2.3.4");
    EXPECT_EQ(Bit(d, 2), 1u);   // 4 = bit 2 of the last byte
    EXPECT_EQ(Bit(d, 24), 1u);  // 1 = bit 0 of the first byte
    // Past the top, this Bit gives 0, whereas IPAddr::Bit starts again from bit 0.
    EXPECT_EQ(Bit(d, 32), 0u);
    // The last byte goes from 4 to 5 when bit 0 is set, then to 1 when bit 2 is cleared. Bit 40
    // lies outside the word and changes nothing.
    SetBit(d, 0, true);
    SetBit(d, 2, false);
    SetBit(d, 40, true);
    EXPECT_EQ(AddrToString(d), "1.2.3.1");
    // ~1 is 254, and 254 & 10 is 10 in the first byte, while 254 & 1 is 0 in the last.
    EXPECT_EQ(AddrToString(~d & b), "10.0.0.0");
    EXPECT_EQ(AddrToString(d ^ d), "0.0.0.0");
    EXPECT_EQ(AddrToString(d | b), "11.2.3.1");
    IPAddr ip;
    ip.PutIPv4(d);
    w_in_addr e;
    // GetIPv4 returns true on success, unlike UnPack.
    EXPECT_TRUE(ip.GetIPv4(e));
    EXPECT_TRUE(e == d);
}
