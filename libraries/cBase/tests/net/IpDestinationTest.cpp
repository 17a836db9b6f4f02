// The endpoint value: construction and the lazy fill from the host name, order and equality,
// the packed form (hand-written bytes), the text forms, and the UDP short cut of Validate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "IpDestination.h"
#include "LogCapture.h"

namespace {

tav::IPAddr Addr(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// The payload of a packed block (the bytes after its 8-byte header).
std::vector<unsigned char> Payload(const Binary& b) {
    return {b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize()};
}

}  // namespace

TEST(IpDestination, DefaultIsTheEmptyDestination) {
    IpDestination d;
    EXPECT_FALSE(d.GetIp().IsValid());
    EXPECT_EQ(d.GetIp().GetStr(), "0.0.0.0");
    EXPECT_EQ(d.mPort, 0);
    EXPECT_EQ(d.mProtocol, 6);
    EXPECT_TRUE(d.mHostName.empty());
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(), "/0.0.0.0/0/6/");
}

TEST(IpDestination, InvalidAddressIsFilledFromANumericHostName) {
    IpDestination d(tav::IPAddr(), 443, 6, "127.0.0.1");
    EXPECT_EQ(d.GetIp().GetStr(), "127.0.0.1");
    IpDestination none(tav::IPAddr(), 443, 6, "");
    EXPECT_FALSE(none.GetIp().IsValid());
    // A valid address is kept even when a name is given.
    IpDestination kept(Addr("198.18.0.9"), 443, 6, "127.0.0.1");
    EXPECT_EQ(kept.GetIp().GetStr(), "198.18.0.9");
    kept.UpdateNameResolution();
    EXPECT_EQ(kept.GetIp().GetStr(), "127.0.0.1");
}

TEST(IpDestination, FromSocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(3478);
    inet_pton(AF_INET, "198.18.0.5", &v4.sin_addr);
    IpDestination a(reinterpret_cast<sockaddr*>(&v4), 17, "stun");
    EXPECT_EQ(a.GetIp().GetStr(), "198.18.0.5");
    EXPECT_EQ(a.mPort, 3478);
    EXPECT_EQ(a.mProtocol, 17);
    EXPECT_EQ(a.mHostName, "stun");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8443);
    v6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::2", &v6.sin6_addr);
    IpDestination b(reinterpret_cast<sockaddr*>(&v6), 6, "");
    EXPECT_EQ(b.GetIp().mFamily, tav::NetAddr::kFamilyIPv6);
    EXPECT_EQ(b.GetIp().mScopeId, 3u);
    EXPECT_EQ(b.mPort, 8443);

    sockaddr other{};
    other.sa_family = AF_UNIX;
    IpDestination c(&other, 6, "");
    EXPECT_FALSE(c.GetIp().IsValid());
    EXPECT_EQ(c.mPort, 0);
}

TEST(IpDestination, HostNameTakesNoPartInComparisons) {
    IpDestination a(Addr("198.18.0.7"), 443, 6, "relay1");
    IpDestination b(Addr("198.18.0.7"), 443, 6, "relay2");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a == IpDestination(Addr("198.18.0.7"), 443, 17, "relay1"));
    EXPECT_FALSE(a == IpDestination(Addr("198.18.0.7"), 444, 6, "relay1"));
}

TEST(IpDestination, OrderIsAddressThenPortThenProtocol) {
    const IpDestination v4(Addr("255.255.255.1"), 65535, 17, "");
    const IpDestination v6(Addr("::1"), 1, 6, "");
    // Family first: IPv4 (2) before IPv6 (30), whatever the ports.
    EXPECT_TRUE(v4 < v6);
    EXPECT_FALSE(v6 < v4);
    const IpDestination p1(Addr("198.18.0.1"), 80, 17, "");
    const IpDestination p2(Addr("198.18.0.1"), 443, 6, "");
    const IpDestination p3(Addr("198.18.0.1"), 443, 17, "");
    const IpDestination p4(Addr("198.18.0.2"), 1, 6, "");
    std::set<IpDestination> s{p4, p3, p2, p1};
    std::vector<IpDestination> sorted(s.begin(), s.end());
    ASSERT_EQ(sorted.size(), 4u);
    EXPECT_EQ(sorted[0].mPort, 80);
    EXPECT_EQ(sorted[1].mProtocol, 6);
    EXPECT_EQ(sorted[2].mProtocol, 17);
    EXPECT_EQ(sorted[3].GetIp().GetStr(), "198.18.0.2");
}

TEST(IpDestination, PackedIPv4Bytes) {
    Binary b(false);
    IpDestination(Addr("198.18.0.7"), 443, 6, "relay1").Pack(b);
    const std::vector<unsigned char> expected = {
        0x02,                                // family IPv4
        0xc6, 0x12, 0x00, 0x07,              // 198.18.0.7
        0xbb, 0x01,                          // port 443, little-endian
        0x06,                                // protocol TCP
        'r', 'e', 'l', 'a', 'y', '1', 0x00,  // host name and its NUL
    };
    EXPECT_EQ(Payload(b), expected);

    IpDestination back;
    EXPECT_FALSE(back.UnPack(b));
    EXPECT_TRUE(back == IpDestination(Addr("198.18.0.7"), 443, 6, ""));
    EXPECT_EQ(back.mHostName, "relay1");
}

TEST(IpDestination, PackedIPv6BytesRoundTrip) {
    tav::IPAddr v6 = Addr("2001:db8::1");
    v6.mScopeId = 0x01020304;
    Binary b(false);
    IpDestination(v6, 53, 17, "").Pack(b);
    const std::vector<unsigned char> expected = {
        0x1e,                                            // family 30 (IPv6 as carried)
        0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,  // 2001:db8::
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // ...:1
        0x04, 0x03, 0x02, 0x01,                          // scope id, little-endian
        0x35, 0x00,                                      // port 53
        0x11,                                            // protocol UDP
        0x00,                                            // empty host name
    };
    EXPECT_EQ(Payload(b), expected);
    IpDestination back;
    EXPECT_FALSE(back.UnPack(b));
    EXPECT_TRUE(back == IpDestination(v6, 53, 17, ""));
    EXPECT_EQ(back.GetIp().mScopeId, 0x01020304u);
}

TEST(IpDestination, VersionFourBlockCarriesABareIPv4Address) {
    const unsigned char bytes[] = {
        0x0a, 0x01, 0x02, 0x03,  // 10.1.2.3, no family byte in a version-4 block
        0x50, 0x00,              // port 80
        0x06,                    // TCP
        'c', 's', 0x00,          // "cs"
    };
    Binary b(bytes, sizeof(bytes));
    b.SetVersion(4);
    IpDestination d;
    EXPECT_FALSE(d.UnPack(b));
    EXPECT_EQ(d.GetIp().mFamily, tav::NetAddr::kFamilyIPv4);
    EXPECT_EQ(d.GetIp().GetStr(), "10.1.2.3");
    EXPECT_EQ(d.mPort, 80);
    EXPECT_EQ(d.mHostName, "cs");
}

// The form of an answer to an old peer: a block of version 4 or lower has room for the four
// bytes of an IPv4 address only, and an IPv6 destination goes (and comes back) as IPv4. Version 5
// is the first to carry the family byte.
TEST(IpDestination, OldVersionBlocksPackWhatTheyUnpack) {
    struct Case {
        const char* name;
        unsigned short version;
        IpDestination destination;
        std::vector<unsigned char> payload;
        const char* backAddress;
    };
    const std::vector<Case> cases = {
        {"IPv4 in version 4", 4, IpDestination(Addr("10.1.2.3"), 7789, 6, "cs"),
         {
             0x0a, 0x01, 0x02, 0x03,  // 10.1.2.3, no family byte
             0x6d, 0x1e,              // port 7789, little-endian
             0x06,                    // TCP
             'c', 's', 0x00,          // "cs"
         },
         "10.1.2.3"},
        {"IPv4 in version 1", 1, IpDestination(Addr("198.18.0.7"), 443, 17, ""),
         {
             0xc6, 0x12, 0x00, 0x07,  // 198.18.0.7
             0xbb, 0x01,              // port 443
             0x11,                    // UDP
             0x00,                    // empty host name
         },
         "198.18.0.7"},
        {"IPv6 in version 4", 4, IpDestination(Addr("::ffff:c612:9"), 53, 17, "r"),
         {
             0xc6, 0x12, 0x00, 0x09,  // the last four bytes: 198.18.0.9
             0x35, 0x00,              // port 53
             0x11,                    // UDP
             'r', 0x00,               // "r"
         },
         "198.18.0.9"},
        {"IPv4 in version 5", 5, IpDestination(Addr("10.1.2.3"), 7789, 6, ""),
         {
             0x02,                    // family IPv4
             0x0a, 0x01, 0x02, 0x03,  // 10.1.2.3
             0x6d, 0x1e,              // port 7789
             0x06,                    // TCP
             0x00,                    // empty host name
         },
         "10.1.2.3"},
    };
    for (const Case& c : cases) {
        Binary b(false);
        b.SetVersion(c.version);
        c.destination.Pack(b);
        EXPECT_EQ(Payload(b), c.payload) << c.name;
        LogCapture log;
        IpDestination back;
        EXPECT_FALSE(back.UnPack(b)) << c.name;
        EXPECT_EQ(back.GetIp().mFamily, tav::NetAddr::kFamilyIPv4) << c.name;
        EXPECT_EQ(back.GetIp().GetStr(), c.backAddress) << c.name;
        EXPECT_EQ(back.mPort, c.destination.mPort) << c.name;
        EXPECT_EQ(back.mProtocol, c.destination.mProtocol) << c.name;
        EXPECT_EQ(back.mHostName, c.destination.mHostName) << c.name;
        EXPECT_EQ(b.ReadAvail(), 0u) << c.name;
        EXPECT_EQ(log.Count(Log::ERR, ".*"), 0) << c.name;
    }
}

TEST(IpDestination, TruncatedBlocksFailWithOneLine) {
    Binary whole(false);
    IpDestination(Addr("198.18.0.7"), 443, 6, "relay1").Pack(whole);
    const std::vector<unsigned char> full = Payload(whole);
    // Every cut short of the whole record fails: inside the address, after the port, inside
    // the name (no NUL).
    for (size_t cut = 0; cut < full.size(); ++cut) {
        Binary b(full.data(), static_cast<unsigned int>(cut));
        LogCapture log;
        IpDestination d;
        EXPECT_TRUE(d.UnPack(b)) << "cut at " << cut;
        EXPECT_EQ(log.Count(Log::ERR, "IpDestination::UnPack Binary exception"), 1) << "cut at " << cut;
    }
    // Cut right after the port: the fields read before keep their values.
    Binary b(full.data(), 7);
    IpDestination d;
    EXPECT_TRUE(d.UnPack(b));
    EXPECT_EQ(d.GetIp().GetStr(), "198.18.0.7");
    EXPECT_EQ(d.mPort, 443);
}

TEST(IpDestination, TextForms) {
    IpDestination d(Addr("192.0.2.7"), 443, 6, "relay1");
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(), "/192.0.2.7/443/6/relay1");

    std::ostringstream dp;
    d.DebugPrint(dp, "> ");
    EXPECT_EQ(dp.str(),
              "> Class IpDestination:\n"
              "> ip:       192.0.2.7\n"
              "> port:     443\n"
              "> protocol: 6\n"
              "> hostName: relay1\n");

    LogCapture log;
    IpDestination odd(Addr("192.0.2.8"), 1, 6, "%s%n%d");
    odd.LogPrint(Log::ERR, "P");
    std::string written;
    for (const auto& [level, text] : log.Lines()) {
        EXPECT_EQ(level, Log::ERR);
        written += text;
    }
    // The prefix gets one blank; a name with format characters is written as it is.
    EXPECT_NE(written.find("P Class IpDestination:\nP ip:       192.0.2.8\nP port:     1\n"), std::string::npos);
    EXPECT_NE(written.find("P hostName: %s%n%d"), std::string::npos);
}

TEST(IpDestination, UdpDestinationsAreValidWithoutATest) {
    // Nothing listens, nothing is routed: only the protocol decides.
    IpDestination d(Addr("198.18.255.254"), 9, 17, "");
    timeval t{0, 1000};
    EXPECT_TRUE(d.Validate(false, nullptr));
    EXPECT_TRUE(d.Validate(true, &t));
}
