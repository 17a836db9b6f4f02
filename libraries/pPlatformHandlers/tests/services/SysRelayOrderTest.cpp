// A new relay list is measured against relay doubles behind a router whose userspace delay line
// (testbed/natlab/delayline.py) holds the packets to relay 1 for 20 ms and to relay 2 for 5 ms;
// relay 3 refuses every connect (nft). The list comes out fastest first, relay 3 is reported as
// removed, and the log has two "Confirmed" lines and one "Dropping" line.
//
//   [dev] 198.18.68.2 ---veth--- 198.18.68.1 [router: dl0 delay line] 198.18.69.1 ---veth---
//         198.18.69.2 [relays: relay double :7789 on .21 .22 .23]

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "LogCapture.h"
#include "PkiStores.h"
#include "PyHelper.h"
#include "RelayDouble.h"
#include "RelayServiceLocation.h"
#include "TestSupport.h"

namespace {

using testsupport::NetNs;
using testsupport::Shell;

IpDestination Relay(const std::string& address, const std::string& name) {
    tav::IPAddr a;
    a.Put(address);
    return IpDestination(a, 7789, IpDestination::kProtocolTcp, name);
}

class SysRelayOrder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v nft && command -v python3").status != 0) GTEST_SKIP() << "needs nft and python3";
    }
};

TEST_F(SysRelayOrder, FastestFirstAndTheRefusedOneRemoved) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    NetNs dev, router, relays;
    testsupport::Veth lan(dev, "198.18.68.2", router, "198.18.68.1");
    testsupport::Veth wan(router, "198.18.69.1", relays, "198.18.69.2");
    dev.MustExec("ip route add default via 198.18.68.1");
    relays.MustExec("ip route add default via 198.18.69.1");
    for (const char* a : {"198.18.69.21", "198.18.69.22", "198.18.69.23"})
        relays.MustExec(std::string("ip addr add ") + a + "/32 dev " + wan.NameB());
    relays.MustExec("nft add table inet lab && nft add chain inet lab in '{ type filter hook input priority 0; }' && "
                    "nft add rule inet lab in ip daddr 198.18.69.23 tcp dport 7789 reject with tcp reset");
    router.MustExec("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
    PyHelper delay("import sys; sys.argv=['delayline','dl0','198.18.69.21=20','198.18.69.22=5']; exec(open('" +
                       std::string(TAV_TESTBED_DIR) + "/natlab/delayline.py').read())",
                   router.Name());
    ASSERT_EQ(delay.FirstLine(), "ready");
    router.MustExec("ip link set dl0 up && sysctl -qw net.ipv4.conf.dl0.rp_filter=0 && "
                    "ip route add 198.18.69.21/32 dev dl0 table 200 && ip route add 198.18.69.22/32 dev dl0 table 200 && "
                    "ip rule add iif dl0 lookup main pref 100 && ip rule add to 198.18.69.16/28 lookup 200 pref 200");
    testsupport::RelayDouble relay(dir.Path() + "/pki", relays, 7789);
    testsupport::TempDir out;

    const int rc = dev.ForkIn([&] {
        testsupport::TempHome home;
        RelayServiceLocation::gStunTaskStarterForTest = [](RelayServiceLocation* copy) { delete copy; };
        std::map<IpDestination, RelayData> list;
        for (const auto& [address, name] : std::vector<std::pair<std::string, std::string>>{
                 {"198.18.69.21", "relay1.acme.tcom"}, {"198.18.69.22", "relay2.acme.tcom"},
                 {"198.18.69.23", "relay3.acme.tcom"}}) {
            RelayData d;
            d.destination = Relay(address, name);
            d.stunPorts = {3478, 3479};
            list[d.destination] = d;
        }
        LogCapture log;
        RelayServiceLocation location(SecureName("laptop.alice.acme.tcom"));
        std::set<IpDestination> removed;
        location.PutRelays(list, removed);
        std::ofstream f(out.Path() + "/result");
        for (const auto& d : location.GetAddresses()) f << d.mHostName << " ";
        f << "| ";
        for (const auto& d : removed) f << d.mHostName << " ";
        f << "| " << log.Count(Log::EVENT, ".* Confirmed relay[12]\\.acme\\.tcom @ [0-9]+ us") << " "
          << log.Count(Log::EVENT, ".* Dropping relay3\\.acme\\.tcom");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(testsupport::ReadFile(out.Path() + "/result"),
              "relay2.acme.tcom relay1.acme.tcom | relay3.acme.tcom | 2 1");
    // The validation connects reached the double (and were let go).
    // (the double records a connection from its own thread, maybe after the test's checks began).
    EXPECT_TRUE(testsupport::WaitFor([&] { return relay.Events("connected").size() >= 2u; }, 5000))
        << relay.Records();
}

}  // namespace
