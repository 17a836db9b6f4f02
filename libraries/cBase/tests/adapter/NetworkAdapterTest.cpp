// The adapter registry, address tests, route exclusions and vtun rewriting, without touching the
// machine (the machine-touching parts are in NetworkAdapterSysTest.cpp).

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "BaseOsUtils.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "NetworkAdapter.h"
#include "TcpPacket.h"
#include "UdpPacket.h"

namespace {

using tav::IPAddr;
using Bytes = std::vector<std::uint8_t>;

// Nothing here checks that the text parsed, so pass only well-formed literals: a typo would
// surface later as a puzzling mismatch in some expectation.
IPAddr A(const char* text) {
    IPAddr a;
    a.Put(text);
    return a;
}

// Clears what the tests of this file leave in the process-wide tables.
class AdapterTables : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // These members are static, so entries left by one test would change the address numbers and
    // exclusions seen by the next. Clear runs both before and after each test, which also protects
    // tests outside this fixture. A new process-wide table in NetworkAdapter needs a line here
    // too. forceRelay is not reset here; the one test that changes it puts it back itself.
    static void Clear() {
        NetworkAdapter::gIpAddressMap.clear();
        NetworkAdapter::gAddrNums.clear();
        NetworkAdapter::gRouteExclusionMap.clear();
        NetworkAdapter::gRouteExclusionPendingMap.clear();
        NetworkAdapter::gRouteExclusionRemoveMap.clear();
        NetworkAdapter::gDefaultVpnIsActive = false;
        NetworkAdapter::gVtunRouteTable.clear();
        // The name test sets vpnName to an empty string, so the prefix has to be put back along
        // with the tables.
        NetworkAdapter::vpnName = "utun";
    }
};

// An adapter whose interface restart is counted.
class CountingAdapter : public NetworkAdapter {
public:
    explicit CountingAdapter(const std::string& name) : NetworkAdapter(name, false) {}
    // The exclusion methods reach this override through the base class, so a restart shows up as a
    // count and leaves the machine's interfaces alone.
    int _RestartInterface() override {
        ++restarts;
        return 0;
    }
    int restarts = 0;
};

TEST_F(AdapterTables, NamesAndAddressNumbers) {
    // The number is what follows the colon. Both a name without a colon and a suffix that is no
    // number give -1, which cannot be confused with the valid number 0.
    EXPECT_EQ(NetworkAdapter("en0:2", false).GetAddrNumFromIFName(), 2);
    EXPECT_EQ(NetworkAdapter("en0", false).GetAddrNumFromIFName(), -1);
    EXPECT_EQ(NetworkAdapter("en0:x", false).GetAddrNumFromIFName(), -1);
    EXPECT_EQ(NetworkAdapter::GetBaseName("en0:7"), "en0");

    NetworkAdapter en0("en0", false);
    en0.InsertAddrNum(0);
    en0.InsertAddrNum(1);
    en0.InsertAddrNum(3);
    // The call returns the lowest free number and also reserves it. With 0, 1 and 3 taken it gives
    // 2; the second call then finds 0 to 3 taken and gives 4. Once 1 is removed, the gap is filled
    // before any higher number is used.
    EXPECT_EQ(en0.GetNextAddrNum(), 2);
    EXPECT_EQ(en0.GetNextAddrNum(), 4);
    en0.RemoveAddrNum(1);
    EXPECT_EQ(en0.GetNextAddrNum(), 1);
}

TEST_F(AdapterTables, RegistrationOnceAndAliasNumbers) {
    NetworkAdapter en0("en0", A("198.18.0.2"), A("255.255.255.0"), MacAddress());
    en0.InsertIP(AddressInfo(AddressBlock(A("198.18.0.2"), A("255.255.255.0"))));
    en0.InsertIP(AddressInfo(AddressBlock(A("198.18.1.2"), A("255.255.255.0"))));
    // The alias base:5 shares en0's registry and takes number 5.
    NetworkAdapter alias("en0:5", A("198.18.2.2"), A("255.255.255.0"), MacAddress());
    std::list<AddressInfo> list;
    en0.GetIPAddresses(list, false);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().mAddress, A("198.18.0.2"));
    EXPECT_TRUE(alias.HasIp(A("198.18.1.2")));
    EXPECT_FALSE(alias.HasIp(A("198.18.1.3")));
    std::ostringstream os;
    en0.DebugPrint(os);
    EXPECT_NE(os.str().find("en0 0 198.18.0.2 255.255.255.0\n"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("en0 1 198.18.1.2 255.255.255.0\n"), std::string::npos);
    EXPECT_NE(os.str().find("en0 5 198.18.2.2 255.255.255.0\n"), std::string::npos);
    EXPECT_NE(os.str().find("gAddrNum: en0: 0, 1, 5\n"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // heading opens the output.
    EXPECT_EQ(os.str().rfind("Network Adapter en0\nValid? Yes\nHWAddress = 00:00:00:00:00:00\n", 0),
              0u)
        << os.str();
}

TEST_F(AdapterTables, VpnAdapterByNameAndEmptyNameMatchesNone) {
    EXPECT_TRUE(NetworkAdapter("utun3", false).IsVpnAdapter());
    // An alias suffix does not stop the name from counting as a VPN adapter.
    EXPECT_TRUE(NetworkAdapter("utun3:1", false).IsVpnAdapter());
    EXPECT_FALSE(NetworkAdapter("eth0", false).IsVpnAdapter());
    // An empty prefix would match every name in a plain prefix comparison, so it has to be treated
    // as matching none. Otherwise eth0 would pass for the VPN adapter whenever no VPN name is set.
    NetworkAdapter::vpnName = "";
    EXPECT_FALSE(NetworkAdapter("eth0", false).IsVpnAdapter());
    EXPECT_FALSE(NetworkAdapter("utun3", false).IsVpnAdapter());
    NetworkAdapter some("eth1", MacAddress());
    EXPECT_FALSE(some.IsVpnAdapter());
}

TEST(NetworkAdapterAddress, PublicAddresses) {
    EXPECT_TRUE(NetworkAdapter::IsPublicAddress(A("2001:db8::1")));
    EXPECT_TRUE(NetworkAdapter::IsPublicAddress(A("8.8.8.8")));
    EXPECT_TRUE(NetworkAdapter::IsPublicAddress(A("198.18.0.1")));
    for (const char* p : {"127.1.2.3", "192.168.1.1", "10.1.1.1", "172.20.0.1", "172.31.255.255",
                          "100.72.3.4", "100.96.0.9", "0.0.0.0", "169.254.1.1", "::"}) {
        EXPECT_FALSE(NetworkAdapter::IsPublicAddress(A(p))) << p;
    }
    EXPECT_TRUE(NetworkAdapter::IsPublicAddress(A("172.32.0.1")));
}

TEST(NetworkAdapterAddress, HardwareAddressFromIPv6InterfaceId) {
    NetworkAdapter adapter;
    unsigned char hw[6] = {};
    std::uint32_t length = 6;
    // The interface id holds the bytes 02 11 22 ff fe 33 44 55. Dropping the ff fe in the middle
    // and flipping the 0x02 bit of the first byte gives 00:11:22:33:44:55, so no query on the
    // network is needed.
    EXPECT_TRUE(adapter.GetHardwareAddress(A("fe80::0211:22ff:fe33:4455"), hw, length));
    const unsigned char expected[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(hw, expected, 6));
    IPAddr other;
    // The family is set by hand to a value the lookup does not handle, and the call must report
    // failure.
    other.mFamily = 18;
    EXPECT_FALSE(adapter.GetHardwareAddress(other, hw, length));
    EXPECT_FALSE(adapter.SendARP(A("fe80::1"), hw, length));  // not IPv4
}

TEST_F(AdapterTables, ExclusionWhileNoDefaultVpnRecordsNothing) {
    CountingAdapter utun("utun4");
    const AddressBlock relay(A("198.18.7.7"), A("255.255.255.255"));
    // While no default VPN is active the call still returns true, although it stores nothing and
    // restarts nothing. A true result is therefore no proof that the block was recorded.
    EXPECT_TRUE(utun._AddRouteExclusion(relay, true));
    std::vector<AddressBlock> out;
    utun.GetRouteExclusions(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(utun.restarts, 0);

    NetworkAdapter::gDefaultVpnIsActive = true;
    LogCapture log;
    EXPECT_TRUE(utun._AddRouteExclusion(relay, true));
    // The block is already stored, so the repeat returns false and causes no restart: the count
    // below stays at 1.
    EXPECT_FALSE(utun._AddRouteExclusion(relay, true));
    utun.GetRouteExclusions(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].GetBlockString(), "198.18.7.7/32");
    EXPECT_EQ(utun.restarts, 1);
    // The line is logged before or regardless of the duplicate check, so both calls made since the
    // capture began are counted, including the one that returned false.
    EXPECT_EQ(log.Count(Log::EVENT,
                        "NetworkAdapter::_AddRouteExclusion\\(\\) addressBlock: 198.18.7.7/32 for "
                        "utun4"),
              2);
}

TEST_F(AdapterTables, PendingExclusionsWaitForARestart) {
    CountingAdapter utun("utun4");
    CountingAdapter other("utun5");
    const std::vector<AddressBlock> blocks = {AddressBlock(A("198.18.1.0"), A("255.255.255.0")),
                                              AddressBlock(A("198.18.2.0"), A("255.255.255.0"))};
    // With false the blocks go only to the pending map, so they are neither listed nor cause a
    // restart. The fixture has left gDefaultVpnIsActive false, which shows that the list form,
    // unlike _AddRouteExclusion, does not depend on that flag.
    EXPECT_TRUE(utun._AddRouteExclusions(blocks, false));
    std::vector<AddressBlock> out;
    utun.GetRouteExclusions(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(utun.restarts, 0);

    // A pending block of another interface survives a clear of this one.
    EXPECT_TRUE(other._AddRouteExclusions({AddressBlock(A("198.18.9.0"), A("255.255.255.0"))},
                                          false));
    EXPECT_TRUE(utun._ClearRouteExclusions(false));
    EXPECT_EQ(NetworkAdapter::gRouteExclusionPendingMap["utun5"].size(), 1u);
    // A clear without a restart leaves this interface's own pending blocks as well. They are still
    // there for the next add with true, which explains the size of 3 below: two pending blocks
    // plus the new one.
    EXPECT_EQ(NetworkAdapter::gRouteExclusionPendingMap["utun4"].size(), 2u);

    LogCapture log;
    const AddressBlock third(A("198.18.3.0"), A("255.255.255.0"));
    EXPECT_TRUE(utun._AddRouteExclusions({third}, true));
    utun.GetRouteExclusions(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].GetBlockString(), "198.18.1.0/24");
    // Three blocks take effect with a single restart, because the pending ones are applied
    // together with the new one.
    EXPECT_EQ(utun.restarts, 1);
    EXPECT_EQ(log.Count(Log::EVENT,
                        "NetworkAdapter::_AddRouteExclusions\\(\\) 198.18.1.0/24 198.18.2.0/24 "
                        "198.18.3.0/24 "),
              1);
    // A restart empties the pending sets of every interface.
    EXPECT_TRUE(NetworkAdapter::gRouteExclusionPendingMap["utun5"].empty());
    // Nothing new: no restart.
    EXPECT_FALSE(utun._AddRouteExclusions({third}, true));
    EXPECT_EQ(utun.restarts, 1);

    // Removal.
    EXPECT_FALSE(utun._RemoveRouteExclusion(AddressBlock(A("198.18.4.0"), A("255.255.255.0")), true));
    // Two blocks leave in one call with one restart, taking the count from 1 to 2. The unknown
    // block on the line before returned false and caused none.
    EXPECT_TRUE(utun._RemoveRouteExclusions({third, blocks[0]}, true));
    out.clear();
    utun.GetRouteExclusions(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].GetBlockString(), "198.18.2.0/24");
    EXPECT_EQ(utun.restarts, 2);

    EXPECT_TRUE(utun._ClearRouteExclusions(true));
    EXPECT_EQ(log.Count(Log::EVENT, "NetworkAdapter::_ClearRouteExclusions\\(\\) for utun4 exclusions: 1"),
              1);
    out.clear();
    utun.GetRouteExclusions(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(utun.restarts, 3);
}

// A TCP packet from 10.0.0.1:5000 to 198.18.9.9:80 with 4 bytes of payload.
Bytes Tcp(const char* src, const char* dst, std::uint16_t sport, std::uint16_t dport) {
    Bytes b = {
        0x45, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x40, 0x00,  // IHL 5, total 44; DF
        0x40, 0x06, 0x00, 0x00, 0, 0, 0, 0,              // TTL 64, TCP; source below
        0, 0, 0, 0,                                      // destination below
        static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
        static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
        0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,  // sequence 7, ack 0
        0x50, 0x18, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,  // offset 5; PSH ACK; window; sum; urg
        'd', 'a', 't', 'a',
    };
    IPAddr s = A(src);
    IPAddr d = A(dst);
    // The addresses are written over the zero bytes at offsets 12 and 16, in network order.
    // PrepareHeader must come after this, because the TCP checksum also covers both addresses.
    s.GetIPv4(&b[12]);
    d.GetIPv4(&b[16]);
    TcpPacket(b.data(), 44, 0).PrepareHeader();
    return b;
}

TEST(NetworkAdapterConnection, OneIdPerConnectionBothWays) {
    const Bytes out1 = Tcp("10.0.0.1", "198.18.9.9", 5000, 80);
    const Bytes out2 = Tcp("10.0.0.1", "198.18.9.9", 5000, 80);
    const Bytes reply = Tcp("198.18.9.9", "10.0.0.1", 80, 5000);
    // The lambda passes the full buffer size. The direct call further down passes 22 instead,
    // which covers the 20-byte IP header and the source port but not the destination port.
    auto id = [](const Bytes& b, bool outgoing) {
        return NetworkAdapter::GetConnectionId(reinterpret_cast<const _iphdr*>(b.data()),
                                               static_cast<std::uint32_t>(b.size()), outgoing);
    };
    // The local port fills the upper 16 bits and the remote port the lower ones: 5000 * 65536 + 80
    // = 327680080. For a reply the flag is false and the ports swap roles, so both directions give
    // the same id.
    EXPECT_EQ(id(out1, true), (5000u << 16) | 80u);
    EXPECT_EQ(id(out1, true), id(out2, true));
    EXPECT_EQ(id(reply, false), id(out1, true));
    // Ports beyond the bytes present, or another protocol, give 0.
    EXPECT_EQ(NetworkAdapter::GetConnectionId(reinterpret_cast<const _iphdr*>(out1.data()), 22, true),
              0u);
    Bytes icmp = out1;
    // Protocol 1 is ICMP, which has no ports, so the bytes at that place must not be read as such.
    icmp[9] = 1;
    EXPECT_EQ(id(icmp, true), 0u);
    Bytes longHeader = out1;
    longHeader[0] = 0x4f;  // IHL 15: the ports would lie at 60, past the 44 bytes
    EXPECT_EQ(id(longHeader, true), 0u);
}

// Checks the IP and TCP checksums independently of the code under test. Summing the data with its
// stored checksum included must give 0xFFFF. Carries are folded back in, so 0x1FFFE becomes 0xFFFE
// + 1 = 0xFFFF, and an odd last byte counts as the high half of a word.
bool Verifies(const Bytes& b) {
    auto sum = [](const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
        for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
        if (n % 2) acc += p[n - 1] << 8;
        while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
        return acc;
    };
    // The low four bits count 32-bit words, so 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = (b[0] & 0x0F) * 4;
    const std::size_t total = (b[2] << 8) | b[3];
    // The TCP sum starts from the pseudo header: both addresses, the protocol and the TCP length,
    // here 44 - 20 = 24. A rewrite that corrected only the IP header checksum would fail here.
    std::uint32_t pseudo = sum(&b[12], 8, 0) + b[9] + static_cast<std::uint32_t>(total - ihl);
    return sum(b.data(), ihl, 0) == 0xFFFF && sum(&b[ihl], total - ihl, pseudo) == 0xFFFF;
}

TEST_F(AdapterTables, VtunRewritesSourceAndRestoresDestination) {
    NetworkAdapter::RouteEntry entry;
    // The block names the destination this route applies to, and mAddress is the source that
    // packets to it must carry.
    entry.mBlock = AddressBlock(A("198.18.9.9"), A("255.255.255.255"));
    entry.mAddress = A("100.72.0.5");
    NetworkAdapter::AddVtunRoute(entry);

    Bytes out = Tcp("10.0.0.1", "198.18.9.9", 5000, 80);
    NetworkAdapter::CheckIPSourceAddress(reinterpret_cast<_iphdr*>(out.data()), 44);
    EXPECT_EQ(out[12], 100);
    EXPECT_EQ(out[13], 72);
    EXPECT_EQ(out[15], 5);
    EXPECT_EQ((out[2] << 8) | out[3], 44);
    EXPECT_TRUE(Verifies(out));
    // The original source is kept in the route's entry under the connection id, since the
    // rewritten packet no longer carries it. If the entry were missing, the subscript would create
    // an empty address and the comparison would fail.
    EXPECT_EQ(NetworkAdapter::gVtunRouteTable[A("198.18.9.9")].mConnections[(5000u << 16) | 80u],
              A("10.0.0.1"));

    // The reply is sent to the rewritten address. Its ports 80 and 5000 give the same connection
    // id as the outgoing packet, which leads back to 10.0.0.1.
    Bytes reply = Tcp("198.18.9.9", "100.72.0.5", 80, 5000);
    NetworkAdapter::CheckIPDestinationAddress(reinterpret_cast<_iphdr*>(reply.data()), 44);
    EXPECT_EQ(reply[16], 10);
    EXPECT_EQ(reply[19], 1);
    EXPECT_TRUE(Verifies(reply));

    // A packet cut short is left as it is.
    Bytes cut = Tcp("10.0.0.2", "198.18.9.9", 5001, 80);
    const Bytes before = cut;
    // The length passed is 30 while the header claims 44, so only 10 bytes of the TCP header count
    // as present.
    NetworkAdapter::CheckIPSourceAddress(reinterpret_cast<_iphdr*>(cut.data()), 30);
    EXPECT_EQ(cut, before);

    // Other protocols are logged and left alone.
    Bytes gre = Tcp("10.0.0.3", "198.18.9.9", 1, 2);
    // Protocol 47 is GRE. The header checksum is not recomputed, as the test only needs the bytes
    // to stay unchanged.
    gre[9] = 47;
    const Bytes greBefore = gre;
    LogCapture log;
    NetworkAdapter::CheckIPSourceAddress(reinterpret_cast<_iphdr*>(gre.data()), 44);
    EXPECT_EQ(gre, greBefore);
    EXPECT_EQ(log.Count(Log::ERR, "CheckIPSourceAddress\\(iphdr Unknown Protocol: 47"), 1);

    NetworkAdapter::RouteEntry found;
    EXPECT_TRUE(NetworkAdapter::FindVtunRoute(A("198.18.9.9"), found));
    EXPECT_FALSE(NetworkAdapter::FindVtunRoute(A("198.18.9.8"), found));
    NetworkAdapter::DeleteVtunRoute(A("198.18.9.9"));
    EXPECT_FALSE(NetworkAdapter::FindVtunRoute(A("198.18.9.9"), found));
}

TEST(NetworkAdapterRoutes, DefaultNetworkIsNeverDeleted) {
    NetworkAdapter adapter;
    LogCapture log;
    adapter.DeleteRouteEntry(A("198.18.3.4"), A("0.0.0.0"), A("198.18.0.1"));
    adapter.DeleteRouteEntry(IPAddr());
    EXPECT_EQ(log.Count(Log::ERR,
                        "NetworkAdapter::DeleteRouteEntry; ERROR - Trying to delete default route "
                        "Addr: 198.18.3.4 Netmask: 0.0.0.0"),
              1);
    EXPECT_EQ(log.Count(Log::ERR,
                        "NetworkAdapter::DeleteRouteEntry\\(addr\\); ERROR - Trying to delete "
                        "default route"),
              1);
}

TEST(NetworkAdapterInfo, IpAddrStringConversions) {
    _IP_ADDR_STRING rec{};
    std::strcpy(rec.IpAddress, "198.18.0.2");
    std::strcpy(rec.IpMask, "255.255.255.0");
    rec.Context = 7;
    AddressInfo info;
    // The operator assigns from right to left, whichever side the record is on. Here the record
    // fills the AddressInfo, and further down the AddressInfo fills a record.
    info << rec;
    EXPECT_EQ(info.mAddress, A("198.18.0.2"));
    EXPECT_EQ(info.mNetmask, A("255.255.255.0"));
    EXPECT_EQ(info.mContext, 7u);

    _IP_ADDR_STRING back{};
    back << info;
    EXPECT_STREQ(back.IpAddress, "198.18.0.2");
    EXPECT_STREQ(back.IpMask, "255.255.255.0");
    EXPECT_EQ(back.Context, 7u);

    // IPv6 leaves the record as it was.
    AddressInfo v6(AddressBlock(A("2001:db8::1"), A("ffff:ffff::")));
    _IP_ADDR_STRING untouched{};
    std::strcpy(untouched.IpAddress, "keep");
    untouched << v6;
    EXPECT_STREQ(untouched.IpAddress, "keep");

    // A field without its NUL is read to its end only.
    _IP_ADDR_STRING full{};
    // Digits fill the whole array, so there is no terminator to stop at. The resulting run of ones
    // is no address, and the conversion must leave an invalid one instead of reading on into the
    // next field.
    std::memset(full.IpAddress, '1', sizeof full.IpAddress);
    AddressInfo bad;
    bad << full;
    EXPECT_FALSE(bad.mAddress.IsValid());
}

TEST(NetworkAdapterSettings, ForceRelayFromTheServiceSettings) {
    testsupport::TempHome home;
    const std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
    // This must come before InitForceRelay, so that the setting is read from and written to the
    // file in the temporary home.
    BaseOsUtils::SetDefaultHKey(hive);
    LogCapture log;
    // A missing value reads as 0, which is written back.
    NetworkAdapter::InitForceRelay();
    EXPECT_FALSE(NetworkAdapter::forceRelay);
    EXPECT_EQ(log.Count(Log::EVENT, "\\[InitForceRelay\\] false"), 1);
    // The value was missing before the call, so its presence now shows the write-back.
    EXPECT_TRUE(BaseOsUtils::CheckRegistryValExists(hive, BaseOsUtils::ServiceSettingsKey,
                                                    "ForceRelay"));
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, "ForceRelay", 1);
    NetworkAdapter::InitForceRelay();
    EXPECT_TRUE(NetworkAdapter::forceRelay);
    EXPECT_EQ(log.Count(Log::EVENT, "\\[InitForceRelay\\] true"), 1);
    // This test has no fixture to clean up after it, so the process-wide flag and default key are
    // put back by hand.
    NetworkAdapter::forceRelay = false;
    BaseOsUtils::SetDefaultHKey("");
}

}  // namespace
