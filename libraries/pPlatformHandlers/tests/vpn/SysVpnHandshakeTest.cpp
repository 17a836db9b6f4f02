// The set-up handshake between two devices through the connect-server double over real TLS:
// the double runs as its own process in a namespace of its own and relays the signed request
// as a ForwardInitiateConnection with the address it saw, and the answers by recipient. Each
// device's handler runs on the real connect-server link; what lies beyond the handshake (client
// services' peer lists, the private-address manager's routes) is the test's own. The links a
// device dials are recorded; in the last two tests they are also made, to a VPN listener of the
// test on the other device, which finds their parameters by cookie in that device's handler.
//
//   [alice ns]  198.18.40.2 ---veth--- 198.18.40.1 [svc ns: connect-server double :443]
//   [bob ns]    198.18.42.2 ---veth--- 198.18.42.1 [svc ns]   (svc routes alice <-> bob)
//   [bob LAN ns] 192.168.50.2 --- 192.168.50.1 [router ns] 198.18.44.2 --- 198.18.44.1 [svc ns]
//                (the router masquerades outgoing and forwards TCP 17775 to 192.168.50.2:17770)

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "ConnectLinkHost.h"
#include "ConnectServerDouble.h"
#include "HandshakeTestSupport.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "KeyFileStore.h"
#include "LinkParams.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "VpnHandshakeHandler.h"
#include "pCSSocket.h"

namespace {

using namespace testsupport;

const std::string kSvcAddress = "198.18.40.1";
const std::string kAliceAddress = "198.18.40.2";
const std::string kSvc2Address = "198.18.42.1";
const std::string kBobAddress = "198.18.42.2";
const std::string kSvc3Address = "198.18.44.1";
const std::string kRouterWan = "198.18.44.2";
const std::string kRouterLan = "192.168.50.1";
const std::string kBobLanAddress = "192.168.50.2";
const std::string kAlice = testbedpki::kAliceLaptopName;
const std::string kBob = "laptop.bob.acme.tcom";
const std::string kConnect = testbedpki::kConnectName;

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// One device's handler: its primary address and hardware-address id are the test's, its peer
// checks pass, and the links it would dial are recorded. While the gate is shut its requests
// wait, so that two devices can be made to ask at the same moment.
class DeviceHandler : public VpnHandshakeHandler {
public:
    DeviceHandler(std::string address, std::string block, std::string hwId)
        : mAddress(std::move(address)), mBlock(std::move(block)), mHwId(std::move(hwId)) {}
    ~DeviceHandler() override {
        for (VpnSocket* link : mLinks) {
            link->CloseSocket();
            BaseThread::ReleaseInstance(link, "");
        }
    }

    // Dial for real (else the links are only recorded).
    std::atomic<bool> realLinks{false};
    // The hardware-address check finds the initiator on our LAN; our primary address is a
    // private one (so that we are not reachable ourselves).
    std::atomic<bool> sameLan{false};
    // Behind the router: our primary address is the LAN one and we have its port forward.
    std::atomic<bool> behindRouter{false};
    // Our primary address is a private one, and the hardware-address check finds nobody.
    std::atomic<bool> notPublic{false};
    VpnSocket* FirstLink() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLinks.empty() ? nullptr : mLinks.front();
    }

    void ShutGate() {
        std::lock_guard<std::mutex> g(mMutex);
        mGateShut = true;
    }
    // Sends the requests that waited.
    void OpenGate() {
        std::vector<std::pair<std::unique_ptr<InitiateConnection>, Socket*>> held;
        {
            std::lock_guard<std::mutex> g(mMutex);
            mGateShut = false;
            held.swap(mHeld);
        }
        for (auto& [message, socket] : held)
            VpnHandshakeHandler::SendMessageOnSocket(*message, socket, SecureName(), SecureName(), true);
    }
    std::vector<std::pair<std::string, int>> Dialled() {
        std::lock_guard<std::mutex> g(mMutex);
        return mDialled;
    }
    std::vector<int> SentTypes() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSentTypes;
    }
    std::vector<std::string> Refusals() {
        std::lock_guard<std::mutex> g(mMutex);
        return mRefusals;
    }

    bool SendMessageOnSocket(const BaseMessage& message, Socket* socket, const SecureName& from,
                             const SecureName& to, bool tcpFirst) override {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mSentTypes.push_back(static_cast<int>(message.GetType()));
            if (mGateShut && message.GetType() == mtype::InitiateConnection) {
                mHeld.emplace_back(std::make_unique<InitiateConnection>(static_cast<const InitiateConnection&>(message)),
                                   socket);
                return true;
            }
        }
        return VpnHandshakeHandler::SendMessageOnSocket(message, socket, from, to, tcpFirst);
    }

protected:
    bool ConnectionAllowed(const SecureName&, const SecureName&, bool) override { return true; }
    bool IsMyPeer(const SecureName&, const SecureName&) override { return true; }
    bool IsMobileDevice(const SecureName&) override { return false; }
    bool CheckHwAddr(const HwAddrCheck&, const tav::IPAddr&, const tav::IPAddr&, std::uint16_t, const MacAddress&,
                     const tav::IPAddr&, bool) override {
        return sameLan.load();
    }
    bool WithIdentity(const SecureName&, const std::function<void()>& run) override {
        run();
        return true;
    }
    bool IsRegistered(const SecureName&) override { return true; }
    std::uint16_t ListenerTcpPort() override { return 17770; }
    std::uint16_t ListenerUdpPort() override { return 17770; }
    std::uint16_t PortForwardTcpPort() override { return behindRouter ? 17775 : 0; }
    std::uint16_t PortForwardUdpPort() override { return behindRouter ? 17776 : 0; }
    tav::IPAddr PortForwardIp() override { return behindRouter ? Ip(kRouterWan) : tav::IPAddr(); }
    std::set<AddressBlock> GetMyPrivateAddresses() override { return {AddressBlock(Ip(mBlock), 16)}; }
    std::set<tav::IPAddr> GetInUseAddresses() override { return {}; }
    void DeleteInUseAddress(const tav::IPAddr&) override {}
    void DeleteInUseAddressesWithThisMac(const MacAddress&) override {}
    void AddInUseAddress(const tav::IPAddr&, const tav::IPAddr&, const MacAddress&) override {}
    bool CreateAddress(const std::list<AddressBlock>&, const std::set<tav::IPAddr>&) override { return false; }
    bool FindPrivateAddress(const tav::IPAddr&, AddressBlock&) override { return false; }
    tav::IPAddr PrimaryAddress() override {
        if (behindRouter) return Ip(kBobLanAddress);
        if (notPublic) return Ip("192.168.78.3");
        return Ip(sameLan ? "192.168.77.3" : mAddress);
    }
    MacAddress HardwareAddressId() override { return MacAddress(mHwId); }
    MacAddress GatewayMac() override { return MacAddress(); }
    bool PeerCertificateValid(const std::string& name, std::string& commonName) override {
        // The peer's certificate is the test PKI's, checked by the link's signature test.
        commonName = name;
        return true;
    }
    void ExcludeRoute(const tav::IPAddr&) override {}
    void LogSecurityEvent(const SIEM_Log_Message&) override {}
    VpnSocket* NewVpnSocket(const VpnLinkParams& params, int mode, std::uint16_t port, bool tcpOnly,
                            std::uint32_t natMode) override {
        if (!realLinks) return nullptr;
        VpnSocket* link = VpnHandshakeHandler::NewVpnSocket(params, mode, port, tcpOnly, natMode);
        link->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mLinks.push_back(link);
        return link;
    }
    bool ConnectVpnSocket(VpnSocket* link, const tav::IPAddr& address, std::uint16_t port) override {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mDialled.emplace_back(address.GetStr(), port);
        }
        return link == nullptr || VpnHandshakeHandler::ConnectVpnSocket(link, address, port);
    }

private:
    std::string mAddress, mBlock, mHwId;
    std::mutex mMutex;
    bool mGateShut = false;
    std::vector<std::pair<std::unique_ptr<InitiateConnection>, Socket*>> mHeld;
    std::vector<std::pair<std::string, int>> mDialled;
    std::vector<int> mSentTypes;
    std::vector<std::string> mRefusals;
    std::vector<VpnSocket*> mLinks;
};

// Hands each set-up message to the handler of the device whose link it came on.
class DevicesHost : public ConnectLinkHost {
public:
    std::map<std::string, VpnHandshakeHandler*> handlers;
    bool ConnectionAllowed(const std::string&, const std::string&) override { return true; }
    void HandleInitiateConnection(InitiateConnection& request, pCSSocket* link, const tav::IPAddr& source,
                                  bool tcpFirst) override {
        if (auto* h = Of(link)) h->HandleInitiateConnection(request, link, source, tcpFirst);
    }
    void HandleInitiateOK(InitiateOK& reply, pCSSocket* link, bool tcpFirst) override {
        if (auto* h = Of(link)) h->HandleInitiateOK(reply, link, tcpFirst);
    }
    void HandleWillRequestConnection(WillRequestConnection& offer, pCSSocket* link, bool tcpFirst) override {
        if (auto* h = Of(link)) h->HandleWillRequestConnection(offer, link, tcpFirst);
    }
    void HandleWillRequestConnectionAck(WillRequestConnectionAck& ack, pCSSocket* link, bool tcpFirst) override {
        if (auto* h = Of(link)) h->HandleWillRequestConnectionAck(ack, link, tcpFirst);
    }

private:
    VpnHandshakeHandler* Of(pCSSocket* link) {
        auto it = handlers.find(link->GetLocalName());
        return it == handlers.end() ? nullptr : it->second;
    }
};

struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    TempHome home;
    NetNs svc;
    NetNs aliceNs;
    Veth aliceLink{svc, kSvcAddress, aliceNs, kAliceAddress};
    NetNs bobNs;
    Veth bobLink{svc, kSvc2Address, bobNs, kBobAddress};
    NetNs router;
    Veth routerWan{svc, kSvc3Address, router, kRouterWan};
    NetNs bobLan;
    Veth lan{router, kRouterLan, bobLan, kBobLanAddress};
    std::unique_ptr<ConnectServerDouble> server;

    void Start() {
        MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + pki + "' 2>&1");
        server = std::make_unique<ConnectServerDouble>(pki, svc);
        BaseOsUtils::SetDefaultHKey(home.Path() + "/settings.ini");
        const std::string keys = dir.Path() + "/keystore";
        std::filesystem::create_directories(keys);
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        if (!vpntest::InstallBothIdentities(pki, error)) throw std::runtime_error(error);
        // Bob reaches the double's first address through his own link.
        bobNs.MustExec("ip route add 198.18.40.0/24 via " + kSvc2Address);
        // The service namespace routes between the two devices, so that alice can dial bob.
        svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
        aliceNs.MustExec("ip route add 198.18.42.0/24 via " + kSvcAddress);
        aliceNs.MustExec("ip route add 198.18.44.0/24 via " + kSvcAddress);
        // Bob's LAN behind a NAT router with a port forward.
        bobLan.MustExec("ip route add default via " + kRouterLan);
        router.MustExec("sysctl -qw net.ipv4.ip_forward=1");
        router.MustExec("ip route add 198.18.40.0/24 via " + kSvc3Address);
        router.MustExec("ip route add 198.18.42.0/24 via " + kSvc3Address);
        bobNs.MustExec("ip route add 198.18.44.0/24 via " + kSvc2Address);
        router.MustExec(
            "nft -f - <<'EOF'\n"
            "table ip tavnat {\n"
            " chain pre { type nat hook prerouting priority -100; tcp dport 17775 dnat to " + kBobLanAddress + ":17770; }\n"
            " chain post { type nat hook postrouting priority 100; oifname \"" + routerWan.NameB() + "\" masquerade; }\n"
            "}\n"
            "EOF");
        RegisterProtocolDecoders();
    }
    ~World() {
        server.reset();
        Socket::WaitOnCloseAllSockets(10000);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
    }
};
World* gWorld = nullptr;
std::string gSetUpError;

struct Held {
    explicit Held(pCSSocket* s) : socket(s) {}
    ~Held() {
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
    pCSSocket* operator->() const { return socket; }
    pCSSocket* socket;
};

// A VPN listener on port 17770 of every address of ns.
vpntest::TestVpnListener* ListenIn(NetNs& ns) {
    vpntest::TestVpnListener* listener = nullptr;
    ns.RunOnThread([&] {
        listener = new vpntest::TestVpnListener(17770);
        EXPECT_TRUE(listener->Listen(false));
    });
    return listener;
}

// Whether the dialled link or the first link the listener accepted is ready within a minute.
bool EitherEndReady(VpnSocket* link, vpntest::TestVpnListener* listener) {
    return WaitFor(
        [&] {
            return link->GetState() == SslSocket::SSL_SOCKET_READY ||
                   (listener->First() != nullptr && listener->First()->GetState() == SslSocket::SSL_SOCKET_READY);
        },
        60000);
}

class SysVpnHandshake : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces()) return;
        try {
            gWorld = new World;
            gWorld->Start();
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        handshaketest::KnownDevice();
        gWorld->server->SetControl("{}");
        mHost.handlers = {{kAlice, &mAliceHandler}, {kBob, &mBobHandler}};
        ConnectLinkHost::Set(&mHost);
        AppState::SetNetworkConnection(false);
        pCSSocket::ZeroAllConnectFailures();
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        pCSSocket::gCSLocationMap[kConnect] = Ip(kSvcAddress);
    }
    void TearDown() override { ConnectLinkHost::Set(nullptr); }

    static pCSSocket* StartLink(const std::string& name, const NetNs& ns) {
        pCSSocket* socket = nullptr;
        ns.RunOnThread([&] {
            socket = new pCSSocket(false, false, LinkParams(name, 0, kConnect, nullptr));
            socket->GetInstance();
            socket->Connect();
        });
        return socket;
    }
    static std::string Messages() { return gWorld->server->Messages(); }

    DevicesHost mHost;
    // Alice's hardware-address id is the smaller one.
    DeviceHandler mAliceHandler{kAliceAddress, "100.72.0.7", "02:00:00:00:00:01"};
    DeviceHandler mBobHandler{kBobAddress, "100.72.0.3", "02:00:00:00:00:09"};
};

TEST_F(SysVpnHandshake, ASignedForwardedRequestIsAnsweredWithTheDevicesAddressAndListenerPort) {
    Held alice(StartLink(kAlice, gWorld->aliceNs));
    Held bob(StartLink(kBob, gWorld->bobNs));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Messages();

    mAliceHandler.SendInitiateConnection(alice.socket, kAlice, kBob, {}, tav::IPAddr(), true);
    // Bob answers from his public (test-bed) address; alice dials it.
    ASSERT_TRUE(WaitFor([&] { return !mAliceHandler.Dialled().empty(); }, 60000)) << Messages();
    EXPECT_EQ(mAliceHandler.Dialled(), (std::vector<std::pair<std::string, int>>{{kBobAddress, 17770}}));
    EXPECT_EQ(mBobHandler.SentTypes(), std::vector<int>{mtype::InitiateOK});
    // Bob keeps the link alice will present, under his own cookie.
    EXPECT_EQ(mBobHandler.LinkRequestCount(), 1u);
}

TEST_F(SysVpnHandshake, TwoDevicesAskingAtOnceEndWithTheRequestOfTheSmallerId) {
    Held alice(StartLink(kAlice, gWorld->aliceNs));
    Held bob(StartLink(kBob, gWorld->bobNs));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Messages();

    LogCapture log;
    // Both requests are recorded before either leaves.
    mAliceHandler.ShutGate();
    mBobHandler.ShutGate();
    mAliceHandler.SendInitiateConnection(alice.socket, kAlice, kBob, {}, tav::IPAddr(), true);
    mBobHandler.SendInitiateConnection(bob.socket, kBob, kAlice, {}, tav::IPAddr(), true);
    mAliceHandler.OpenGate();
    mBobHandler.OpenGate();

    // Bob (the greater id) gives up his own request and answers alice's; alice drops bob's.
    ASSERT_TRUE(WaitFor([&] { return !mAliceHandler.Dialled().empty(); }, 60000)) << Messages();
    EXPECT_EQ(mAliceHandler.Dialled(), (std::vector<std::pair<std::string, int>>{{kBobAddress, 17770}}));
    EXPECT_EQ(mBobHandler.SentTypes(), (std::vector<int>{mtype::InitiateConnection, mtype::InitiateOK}));
    VpnHandshakeHandler::VpnRequestInfo entry;
    ASSERT_TRUE(mBobHandler.PeekVpnRequestInfo(SecureName(kAlice), entry));
    EXPECT_FALSE(entry.sInitiator);  // bob's table now holds alice's request, not his own
    // Bob's request reached alice and went no further: she answered nothing.
    const std::string aliceSawBob =
        "VpnHandshakeHandler::CheckVpnRequests: _myName laptop\\.alice\\.acme\\.tcom, _peerName "
        "laptop\\.bob\\.acme\\.tcom, _peerInitiating: true.*";
    ASSERT_TRUE(WaitFor([&] { return log.Count(Log::EVENT, aliceSawBob) > 0; }, 60000)) << Messages();
    EXPECT_EQ(mAliceHandler.SentTypes(), std::vector<int>{mtype::InitiateConnection});
    EXPECT_TRUE(mBobHandler.Dialled().empty());
}



TEST_F(SysVpnHandshake, TheInitiatorsLinkIsAcceptedWithTheParametersStoredUnderTheRespondersCookie) {
    Held alice(StartLink(kAlice, gWorld->aliceNs));
    Held bob(StartLink(kBob, gWorld->bobNs));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Messages();
    vpntest::HeldListener heldListener(ListenIn(gWorld->bobNs));
    vpntest::TestVpnListener* listener = heldListener.listener;
    VpnHandshakeLinks::Set(&mBobHandler);  // bob's accepted links find their parameters here
    mAliceHandler.realLinks = true;

    mAliceHandler.SendInitiateConnection(alice.socket, kAlice, kBob, {}, tav::IPAddr(), true);
    ASSERT_TRUE(WaitFor([&] { return mAliceHandler.FirstLink() != nullptr; }, 60000)) << Messages();
    VpnSocket* link = mAliceHandler.FirstLink();
    const bool ready = EitherEndReady(link, listener);
    VpnHandshakeLinks::Set(nullptr);
    ASSERT_TRUE(ready);
    // The accepting side took bob's stored parameters: they are gone, and its link is alice's.
    EXPECT_EQ(mBobHandler.LinkRequestCount(), 0u);
    ASSERT_NE(listener->First(), nullptr);
    EXPECT_EQ(listener->First()->LinkParamsOfVpn().remoteCommonName, kAlice);
    EXPECT_EQ(link->LinkParamsOfVpn().remoteCommonName, kBob);
}

TEST_F(SysVpnHandshake, OnOneLanTheResponderOffersToDialAndItsLinkIsAcceptedByTheInitiator) {
    Held alice(StartLink(kAlice, gWorld->aliceNs));
    Held bob(StartLink(kBob, gWorld->bobNs));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Messages();
    vpntest::HeldListener heldListener(ListenIn(gWorld->aliceNs));
    vpntest::TestVpnListener* listener = heldListener.listener;
    VpnHandshakeLinks::Set(&mAliceHandler);  // alice's accepted links find their parameters here
    mBobHandler.sameLan = true;
    mBobHandler.realLinks = true;

    mAliceHandler.SendInitiateConnection(alice.socket, kAlice, kBob, {}, tav::IPAddr(), true);
    // WillRequestConnection, its acknowledgement, and bob dials alice's primary address.
    ASSERT_TRUE(WaitFor([&] { return mBobHandler.FirstLink() != nullptr; }, 60000)) << Messages();
    EXPECT_EQ(mBobHandler.Dialled(), (std::vector<std::pair<std::string, int>>{{kAliceAddress, 17770}}));
    EXPECT_EQ(mBobHandler.SentTypes(), std::vector<int>{mtype::WillRequestConnection});
    EXPECT_EQ(mAliceHandler.SentTypes(), (std::vector<int>{mtype::InitiateConnection, mtype::WillRequestConnectionAck}));
    VpnSocket* link = mBobHandler.FirstLink();
    const bool ready = EitherEndReady(link, listener);
    VpnHandshakeLinks::Set(nullptr);
    ASSERT_TRUE(ready);
    // Alice's accepting link took the parameters she stored under her request's cookie.
    EXPECT_EQ(mAliceHandler.LinkRequestCount(), 0u);
    EXPECT_EQ(mBobHandler.LinkRequestCount(), 0u);
    ASSERT_NE(listener->First(), nullptr);
    EXPECT_EQ(listener->First()->LinkParamsOfVpn().remoteCommonName, kBob);
}

TEST_F(SysVpnHandshake, BehindAPortForwardTheResponderOffersItAndTheInitiatorDialsThroughTheRouter) {
    Held alice(StartLink(kAlice, gWorld->aliceNs));
    Held bob(StartLink(kBob, gWorld->bobLan));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Messages();
    vpntest::HeldListener heldListener(ListenIn(gWorld->bobLan));
    vpntest::TestVpnListener* listener = heldListener.listener;
    VpnHandshakeLinks::Set(&mBobHandler);
    mBobHandler.behindRouter = true;
    mAliceHandler.realLinks = true;

    mAliceHandler.SendInitiateConnection(alice.socket, kAlice, kBob, {}, tav::IPAddr(), true);
    ASSERT_TRUE(WaitFor([&] { return mAliceHandler.FirstLink() != nullptr; }, 60000)) << Messages();
    EXPECT_EQ(mAliceHandler.Dialled(), (std::vector<std::pair<std::string, int>>{{kRouterWan, 17775}}));
    EXPECT_EQ(mBobHandler.SentTypes(), std::vector<int>{mtype::InitiateOK});
    VpnSocket* link = mAliceHandler.FirstLink();
    const bool ready = EitherEndReady(link, listener);
    VpnHandshakeLinks::Set(nullptr);
    ASSERT_TRUE(ready);
    EXPECT_EQ(mBobHandler.LinkRequestCount(), 0u);
}

TEST_F(SysVpnHandshake, AnInitiatorBehindAPortForwardIsDialledThroughItsRouter) {
    // Alice now sits on the LAN behind the router; bob has a private address and no forward.
    Held alice(StartLink(kAlice, gWorld->bobLan));
    Held bob(StartLink(kBob, gWorld->bobNs));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Messages();
    vpntest::HeldListener heldListener(ListenIn(gWorld->bobLan));
    vpntest::TestVpnListener* listener = heldListener.listener;
    VpnHandshakeLinks::Set(&mAliceHandler);
    mAliceHandler.behindRouter = true;
    mBobHandler.notPublic = true;
    mBobHandler.realLinks = true;

    mAliceHandler.SendInitiateConnection(alice.socket, kAlice, kBob, {}, tav::IPAddr(), true);
    ASSERT_TRUE(WaitFor([&] { return mBobHandler.FirstLink() != nullptr; }, 60000)) << Messages();
    EXPECT_EQ(mBobHandler.Dialled(), (std::vector<std::pair<std::string, int>>{{kRouterWan, 17775}}));
    EXPECT_EQ(mBobHandler.SentTypes(), std::vector<int>{mtype::WillRequestConnection});
    VpnSocket* link = mBobHandler.FirstLink();
    const bool ready = EitherEndReady(link, listener);
    VpnHandshakeLinks::Set(nullptr);
    ASSERT_TRUE(ready);
    EXPECT_EQ(mAliceHandler.LinkRequestCount(), 0u);
}

}  // namespace
