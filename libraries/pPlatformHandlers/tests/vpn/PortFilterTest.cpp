// The inbound port filter against packets written out byte by byte. The link is
// desk.alice.acme.tav (100.72.5.7/16) <- laptop.bob.acme.tav (100.72.9.9); TCP port 22 and UDP
// port 53 are allowed.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "LogCapture.h"
#include "ProxyVpnHost.h"
#include "VpnAlertMessage.h"
#include "VpnLinkParams.h"
#include "VpnTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct FilterCase {
    const char* name;
    Bytes packet;
    bool hasPrefix;
    bool pass;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const FilterCase kCases[] = {
    {"IcmpToOurAddress", {
        0x45, 0x00, 0x00, 0x1C,  // IPv4, header 20 bytes; total length 28
        0x00, 0x01, 0x00, 0x00,  // id 1; no fragment
        0x40, 0x01, 0x00, 0x00,  // TTL 64, protocol 1 (ICMP), checksum
        100, 72, 9, 9,           // source 100.72.9.9
        100, 72, 5, 7,           // destination 100.72.5.7 (ours)
        0x08, 0x00, 0x00, 0x00,  // echo request, code, checksum
        0x00, 0x01, 0x00, 0x01}, // identifier, sequence
     false, true},
    {"IcmpToAnotherAddress", {
        0x45, 0x00, 0x00, 0x1C,
        0x00, 0x01, 0x00, 0x00,
        0x40, 0x01, 0x00, 0x00,
        100, 72, 9, 9,
        100, 96, 0, 1,           // destination 100.96.0.1: outside 100.72.0.0/16
        0x08, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x01},
     false, false},
    {"SynToAllowedPort", {
        0x45, 0x00, 0x00, 0x28,  // total length 40
        0x00, 0x02, 0x40, 0x00,  // id 2; don't fragment
        0x40, 0x06, 0x00, 0x00,  // protocol 6 (TCP)
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x00, 0x00, 0x16,  // source port 49152, destination port 22
        0x00, 0x00, 0x00, 0x01,  // sequence
        0x00, 0x00, 0x00, 0x00,  // acknowledgement
        0x50, 0x02, 0x20, 0x00,  // data offset 5; flags SYN; window
        0x00, 0x00, 0x00, 0x00}, // checksum, urgent
     false, true},
    {"SynToRefusedPort", {
        0x45, 0x00, 0x00, 0x28,
        0x00, 0x03, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x00, 0x00, 0x50,  // destination port 80
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,
        0x50, 0x02, 0x20, 0x00,  // SYN
        0x00, 0x00, 0x00, 0x00},
     false, false},
    {"SynAckToRefusedPort", {
        0x45, 0x00, 0x00, 0x28,
        0x00, 0x04, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x00, 0x50, 0xC0, 0x00,  // source port 80, destination port 49152
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x02,
        0x50, 0x12, 0x20, 0x00,  // SYN + ACK: an answer to our own connection
        0x00, 0x00, 0x00, 0x00},
     false, true},
    {"PlainAckToRefusedPort", {
        0x45, 0x00, 0x00, 0x28,
        0x00, 0x05, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x00, 0x50, 0xC0, 0x00,
        0x00, 0x00, 0x00, 0x02,
        0x00, 0x00, 0x00, 0x02,
        0x50, 0x10, 0x20, 0x00,  // ACK
        0x00, 0x00, 0x00, 0x00},
     false, true},
    {"UdpToAllowedPort", {
        0x45, 0x00, 0x00, 0x1C,
        0x00, 0x06, 0x00, 0x00,
        0x40, 0x11, 0x00, 0x00,  // protocol 17 (UDP)
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x01, 0x00, 0x35,  // source port 49153, destination port 53
        0x00, 0x08, 0x00, 0x00}, // length 8, checksum
     false, true},
    {"UdpToRefusedPort", {
        0x45, 0x00, 0x00, 0x1C,
        0x00, 0x07, 0x00, 0x00,
        0x40, 0x11, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x01, 0x1F, 0x90,  // destination port 8080
        0x00, 0x08, 0x00, 0x00},
     false, false},
    {"Tcp39BytesSilentlyRefused", {
        0x45, 0x00, 0x00, 0x27,  // total length 39
        0x00, 0x08, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x00, 0x00, 0x16,  // to port 22, which is allowed
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,
        0x50, 0x10, 0x20, 0x00,  // ACK
        0x00, 0x00, 0x00},       // one byte short of 40
     false, false},
    {"Tcp40BytesGoesOnToTheSynTest", {
        0x45, 0x00, 0x00, 0x28,
        0x00, 0x09, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x00, 0x00, 0x16,
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,
        0x50, 0x10, 0x20, 0x00,
        0x00, 0x00, 0x00, 0x00},
     false, true},
    {"PrefixFormSynToRefusedPort", {
        0x00, 0x00, 0x00, 0x02,  // the TCP data path's 4-byte prefix
        0x45, 0x00, 0x00, 0x28,
        0x00, 0x0A, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x00, 0x00, 0x50,  // destination port 80
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,
        0x50, 0x02, 0x20, 0x00,  // SYN
        0x00, 0x00, 0x00, 0x00},
     true, false},
    {"PrefixFormSynToAllowedPort", {
        0x00, 0x00, 0x00, 0x02,
        0x45, 0x00, 0x00, 0x28,
        0x00, 0x0B, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x00, 0x00, 0x16,  // destination port 22
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,
        0x50, 0x02, 0x20, 0x00,
        0x00, 0x00, 0x00, 0x00},
     true, true},
    {"IpOptionsShiftThePorts", {
        0x46, 0x00, 0x00, 0x2C,  // header 24 bytes (one option word); total length 44
        0x00, 0x0C, 0x40, 0x00,
        0x40, 0x06, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x01, 0x01, 0x01, 0x00,  // options: NOP, NOP, NOP, end
        0xC0, 0x00, 0x00, 0x50,  // destination port 80, read at the stated header length
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,
        0x50, 0x02, 0x20, 0x00,  // SYN (offset 37, not 33)
        0x00, 0x00, 0x00, 0x00},
     false, false},
    {"TruncatedUdp", {
        0x45, 0x00, 0x00, 0x16,  // total length 22
        0x00, 0x0D, 0x00, 0x00,
        0x40, 0x11, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x01},             // source port only: no destination port to read
     false, false},
    {"HeaderLengthBelow20", {
        0x44, 0x00, 0x00, 0x1C,  // header length field 4 words: 16 bytes
        0x00, 0x0E, 0x00, 0x00,
        0x40, 0x01, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x08, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x01},
     false, false},
    {"NotIpv4", {
        0x65, 0x00, 0x00, 0x1C,  // version 6
        0x00, 0x0F, 0x00, 0x00,
        0x40, 0x01, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x08, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x01},
     false, false},
    {"UnknownProtocol", {
        0x45, 0x00, 0x00, 0x18,
        0x00, 0x10, 0x00, 0x00,
        0x40, 0x2F, 0x00, 0x00,  // protocol 47 (GRE)
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x00, 0x00, 0x08, 0x00},
     false, false},
    {"LaterFragmentWithoutItsFirst", {
        0x45, 0x00, 0x00, 0x1C,
        0x77, 0x77, 0x00, 0x03,  // id 0x7777; fragment offset 3 (24 bytes), last
        0x40, 0x11, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        0x00, 0x35, 0x00, 0x35,  // payload bytes that merely look like ports to 53
        0x00, 0x00, 0x00, 0x00},
     false, false},
    {"ShorterThanAnIpHeader", {
        0x45, 0x00, 0x00, 0x14,
        0x00, 0x11, 0x00, 0x00,
        0x40, 0x01, 0x00, 0x00,
        100, 72, 9, 9},
     false, false},
};
// clang-format on

class PortFilterTest : public ::testing::TestWithParam<FilterCase> {
protected:
    void SetUp() override {
        link.myCommonName = "desk.alice.acme.tav";
        link.remoteCommonName = "laptop.bob.acme.tav";
        link.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
        link.remotePrivateAddress = vpntest::Block("100.72.9.9", "255.255.0.0");
        link.PutAllowedTcpPorts({22, 22});
        link.PutAllowedUdpPorts({53, 53});
    }
    VpnLinkParams link;
};

bool Filter(VpnLinkParams& link, const Bytes& packet, bool hasPrefix) {
    Binary block(packet.data(), static_cast<unsigned int>(packet.size()));
    return link.PortFilter(block, hasPrefix);
}

TEST_P(PortFilterTest, Decides) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(Filter(link, c.packet, c.hasPrefix), c.pass);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PortFilterTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortFilterLog, RefusalsSayWhy) {
    VpnLinkParams link;
    link.remoteCommonName = "laptop.bob.acme.tav";
    link.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
    LogCapture log;
    for (const FilterCase& c : kCases) Filter(link, c.packet, c.hasPrefix);
    EXPECT_EQ(log.Count(Log::ERR, "VpnLinkParams::PortFilter reject packet not sent to "
                                  "myPrivateAddr on a non forwarding server"),
              1);
    EXPECT_EQ(log.Count(Log::ERR, R"(VpnLinkParams - No access for \[laptop.bob.acme.tav\] to TCP port \[80\])"), 3);
    EXPECT_EQ(log.Count(Log::ERR, R"(VpnLinkParams - No access for \[laptop.bob.acme.tav\] to UDP port \[53\])"), 1);
    EXPECT_EQ(log.Count(Log::ERR, R"(VpnLinkParams - Unknown IpPacket from \[laptop.bob.acme.tav\])"), 1);
}

// UDP and TCP datagrams split in two: the later fragment follows its first one (same source,
// identification and protocol) and nothing else.
TEST(PortFilterFragments, LaterFragmentFollowsItsFirst) {
    VpnLinkParams link;
    link.remoteCommonName = "laptop.bob.acme.tav";
    link.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
    link.PutAllowedUdpPorts({53, 53});
    const Bytes first = {
        0x45, 0x00, 0x00, 0x24,  // total length 36
        0x12, 0x34, 0x20, 0x00,  // id 0x1234; more fragments, offset 0
        0x40, 0x11, 0x00, 0x00,  // UDP
        100, 72, 9, 9,
        100, 72, 5, 7,
        0xC0, 0x01, 0x00, 0x35,  // to port 53
        0x00, 0x20, 0x00, 0x00,  // UDP length 32
        'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const Bytes later = {
        0x45, 0x00, 0x00, 0x1C,
        0x12, 0x34, 0x00, 0x02,  // id 0x1234; last fragment at offset 2 (16 bytes)
        0x40, 0x11, 0x00, 0x00,
        100, 72, 9, 9,
        100, 72, 5, 7,
        'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    Bytes otherId = later;
    otherId[5] = 0x35;  // id 0x1235
    Bytes otherSource = later;
    otherSource[15] = 10;  // source 100.72.9.10
    Bytes refusedFirst = first;
    refusedFirst[5] = 0x99;  // id 0x1299
    refusedFirst[23] = 0x36;  // to port 54
    Bytes laterOfRefused = later;
    laterOfRefused[5] = 0x99;

    EXPECT_FALSE(Filter(link, later, false));
    EXPECT_TRUE(Filter(link, first, false));
    EXPECT_TRUE(Filter(link, later, false));
    EXPECT_FALSE(Filter(link, otherId, false));
    EXPECT_FALSE(Filter(link, otherSource, false));
    EXPECT_FALSE(Filter(link, refusedFirst, false));
    EXPECT_FALSE(Filter(link, laterOfRefused, false));
}

TEST(PortFilterFragments, MemoryIsBoundedAndBrief) {
    VpnLinkParams::SetClock(&vpntest::FakeNow);
    VpnLinkParams link;
    link.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
    link.PutAllowedUdpPorts({53, 53});
    auto make = [](std::uint16_t id, bool firstPart) {
        Bytes p = {0x45, 0x00, 0x00, 0x1C, static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(firstPart ? 0x20 : 0x00),
                   static_cast<std::uint8_t>(firstPart ? 0x00 : 0x01), 0x40, 0x11, 0x00, 0x00,
                   100, 72, 9, 9, 100, 72, 5, 7, 0xC0, 0x01, 0x00, 0x35, 0x00, 0x10, 0x00, 0x00};
        return p;
    };
    // A flood of first fragments keeps only the newest ones.
    for (std::uint16_t id = 1; id <= VpnLinkParams::kRememberedFragments + 10; ++id)
        ASSERT_TRUE(Filter(link, make(id, true), false));
    EXPECT_FALSE(Filter(link, make(1, false), false));
    EXPECT_TRUE(Filter(link, make(VpnLinkParams::kRememberedFragments + 10, false), false));
    vpntest::gFakeSeconds += VpnLinkParams::kFragmentMemorySeconds + 1;
    EXPECT_FALSE(Filter(link, make(VpnLinkParams::kRememberedFragments + 10, false), false));
    VpnLinkParams::SetClock(nullptr);
}

// Outbound UDP from port p opens p for answers; the same header checks as the filter.
TEST(CheckSourcePort, RecordsUdpSourcePortsOfWholeHeadersOnly) {
    VpnLinkParams link;
    link.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
    const Bytes udpOut = {
        0x45, 0x00, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
        100, 72, 5, 7,           // from us
        100, 72, 9, 9,
        0x13, 0x88, 0x00, 0x35,  // source port 5000
        0x00, 0x08, 0x00, 0x00};
    Bytes withOptions = {
        0x46, 0x00, 0x00, 0x20, 0x00, 0x02, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
        100, 72, 5, 7, 100, 72, 9, 9,
        0x01, 0x01, 0x01, 0x00,  // one option word
        0x17, 0x70, 0x00, 0x35,  // source port 6000
        0x00, 0x08, 0x00, 0x00};
    Bytes tcpOut = udpOut;
    tcpOut[9] = 6;
    tcpOut[21] = 0x89;  // source port 5001, but TCP
    const Bytes shortUdp = {0x45, 0x00, 0x00, 0x15, 0x00, 0x03, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
                            100, 72, 5, 7, 100, 72, 9, 9, 0x1B};
    link.CheckSourcePort(udpOut.data(), static_cast<unsigned int>(udpOut.size()));
    link.CheckSourcePort(withOptions.data(), static_cast<unsigned int>(withOptions.size()));
    link.CheckSourcePort(tcpOut.data(), static_cast<unsigned int>(tcpOut.size()));
    link.CheckSourcePort(shortUdp.data(), static_cast<unsigned int>(shortUdp.size()));
    link.CheckSourcePort(nullptr, 0);
    EXPECT_EQ(link.allowedUdpPorts, (std::set<std::uint16_t>{5000, 6000}));

    // The answer to port 5000 now passes.
    const Bytes answer = {
        0x45, 0x00, 0x00, 0x1C, 0x00, 0x09, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
        100, 72, 9, 9, 100, 72, 5, 7,
        0x00, 0x35, 0x13, 0x88,  // from 53 to 5000
        0x00, 0x08, 0x00, 0x00};
    EXPECT_TRUE(Filter(link, answer, false));
    link.UpdateAllowedPorts();
    EXPECT_FALSE(Filter(link, answer, false));
}

// The DNS server's answers over the proxy link: a datagram from port 53 to the port its forwarded
// queries leave from goes to the DNS server (when it holds a whole DNS header) and never to the
// device; on any other link, or to another port, the usual rule decides.
class DnsReplies : public ProxyVpnHost {
public:
    DnsReplies() { ProxyVpnHost::Set(this); }
    ~DnsReplies() override { ProxyVpnHost::Set(nullptr); }
    bool HasCName(const DomainName&, DomainName&) override { return false; }
    void AddConnection(const SecureName&, const SecureName&) override {}
    bool WaitForProxyConnect(unsigned int) override { return false; }
    tav::IPAddr GetProxyVpnAddress() override { return tav::IPAddr(); }
    void DeleteVpn(const std::string&) override {}
    void CheckDnsResponse(const unsigned char* data, unsigned int length) override {
        replies.emplace_back(data, data + length);
    }
    std::vector<Bytes> replies;
};

Bytes UdpFrom53(std::uint16_t toPort, const Bytes& payload) {
    const auto total = static_cast<std::uint16_t>(28 + payload.size());
    const auto udp = static_cast<std::uint16_t>(8 + payload.size());
    Bytes p = {0x45, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
               0x00, 0x0A, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
               100, 72, 9, 9, 100, 72, 5, 7,
               0x00, 0x35, static_cast<std::uint8_t>(toPort >> 8), static_cast<std::uint8_t>(toPort),
               static_cast<std::uint8_t>(udp >> 8), static_cast<std::uint8_t>(udp), 0x00, 0x00};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST(PortFilterProxyDns, AnswersOverTheProxyLinkGoToTheDnsServer) {
    const Bytes header12 = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    const Bytes header11(header12.begin(), header12.end() - 1);
    struct Case {
        const char* name;
        bool forwarding;
        std::uint16_t toPort;
        Bytes payload;
        bool pass;
        bool handedOver;
    };
    const Case cases[] = {
        {"proxy link, to the query port", true, ProxyVpnHost::kDnsQueryPort, header12, false, true},
        {"proxy link, to the query port, no whole header", true, ProxyVpnHost::kDnsQueryPort, header11, false, false},
        {"proxy link, to an allowed port", true, 5000, header12, true, false},
        {"ordinary link, to the query port", false, ProxyVpnHost::kDnsQueryPort, header12, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsReplies host;
        VpnLinkParams link;
        link.remoteCommonName = "gw.bob.acme.tav";
        link.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
        link.defaultForwardingVpn = c.forwarding;
        link.PutAllowedUdpPorts({5000, 5000});
        EXPECT_EQ(Filter(link, UdpFrom53(c.toPort, c.payload), false), c.pass);
        EXPECT_EQ(host.replies, c.handedOver ? std::vector<Bytes>{c.payload} : std::vector<Bytes>{});
    }
}

}  // namespace
