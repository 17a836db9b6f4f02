// The roads of an enrolled daemon through its own hosts, against the connect-server double: the
// relay list asked for at login, local CNAMEs loaded at start, pushed account updates and peer
// cards applied (a cache request for an added peer, a picture in the icon folder, a picture
// asked for a new card), a cache request of its own once the time-to-live is over, and a
// Disconnect said to the connect server when the daemon stops. Last, the list of the seams the
// run reached that no part of the daemon has taken over ("Unconnected seam" in the log).
//
//   [laptop] 198.18.64.2 ---veth--- 198.18.64.1 [svc: connect-server double :443]
//
// The device host has its own network, IPC, PID and mount namespaces, its own HOME and its own
// installation folders (key store, trust file).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "DnsCap.h"
#include "EnrolledDevice.h"
#include "PeerInfoMsg.h"
#include "TestSupport.h"
#include "UpdateImage.h"
#include "UpdatePeerPolicy.h"
#include "mtype.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 60000;
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kConnect = "connect.acme.tcom";
constexpr const char* kCName = "files.example.tcom";

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The names of the "Unconnected seam: <name>" lines of a log.
std::set<std::string> UnconnectedSeams(const std::string& log) {
    static const std::string marker = "Unconnected seam: ";
    std::set<std::string> out;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        out.insert(log.substr(start, log.find('\n', start) - start));
    }
    return out;
}

struct Device {
    std::string dir;  // the test's folder: PKI, device folder
    const testsupport::NetNs* ns = nullptr;
    std::string Base() const { return dir + "/laptop"; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
};

// The device from its enrolment to the daemon's stop; 0 when every check held.
int RunDevice(const Device& d, const testsupport::ConnectServerDouble& server) {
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
    enrolment.connectServer = "198.18.64.1";
    if (!testbeddevice::Enrol(enrolment, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");

    // A local CNAME for the device's own name, in the file the start loads (no web command).
    {
        Binary block;
        DnsCap::PackLocalCNames({{DomainName(kCName), {SecureName(kLaptop)}}}, block);
        std::filesystem::create_directories(d.Home() + "/.tavoria/config");
        SIDE_CHECK(!block.UnPackToFile(d.Home() + DnsCap::kLocalCNamesFile));
    }

    pid_t pid = daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout.log");
    struct Stopper {
        pid_t& pid;
        ~Stopper() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            daemontest::WaitExit(pid, daemontest::kStopWaitMs);
        }
    } stopper{pid};
    SIDE_CHECK(pid > 0);
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()) && daemontest::Port53Bound(); }, kWaitMs));
    const std::string login = std::string("pCSSocket::HandleClientConnectAck_CONNECTED called for [") + kLaptop + "]";
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) >= 1; }, kWaitMs));

    // The login asks for the registrar's relays, on the identity's own link.
    SIDE_CHECK(server.WaitForReceived(mtype::FindRelayMsg, kLaptop, kWaitMs));

    // The local CNAME answers the device's own private address.
    std::string address;
    WaitFor(
        [&] {
            address = Trimmed(Shell(std::string("dig +time=5 +tries=1 +short @127.0.0.1 ") + kCName + " A").output);
            return address.find("100.72.") != std::string::npos;
        },
        kWaitMs);
    std::fprintf(stderr, "%s answers %s\n", kCName, address.c_str());
    SIDE_CHECK(address.find("100.72.") != std::string::npos);

    // A peer user added by the server: the identity asks for its caches again.
    const size_t cacheRequests = server.Received(mtype::UpdateClientCache, kLaptop).size();
    const UpdatePeerPolicy add(DomainName(kConnect), SecureName("*.bob.acme.tcom"), UpdateMessage::ADD);
    SIDE_CHECK(server.Push(add, "UpdatePeerPolicy ADD", kLaptop) == "ok");
    SIDE_CHECK(WaitFor([&] { return server.Received(mtype::UpdateClientCache, kLaptop).size() > cacheRequests; },
                       kWaitMs));

    // A pushed picture lands in the user's icon folder.
    UpdateImage image;
    image.senderCommonName = kConnect;
    image.mUserName = "bob.acme.tcom";
    image.mFileExtension = "jpg";
    const std::string bytes = "\xff\xd8 picture";
    image.mImage = Binary(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
    SIDE_CHECK(server.Push(image, "UpdateImage", kLaptop) == "ok");
    SIDE_CHECK(WaitFor([&] { return std::filesystem::exists(d.Home() + "/.tavoria/cache/icons/bob.acme.tcom.jpg"); },
                       kWaitMs));

    // A card of a new peer user: stored, and its picture asked for.
    PeerInfoMsg card;
    card.senderCommonName = kConnect;
    card.to = SecureName(kLaptop);
    card.peer = DomainName("carol.acme.tcom");
    card.mPeerUserInfo.mFirstName = "Carol";
    SIDE_CHECK(server.Push(card, "PeerInfoMsg", kLaptop) == "ok");
    SIDE_CHECK(server.WaitForReceived(mtype::RequestImages, kLaptop, kWaitMs));

    // No cache answer came (the double only records the requests), so the caches' time-to-live
    // is over: the run loop's cache check asks again on its own, without a push.
    const size_t asked = server.Received(mtype::UpdateClientCache, kLaptop).size();
    SIDE_CHECK(WaitFor([&] { return server.Received(mtype::UpdateClientCache, kLaptop).size() > asked; }, kWaitMs));

    // The stop says goodbye to the connect server before the link closes.
    SIDE_CHECK(server.Received(mtype::Disconnect, kLaptop).empty());
    ::kill(pid, SIGTERM);
    const int status = daemontest::WaitExit(pid, daemontest::kStopWaitMs);
    pid = 0;
    SIDE_CHECK(status >= 0);
    SIDE_CHECK(server.WaitForReceived(mtype::Disconnect, kLaptop, 10000));

    // Every seam this run reached has been taken over by the daemon's own hosts: any one logged
    // is a road left open.
    const std::set<std::string> seams = UnconnectedSeams(d.Log());
    std::string list;
    for (const std::string& seam : seams) list += " " + seam;
    std::fprintf(stderr, "unconnected seams:%s\n", list.empty() ? " none" : list.c_str());
    SIDE_CHECK(seams.empty());
    return 0;
}

class SysDaemonWiring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v nft").status != 0) GTEST_SKIP() << "needs dig and nft";
    }
};

TEST_F(SysDaemonWiring, TheDaemonsOwnHostsCarryUpdatesRelayRequestsLocalCNamesAndTheStopsDisconnect) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs laptopNs("nameserver 198.18.64.1\n");
    testsupport::Veth veth(svc, "198.18.64.1", laptopNs, "198.18.64.2");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.64.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    Device laptop{dir.Path(), &laptopNs};
    const int result = laptopNs.ForkIn([&] { return RunDevice(laptop, server); }, true, true);
    EXPECT_EQ(result, 0) << "--- stdout\n"
                         << ReadFile(laptop.Base() + "/stdout.log") << "\n--- log (tail)\n"
                         << Shell("tail -n 300 '" + laptop.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output
                         << "\n--- the double\n"
                         << server.Messages();
}

}  // namespace
