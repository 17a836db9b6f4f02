// The main road of a device: a program looks up a peer's secure name, the local DNS server asks
// for a VPN on demand, the set-up handshake goes through the connect-server double, the link
// comes up on the device's tunnel, the waiting lookup is answered with the peer's private
// address, and a ping of that address reaches the peer.
//
// Each device is a process of its own in its own network, IPC, PID and mount namespaces: the
// DNS server on 127.0.0.1:53, client services with its identity and its peer, the real
// connect-server manager logged in to the double, the VPN handshake handler and listener, the
// private-address manager and the packet interceptor on a real TUN device. The double runs as
// its own process in a third namespace and routes between the two devices.
//
//   [alice ns] 198.18.46.2 ---veth--- 198.18.46.1 [svc ns: connect-server double :443]
//   [bob ns]   198.18.48.2 ---veth--- 198.18.48.1 [svc ns]   (svc forwards alice <-> bob)
//
// The devices meet through files in a folder of the test: each says when it is ready, and
// neither ends before alice's checks are done.

#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "BasePacketIntercept.h"
#include "CSSocketManager.h"
#include "CertStore.h"
#include "ConnectServerDouble.h"
#include "DeviceServicesHost.h"
#include "DnsCap.h"
#include "InterceptTestSupport.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "PacketIntercept.h"
#include "PkiStores.h"
#include "PrivateAddressManager.h"
#include "ProtocolDecoders.h"
#include "SecureName.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "VpnLinkTestBed.h"
#include "mtype.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"
#include "pPlatformService.h"

namespace {

using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
const std::string kConnect = testbedpki::kConnectName;

struct Device {
    std::string me;          // own identity
    std::string peer;        // the peer's device name
    std::string peerUser;    // the peer's user, allowed as a peer
    std::string file;        // own certificate in the test PKI
    std::string peerFile;    // the peer's certificate
    std::string address;     // the device's own (public) address
    std::string gateway;     // the double's end of the device's veth
    std::string block;       // the candidate block of its private addresses (both draw from one)
    bool asks = false;       // alice looks bob up
    std::string dir;         // the test's folder: PKI, homes, flag files
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The log lines at INFO and above of this device, kept in its folder for the test's report.
void SaveLog(const LogCapture& log, const std::string& path) {
    std::ofstream out(path);
    for (const auto& [level, text] : log.Lines()) out << level << " " << text << "\n";
}

int CountLines(const LogCapture& log, const std::string& part) {
    int n = 0;
    for (const auto& [level, text] : log.Lines())
        if (Has(text, part)) ++n;
    return n;
}

// Whether the tunnel table holds a VPN to the peer.
bool PeerKnown(const std::string& peer) {
    std::string stored;
    return BasePacketIntercept::PeerExists(SecureName(peer), stored);
}

// What a device needs before it can take part: its home, settings, certificate stores (own
// identity, the peer's certificate), the secure top-level name, its private-address candidates.
int Prepare(const Device& d) {
    const std::string home = d.dir + "/" + d.me;
    std::filesystem::create_directories(home + "/keystore");
    ::chmod((home + "/keystore").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (home + "/netservices.json").c_str(), 1);
    BaseOsUtils::SetDefaultHKey(home + "/settings.ini");
    platform::KeyFileStore::SetDirectory(home + "/keystore");
    std::string error;
    if (!testbedpki::InstallStores(d.dir + "/pki", d.file, d.me, 0, error)) {
        std::fprintf(stderr, "%s: %s\n", d.me.c_str(), error.c_str());
        return 1;
    }
    SIDE_CHECK(vpntest::AddCertificate(d.dir + "/pki", d.peerFile, CertStore::kPeersStore));
    {
        MutexLocker lock(&SecureName::mTopLevelNamesMutex);
        SecureName::mTopLevelNames = {DomainName("tcom")};
        SecureName::mTopLevelCacheTime = TimeClass(0);
    }
    {
        MutexLocker lock(&BaseOsUtils::gVpnAddressesMutex);
        AddressBlock block;
        block.mAddress.Put(d.block);
        block.mNetmask.PutIPv4(255, 255, 0, 0);
        BaseOsUtils::gVpnAddresses = {block};
        BaseOsUtils::gVpnAddressesCacheTime = TimeClass(0);
    }
    RegisterProtocolDecoders();
    return 0;
}

// One device from its start to the end of the test's checks; 0 when they all held.
int RunDevice(const Device& d) {
    Touch(d.dir + "/" + d.me + ".forked");
    LogCapture log;
    logger.SetLogLevel(Log::INFO, false);
    // However the device ends, its log is kept and the other device stops waiting for it.
    struct Saver {
        const LogCapture& log;
        std::string base;
        ~Saver() {
            SaveLog(log, base + ".log");
            Touch(base + ".done");
        }
    } saver{log, d.dir + "/" + d.me};
    if (Prepare(d) != 0) return 1;
    SIDE_CHECK(Shell("ip route add default via " + d.gateway).status == 0);
    AppState::SetNetworkConnection(true);
    AppState::mPrimaryIP.Put(d.address);
    {
        tav::IPAddr server;
        server.Put(d.gateway);
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        pCSSocket::gCSLocationMap[kConnect] = server;
    }

    // The tunnel: the interceptor on the VPN adapter's device, its read loop, its neighbours.
    PacketIntercept* intercept = PacketIntercept::GetSingleton(true);
    SIDE_CHECK(intercept != nullptr);
    // Its neighbours, as the daemon's start connects them.
    DeviceServicesHost::InstallDeviceHooks();
    intercept->Init();
    intercepttest::ReadLoop readLoop(intercept);
    // The device's private address (the interceptor's first update may be drawing it already).
    SIDE_CHECK(WaitFor([] { return !PrivateAddressManager::GetSingleton()->GetMyPrivateAddresses().empty(); }, kWaitMs));

    // Client services: the identity, its peer, started; the handshake handler; the listener.
    pClientServices* services = pClientServices::GetSingleton();
    const SecureName me(d.me);
    services->mIdentitiesLock.WriteLock();
    services->mIdentities[me] = services->NewIdentityInfo(me);
    services->mActiveIdentity = me;
    services->mIdentitiesLock.WriteUnlock();
    {
        MutexLocker lock(&services->mIdentityNamesMutex);
        services->mIdentityNames.insert(me);
    }
    services->AddPeer(me, DomainName(d.peerUser));
    services->mLoadingStatus = pClientServices::kStartupCompleted;
    pPlatformService::bRunning = true;
    pPlatformService::gPlatformReady = true;
    VpnHandshakeHandler::GetSingleton();
    pClientServices::_StartVpnListener();
    SIDE_CHECK(services->myVpnListener != nullptr);

    // Logged in to the double through the real connect-server manager.
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    pCSSocket* link = manager->GetSocket(me);
    SIDE_CHECK(link != nullptr);
    BaseThread::ReleaseInstance(link, "");
    SIDE_CHECK(WaitFor([&] { return manager->IsConnected(me); }, kWaitMs));

    DnsCap* cap = DnsCap::GetSingleton();
    cap->BindDnsSocket();
    Touch(d.dir + "/" + d.me + ".ready");
    SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".ready") || Exists(d.dir + "/" + d.peer + ".done"); },
                       kWaitMs));
    SIDE_CHECK(Exists(d.dir + "/" + d.peer + ".ready"));

    if (!d.asks) {
        // Bob: once alice's ping has passed, his end of the link is in his tunnel table.
        SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".pinged") || Exists(d.dir + "/" + d.peer + ".done"); },
                           3 * kWaitMs));
        SIDE_CHECK(Exists(d.dir + "/" + d.peer + ".pinged"));
        SIDE_CHECK(PeerKnown(d.peer));
        cap->_Close();
        return 0;
    }

    // The lookup waits while the VPN is set up. Two repeats follow during the set-up: while the
    // queue's thread sends the first request (it waits for its link's turn) the second waits in
    // the queue, and the third finds it there ("Already working on"); a repeat that reaches the
    // thread later meets the handshake's pending request instead. Either way the connect server
    // gets one request (the parent counts them at the double).
    const std::string digOut = d.dir + "/dig.out";
    const auto lookUp = [&](const std::string& options, const std::string& out) {
        return Shell("(dig " + options + " +tries=1 +short @127.0.0.1 " + d.peer + " A >" + out + " 2>&1; touch " + out +
                     ".end) </dev/null >/dev/null 2>&1 &")
                   .status == 0;
    };
    const auto added = [&] { return CountLines(log, "ConnectionStartThread::_AddConnection:"); };
    SIDE_CHECK(lookUp("+time=30", digOut));
    SIDE_CHECK(WaitFor([&] { return added() >= 1; }, kWaitMs));
    SIDE_CHECK(lookUp("+time=2", d.dir + "/dig2.out"));
    SIDE_CHECK(WaitFor([&] { return added() >= 2; }, kWaitMs));
    SIDE_CHECK(lookUp("+time=2", d.dir + "/dig3.out"));
    SIDE_CHECK(WaitFor([&] { return added() >= 3; }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return Exists(digOut + ".end"); }, kWaitMs));
    const std::string answer = testsupport::ReadFile(digOut);
    std::fprintf(stderr, "alice: the lookup answered: [%s]\n", answer.c_str());
    // The third request, and how many requests the thread had taken before it came.
    int requests = 0;
    int adds = 0;
    for (const auto& [level, text] : log.Lines()) {
        if (Has(text, "ConnectionStartThread::ThreadIterate: Requesting")) ++requests;
        if (!Has(text, "ConnectionStartThread::_AddConnection:") || ++adds < 3) continue;
        if (requests == 1) {
            // The thread was still sending the first request: the second waited in the queue.
            SIDE_CHECK(Has(text, "Already working on " + d.me + " -> " + d.peer));
        } else {
            std::fprintf(stderr, "alice: the queue had sent the second request before the third came: %s\n",
                         text.c_str());
            SIDE_CHECK(CountLines(log, "Has Active Request") >= 1);
        }
        break;
    }
    // The peer's private address: drawn from the shared candidate block, not one of ours. The
    // waiting lookup is answered when the tunnel is added; a set-up slower than a waiting
    // query's life (20.5 s, as on a loaded machine) drops it, and then a new lookup is answered
    // from the tunnel table at once.
    std::string address = answer;
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    if (address.rfind("100.72.", 0) != 0) {
        std::fprintf(stderr, "alice: the first lookup ended before the link was up; asking again\n");
        SIDE_CHECK(WaitFor([&] { return PeerKnown(d.peer); }, kWaitMs));
        WaitFor(
            [&] {
                address = Shell("dig +time=5 +tries=1 +short @127.0.0.1 " + d.peer + " A").output;
                while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
                return address.rfind("100.72.", 0) == 0;
            },
            kWaitMs);
    }
    SIDE_CHECK(address.rfind("100.72.", 0) == 0);
    SIDE_CHECK(!PrivateAddressManager::GetSingleton()->HasPrivateAddress(vpntest::Ip(address.c_str())));
    // Echo requests reach bob through the tunnel and the link and his replies come back (the
    // link may still be settling its UDP path when the lookup is answered).
    testsupport::CmdResult ping;
    const bool reached = WaitFor(
        [&] {
            ping = Shell("ping -c 1 -W 3 " + address);
            return ping.status == 0;
        },
        kWaitMs);
    if (!reached) std::fprintf(stderr, "alice: %s\n", ping.output.c_str());
    SIDE_CHECK(reached);
    Touch(d.dir + "/" + d.me + ".pinged");
    SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".done"); }, kWaitMs));
    cap->_Close();
    return 0;
}

class SysOnDemandVpn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v ping && command -v nft").status != 0)
            GTEST_SKIP() << "needs dig, ping and nft";
    }
};

TEST_F(SysOnDemandVpn, ALookupOfAPeerBringsItsVpnUpAndItsAddressAnswersPing) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs aliceNs;
    testsupport::NetNs bobNs;
    testsupport::Veth aliceVeth(svc, "198.18.46.1", aliceNs, "198.18.46.2");
    testsupport::Veth bobVeth(svc, "198.18.48.1", bobNs, "198.18.48.2");
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    const Device alice{vpntest::kAlice, vpntest::kBob, "bob.acme.tcom", "id-alice-laptop", "id-bob-laptop",
                       "198.18.46.2", "198.18.46.1", "100.72.0.0", true, dir.Path()};
    const Device bob{vpntest::kBob, vpntest::kAlice, "alice.acme.tcom", "id-bob-laptop", "id-alice-laptop",
                     "198.18.48.2", "198.18.48.1", "100.72.0.0", false, dir.Path()};
    int aliceResult = -1;
    int bobResult = -1;
    // One fork at a time (a fork while another thread holds stdio's lock would leave the child
    // that lock held for ever).
    std::thread bobThread([&] { bobResult = bobNs.ForkIn([&] { return RunDevice(bob); }, true, true); });
    WaitFor([&] { return Exists(dir.Path() + "/" + bob.me + ".forked"); }, kWaitMs);
    std::thread aliceThread([&] { aliceResult = aliceNs.ForkIn([&] { return RunDevice(alice); }, true, true); });
    aliceThread.join();
    bobThread.join();

    // Alice asked the connect server once.
    EXPECT_EQ(server.Received(mtype::InitiateConnection, alice.me).size(), 1u) << server.Messages();
    EXPECT_EQ(aliceResult, 0) << Shell("tail -n 200 " + dir.Path() + "/" + alice.me + ".log").output;
    EXPECT_EQ(bobResult, 0) << Shell("tail -n 200 " + dir.Path() + "/" + bob.me + ".log").output;
    if (aliceResult != 0) std::fprintf(stderr, "the double:\n%s\n", server.Messages().c_str());
}

}  // namespace
