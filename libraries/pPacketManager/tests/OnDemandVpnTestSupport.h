#pragma once
// Two devices for the on-demand VPN system tests.
//
// Each device is a process of its own in its own network, IPC, PID and mount namespaces: the
// DNS server on 127.0.0.1:53, client services with its identity and its peer, the real
// connect-server manager logged in to the double, the VPN handshake handler and listener, the
// private-address manager and the packet interceptor on a real TUN device, and the hooks the
// daemon installs. The double runs as its own process in a third namespace and routes between
// the two devices.
//
//   [alice ns] 198.18.46.2 ---veth--- 198.18.46.1 [svc ns: connect-server double :443]
//   [bob ns]   198.18.48.2 ---veth--- 198.18.48.1 [svc ns]   (svc forwards alice <-> bob)
//
// The devices meet through files in a folder of the test: "<name>.<step>" says that a device has
// reached a step, "<name>.done" that it has ended (however it ended), so that the other never
// waits for a device that is gone. A test gives each device a body that runs once the device is
// up; the body's checks return non-zero on the first failure (SIDE_CHECK), and the device's log,
// with the milliseconds since it started on every line, stays in the folder for the report.

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "BasePacketIntercept.h"
#include "CSSocketManager.h"
#include "CertStore.h"
#include "ConnectServerDouble.h"
#include "DeviceServicesHost.h"
#include "DnsCap.h"
#include "IPAddrPair.h"
#include "InterceptTestSupport.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "MutexLocker.h"
#include "PacketIntercept.h"
#include "PkiStores.h"
#include "PrivateAddressManager.h"
#include "ProtocolDecoders.h"
#include "SecureName.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "VpnLinkTestBed.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"
#include "pPlatformService.h"

namespace ondemand {

using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;

struct Device {
    std::string me;          // own identity
    std::string peer;        // the peer's device name
    std::string peerUser;    // the peer's user, allowed as a peer
    std::string file;        // own certificate in the test PKI
    std::string peerFile;    // the peer's certificate
    std::string address;     // the device's own (public) address
    std::string gateway;     // the double's end of the device's veth
    std::string block;       // the candidate block of its private addresses (both draw from one)
    std::string dir;         // the test's folder: PKI, homes, flag files
    const testsupport::ConnectServerDouble* server = nullptr;  // the double (its commands are files)
};

inline void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The device's log lines at INFO and above, each with the milliseconds since the device began.
class TimedLog : public Log::Listener {
public:
    struct Line {
        long long ms;
        Log::LOG_LEVEL level;
        std::string text;
    };

    TimedLog() : mStart(std::chrono::steady_clock::now()) { logger.SetListener(this); }
    ~TimedLog() override { logger.SetListener(nullptr); }
    TimedLog(const TimedLog&) = delete;
    TimedLog& operator=(const TimedLog&) = delete;

    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count();
        std::lock_guard<std::mutex> g(mMutex);
        mLines.push_back({ms, level, text});
    }
    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mLines;
    }
    int Count(const std::string& part) const {
        int n = 0;
        for (const Line& l : Lines())
            if (Has(l.text, part)) ++n;
        return n;
    }
    void Save(const std::string& path) const {
        std::ofstream out(path);
        for (const Line& l : Lines()) out << l.ms << " " << l.level << " " << l.text << "\n";
    }

private:
    const std::chrono::steady_clock::time_point mStart;
    mutable std::mutex mMutex;
    std::vector<Line> mLines;
};

// Whether the tunnel table holds a VPN to the peer.
inline bool PeerKnown(const std::string& peer) {
    std::string stored;
    return BasePacketIntercept::PeerExists(SecureName(peer), stored);
}

// The private addresses of the link between the two names, as the tunnel table has them
// (own, then the peer's); false when there is none.
inline bool LinkAddresses(const std::string& me, const std::string& peer, tav::IPAddrPair& out) {
    std::map<SecureNamePair, tav::IPAddrPair> active;
    BasePacketIntercept::GetActiveVpnPeers(active);
    const auto it = active.find(SecureNamePair(SecureName(me), SecureName(peer)));
    if (it == active.end()) return false;
    out = it->second;
    return true;
}

inline std::string PairText(const tav::IPAddrPair& p) { return p.first.GetStr() + " -> " + p.second.GetStr(); }

// What a device needs before it can take part: its home, settings, certificate stores (own
// identity, the peer's certificate), the secure top-level name, its private-address candidates.
inline int Prepare(const Device& d) {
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

// A device from its start: Start brings it up and logged in; the destructor closes its DNS
// server and ends its read loop.
class Node {
public:
    explicit Node(const Device& device) : d(device) {}
    ~Node() {
        if (cap != nullptr) cap->_Close();
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // 0 when the device is up, logged in, its DNS server bound and the peer up as well.
    int Start() {
        if (Prepare(d) != 0) return 1;
        SIDE_CHECK(Shell("ip route add default via " + d.gateway).status == 0);
        AppState::SetNetworkConnection(true);
        AppState::mPrimaryIP.Put(d.address);
        {
            tav::IPAddr server;
            server.Put(d.gateway);
            MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
            pCSSocket::gCSLocationMap[testbedpki::kConnectName] = server;
        }

        // The tunnel: the interceptor on the VPN adapter's device, its neighbours as the
        // daemon's start connects them, its read loop.
        intercept = PacketIntercept::GetSingleton(true);
        SIDE_CHECK(intercept != nullptr);
        DeviceServicesHost::InstallDeviceHooks();
        intercept->Init();
        readLoop = std::make_unique<intercepttest::ReadLoop>(intercept);
        // The device's private address (the interceptor's first update may be drawing it already).
        SIDE_CHECK(WaitFor([] { return !PrivateAddressManager::GetSingleton()->GetMyPrivateAddresses().empty(); },
                           kWaitMs));

        // Client services: the identity, its peer, started; the handshake handler; the listener.
        services = pClientServices::GetSingleton();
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
        manager = CSSocketManager::GetSingleton();
        pCSSocket* link = manager->GetSocket(me);
        SIDE_CHECK(link != nullptr);
        BaseThread::ReleaseInstance(link, "");
        SIDE_CHECK(WaitFor([&] { return manager->IsConnected(me); }, kWaitMs));

        cap = DnsCap::GetSingleton();
        cap->BindDnsSocket();
        Say("ready");
        SIDE_CHECK(Await("ready"));
        return 0;
    }

    // This device has reached a step.
    void Say(const std::string& step) const { Touch(d.dir + "/" + d.me + "." + step); }
    // Waits until the peer has reached a step; false when it ended first or did not get there.
    bool Await(const std::string& step, int ms = kWaitMs) const {
        const std::string base = d.dir + "/" + d.peer;
        WaitFor([&] { return Exists(base + "." + step) || Exists(base + ".done"); }, ms);
        return Exists(base + "." + step);
    }

    // dig at the device's DNS server; its output.
    std::string Dig(const std::string& args) const {
        return Shell("dig +tries=1 @127.0.0.1 " + args + " 2>&1").output;
    }
    // dig in the background, its output into out and "<out>.end" once it has ended.
    bool DigLater(const std::string& args, const std::string& out) const {
        return Shell("(dig +tries=1 @127.0.0.1 " + args + " >" + out + " 2>&1; touch " + out +
                     ".end) </dev/null >/dev/null 2>&1 &")
                   .status == 0;
    }
    // The InitiateConnection messages the double has received from this device.
    size_t Requests() const { return d.server->Received(mtype::InitiateConnection, d.me).size(); }

    const Device& d;
    TimedLog log;
    PacketIntercept* intercept = nullptr;
    std::unique_ptr<intercepttest::ReadLoop> readLoop;
    pClientServices* services = nullptr;
    CSSocketManager* manager = nullptr;
    DnsCap* cap = nullptr;
};

using Body = std::function<int(Node&)>;

// One device from its start to the end of its body; 0 when every check held. However it ends,
// its log is kept and the other device stops waiting for it. setUp, when given, runs in the
// device's process before it starts.
inline int RunDevice(const Device& d, const Body& body, const std::function<void()>& setUp = {}) {
    Touch(d.dir + "/" + d.me + ".forked");
    logger.SetLogLevel(Log::INFO, false);
    if (setUp) setUp();
    Node node(d);
    struct Saver {
        const Node& node;
        std::string base;
        ~Saver() {
            node.log.Save(base + ".log");
            Touch(base + ".done");
        }
    } saver{node, d.dir + "/" + d.me};
    if (node.Start() != 0) return 1;
    return body(node);
}

// The test bed: the test PKI, the three namespaces with their links, the double.
struct Bed {
    explicit Bed(testsupport::TempDir& folder)
        : dir(folder.Path()),
          pki((testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir + "/pki' 2>&1"), true)),
          aliceVeth(svc, "198.18.46.1", aliceNs, "198.18.46.2"),
          bobVeth(svc, "198.18.48.1", bobNs, "198.18.48.2"),
          forwarding((svc.MustExec("sysctl -qw net.ipv4.ip_forward=1"), true)),
          server(dir + "/pki", svc),
          alice{vpntest::kAlice, vpntest::kBob, "bob.acme.tcom", "id-alice-laptop", "id-bob-laptop",
                "198.18.46.2", "198.18.46.1", "100.72.0.0", dir, &server},
          bob{vpntest::kBob, vpntest::kAlice, "alice.acme.tcom", "id-bob-laptop", "id-alice-laptop",
              "198.18.48.2", "198.18.48.1", "100.72.0.0", dir, &server} {}

    std::string dir;
    bool pki;
    testsupport::NetNs svc;
    testsupport::NetNs aliceNs;
    testsupport::NetNs bobNs;
    testsupport::Veth aliceVeth;
    testsupport::Veth bobVeth;
    bool forwarding;
    testsupport::ConnectServerDouble server;
    Device alice;
    Device bob;
};

// The fixture: Run brings the bed up, runs the two devices with their bodies, and reports each
// device's log when it failed.
class TwoDevices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v ping && command -v nft").status != 0)
            GTEST_SKIP() << "needs dig, ping and nft";
        mBed = std::make_unique<Bed>(mDir);
    }

    // bobSetUp, when given, runs in bob's process before he starts.
    void Run(const Body& aliceBody, const Body& bobBody, const std::function<void()>& bobSetUp = {}) {
        Bed& bed = *mBed;
        int aliceResult = -1;
        int bobResult = -1;
        // One fork at a time (a fork while another thread holds stdio's lock would leave the
        // child that lock held for ever).
        std::thread bobThread(
            [&] { bobResult = bed.bobNs.ForkIn([&] { return RunDevice(bed.bob, bobBody, bobSetUp); }, true, true); });
        WaitFor([&] { return Exists(bed.dir + "/" + bed.bob.me + ".forked"); }, kWaitMs);
        std::thread aliceThread(
            [&] { aliceResult = bed.aliceNs.ForkIn([&] { return RunDevice(bed.alice, aliceBody); }, true, true); });
        aliceThread.join();
        bobThread.join();
        EXPECT_EQ(aliceResult, 0) << Shell("tail -n 200 " + bed.dir + "/" + bed.alice.me + ".log").output;
        EXPECT_EQ(bobResult, 0) << Shell("tail -n 200 " + bed.dir + "/" + bed.bob.me + ".log").output;
        if (aliceResult != 0 || bobResult != 0) std::fprintf(stderr, "the double:\n%s\n", bed.server.Messages().c_str());
    }

    Bed& bed() { return *mBed; }

private:
    testsupport::TempDir mDir;
    std::unique_ptr<Bed> mBed;
};

}  // namespace ondemand
