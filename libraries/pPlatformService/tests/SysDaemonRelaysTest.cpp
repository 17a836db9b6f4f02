// The relay and NAT roads of an enrolled daemon through its own hosts: a relay list pushed by the
// connect-server double is measured (two relays answer, one is refused by nft and reported back
// in a DropRelayMsg), kept in the registrar's cache file, and its two relays' STUN services test
// the NAT (the STUN double records the binding requests, the tester's file of the network is
// written); after a restart the list comes back from the cache.
//
//   [laptop] 198.18.66.2 ---veth--- 198.18.66.1 [svc: connect-server double :443,
//                                                relay double :7789 on .21 .22 .23 (.23 refused),
//                                                STUN double on .21 .22, ports 3478 3479]
//
// The device host has its own network, IPC, PID and mount namespaces, its own HOME and its own
// installation folders (key store, trust file).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "EnrolledDevice.h"
#include "PkiStores.h"
#include "RelayDouble.h"
#include "RelayListMsg.h"
#include "StunDouble.h"
#include "TestSupport.h"
#include "mtype.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 60000;
constexpr const char* kLaptop = "laptop.alice.acme.tcom";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Device {
    std::string dir;
    const testsupport::NetNs* ns = nullptr;
    std::string Base() const { return dir + "/laptop"; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
};

// Starts the daemon and waits for its login; the pid, or -1.
pid_t StartDaemon(const Device& d, const std::string& out) {
    const pid_t pid = daemontest::Spawn({daemontest::Daemon(), "-b"}, out);
    if (pid <= 0) return -1;
    const std::string login = std::string("pCSSocket::HandleClientConnectAck_CONNECTED called for [") + kLaptop + "]";
    if (!WaitFor([&] { return daemontest::Running(d.Log()) && Count(d.Log(), login) >= 1; }, kWaitMs)) {
        ::kill(pid, SIGKILL);
        daemontest::WaitExit(pid, daemontest::kStopWaitMs);
        return -1;
    }
    return pid;
}

std::vector<unsigned char> RelayList() {
    const auto relay = [](const char* address, const char* name) {
        tav::IPAddr a;
        a.Put(address);
        return IpDestination(a, 7789, IpDestination::kProtocolTcp, name);
    };
    const RelayListMsg list(testbedpki::kConnectName, testbedpki::kConnectCertId,
                            {relay("198.18.66.21", "relay1.acme.tcom"), relay("198.18.66.22", "relay2.acme.tcom"),
                             relay("198.18.66.23", "relay3.acme.tcom")},
                            {{3478, 3479}, {3478, 3479}, {3478, 3479}});
    Binary packed;
    list.PackMessage(packed);
    return {packed.GetData() + Binary::kHeaderSize, packed.GetData() + packed.GetTotalSize()};
}

int RunDevice(const Device& d, const testsupport::ConnectServerDouble& server, const testsupport::StunDouble& stun) {
    std::string error;
    std::filesystem::create_directories(d.Home());
    if (!testbeddevice::MountInstallationFolders(d.ns->Name(), d.Base() + "/install", error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("HOME", d.Home().c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (d.Base() + "/netservices.json").c_str(), 1);
    testbeddevice::Enrolment enrolment;
    enrolment.pkiDir = d.dir + "/pki";
    enrolment.file = "id-alice-laptop";
    enrolment.name = kLaptop;
    enrolment.connectServer = "198.18.66.1";
    if (!testbeddevice::Enrol(enrolment, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");

    pid_t pid = StartDaemon(d, d.Base() + "/stdout.log");
    struct Stopper {
        pid_t& pid;
        ~Stopper() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            daemontest::WaitExit(pid, daemontest::kStopWaitMs);
        }
    } stopper{pid};
    SIDE_CHECK(pid > 0);
    SIDE_CHECK(server.WaitForReceived(mtype::FindRelayMsg, kLaptop, kWaitMs));

    // The list: measured, the refused relay reported back, the answering ones kept.
    SIDE_CHECK(server.Push(RelayList(), "RelayListMsg", kLaptop, true) == "ok");
    // The refused relay is dropped once its connect fails, which may be after the others answered.
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), " Confirmed relay") >= 2; }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), " Dropping relay3.acme.tcom") >= 1; }, kWaitMs));
    SIDE_CHECK(Count(d.Log(), " Dropping relay3.acme.tcom") == 1);
    SIDE_CHECK(Count(d.Log(), " Confirmed relay1.acme.tcom @ ") == 1);
    SIDE_CHECK(Count(d.Log(), " Confirmed relay2.acme.tcom @ ") == 1);
    SIDE_CHECK(server.WaitForReceived(mtype::DropRelayMsg, kLaptop, kWaitMs));
    const auto drops = server.Received(mtype::DropRelayMsg, kLaptop);
    SIDE_CHECK(!drops.empty() && drops.front().find("relay3.acme.tcom") != std::string::npos &&
               drops.front().find("relay1.acme.tcom") == std::string::npos);
    SIDE_CHECK(WaitFor([&] { return std::filesystem::exists(d.Home() + "/.tavoria/cache/RelayLocations/acme.tcom"); },
                       kWaitMs));

    // The NAT test against the two relays' STUN services (the faster relay is test server 1: both
    // its ports; the other one's alternate port), classified as an open network (no NAT: one
    // mapping per socket), and the size test's largest request to server 1.
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "NatTester::RunTest - Done. Success [true]") >= 1; }, kWaitMs));
    SIDE_CHECK(!stun.Events("received", {"\"at\": \"198.18.66.21:"}).empty());
    SIDE_CHECK(!stun.Events("received", {"\"at\": \"198.18.66.22:"}).empty());
    SIDE_CHECK(!stun.Events("received", {":3478\"", "\"testSize\": 0"}).empty());
    SIDE_CHECK(!stun.Events("received", {":3479\"", "\"testSize\": 0"}).empty());
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "NatTester::RunTest Results: (path = ") >= 1; }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return !stun.Events("received", {"\"testSize\": 1450"}).empty(); }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "mAnalysisComplete true mNeedsNatTest: false") >= 1; }, kWaitMs));

    // After a restart the list comes back from the cache.
    ::kill(pid, SIGTERM);
    SIDE_CHECK(daemontest::WaitExit(pid, daemontest::kStopWaitMs) >= 0);
    pid = StartDaemon(d, d.Base() + "/stdout2.log");
    SIDE_CHECK(pid > 0);
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "RelayServiceLocation::LoadRelaysFromCache: acme.tcom: 2 relays") >= 1; },
                       kWaitMs));
    SIDE_CHECK(Count(d.Log(), "Unconnected seam: ClientServicesHost::TakeRelayList") == 0);
    SIDE_CHECK(Count(d.Log(), "Unconnected seam: ConnectLinkHost::HasValidRelay") == 0);
    return 0;
}

class SysDaemonRelays : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v nft").status != 0) GTEST_SKIP() << "needs dig and nft";
    }
};

TEST_F(SysDaemonRelays, APushedListIsMeasuredCachedAndTestsTheNat) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs laptopNs("nameserver 198.18.66.1\n");
    testsupport::Veth veth(svc, "198.18.66.1", laptopNs, "198.18.66.2");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.66.1");
    for (const char* a : {"198.18.66.21", "198.18.66.22", "198.18.66.23"})
        svc.MustExec(std::string("ip addr add ") + a + "/32 dev " + veth.NameA());
    // The third relay refuses every connect.
    svc.MustExec("nft add table inet relaylab && nft add chain inet relaylab in '{ type filter hook input priority 0; }' "
                 "&& nft add rule inet relaylab in ip daddr 198.18.66.23 tcp dport 7789 reject with tcp reset");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);
    testsupport::RelayDouble relay(dir.Path() + "/pki", svc, 7789);
    testsupport::StunDouble stun(svc, {"198.18.66.21", "198.18.66.22"}, {3478, 3479});

    Device laptop{dir.Path(), &laptopNs};
    const int result = laptopNs.ForkIn([&] { return RunDevice(laptop, server, stun); }, true, true);
    EXPECT_EQ(result, 0) << "--- stdout\n"
                         << ReadFile(laptop.Base() + "/stdout.log") << "\n--- log (tail)\n"
                         << Shell("tail -n 300 '" + laptop.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output
                         << "\n--- the double\n"
                         << server.Messages();
}

}  // namespace
