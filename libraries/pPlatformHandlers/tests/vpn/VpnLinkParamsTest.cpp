// Port sets, gateway-service ports, the closed-link table and copying of the link record.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GatewayService.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "VpnLinkParams.h"
#include "VpnTestSupport.h"

namespace {

using Ranges = std::vector<VpnLinkParams::PortRange>;
using Ports = std::set<std::uint16_t>;

TEST(VpnLinkParamsPorts, EqualPairIsASinglePortAndARangeStandsOnce) {
    VpnLinkParams link;
    // A pair whose two numbers are equal goes into the set of single ports, not into the list of
    // ranges. 80 to 80 is therefore stored as the one port 80.
    link.PutAllowedTcpPorts({80, 80});
    EXPECT_EQ(link.allowedTcpPorts, Ports{80});
    EXPECT_TRUE(link.allowedTcpPortRanges.empty());

    link.PutAllowedTcpPorts({9000, 9001});
    link.PutAllowedTcpPorts({8000, 8010});
    link.PutAllowedTcpPorts({7000, 7005});
    link.PutAllowedTcpPorts({8000, 8010});
    // Putting a range that is already there moves it to the end. After three puts the list is
    // 9000, 8000, 7000 (by first port); putting 8000 to 8010 again gives 9000, 7000, 8000, still
    // with one entry for it.
    EXPECT_EQ(link.allowedTcpPortRanges, (Ranges{{9000, 9001}, {7000, 7005}, {8000, 8010}}));

    link.DeleteAllowedTcpPorts({9000, 9001});
    EXPECT_EQ(link.allowedTcpPortRanges, (Ranges{{7000, 7005}, {8000, 8010}}));
    link.DeleteAllowedTcpPorts({8000, 8010});
    EXPECT_EQ(link.allowedTcpPortRanges, (Ranges{{7000, 7005}}));
    // An equal pair is removed from the single ports, just as it was added there.
    link.DeleteAllowedTcpPorts({80, 80});
    link.DeleteAllowedTcpPorts({81, 81});  // absent: nothing happens
    EXPECT_TRUE(link.allowedTcpPorts.empty());
}

TEST(VpnLinkParamsPorts, PortTestsCoverSinglesAndInclusiveRanges) {
    VpnLinkParams link;
    link.PutAllowedUdpPorts({53, 53});
    link.PutAllowedUdpPorts({6000, 6010});
    link.PutAllowedTcpPorts({22, 22});
    struct Case {
        std::uint16_t port;
        bool udp, tcp;
    };
    // Both ends of the range 6000 to 6010 are allowed, and its neighbours 5999 and 6011 are not.
    // Ports 53 and 22 show that the UDP and TCP sets are kept apart: each is open for one protocol
    // and closed for the other.
    for (const Case& c : {Case{53, true, false}, Case{22, false, true}, Case{5999, false, false},
                          Case{6000, true, false}, Case{6010, true, false}, Case{6011, false, false}}) {
        EXPECT_EQ(link.UdpPortAllowed(c.port), c.udp) << c.port;
        EXPECT_EQ(link.TcpPortAllowed(c.port), c.tcp) << c.port;
    }
    // Clears the single UDP ports and the UDP ranges together, which is why both 53 and 6005 are
    // refused afterwards. The TCP ports are untouched.
    link.ClearAllowedUdpPorts();
    EXPECT_FALSE(link.UdpPortAllowed(53));
    EXPECT_FALSE(link.UdpPortAllowed(6005));
    EXPECT_TRUE(link.TcpPortAllowed(22));
}

TEST(VpnLinkParamsPorts, UdpPutsAreLogged) {
    VpnLinkParams link;
    LogCapture log;
    link.PutAllowedUdpPorts({53, 53});
    link.PutAllowedUdpPorts({6000, 6010});
    // A single port is logged as one number and a range as "first to last", so the two forms have
    // to be matched separately.
    EXPECT_EQ(log.Count(Log::INFO, "PutAllowedUdpPorts: 53"), 1);
    EXPECT_EQ(log.Count(Log::INFO, "PutAllowedUdpPorts: 6000 to 6010"), 1);
}

GatewayService Service(const char* target, PortPairList mappedTcp, PortPairList targetTcp,
                       PortPairList mappedUdp, PortPairList targetUdp) {
    GatewayService s;
    s.mTargetIp = target;
    s.mMappedTcpPorts = mappedTcp;
    s.mTargetTcpPorts = targetTcp;
    s.mMappedUdpPorts = mappedUdp;
    s.mTargetUdpPorts = targetUdp;
    return s;
}

// A local target opens mapped and target ports; another target with different mapped ports
// opens the mapped ports only; no mapped ports (or the same ones) open the target ports.
TEST(VpnLinkParamsServices, MappedAndTargetPortsByTarget) {
    // A std::map is walked in key order, so the letter prefixes fix the order in which the
    // services are handled. The expected range lists depend on that: c-lan's 6000 to 6001 comes
    // before d-unmapped's 3478 to 3479.
    std::map<std::string, GatewayService> services;
    services["a-local"] = Service("127.0.0.1", {{8080, 8080}}, {{80, 80}}, {{5353, 5353}}, {{53, 53}});
    services["b-localhost"] = Service("localhost", {{9443, 9443}}, {{443, 443}}, {}, {});
    services["c-lan"] = Service("192.168.1.20", {{2222, 2222}}, {{22, 22}}, {{6000, 6001}}, {{7000, 7001}});
    services["d-unmapped"] = Service("192.168.1.21", {}, {{3389, 3389}}, {}, {{3478, 3479}});
    services["e-same"] = Service("192.168.1.22", {{5900, 5901}}, {{5900, 5901}}, {}, {});
    VpnLinkParams link;
    link.PutAllowedPorts(services);
    // The two local targets give 8080, 80, 9443 and 443. c-lan is another machine with a different
    // mapped port, so 2222 is opened and its target port 22 is not. d-unmapped has no mapping and
    // gives its target port 3389.
    EXPECT_EQ(link.allowedTcpPorts, (Ports{80, 443, 2222, 3389, 8080, 9443}));
    // Mapped and target ports of e-same are the same range, which appears once.
    EXPECT_EQ(link.allowedTcpPortRanges, (Ranges{{5900, 5901}}));
    EXPECT_EQ(link.allowedUdpPorts, (Ports{53, 5353}));
    EXPECT_EQ(link.allowedUdpPortRanges, (Ranges{{6000, 6001}, {3478, 3479}}));
}

TEST(VpnLinkParamsServices, PutAllowedServicesAsksTheClientServices) {
    vpntest::FakeClientServices client;
    client.services["ssh"] = Service("127.0.0.1", {{22, 22}}, {{22, 22}}, {}, {});
    VpnClientServices::Set(&client);
    VpnLinkParams link;
    link.PutAllowedTcpPorts({8000, 8000});
    LogCapture log;
    link.PutAllowedServices(SecureName("desk.alice.acme.tav"), SecureName("laptop.bob.acme.tav"),
                            vpntest::Ip("100.72.9.9"));
    // The fake is a local object, so the global pointer to it is cleared before the test ends.
    // This is done ahead of the checks because nothing after this point needs it.
    VpnClientServices::Set(nullptr);
    // 22 comes from the service and 8000 was put in before the call.
    EXPECT_EQ(link.allowedTcpPorts, (Ports{22, 8000}));  // nothing cleared first
    EXPECT_EQ(log.Count(Log::EVENT, "PutAllowedServices: desk.alice.acme.tav -> laptop.bob.acme.tav "
                                    "services: 1 remoteAddress 100.72.9.9"),
              1);
}

// The closed-link table and the clock are static and shared by all links in the process. Both are
// set up before a test and reset after it, so entries and fake time do not leak into other tests.
class ClosedLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        VpnLinkParams::SetClock(&vpntest::FakeNow);
        // The table is guarded by its own mutex. The locker holds it until the end of the method,
        // so the clear runs under the lock.
        MutexLocker lock(&VpnLinkParams::mClosedVpnInfosMutex);
        VpnLinkParams::mClosedVpnInfos.clear();
    }
    void TearDown() override {
        VpnLinkParams::SetClock(nullptr);
        MutexLocker lock(&VpnLinkParams::mClosedVpnInfosMutex);
        VpnLinkParams::mClosedVpnInfos.clear();
    }
    static VpnLinkParams Link() {
        VpnLinkParams link;
        link.myCommonName = "desk.alice.acme.tav";
        link.remoteCommonName = "laptop.bob.acme.tav";
        return link;
    }
};

// Closed at T; a new link at T+59 s gets the ports back, one at T+60 s gets nothing and the
// entry goes.
TEST_F(ClosedLinkTest, PortsComeBackWithinFiftyNineSeconds) {
    for (const long long after : {0LL, 59LL, 60LL, 61LL}) {
        // Called again by hand to empty the table for each age. The fake time is not reset and
        // keeps growing over the rounds, which does no harm because only the time between saving
        // and reading counts.
        SetUp();
        VpnLinkParams closing = Link();
        closing.PutAllowedUdpPorts({5000, 5000});
        closing.PutAllowedUdpPorts({5001, 5001});
        closing.SaveClosedVpnInfo();
        vpntest::gFakeSeconds += after;
        VpnLinkParams next = Link();
        next.remoteCommonName = "LAPTOP.bob.acme.tav";  // names compare without case
        // No services are given, so the ports found in the new link can only have come from the
        // closed-link entry. At 59 seconds both are restored; at 60 none are, and the same call
        // also removes the entry.
        next.PutAllowedPorts({});
        if (after <= 59) {
            EXPECT_EQ(next.allowedUdpPorts, (Ports{5000, 5001})) << after;
            EXPECT_EQ(VpnLinkParams::mClosedVpnInfos.size(), 1u) << after;  // the entry stays
        } else {
            EXPECT_TRUE(next.allowedUdpPorts.empty()) << after;
            EXPECT_TRUE(VpnLinkParams::mClosedVpnInfos.empty()) << after;
        }
    }
}

TEST_F(ClosedLinkTest, OneEntryPerNamePairTheLatestWins) {
    VpnLinkParams first = Link();
    first.PutAllowedUdpPorts({5000, 5000});
    first.SaveClosedVpnInfo();
    VpnLinkParams second = Link();
    second.PutAllowedUdpPorts({5002, 5002});
    second.SaveClosedVpnInfo();
    VpnLinkParams other = Link();
    other.myCommonName = "phone.alice.acme.tav";
    other.SaveClosedVpnInfo();
    // The first two links have the same pair of names, so the second save replaces the first. The
    // third has another own name and gets its own entry, which makes two. The replaced entry's
    // port 5000 is not merged in: the new link receives 5002 alone.
    EXPECT_EQ(VpnLinkParams::mClosedVpnInfos.size(), 2u);
    VpnLinkParams next = Link();
    next.PutAllowedPorts({});
    EXPECT_EQ(next.allowedUdpPorts, Ports{5002});
}

// After UpdateAllowedPorts a recorded source port is refused again unless a young closed-link
// entry restores it.
TEST_F(ClosedLinkTest, UpdateAllowedPortsKeepsOnlyRestoredSourcePorts) {
    VpnLinkParams link = Link();
    link.PutAllowedUdpPorts({5000, 5000});
    // The table is still empty here, so nothing restores port 5000 and it is dropped.
    link.UpdateAllowedPorts();
    EXPECT_FALSE(link.UdpPortAllowed(5000));
    link.PutAllowedUdpPorts({5000, 5000});
    // Has to come before the update: this saves the ports that UpdateAllowedPorts then brings
    // back. The fake clock has not moved, so the entry is 0 seconds old and still counts.
    link.SaveClosedVpnInfo();
    link.UpdateAllowedPorts();
    EXPECT_TRUE(link.UdpPortAllowed(5000));
}

TEST(VpnLinkParamsCopy, CopiesEveryField) {
    // The values set here differ from those of an empty record, so a field left out of the copy
    // shows up. For example peerVersion is 9 where the default is 11, and the cookies are not 0.
    VpnLinkParams a;
    a.myCommonName = "desk.alice.acme.tav";
    a.myCertId = 7;
    a.remoteCommonName = "laptop.bob.acme.tav";
    a.uuid.mBytes[0] = 0xAB;
    a.uuidValid = true;
    a.myCookie = 0x01020304;
    a.remoteCookie = 0x05060708;
    a.myPrivateAddress = vpntest::Block("100.72.5.7", "255.255.0.0");
    a.remotePrivateAddress = vpntest::Block("100.72.9.9", "255.255.0.0");
    a.PutAllowedTcpPorts({22, 22});
    a.PutAllowedTcpPorts({8000, 8010});
    a.PutAllowedUdpPorts({53, 53});
    a.PutAllowedUdpPorts({6000, 6001});
    a.usingRelay = true;
    a.remotePrimaryMac = MacAddress(std::string("02:00:00:00:00:01"));
    a.AddConnectMessageInfo(AuditMessage("VpnConnect", TimeClass(0), "a", "b", "step"));
    a.organization = "acme";
    a.useWireguard = true;
    a.peerVersion = 9;

    VpnLinkParams b(a);
    VpnLinkParams c;
    c = a;
    c = c;  // self-assignment changes nothing
    // Checks the copy constructor (b) and the assignment operator (c) against the same list. A new
    // field in the record has to be added to the source above and to this loop to be covered.
    for (const VpnLinkParams* x : {&b, &c}) {
        EXPECT_EQ(x->myCommonName, a.myCommonName);
        EXPECT_EQ(x->myCertId, 7u);
        EXPECT_EQ(x->remoteCommonName, a.remoteCommonName);
        EXPECT_EQ(x->uuid.mBytes[0], 0xAB);
        EXPECT_TRUE(x->uuidValid);
        EXPECT_EQ(x->myCookie, 0x01020304u);
        EXPECT_EQ(x->remoteCookie, 0x05060708u);
        EXPECT_EQ(x->myPrivateAddress.mAddress, a.myPrivateAddress.mAddress);
        EXPECT_EQ(x->remotePrivateAddress.mAddress, a.remotePrivateAddress.mAddress);
        EXPECT_EQ(x->allowedTcpPorts, a.allowedTcpPorts);
        EXPECT_EQ(x->allowedTcpPortRanges, a.allowedTcpPortRanges);
        EXPECT_EQ(x->allowedUdpPorts, a.allowedUdpPorts);
        EXPECT_EQ(x->allowedUdpPortRanges, a.allowedUdpPortRanges);
        EXPECT_TRUE(x->usingRelay);
        EXPECT_FALSE(x->remotePrimaryMac != a.remotePrimaryMac);
        EXPECT_EQ(x->connectMessages.size(), 1u);
        EXPECT_EQ(x->organization, "acme");
        EXPECT_TRUE(x->useWireguard);
        EXPECT_EQ(x->peerVersion, 9);
        EXPECT_FALSE(x->defaultForwardingVpn);
    }
    VpnLinkParams empty;
    // The state of a record that nobody has filled in: version 11, no valid uuid, cookie 0 and an
    // empty organization.
    EXPECT_EQ(empty.peerVersion, 11);
    EXPECT_FALSE(empty.uuidValid);
    EXPECT_EQ(empty.myCookie, 0u);
    EXPECT_EQ(empty.organization, "");
}

}  // namespace
