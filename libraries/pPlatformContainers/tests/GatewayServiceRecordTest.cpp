// The packed gateway-service record: hand-written bytes of the current layout and of the older
// layout of version 9, round trips and damaged blocks.

#include "Binary.h"
#include "GatewayService.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace std::string_literals;

// The size is passed explicitly because packed data contains NUL bytes, at which a plain C string
// would end. The result begins with the 8 header bytes, so comparing two results also compares
// length, flags and version.
std::string Bytes(Binary& block) {
    return std::string(reinterpret_cast<const char*>(block.GetData()), block.GetTotalSize());
}

// A block holding the payload bytes as they stand, with the given format version.
Binary Block(const std::string& payload, unsigned short version) {
    Binary block(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<unsigned>(payload.size()));
    // The version tells UnPack which layout to expect: in these tests 9 means two-byte port
    // numbers and domain entries before the owners, while 10 and 11 mean ports written as strings.
    // It is not in the payload, so it must be set before unpacking.
    block.SetVersion(version);
    return block;
}

// Must agree with kWebPayload byte for byte. A value changed here also has to change there, in the
// header length of PacksTheCurrentLayout if its size differs, and in the text DebugPrint expects.
// Equality relies on the id being 7.
GatewayService WebService() {
    GatewayService s;
    s.mServiceName = "web";
    s.mMappedTcpPorts = {{8080, 8080}};
    s.mTargetTcpPorts = {{80, 80}};
    s.mTargetIp = "10.0.0.5";
    s.mVpnOnly = true;
    s.mServiceType = "http";
    s.mOwners.insert(SecureName("pc.bob.acme.tv"));
    s.mResourceId = 7;
    s.mResourceDescription = "d";
    s.mDomains.insert(DomainName("*.acme.tv"));
    return s;
}

// Current layout of WebService(), field by field.
const std::string kWebPayload =
    "web\0"s                 // mServiceName
    "\0"s                    // mMappedUdpPorts ""
    "\0"s                    // mTargetUdpPorts ""
    "8080\0"s                // mMappedTcpPorts
    "80\0"s                  // mTargetTcpPorts
    "10.0.0.5\0"s            // mTargetIp
    "\x00"s                  // mAllowAll
    "\x01"s                  // mVpnOnly
    "http\0"s                // mServiceType
    "\x01\x00"s              // owner count 1
    "pc.bob.acme.tv\0"s      // owner
    "\x00"s                  // mIsResouce
    "\0"s                    // mResourceGroup ""
    "\x07\x00"s              // mResourceId 7
    "d\0"s                   // mResourceDescription
    "\0"s                    // mPortDescription ""
    "\0"s                    // mResourceModified ""
    "\0"s                    // mResourceDomain ""
    "\x01\x00"s              // pattern count 1
    "*.acme.tv\0"s;          // pattern

}  // namespace

// The length counts the header itself: 8 header bytes plus 68 payload bytes make 76, stored low
// byte first as 4c 00 00 00. One more character in a payload string would make it 77.
TEST(GatewayServiceRecord, PacksTheCurrentLayout) {
    Binary block;
    WebService().Pack(block);
    const std::string header = "\x4c\x00\x00\x00"s  // total length 76
                               "\x00\x00"s          // flags
                               "\x0b\x00"s;         // format version 11
    EXPECT_EQ(Bytes(block), header + kWebPayload);
}

TEST(GatewayServiceRecord, UnpacksTheCurrentLayout) {
    Binary block = Block(kWebPayload, 11);
    GatewayService s;
    // UnPack returns true on failure, so false is the success case. ASSERT stops the test here,
    // since the fields mean little after a failed read.
    ASSERT_FALSE(s.UnPack(block));
    EXPECT_EQ(s.mServiceName, "web");
    EXPECT_TRUE(s.mMappedUdpPorts.empty());
    EXPECT_EQ(s.mMappedTcpPorts, (PortPairList{{8080, 8080}}));
    EXPECT_EQ(s.mTargetTcpPorts, (PortPairList{{80, 80}}));
    EXPECT_EQ(s.mTargetIp, "10.0.0.5");
    // The payload holds the address only once, as text; unpacking must also fill mTargetIPAddr
    // from it.
    EXPECT_EQ(s.mTargetIPAddr.GetStr(), "10.0.0.5");
    EXPECT_FALSE(s.mAllowAll);
    EXPECT_TRUE(s.mVpnOnly);
    EXPECT_EQ(s.mServiceType, "http");
    // The different letter case is deliberate: owner names, and the patterns below, must compare
    // equal regardless of case.
    EXPECT_EQ(s.mOwners, (std::set<SecureName>{SecureName("PC.bob.acme.tv")}));
    EXPECT_EQ(s.mResourceId, 7);
    EXPECT_EQ(s.mResourceDescription, "d");
    EXPECT_EQ(s.mDomains, (std::set<DomainName>{DomainName("*.ACME.tv")}));
}

TEST(GatewayServiceRecord, RoundTripKeepsEveryStoredField) {
    GatewayService in = WebService();
    // Two pairs per list, one a real range and one a single port, exercise the separator between
    // pairs as well as both ways of writing a pair. The fields set below are ones WebService()
    // leaves alone, so a field lost on the way would show up as a default.
    in.mMappedUdpPorts = {{5000, 5010}, {6000, 6000}};
    in.mTargetUdpPorts = {{15000, 15010}, {16000, 16000}};
    in.mAllowAll = true;
    in.mIsResouce = true;
    in.mResourceGroup = "group";
    in.mPortDescription = "port";
    in.mResourceModified = "2026-01-02";
    in.mResourceDomain = "acme.tv";
    in.mOwners.insert(SecureName("mac.bob.acme.tv"));
    Binary block;
    in.Pack(block);
    // Unpacking starts at the read position, which has to stand on the first payload byte, just
    // past the header.
    block.SetReadPos(Binary::kHeaderSize);
    GatewayService out;
    ASSERT_FALSE(out.UnPack(block));
    EXPECT_TRUE(out.SameService(in));
    EXPECT_TRUE(out == in);
    EXPECT_EQ(out.mServiceType, in.mServiceType);
    EXPECT_EQ(out.mResourceGroup, in.mResourceGroup);
    EXPECT_EQ(out.mResourceDescription, in.mResourceDescription);
    EXPECT_EQ(out.mPortDescription, in.mPortDescription);
    EXPECT_EQ(out.mResourceId, in.mResourceId);
    EXPECT_EQ(out.mOwners, in.mOwners);
    EXPECT_EQ(out.mDomains, in.mDomains);
    // Packing the copy again and comparing bytes also covers stored fields without a check of
    // their own above, such as mResourceModified.
    Binary again;
    out.Pack(again);
    EXPECT_EQ(Bytes(again), Bytes(block));
}

// A block that ends early at a field boundary is valid, unlike one cut inside a field. The payload
// literal is split between "\0" and "22" because "\022" would be read as one octal escape.
TEST(GatewayServiceRecord, ShortCurrentBlocksKeepDefaults) {
    // Items 1 to 11 only: a record of an older writer of the current layout.
    const std::string payload = "s\0" "\0" "\0" "22\0" "22\0" "10.1.1.1\0" "\x01" "\x00" "ssh\0" "\x00\x00"s;
    Binary block = Block(payload, 10);
    GatewayService s;
    ASSERT_FALSE(s.UnPack(block));
    EXPECT_TRUE(s.mAllowAll);
    EXPECT_EQ(s.mMappedTcpPorts, (PortPairList{{22, 22}}));
    EXPECT_FALSE(s.mIsResouce);
    EXPECT_EQ(s.mResourceId, 0);
    EXPECT_TRUE(s.mDomains.empty());
}

// One variant of the version 9 layout: Unpacks puts entries before the owners and tail after them,
// and the remaining members are the values expected from those bytes.
struct V9Case {
    const char* name;
    std::string entries;  // the count k and the k {domain, alias, bool} entries
    std::string tail;     // bytes after the owners
    std::set<DomainName> patterns;
    std::string group;
    unsigned short resourceId;
};

class GatewayServiceV9 : public ::testing::TestWithParam<V9Case> {};

TEST_P(GatewayServiceV9, Unpacks) {
    const V9Case& c = GetParam();
    // Ports are two bytes, low byte first: de 00 is 0xde, or 222, and must come out as the pair
    // {222, 222}. A port of 0 must leave its list empty instead of giving {0, 0}.
    const std::string payload =
        "ssh\0"s                 // mServiceName
        "\x00\x00"s              // mapped UDP port 0: no pair
        "\x00\x00"s              // target UDP port 0
        "\xde\x00"s              // mapped TCP port 222
        "\x16\x00"s              // target TCP port 22
        "192.168.1.9\0"s         // mTargetIp
        "\x00"s                  // mAllowAll
        "\x00"s                  // mVpnOnly
        "ssh\0"s                 // mServiceType
        + c.entries +
        "\x01\x00"s              // owner count 1
        "pc.bob.acme.tv\0"s      // owner
        + c.tail;
    Binary block = Block(payload, 9);
    GatewayService s;
    ASSERT_FALSE(s.UnPack(block));
    EXPECT_EQ(s.mMappedTcpPorts, (PortPairList{{222, 222}}));
    EXPECT_EQ(s.mTargetTcpPorts, (PortPairList{{22, 22}}));
    EXPECT_TRUE(s.mMappedUdpPorts.empty());
    EXPECT_TRUE(s.mTargetUdpPorts.empty());
    EXPECT_EQ(s.mTargetIPAddr.GetStr(), "192.168.1.9");
    EXPECT_EQ(s.mOwners.size(), 1u);
    EXPECT_EQ(s.mDomains, c.patterns);
    EXPECT_EQ(s.mResourceGroup, c.group);
    EXPECT_EQ(s.mResourceId, c.resourceId);
}

// In an entry the alias becomes the pattern if it has text, otherwise the domain does; the bool
// has no effect on the expected values. An empty tail leaves group and id at their defaults. The
// count "\x01\x00" stands in a literal of its own because the "ac" of "acme.tv" are hex digits and
// would be drawn into the escape. The names become part of the test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Layouts, GatewayServiceV9,
    ::testing::Values(
        V9Case{"EndsAfterOwners", "\x00\x00"s, "", {}, "", 0},
        V9Case{"AliasWins", "\x01\x00" "acme.tv\0" "*.acme.tv\0" "\x01"s, "", {DomainName("*.acme.tv")}, "", 0},
        V9Case{"EmptyAliasGivesDomain", "\x01\x00" "alice.acme.tv\0" "\0" "\x00"s, "", {DomainName("alice.acme.tv")}, "", 0},
        V9Case{"ResourceAndDiscardedStrings", "\x00\x00"s,
               "\x01" "grp\0"          // mIsResouce, mResourceGroup
               "old1\0" "old2\0"       // two discarded strings
               "\x05\x00" "desc\0" "port\0" "mod\0" "acme.tv\0"  // items 14 to 18
               "\x01\x00" "*.*.tv\0"s,  // patterns
               {DomainName("*.*.tv")}, "grp", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block ends before a field is complete. The 40-byte cut leaves 8 characters of the owner
// name, which starts at offset 32, and no NUL. In the last case a count of 65535 must lead to
// failure once the data runs out.
TEST(GatewayServiceRecord, DamagedBlocksFail) {
    const std::string cases[] = {
        ""s,                                       // nothing at all
        "web\0" "\0" "\0" "80"s,                   // string without its NUL
        kWebPayload.substr(0, 40),                 // cut inside the owners
        "s\0" "\0" "\0" "\0" "\0" "\0" "\0" "\0" "\0" "\xff\xff"s,  // 65535 owners announced, none there
    };
    for (const std::string& payload : cases) {
        Binary block = Block(payload, 11);
        GatewayService s;
        // The payload sizes 0, 8, 40 and 12 all differ, so the printed size identifies the failing
        // case.
        EXPECT_TRUE(s.UnPack(block)) << payload.size();
    }
    Binary v9 = Block("ssh\0\x01"s, 9);  // a port cut in half
    GatewayService s;
    EXPECT_TRUE(s.UnPack(v9));
}

// Either a shared id or the same name and group is enough for ==, so a and b are equal with
// differing groups while both ids are 7, and with ids 7 and 8 once the groups agree. SameService
// compares differently: it accepts the differing ids but not a different target address.
TEST(GatewayServiceRecord, Equality) {
    GatewayService a = WebService();
    GatewayService b = WebService();
    b.mResourceGroup = "other";
    EXPECT_TRUE(a == b);  // both ids 7
    b.mResourceId = 8;
    EXPECT_FALSE(a == b);
    b.mResourceGroup = "";
    EXPECT_TRUE(a == b);  // name and group
    EXPECT_TRUE(a.SameService(b));
    b.mTargetIp = "10.0.0.6";
    EXPECT_FALSE(a.SameService(b));
}

TEST(GatewayServiceRecord, IsAllowed) {
    struct Case {
        const char* pattern;
        bool allowAll;
        bool allowed;
    };
    const Case cases[] = {
        {"*.*.tv", false, true},
        {"*.ACME.tv", false, true},
        {"alice.acme.tv", false, true},
        {"laptop.alice.acme.tv", false, false},  // a pattern naming one device never matches
        {"*.other.tv", false, false},
        {"*.*.com", false, false},
        {"", true, true},
    };
    for (const Case& c : cases) {
        GatewayService s;
        s.mAllowAll = c.allowAll;
        // An empty pattern adds nothing to mDomains, so that case depends on mAllowAll alone.
        if (*c.pattern != '\0')
            s.mDomains.insert(DomainName(c.pattern));
        EXPECT_EQ(s.IsAllowed(SecureName("laptop.alice.acme.tv")), c.allowed) << c.pattern;
    }
}

// The whole text is compared, so padding, line order and the prefix on each line all count. The
// mTargetIPAddr line shows the address although WebService() sets only mTargetIp. The expected
// text has no line for mResourceId or mResourceModified.
TEST(GatewayServiceRecord, DebugPrint) {
    GatewayService s = WebService();
    std::ostringstream os;
    s.DebugPrint(os, "> ");
    const std::string expected =
        "> GatewayService: \n"
        ">   mServiceName =       web\n"
        ">   mServiceType =       http\n"
        ">   mMappedUdpPorts =    \n"
        ">   mTargetUdpPorts =    \n"
        ">   mMappedTcpPorts =    8080\n"
        ">   mTargetTcpPorts =    80\n"
        ">   mTargetIp =          10.0.0.5\n"
        ">   mTargetIPAddr =      10.0.0.5\n"
        ">   mAllowAll =          false\n"
        ">   mVpnOnly =           true\n"
        ">   mIsResouce =         false\n"
        ">   mResourceGroup =     \n"
        ">   mResourceDescription=d\n"
        ">   mResourceDomain     =\n"
        ">   mPortDescription =   \n"
        ">   mDomains:            \n"
        ">     *.acme.tv\n"
        ">   mOwners:             \n"
        ">     pc.bob.acme.tv\n";
    EXPECT_EQ(os.str(), expected);
}
