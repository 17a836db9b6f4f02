// The NAT tester behind real address translation: a router namespace masquerades the device's LAN
// with nftables, the STUN double answers on two addresses and two ports on the public side.
//
//   [dev] 192.168.7.2 ---veth--- 192.168.7.1 [router: nft masquerade] 198.18.67.1 ---veth---
//         198.18.67.2, 198.18.67.3 [pub: STUN double :3478 :3479]
//
// Plain masquerade keeps one public port per socket (endpoint independent) and does not hairpin;
// "masquerade fully-random" gives every destination its own port; a router that drops UDP
// datagrams over 1300 bytes leaves 1250 as the largest size; the file of the network makes a
// second test task skip. Every namespace and rule goes with the test's namespaces.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "NatTester.h"
#include "ProtocolDecoders.h"
#include "StunDouble.h"
#include "TestSupport.h"

namespace {

using testsupport::NetNs;
using testsupport::Shell;

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

struct Lab {
    NetNs dev, router, pub;
    testsupport::Veth lan{dev, "192.168.7.2", router, "192.168.7.1"};
    testsupport::Veth wan{router, "198.18.67.1", pub, "198.18.67.2"};
    Lab(const std::string& masquerade, const std::string& extraRule) {
        dev.MustExec("ip route add default via 192.168.7.1");
        pub.MustExec("ip addr add 198.18.67.3/24 dev " + wan.NameB());
        router.MustExec("sysctl -qw net.ipv4.ip_forward=1");
        router.MustExec("nft add table ip lab && nft add chain ip lab post '{ type nat hook postrouting priority 100; }' "
                        "&& nft add rule ip lab post oifname " + wan.NameA() + " " + masquerade);
        if (!extraRule.empty())
            router.MustExec("nft add chain ip lab filt '{ type filter hook forward priority 0; }' && nft add rule ip lab filt " +
                            extraRule);
    }
};

// Runs the tester's binding and size tests in the device namespace; the status bits, or -1.
int Classify(const Lab& lab, bool sizeTest, uint32_t* maxUdp) {
    testsupport::TempDir out;
    const int rc = lab.dev.ForkIn([&] {
        std::unique_ptr<NatTester> tester(NatTester::CreateForTest());
        tester->Init(Ip("198.18.67.2"), 443, 3478, 3479, Ip("198.18.67.3"), 443, 3479);
        if (!tester->RunStunTests(3, true)) return 1;
        if (sizeTest) tester->RunUdpSizeTest();
        std::ofstream(out.Path() + "/result") << tester->mNatStatus << " " << tester->mMaxUdpSize << "\n";
        return 0;
    });
    if (rc != 0) return -1;
    std::ifstream in(out.Path() + "/result");
    int status = -1;
    uint32_t size = 0;
    in >> status >> size;
    if (maxUdp != nullptr) *maxUdp = size;
    return status;
}

class SysNatLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v nft").status != 0) GTEST_SKIP() << "needs nft";
        RegisterProtocolDecoders();
    }
};

TEST_F(SysNatLab, MasqueradeKindsAndTheLargestDatagram) {
    struct Case {
        const char* name;
        const char* masquerade;
        const char* rule;
        bool endpointIndependent;
        uint32_t maxUdp;
    };
    const Case cases[] = {
        {"plain masquerade", "masquerade", "", true, 1450},
        {"fully random", "masquerade fully-random", "", false, 0},
        {"UDP over 1300 bytes dropped", "masquerade", "meta l4proto udp ip length gt 1300 drop", true, 1250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lab lab(c.masquerade, c.rule);
        testsupport::StunDouble stun(lab.pub, {"198.18.67.2", "198.18.67.3"}, {3478, 3479});
        // Answers name the other port: the fourth request of each socket.
        stun.SetControl("{\"altPort\": true}");
        uint32_t maxUdp = 0;
        const int status = Classify(lab, c.maxUdp != 0, &maxUdp);
        ASSERT_GE(status, 0);
        EXPECT_EQ((status & NatTester::NAT_ENDPOINT_INDEPENDENT) != 0, c.endpointIndependent)
            << NatTester::StatusText(static_cast<uint16_t>(status));
        EXPECT_EQ(status & NatTester::NAT_HAIRPINNING, 0) << NatTester::StatusText(static_cast<uint16_t>(status));
        if (c.maxUdp != 0) {
            EXPECT_EQ(maxUdp, c.maxUdp);
        }
        // The double saw the device only through the router's public address.
        EXPECT_TRUE(stun.Events("received", {"192.168.7."}).empty());
        EXPECT_FALSE(stun.Events("received", {"\"from\": \"198.18.67.1:"}).empty());
    }
}

TEST_F(SysNatLab, AKnownNetworkIsNotTestedAgainWithinItsTime) {
    Lab lab("masquerade", "");
    testsupport::StunDouble stun(lab.pub, {"198.18.67.2", "198.18.67.3"}, {3478, 3479});
    stun.SetControl("{\"altPort\": true}");
    testsupport::TempDir home;
    const int rc = lab.dev.ForkIn([&] {
        ::setenv("HOME", home.Path().c_str(), 1);
        NatTester* tester = NatTester::GetSingleton(Ip("198.18.67.2"), 443, 3478, 3479, Ip("198.18.67.3"), 443, 3479);
        if (!tester->RunTests(3, true)) return 1;
        LogCapture log;
        NatTester::DoTest(nullptr);
        if (log.Count(Log::EVENT, "NatTester: Skipping test\\. mNeedsNatTest is \\[false\\].*") != 1) return 2;
        // A test stamped more than 21599 s ago is run again.
        tester->mTestTimeStamp = TimeClass(-21700);
        tester->SaveToCache();
        NatTester::DoTest(nullptr);
        if (log.Count(Log::EVENT, "NatTester: Test finished") != 1) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // One file, named after the router's hardware address.
    EXPECT_EQ(Shell("ls '" + home.Path() + "/.tavoria/cache/NatStatus/' | grep -cE '^([0-9a-f]{2}_){5}[0-9a-f]{2}$'")
                  .output.substr(0, 1),
              "1");
}

}  // namespace
