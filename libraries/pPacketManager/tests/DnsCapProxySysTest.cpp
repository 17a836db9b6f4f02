// Queries over the proxy VPN: the packet handed to the tunnel and the matching of the replies
// that come back through it. Runs in a namespace of its own (port 53, the heartbeat segment).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Binary.h"
#include "DNSPacket.h"
#include "DnsCap.h"
#include "DnsInfo.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

class FakeProxy : public DNSPacket::ProxyVpn {
public:
    bool GetAddresses(tav::IPAddr& local, tav::IPAddr& remote) override {
        local.Put("10.77.0.1");
        remote.Put("10.77.0.2");
        return true;
    }
    void SendViaVpn(const std::vector<unsigned char>& ipPacket) override { sent.push_back(ipPacket); }
    std::vector<Bytes> sent;
};

// A query for a.example, id 12 34.
const Bytes kQuery = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                      1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

Bytes ReplyFor(const std::string& label, unsigned char idLow) {
    Bytes r = {0x12, idLow, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 1, static_cast<unsigned char>(label[0]),
               7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1,
               0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 9};
    return r;
}

bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(SysDnsCapProxy, QueriesGoThroughTheTunnelAndOnlyMatchingRepliesComeBack)
{
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    int r = ns.ForkIn(
        [] {
            logger.SetLogLevel(Log::NONE, false);
            DnsCap* cap = DnsCap::GetSingleton();
            cap->BindDnsSocket();
            SIDE_CHECK(cap->GetDnsSocket() >= 0);
            FakeProxy proxy;
            tav::IPAddr dnsServer;
            dnsServer.Put("10.77.0.53");
            DnsCap::SetProxyVpn(&proxy, dnsServer);
            SIDE_CHECK(DnsCap::ProxyVpnIsActive());

            // The asker: a socket of its own on loopback.
            int client = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            SIDE_CHECK(::bind(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0);
            socklen_t length = sizeof at;
            ::getsockname(client, reinterpret_cast<sockaddr*>(&at), &length);
            tav::IPAddr loopback;
            loopback.Put("127.0.0.1");
            Binary message(kQuery);
            SIDE_CHECK(cap->InterceptDns(message, loopback, ntohs(at.sin_port), loopback, 53));

            // One IPv4/UDP packet from the pair's local to its remote address, 6213 -> 53,
            // carrying the query as it came.
            SIDE_CHECK(proxy.sent.size() == 1);
            const Bytes& p = proxy.sent[0];
            SIDE_CHECK(p.size() == 28 + kQuery.size());
            SIDE_CHECK(p[0] == 0x45 && p[9] == 17);
            SIDE_CHECK(Bytes(p.begin() + 12, p.begin() + 20) == Bytes({10, 77, 0, 1, 10, 77, 0, 2}));
            SIDE_CHECK(Bytes(p.begin() + 20, p.begin() + 24) == Bytes({0x18, 0x45, 0, 53}));
            SIDE_CHECK(Bytes(p.begin() + 28, p.end()) == kQuery);
            SIDE_CHECK(cap->NumOnVpn() == 1 && cap->NumForwarded() == 0);

            // A reply of the same id for another name, and one of another id: neither reaches
            // the asker, and the query stays pending.
            for (const Bytes& wrong : {ReplyFor("b", 0x34), ReplyFor("a", 0x35)}) {
                cap->_CheckDnsResponse(wrong.data(), static_cast<unsigned int>(wrong.size()));
                SIDE_CHECK(!Readable(client, 300));
                SIDE_CHECK(cap->NumOnVpn() == 1);
            }
            const Bytes right = ReplyFor("a", 0x34);
            cap->_CheckDnsResponse(right.data(), 11);  // shorter than a header: ignored
            SIDE_CHECK(cap->NumOnVpn() == 1);
            cap->_CheckDnsResponse(right.data(), static_cast<unsigned int>(right.size()));
            SIDE_CHECK(Readable(client, 3000));
            unsigned char got[512];
            const ssize_t n = ::recv(client, got, sizeof got, 0);
            SIDE_CHECK(Bytes(got, got + n) == right);
            SIDE_CHECK(cap->NumOnVpn() == 0);
            DnsCap::SetProxyVpn(nullptr, tav::IPAddr());
            cap->_Close();
            return 0;
        },
        true, false);
    EXPECT_EQ(r, 0);
}

// A forwarded query that gets no reply expires after 5 s: it counts as an alert and a failed
// ordinary lookup, and the statistics block shows it between its begin and end lines.
TEST(SysDnsCapStats, UnansweredQueryExpiresIntoTheStatisticsBlock)
{
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::NetNs ns;
    const std::string path = dir.Path() + "/audit.log";
    int r = ns.ForkIn(
        [&] {
            logger.SetLogLevel(Log::NONE, false);
            // The legacy server: an address this namespace has no route to.
            tav::IPAddr silent;
            silent.Put("198.18.99.99");
            DnsInfo::GetSingleton()->_WriteMemSegment({silent});
            DnsCap* cap = DnsCap::GetSingleton();
            cap->BindDnsSocket();
            tav::IPAddr loopback;
            loopback.Put("127.0.0.1");
            Binary message(kQuery);
            SIDE_CHECK(cap->InterceptDns(message, loopback, 40000, loopback, 53));
            SIDE_CHECK(cap->NumForwarded() == 1);
            SIDE_CHECK(testsupport::WaitFor([&] { return cap->NumForwarded() == 0; }, 20000));
            const DNSPacket::DnsStats stats = cap->GetStats();
            SIDE_CHECK(stats.mAlerts == 1 && stats.mFailedLegacy == 1);

            Log audit;
            audit.SetLogMode(Log::MODE_FILE, path);
            audit.SetLogLevel(Log::AUDIT, false);
            cap->LogDnsStats(audit);
            audit.CloseLogFile();
            cap->_Close();
            return 0;
        },
        true, false);
    ASSERT_EQ(r, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string block = text.str();
    const size_t begin = block.find("---- Begin ----");
    const size_t alerts = block.find("DNS Performance alerts: 1");
    const size_t legacy =
        block.find("Legacy Resolution Latencies:  <50ms: 0 <100ms: 0 <200ms: 0 <500ms: 0 <1000ms: 0 <2000ms: 0 "
                   "<3000ms: 0 <5000ms: 0");
    const size_t vpn = block.find("VPN Resolutions Latencies:  <50ms: 0");
    const size_t failed = block.find("Failed Legacy Resolutions: 1");
    const size_t end = block.find("----- End -----");
    ASSERT_NE(begin, std::string::npos) << block;
    EXPECT_TRUE(begin < alerts && alerts < legacy && legacy < vpn && vpn < failed && failed < end &&
                end != std::string::npos)
        << block;
}
