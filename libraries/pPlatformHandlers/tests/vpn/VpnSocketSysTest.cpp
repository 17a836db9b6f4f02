// Two real VPN links over the loopback of a namespace of the test's own: a dialling link of
// laptop.alice.acme.tcom and the link that a listener accepts for laptop.bob.acme.tcom, both
// identities of the test PKI (testbed/pki) installed as this process's own. A stand-in for the
// set-up handshake hands the accepting side its pending link by cookie.
//
//   namespace: 127.0.0.1:kPort  <- alice (VPN_CLIENT, TLS client)
//              listener -> accepted link (VPN_ACCEPTED, TLS server) as bob

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <span>
#include <sstream>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AuditLogCapture.h"
#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "EncapsulatedBinary.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "ConnectOK.h"
#include "DisconnectTcp.h"
#include "InitiateOK.h"
#include "KeepAlive.h"
#include "RelayAt.h"
#include "Log.h"
#include "MetricsData.h"
#include "MutexLocker.h"
#include "PendingRoutes.h"
#include "LogCapture.h"
#include "RequestConnect.h"
#include "KeyFileStore.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "Socket.h"
#include "SslMessage.h"
#include "UdpEnabledListener.h"
#include "TestSupport.h"
#include "NetworkAdapter.h"
#include "VpnClientServices.h"
#include "VpnHandshakeLinks.h"
#include "VpnListener.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"
#include "VpnLinkTestBed.h"
#include "VpnTestSupport.h"

namespace {

using testsupport::NetNs;
using testsupport::WaitFor;

constexpr uint16_t kPort = 17770;
constexpr uint16_t kUdpPort = 17780;
constexpr uint16_t kAliceUdpPort = 17790;
using vpntest::AliceLink;
using vpntest::BobLink;
using vpntest::FakeHandshake;
using vpntest::HeldListener;
using vpntest::kAlice;
using vpntest::kAliceCookie;
using vpntest::kBob;
using vpntest::kBobCookie;
using vpntest::TestVpnListener;
using HeldVpn = vpntest::HeldLink;

std::vector<std::string> Texts(const std::vector<AuditMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::ostringstream s;
        s << m;
        const std::string line = s.str();
        const auto at = line.rfind("  ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t.find(text) != std::string::npos) return true;
    return false;
}

class SysVpnSocket : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(vpntest::InstallBothIdentities(testsupport::TestPki(), error)) << error;
        RegisterProtocolDecoders();
        VpnHandshakeLinks::Set(&mHandshake);
    }
    void TearDown() override {
        Socket::WaitOnCloseAllSockets(10000);
        VpnHandshakeLinks::Set(nullptr);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
        logger.SetLogLevel(mOldLevel, false);
    }

    void Pending(const VpnLinkParams& link) { mHandshake.Pending(link); }
    static VpnSocket* Dialler(const VpnLinkParams& link) { return vpntest::Dialler(link); }

    testsupport::TempHome mHome;
    FakeHandshake mHandshake;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

TEST_F(SysVpnSocket, RequestConnectConnectOKThenMutualTls) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
        ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
            << alice->GetState();
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();

        // Each side proved the identity the other expected.
        CertificateInfo seenByAlice, seenByBob;
        ASSERT_TRUE(alice->GetRemoteCertificate(seenByAlice));
        ASSERT_TRUE(bob->GetRemoteCertificate(seenByBob));
        EXPECT_EQ(seenByAlice.GetCommonName(), kBob);
        EXPECT_EQ(seenByBob.GetCommonName(), kAlice);
        EXPECT_EQ(bob->GetLocalName(), kBob);
        EXPECT_EQ(bob->GetRemoteName(), kAlice);
        EXPECT_EQ(bob->LinkParamsOfVpn().myCookie, kBobCookie);
        EXPECT_NE(alice->GetProtocolVersion().find("TLS"), std::string::npos);

        const auto aliceSteps = Texts(alice->GetConnectMessages());
        const auto bobSteps = Texts(bob->GetConnectMessages());
        EXPECT_TRUE(Contains(aliceSteps, "Send RequestConnect"));
        EXPECT_TRUE(Contains(aliceSteps, "Received ConnectOK"));
        EXPECT_TRUE(Contains(bobSteps, "Received RequestConnect"));
        EXPECT_TRUE(Contains(bobSteps, "Sent ConnectOK"));
        EXPECT_GE(mHandshake.updates.load(), 2);

        // Messages now travel inside TLS: the keep-alive exchange keeps both links up past the
        // time-out of a silent link.
        EXPECT_FALSE(WaitFor([&] { return alice->GetState() != 5 || bob->GetState() != 5; },
                             (SslSocket::kLinkTimeoutSecs + 3) * 1000));
    });
}

// The dialling side makes its ClientHello while its RequestConnect travels and the peer answers:
// ConnectOK is answered with those very bytes (the count of hellos sent ahead moves by one),
// and the mutual handshake that follows them completes, which it could not if they were not the
// session's own first message.
TEST_F(SysVpnSocket, TheClientHelloMadeWhileTheRequestTravelsIsTheOneSent) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        const unsigned long before = OsSslSocket::HellosSentAhead();
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
        ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
            << alice->GetState();
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        EXPECT_EQ(OsSslSocket::HellosSentAhead() - before, 1u);
        CertificateInfo seenByAlice, seenByBob;
        ASSERT_TRUE(alice->GetRemoteCertificate(seenByAlice));
        ASSERT_TRUE(listener->First()->GetRemoteCertificate(seenByBob));
        EXPECT_EQ(seenByAlice.GetCommonName(), kBob);
        EXPECT_EQ(seenByBob.GetCommonName(), kAlice);
    });
}

// The tunnel table as links meet it: notes each link offered and each packet handed in while
// the host route to that link's peer address was still pending.
class RouteWatchingTable : public VpnTunnelTable {
public:
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    void AddVpn(InterceptLink* link) override {
        Note("link offered", dynamic_cast<VpnSocket*>(link));
        ++adds;
        {
            std::lock_guard<std::mutex> g(mutex);
            if (holdTaking) {
                held.push_back(link);
                return;
            }
            taken.insert(link);
        }
        // Taken at once: the tunnel reports its link up, as the real table's does.
        link->SendVpnState(true, 0);
    }
    // With holdTaking set, the links offered wait until this takes them (as the table's update
    // loop does a moment after the offer).
    void Take() {
        std::vector<InterceptLink*> links;
        {
            std::lock_guard<std::mutex> g(mutex);
            links.swap(held);
            taken.insert(links.begin(), links.end());
        }
        for (InterceptLink* link : links) link->SendVpnState(true, 0);
    }
    bool holdTaking = false;
    bool IngestDataPacket(Binary* data, bool, Socket* from) override {
        Note("packet handed in", dynamic_cast<VpnSocket*>(from));
        {
            std::lock_guard<std::mutex> g(mutex);
            if (holdTaking && taken.count(dynamic_cast<InterceptLink*>(from)) == 0)
                early.push_back("packet handed in before the table took the link");
        }
        ++packets;
        delete data;
        return true;
    }
    std::vector<std::string> Early() {
        std::lock_guard<std::mutex> g(mutex);
        return early;
    }
    std::atomic<int> adds{0};
    std::atomic<int> packets{0};

private:
    void Note(const std::string& what, VpnSocket* link) {
        if (link == nullptr) return;
        const tav::IPAddr peer = link->LinkParamsOfVpn().remotePrivateAddress.mAddress;
        if (!PendingRoutes::Shared().IsPending(peer)) return;
        std::lock_guard<std::mutex> g(mutex);
        early.push_back(what + " before the route to " + peer.GetStr());
    }
    std::mutex mutex;
    std::vector<std::string> early;
    std::vector<InterceptLink*> held;
    std::set<InterceptLink*> taken;
};

int UnreadBytes(int fd) {
    int n = 0;
    return fd != -1 && ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Both pair routes of alice's and bob's links marked as still being made, and a route-watching
// table for the links to be offered to; the routes count as made at the latest when this goes,
// once every link has closed.
struct RoutesPending {
    RouteWatchingTable table;
    const tav::IPAddr alice = AliceLink().myPrivateAddress.mAddress;
    const tav::IPAddr bob = BobLink().myPrivateAddress.mAddress;
    RoutesPending() {
        VpnTunnelTable::Set(&table);
        PendingRoutes::Shared().Mark(alice);
        PendingRoutes::Shared().Mark(bob);
    }
    void Made() {
        PendingRoutes::Shared().Done(alice);
        PendingRoutes::Shared().Done(bob);
    }
    ~RoutesPending() {
        Made();
        // The links are gone before the table they were given is.
        Socket::WaitOnCloseAllSockets(10000);
        VpnTunnelTable::Set(nullptr);
    }
};

// Alice dials the listener (with UDP when udpPort is set) and both ends finish TLS (the state
// is set before each waits for its route). Bob's link, or nullptr when they did not.
VpnSocket* BothFinishTls(TestVpnListener* listener, VpnSocket* alice, uint16_t udpPort) {
    const bool dialled = udpPort != 0 ? alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, udpPort)
                                      : alice->Connect(vpntest::Ip("127.0.0.1"), kPort);
    if (!dialled || !WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000) ||
        !WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000))
        return nullptr;
    return listener->First();
}

// An echo request (IPv4 header and ICMP type 8, nothing more) from alice's private address
// 100.72.0.1 to bob's 100.72.0.2.
std::vector<unsigned char> EchoAliceToBob() {
    std::vector<unsigned char> echo(28, 0);
    echo[0] = 0x45;
    echo[3] = 28;
    echo[8] = 64;
    echo[9] = 1;
    echo[12] = 100, echo[13] = 72, echo[14] = 0, echo[15] = 1;
    echo[16] = 100, echo[17] = 72, echo[18] = 0, echo[19] = 2;
    echo[20] = 8;
    return echo;
}

// A link whose pair's host route is still being made (the route tool runs off the set-up's
// thread) completes TLS but neither offers itself to the tunnel table nor hands in what the
// peer sends until the route is there: no packet to the peer's private address can be answered
// while it would still leave by the underlay.
TEST_F(SysVpnSocket, ALinkCarriesNothingBeforeItsPairsHostRouteIsMade) {
    NetNs ns;
    Pending(BobLink());
    RoutesPending routes;
    RouteWatchingTable& table = routes.table;
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        VpnSocket* bob = BothFinishTls(listener.listener, alice.socket, 0);
        ASSERT_NE(bob, nullptr);

        // An echo request from alice's private address to bob's, inside TLS: it reaches bob's
        // socket, and stays there.
        ASSERT_TRUE(alice->SendMessage(SslMessage(EchoAliceToBob()), Socket::TRANSPORT_TCP));
        ASSERT_TRUE(WaitFor([&] { return UnreadBytes(bob->tcpSockfd.load()) == 0 || table.packets.load() > 0; }, 30000));
        EXPECT_EQ(table.adds.load(), 0);
        EXPECT_EQ(table.packets.load(), 0);

        // The routes are made: both links go on, and the packet is handed in.
        routes.Made();
        EXPECT_TRUE(WaitFor([&] { return table.adds.load() == 2 && table.packets.load() == 1; }, 30000));
        EXPECT_EQ(table.Early(), std::vector<std::string>{});
    });
}

// The pair's host route is made, and both links are offered to the tunnel table, which takes
// them a moment later (its update loop adds what was offered). A packet the peer sends in that
// moment is handed in only once the table holds the link: handed in before, the device's answer
// to it would find no link to leave by and be dropped.
TEST_F(SysVpnSocket, APacketSentTheMomentTheLinksAreOfferedGoesInOnceTheTableTakesThem) {
    NetNs ns;
    Pending(BobLink());
    RoutesPending routes;
    RouteWatchingTable& table = routes.table;
    table.holdTaking = true;
    routes.Made();
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        VpnSocket* bob = BothFinishTls(listener.listener, alice.socket, 0);
        ASSERT_NE(bob, nullptr);
        ASSERT_TRUE(WaitFor([&] { return table.adds.load() == 2; }, 30000));

        // An echo request from alice's private address to bob's, inside TLS.
        ASSERT_TRUE(alice->SendMessage(SslMessage(EchoAliceToBob()), Socket::TRANSPORT_TCP));
        ASSERT_TRUE(WaitFor([&] { return UnreadBytes(bob->tcpSockfd.load()) == 0 || table.packets.load() > 0; }, 30000));
        EXPECT_EQ(table.packets.load(), 0);

        table.Take();
        EXPECT_TRUE(WaitFor([&] { return table.packets.load() == 1; }, 30000));
        EXPECT_EQ(table.Early(), std::vector<std::string>{});
    });
}

// While the pair's host route is still being made, a link that has finished TLS goes on with
// its peer: the dialling side's keys are installed and acknowledged, so that the first packets
// after the route find both ends keyed. Only the tunnel waits for the route.
TEST_F(SysVpnSocket, ALinkExchangesItsKeysWhileItsPairsHostRouteIsMade) {
    NetNs ns;
    Pending(BobLink());
    RoutesPending routes;
    RouteWatchingTable& table = routes.table;
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        VpnSocket* bob = BothFinishTls(listener.listener, alice.socket, kUdpPort);
        ASSERT_NE(bob, nullptr);

        // The accepting side reads alice's keys and installs them; alice sees them acknowledged.
        EXPECT_TRUE(WaitFor([&] { return bob->SecretInstalled() && alice->SecretInstalled(); }, 30000));
        EXPECT_EQ(table.adds.load(), 0);

        routes.Made();
        EXPECT_TRUE(WaitFor([&] { return table.adds.load() == 2; }, 30000));
        EXPECT_EQ(table.Early(), std::vector<std::string>{});
    });
}

// A link that ends while its pair's host route is still being made is never offered to the
// tunnel table once the route is there.
TEST_F(SysVpnSocket, ALinkThatEndsWhileItsPairsHostRouteIsMadeIsNotOffered) {
    NetNs ns;
    Pending(BobLink());
    RoutesPending routes;
    RouteWatchingTable& table = routes.table;
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        VpnSocket* bob = BothFinishTls(listener.listener, alice.socket, kUdpPort);
        ASSERT_NE(bob, nullptr);
        alice->CloseSocket();
        bob->CloseSocket();
        routes.Made();
        EXPECT_FALSE(WaitFor([&] { return table.adds.load() != 0; }, 2000));
    });
}

// A RequestConnect whose cookie names no pending link gets no answer, and the accepting side
// stays waiting.
TEST_F(SysVpnSocket, AnUnknownCookieGetsSilence) {
    NetNs ns;
    VpnLinkParams other = BobLink();
    other.myCookie = 0x9999;
    Pending(other);
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
        ASSERT_TRUE(WaitFor([&] { return mHandshake.lookups.load() >= 1; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_NE(bob, nullptr);
        // Give a ConnectOK, were one sent, ample time to arrive.
        EXPECT_FALSE(WaitFor([&] { return alice->GetState() != VpnSocket::VPN_AWAITING_CONNECT_OK; }, 2000));
        EXPECT_EQ(bob->GetState(), VpnSocket::VPN_AWAITING_REQUEST_CONNECT);
        EXPECT_FALSE(bob->Closed());
        EXPECT_TRUE(Texts(bob->GetConnectMessages()).empty());
    });
}

// The dialling side signs its RequestConnect while its TCP connection is being made, as the
// set-up handshake does once it has set the link's fields: the block signed ahead is the one
// sent, and the link comes up on it.
TEST_F(SysVpnSocket, ARequestConnectSignedWhileConnectingIsTheOneSent) {
    NetNs ns;
    Pending(BobLink());
    LogCapture log;
    logger.SetLogLevel(Log::DEBUG1, false);
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        alice->HoldForUdpSetup();
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
        alice->PrepareRequestConnect();
        alice->UdpSetupPlaced();
        ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
            << alice->GetState();
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        EXPECT_EQ(listener->First()->GetRemoteName(), kAlice);
    });
    EXPECT_EQ(log.Count(Log::DEBUG1, "VpnSocket::StartConnect: RequestConnect for .* signed while connecting"), 1);
}

// A field of the link that changes after the request was signed ahead (here the peer's largest
// datagram) is in the request that leaves: the block signed before is dropped, the request of
// the moment is signed and sent.
TEST_F(SysVpnSocket, ARequestConnectSignedAheadIsNotSentAfterTheLinkChanged) {
    NetNs ns;
    LogCapture log;
    logger.SetLogLevel(Log::DEBUG1, false);
    ns.RunOnThread([&] {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(server, 0);
        const int one = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(server, 1), 0);
        HeldVpn alice(Dialler(AliceLink()));
        alice->HoldForUdpSetup();
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
        alice->PutSetupParameters(256, 256, 1400, 1300);
        alice->PrepareRequestConnect();
        alice->PutSetupParameters(256, 256, 1400, 1200);
        alice->UdpSetupPlaced();

        const int fd = ::accept(server, nullptr, nullptr);
        ::close(server);
        ASSERT_GE(fd, 0);
        // One framed block: its 8-byte header gives its whole length.
        std::vector<unsigned char> bytes;
        unsigned char chunk[4096];
        const auto declared = [&] {
            return static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8 |
                   static_cast<size_t>(bytes[2]) << 16 | static_cast<size_t>(bytes[3]) << 24;
        };
        while (bytes.size() < 8 || bytes.size() < declared()) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            ASSERT_GT(n, 0);
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        ::close(fd);
        Binary block{std::span<unsigned char>(bytes.data(), declared())};
        std::unique_ptr<BaseMessage> message(BaseMessage::CreateAndUnPack(block));
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(message->GetType(), mtype::RequestConnect);
        const auto* request = static_cast<const RequestConnect*>(message.get());
        EXPECT_TRUE(request->isValidSignature);
        EXPECT_EQ(request->mMaxUdpSize, 1200u);
        EXPECT_EQ(request->myCommonName, AliceLink().myCommonName);
        alice->CloseSocket();
    });
    EXPECT_EQ(log.Count(Log::DEBUG1, "VpnSocket::StartConnect: RequestConnect for .* signed while connecting"), 0);
}

// A RequestConnect that does not describe the pending link (here another address pair) is
// answered by a close, never by ConnectOK.
TEST_F(SysVpnSocket, AnInvalidRequestConnectIsClosed) {
    NetNs ns;
    VpnLinkParams bobs = BobLink();
    bobs.remotePrivateAddress = vpntest::Block("100.72.0.9", "255.255.255.255");
    Pending(bobs);
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->Closed(); }, 30000));
        const auto bobSteps = Texts(listener->First()->GetConnectMessages());
        EXPECT_TRUE(Contains(bobSteps, "Received RequestConnect"));
        EXPECT_FALSE(Contains(bobSteps, "Sent ConnectOK"));
        EXPECT_NE(alice->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_FALSE(Contains(Texts(alice->GetConnectMessages()), "Received ConnectOK"));
    });
}

// The direct UDP path: the dialling side connects its UDP side to the listener's UDP port,
// probes the datagram size after ConnectOK, the listener hands the path to the accepted link,
// and the first keys travel inside TLS; afterwards messages travel as encrypted datagrams.
TEST_F(SysVpnSocket, TheDirectUdpPathIsProbedKeyedAndOutlivesTcp) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        LogCapture log;
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();

        // The first size got through on loopback: one pass, then the acknowledgement.
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        EXPECT_EQ(alice->GetLargestAckedUdpSize(), 1450u);
        // The pass is noted once its three copies are out, which may be after the acknowledgement.
        EXPECT_TRUE(WaitFor([&] { return Contains(Texts(alice->GetConnectMessages()), "Sent 1st UdpConnect maxSize: 1450"); },
                            10000));
        const auto aliceSteps = Texts(alice->GetConnectMessages());
        EXPECT_TRUE(Contains(aliceSteps, "Received UdpConnectAck SendSize: 1450"));
        EXPECT_TRUE(Contains(Texts(bob->GetConnectMessages()), "Recieved UdpConnect SendSize: 1450"));
        // The accepting side had no UDP side yet when the RequestConnect came (the peer's
        // endpoint comes with its first UdpConnect): it sent nothing there, and said no error.
        EXPECT_EQ(log.Count(Log::ERR, "Socket::SendUdp: -?[0-9]+ is bad socket[\\s\\S]*"), 0);
        EXPECT_EQ(log.Count(Log::ERR, "udp-socket [\\s\\S]*send failed[\\s\\S]*"), 0);

        // The keys, sent inside TLS, make the UDP path valid at both ends (a keep-alive over UDP
        // brings back the bit the end of the handshake took away).
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));
        // A UDP send now leaves as a datagram and is read on the other side.
        const uint64_t before = bob->mUdpBytesRead.load();
        KeepAlive k(0);
        ASSERT_TRUE(alice->SendMessage(k, Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > before; }, 10000));

        // A framed DisconnectTcp ends bob's TCP side and writes his close records; the link goes
        // on over UDP. When the UDP side ends too, nothing of the link remains.
        ASSERT_TRUE(alice->SendMessage(DisconnectTcp(), Socket::TRANSPORT_TCP));
        ASSERT_TRUE(WaitFor([&] { return bob->Closed() && bob->tcpSockfd.load() == -1; }, 10000));
        EXPECT_TRUE(bob->PeerDroppedTcp());
        EXPECT_NE(bob->udpSockfd.load(), -1);
        EXPECT_TRUE(BaseThread::IsRunning(bob));
        bob->CloseUdpSocket();
        EXPECT_EQ(bob->udpSockfd.load(), -1);
        EXPECT_EQ(bob->GetState(), SslSocket::SSL_CLOSING_SOCKET);
        EXPECT_TRUE(WaitFor([&] { return !BaseThread::IsRunning(bob); }, 15000));
    });
}

// A UDP socket of the test on loopback: sends one framed block, reads one answer.
class UdpProbe {
public:
    explicit UdpProbe(uint16_t port) {
        mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mBound = ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval t{2, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    ~UdpProbe() { ::close(mFd); }
    bool Bound() const { return mBound; }
    void Send(const Binary& packed, uint16_t to) const {
        EncapsulatedBinary frame(packed);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(mFd, frame.GetData() + Binary::kHeaderSize, frame.GetDataSize(), 0, reinterpret_cast<sockaddr*>(&a),
                 sizeof a);
    }
    // The decoded answer, or null when none came within the receive time-out.
    std::unique_ptr<BaseMessage> Receive() const {
        unsigned char buf[2048];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n <= 0) return nullptr;
        EncapsulatedBinary in;
        in.WriteBytes(buf, static_cast<unsigned int>(n), false);
        if (!in.HasFullBinary(UdpEnabledListener::kMaxUdpBlock)) return nullptr;
        Binary block;
        in.ExtractBinary(block);
        return std::unique_ptr<BaseMessage>(BaseMessage::CreateAndUnPack(block));
    }

private:
    int mFd = -1;
    bool mBound = false;
};

// Hardware-address checks at the VPN listener's UDP port: a signed check to an identity of this
// device gets a reply signed by that identity, sent to the check's source port; a check whose
// signature does not hold, or that names another recipient, gets nothing.
TEST_F(SysVpnSocket, TheListenerAnswersOnlySignedChecksToItsOwnIdentities) {
    NetNs ns;
    ns.RunOnThread([&] {
        auto* l = new VpnListener(kPort, kUdpPort);
        l->GetInstance();
        ASSERT_TRUE(l->Listen(true));
        UdpProbe probe(kAliceUdpPort);
        ASSERT_TRUE(probe.Bound());

        Binary forged;
        HwAddrCheck(SecureName(kAlice), SecureName(kBob)).Pack(forged);
        ASSERT_GT(forged.GetDataSize(), 40u);
        // One byte of the signed fields changed: the signature no longer holds.
        forged.GetData()[forged.GetTotalSize() - 3] ^= 0x5a;
        probe.Send(forged, kUdpPort);
        EXPECT_EQ(probe.Receive(), nullptr);

        Binary stranger;
        HwAddrCheck(SecureName(kAlice), SecureName("laptop.carol.acme.tcom")).Pack(stranger);
        probe.Send(stranger, kUdpPort);
        EXPECT_EQ(probe.Receive(), nullptr);

        Binary check;
        HwAddrCheck(SecureName(kAlice), SecureName(kBob)).Pack(check);
        probe.Send(check, kUdpPort);
        std::unique_ptr<BaseMessage> answer = probe.Receive();
        ASSERT_NE(answer, nullptr);
        ASSERT_EQ(answer->GetType(), mtype::HwAddrCheckReply);
        const auto* reply = static_cast<HwAddrCheckReply*>(answer.get());
        EXPECT_EQ(std::string(reply->mSender), kBob);
        EXPECT_EQ(std::string(reply->mRecipient), kAlice);
        EXPECT_EQ(reply->mHwAddr.GetStr(), NetworkAdapter::GetPrimaryHWAddressId().GetStr());

        l->StopNextLoop(true);
        BaseThread::ReleaseInstance(l, "");
    });
}

// A peer that answers like the expected one before TLS (a ConnectOK signed by bob) but then
// shows another valid identity's certificate in TLS: the dialling side refuses it and closes.
// The asking side's same-LAN probe over TCP reaches a connection the listener has just accepted,
// before any RequestConnect names the link: a signed check to an identity of this device is
// answered on that connection by that identity, so the probe ends on the answer; a check to a
// name that is not ours gets nothing.
TEST_F(SysVpnSocket, AJustAcceptedLinkAnswersTheTcpProbeOfItsOwnIdentities) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort));
        ASSERT_TRUE(listener->Listen(true));
        // The probe's own exchange: the packed check as it stands, one read of the answer.
        auto ask = [](const std::string& recipient) -> std::unique_ptr<BaseMessage> {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval t{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            std::unique_ptr<BaseMessage> answer;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                Binary check;
                HwAddrCheck(SecureName(kAlice), SecureName(recipient)).Pack(check);
                if (::send(fd, check.GetData(), check.GetTotalSize(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(check.GetTotalSize())) {
                    unsigned char buf[2048];
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        Binary block(std::span<unsigned char>(buf, static_cast<size_t>(n)));
                        if (!block.GetError() && block.GetTotalSize() <= static_cast<size_t>(n))
                            answer.reset(BaseMessage::CreateAndUnPack(block));
                    }
                }
            }
            ::close(fd);
            return answer;
        };
        EXPECT_EQ(ask("laptop.carol.acme.tcom"), nullptr);
        const std::unique_ptr<BaseMessage> answer = ask(kBob);
        ASSERT_NE(answer, nullptr);
        ASSERT_EQ(answer->GetType(), mtype::HwAddrCheckReply);
        const auto* reply = static_cast<HwAddrCheckReply*>(answer.get());
        EXPECT_TRUE(reply->isValidSignature);
        EXPECT_EQ(std::string(reply->mSender), kBob);
        EXPECT_EQ(std::string(reply->mRecipient), kAlice);
        EXPECT_EQ(reply->mHwAddr.GetStr(), NetworkAdapter::GetPrimaryHWAddressId().GetStr());
    });
}

TEST_F(SysVpnSocket, APeerCertificateOfAnotherNameFailsTls) {
    NetNs ns;
    ns.RunOnThread([&] {
        const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listenFd, 0);
        int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listenFd, 1), 0);
        Binary answer;
        ConnectOK(RequestConnect(AliceLink())).Pack(answer);
        ASSERT_GT(answer.GetDataSize(), 0u);
        const std::string cert = testsupport::TestPki() + "/id-alice-phone.pem";
        const std::string key = testsupport::TestPki() + "/id-alice-phone.key";
        std::thread impostor([&] {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) return;
            unsigned char buf[4096];
            (void)::recv(fd, buf, sizeof buf, 0);  // the RequestConnect
            (void)::send(fd, answer.GetData(), answer.GetTotalSize(), MSG_NOSIGNAL);
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            (void)SSL_accept(ssl);
            // Wait for the dialling side to give up, then close.
            (void)::recv(fd, buf, sizeof buf, 0);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
        });
        LogCapture log;
        {
            HeldVpn alice(Dialler(AliceLink()));
            ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort));
            EXPECT_TRUE(WaitFor([&] { return alice->Closed(); }, 30000));
            EXPECT_NE(alice->GetState(), SslSocket::SSL_SOCKET_READY);
            EXPECT_TRUE(Contains(Texts(alice->GetConnectMessages()), "Received ConnectOK"));
        }
        impostor.join();
        ::close(listenFd);
        int failed = 0;
        for (const auto& [level, text] : log.Lines())
            if (level == Log::ERR && text.find("VpnSocket FAILED SslConnect with " + kBob) != std::string::npos) ++failed;
        EXPECT_EQ(failed, 1);
    });
}

// The relay role: RequestRelay to the relay, its RelayAt (here naming another address and TCP
// port than the connection's) corrected to the connected relay, the InitiateOK for the initiator
// sent over the connect-server link, and then the wait for the forwarded RequestConnect.
TEST_F(SysVpnSocket, TheRelayRoleTellsTheInitiatorTheRelayItIsConnectedTo) {
    NetNs ns;
    ns.RunOnThread([&] {
        const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listenFd, 0);
        int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listenFd, 1), 0);
        RelayAt at;
        at.requesterCommonName = kBob;
        at.requesterCookie = kBobCookie;
        at.remoteCommonName = kAlice;
        at.remoteCookie = kAliceCookie;
        at.relayCookie = 77;
        at.relayAddress = vpntest::Ip("198.18.99.99");
        at.relayTcpPort = 999;
        at.relayUdpPort = 0;
        Binary packedAt;
        at.Pack(packedAt);
        std::atomic<int> requestType{0};
        std::thread relay([&] {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) return;
            unsigned char buf[4096];
            if (::recv(fd, buf, sizeof buf, 0) >= 10) requestType = buf[8] | buf[9] << 8;
            (void)::send(fd, packedAt.GetData(), packedAt.GetTotalSize(), MSG_NOSIGNAL);
            (void)::recv(fd, buf, sizeof buf, 0);  // until the relay-role socket closes
            ::close(fd);
        });
        {
            HeldVpn connectServer(new VpnSocket(false));  // stands in for the connect-server link
            VpnLinkParams relayed = BobLink();
            relayed.usingRelay = true;
            HeldVpn bob(new VpnSocket(false, relayed, VpnSocket::VPN_RELAY, 0, false, VpnSocket::NAT_NOT_SUPORTED));
            bob->PutConnectionSocket(connectServer.socket);
            ASSERT_TRUE(bob->Connect(vpntest::Ip("127.0.0.1"), kPort));
            ASSERT_TRUE(WaitFor([&] { return bob->GetState() == VpnSocket::VPN_AWAITING_REQUEST_CONNECT; }, 30000));
            EXPECT_EQ(requestType.load(), static_cast<int>(mtype::RequestRelay));
            std::unique_ptr<InitiateOK> ok = mHandshake.TakeInitiateOK();
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(mHandshake.sentOn, connectServer.socket);
            EXPECT_EQ(ok->connectAtTcpAddress.GetStr(), "127.0.0.1");
            EXPECT_EQ(ok->connectAtTcpPort, kPort);
            EXPECT_EQ(ok->connectAtUdpPort, 0);
            EXPECT_TRUE(ok->usingRelay);
            const auto steps = Texts(bob->GetConnectMessages());
            EXPECT_TRUE(Contains(steps, "Sending RequestRelay"));
            EXPECT_TRUE(Contains(steps, "Received RelayAt"));
            EXPECT_TRUE(Contains(steps, "Sending InitiateOK"));
        }
        relay.join();
        ::close(listenFd);
    });
}

// The socket's TCP close goes out as a reset (no orderly end), as a process's dying close can.
void ResetOnClose(int fd) {
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
}

// Datagrams to the port leave the namespace no more, until the test deletes the table.
void DropUdpTo(NetNs& ns, int port, const std::string& table) {
    ns.MustExec("nft add table inet " + table + " && nft add chain inet " + table +
                " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
                " out udp dport " + std::to_string(port) + " drop");
}

// The dialling side's TCP ends with a reset that overtakes its DisconnectTcp over UDP (the
// copies are dropped here). An error on a TCP descriptor (the reset at the accepting side, the
// descriptor closed under the dialling side's waiting thread at its own) ends only the TCP side:
// both ends go on over UDP, as after the framed DisconnectTcp itself, and both ways still pass.
TEST_F(SysVpnSocket, APeerTcpResetAheadOfItsDisconnectTcpKeepsTheLinkOnUdp) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));
        // The keys have settled once a keep-alive has crossed each way over UDP.
        for (VpnSocket* from : {alice.socket, bob}) {
            VpnSocket* to = from == bob ? alice.socket : bob;
            const uint64_t read = to->mUdpBytesRead.load();
            ASSERT_TRUE(from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            ASSERT_TRUE(WaitFor([&] { return to->mUdpBytesRead.load() > read; }, 10000));
        }

        // Datagrams to bob's UDP port are lost for a while; alice's TCP close is a reset.
        DropUdpTo(ns, kUdpPort, "tavreset");
        ResetOnClose(alice->tcpSockfd.load());
        alice->CloseTcpSocket();
        ASSERT_TRUE(WaitFor([&] { return bob->tcpSockfd.load() == -1; }, 10000));
        ns.MustExec("nft delete table inet tavreset");

        EXPECT_FALSE(bob->Closed());
        EXPECT_NE(bob->udpSockfd.load(), -1);
        EXPECT_EQ(bob->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_TRUE(bob->UdpIsValid());
        EXPECT_TRUE(BaseThread::IsRunning(bob));
        KeepAlive k(0);
        const uint64_t bobReadBefore = bob->mUdpBytesRead.load();
        ASSERT_TRUE(alice->SendMessage(k, Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > bobReadBefore; }, 10000));
        const uint64_t aliceReadBefore = alice->mUdpBytesRead.load();
        ASSERT_TRUE(WaitFor([&] { return bob->UdpIsValid(); }, 10000));
        ASSERT_TRUE(bob->SendMessage(k, Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return alice->mUdpBytesRead.load() > aliceReadBefore; }, 10000));
        EXPECT_FALSE(alice->Closed());
        EXPECT_FALSE(bob->Closed());
    });
}

// Sends datagrams with a UDP header of its own from a raw socket (python3), so that they carry
// any source port on loopback: `count` datagrams, cycling through the hex payloads.
constexpr const char* kRawUdpSender = R"(import socket, struct, sys
sport, dport, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
payloads = [bytes.fromhex(h) for h in sys.argv[4:]]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
for i in range(count):
    p = payloads[i % len(payloads)]
    s.sendto(struct.pack('!HHHH', sport, dport, 8 + len(p), 0) + p, ('127.0.0.1', 0))
)";

// Writes the payload of the first datagram from port argv[1] to port argv[2] on loopback, in
// hex, to argv[4]; argv[3] is made once it listens.
constexpr const char* kUdpCapture = R"(import socket, struct, sys
sport, dport = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.bind(('lo', 0))
open(sys.argv[3], 'w').close()
while True:
    ip = s.recv(65535)
    ihl = (ip[0] & 15) * 4
    if ip[9] == 17 and struct.unpack('!HH', ip[ihl:ihl + 4]) == (sport, dport):
        with open(sys.argv[4] + '.part', 'w') as f:
            f.write(ip[ihl + 8:].hex())
        break
import os
os.rename(sys.argv[4] + '.part', sys.argv[4])
)";

std::string Hex(const unsigned char* p, std::size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0x0f];
    }
    return out;
}

// The bytes of one datagram carrying `packed` as a framed block.
std::string FramedHex(const Binary& packed) {
    EncapsulatedBinary frame(packed);
    return Hex(frame.GetData() + Binary::kHeaderSize, frame.GetDataSize());
}

// Forged, replayed, garbage and foreign datagrams at a live link's UDP port, sent from a raw
// socket: records from the peer's endpoint that no key opens (framed SslMessages of random
// bytes, cipher-marked blocks, and a record of the peer's taken off the wire and sent again)
// count towards the twenty in a row that end the link; a good record
// starts the count again; the same datagrams from any other port are dropped unread and count
// for nothing.
TEST_F(SysVpnSocket, ForgedDatagramsCountTowardsTheEndOfTheLinkOnlyFromThePeersEndpoint) {
    NetNs ns;
    Pending(BobLink());
    testsupport::TempDir dir;
    const std::string sender = dir.Path() + "/rawudp.py";
    {
        FILE* f = std::fopen(sender.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(kRawUdpSender, f);
        std::fclose(f);
        f = std::fopen((dir.Path() + "/capture.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(kUdpCapture, f);
        std::fclose(f);
    }
    // A record of the link's framing whose cipher text is random bytes.
    Binary noise;
    for (int i = 0; i < 48; ++i) {
        const unsigned char b = static_cast<unsigned char>(std::rand());
        noise.WriteBytes(&b, 1, false);
    }
    Binary forgedRecord;
    SslMessage(noise).Pack(forgedRecord);
    const std::string forged = FramedHex(forgedRecord);
    // A block marked as cipher data, its length in front, the sync pattern behind.
    std::vector<unsigned char> marked(64, 0xa5);
    marked[0] = 64;
    marked[1] = marked[2] = marked[3] = 0;
    marked[4] = 0x02;
    marked[5] = 0;
    marked.insert(marked.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
    const std::string cipherMarked = Hex(marked.data(), marked.size());
    // A plain keep-alive: neither a good nor a bad record. Once it is read, everything sent
    // before it has been handled.
    Binary keepAlive;
    KeepAlive(0).Pack(keepAlive);
    const std::string marker = FramedHex(keepAlive);

    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));

        auto send = [&](uint16_t from, int count, const std::string& payloads) {
            const auto run = ns.Exec("python3 '" + sender + "' " + std::to_string(from) + " " +
                                     std::to_string(kUdpPort) + " " + std::to_string(count) + " " + payloads);
            EXPECT_EQ(run.status, 0) << run.output;
        };
        // Sends from the peer's endpoint, then the marker, and waits until bob has read them all.
        auto fromPeer = [&](int count, const std::string& payloads, std::size_t bytes) {
            const uint64_t before = bob->mUdpBytesRead.load();
            if (count > 0) send(kAliceUdpPort, count, payloads);
            send(kAliceUdpPort, 1, marker);
            const uint64_t expected = before + bytes + marker.size() / 2;
            EXPECT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() >= expected || bob->Closed(); }, 10000));
        };
        // A record of alice's, taken off the wire, to be replayed later.
        const std::string ready = dir.Path() + "/capture.ready";
        const std::string captured = dir.Path() + "/capture.hex";
        ns.MustExec("timeout 60 python3 '" + dir.Path() + "/capture.py' " + std::to_string(kAliceUdpPort) + " " +
                    std::to_string(kUdpPort) + " '" + ready + "' '" + captured + "' >/dev/null 2>&1 &");
        ASSERT_TRUE(WaitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }, 20000));
        {
            const uint64_t read = bob->mUdpBytesRead.load();
            ASSERT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            ASSERT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > read; }, 10000));
        }
        ASSERT_TRUE(WaitFor([&] { return ::access(captured.c_str(), F_OK) == 0; }, 10000));
        std::string replayed;
        {
            FILE* f = std::fopen(captured.c_str(), "r");
            ASSERT_NE(f, nullptr);
            char buf[8192];
            const std::size_t n = std::fread(buf, 1, sizeof buf, f);
            std::fclose(f);
            replayed.assign(buf, n);
        }
        ASSERT_FALSE(replayed.empty());
        const std::size_t mixed = 7 * (forged.size() / 2) + 7 * (cipherMarked.size() / 2) + 6 * (replayed.size() / 2);
        const std::string bad = forged + " " + cipherMarked + " " + replayed;

        // Thirty from another port, then twenty from the peer's: only those twenty count.
        send(40000, 30, bad);
        fromPeer(20, bad, mixed);
        EXPECT_FALSE(bob->Closed());
        // A good record (a keep-alive sealed with the link's keys) starts the count again.
        const uint64_t before = bob->mUdpBytesRead.load();
        ASSERT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
        ASSERT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > before; }, 10000));
        fromPeer(20, bad, mixed);
        EXPECT_FALSE(bob->Closed());
        EXPECT_EQ(bob->GetState(), SslSocket::SSL_SOCKET_READY);
        // Twenty-one in a row end the link as a disconnect by the peer (the unit tests show it is
        // exactly the twenty-first). They go in one burst right after a good record: the link's
        // own keep-alives are good records too, and one falling between two sends would start
        // the count again.
        {
            const uint64_t read = bob->mUdpBytesRead.load();
            ASSERT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            ASSERT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > read; }, 10000));
        }
        fromPeer(21, forged, 21 * (forged.size() / 2));
        EXPECT_TRUE(WaitFor([&] { return bob->Closed(); }, 10000));
        EXPECT_TRUE(bob->ClosedByRemote());
    });
}

std::atomic<long long> gClockShift{0};
TimeClass ShiftedNow() {
    TimeClass now;
    now.SetCurrentTime();
    now.mSeconds += gClockShift.load();
    return now;
}

TEST_F(SysVpnSocket, TheDiallingSideDropsTcpOnceUdpIsReadyAfterTwentyOneSeconds) {
    NetNs ns;
    Pending(BobLink());
    gClockShift = 0;
    VpnSocket::SetClock(&ShiftedNow);
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));
        EXPECT_NE(alice->tcpSockfd.load(), -1);

        gClockShift = 30;
        const uint64_t udpBefore = alice->mUdpBytesWritten.load();
        alice->CheckTimeout(true);
        EXPECT_EQ(alice->tcpSockfd.load(), -1);
        EXPECT_NE(alice->udpSockfd.load(), -1);
        EXPECT_FALSE(alice->Closed());
        EXPECT_EQ(alice->GetState(), SslSocket::SSL_SOCKET_READY);
        // The three DisconnectTcp left over UDP.
        EXPECT_GT(alice->mUdpBytesWritten.load(), udpBefore);
        ASSERT_TRUE(WaitFor([&] { return bob->tcpSockfd.load() == -1; }, 10000));

        // From now on the link's traffic runs over UDP only: once the closing handshake of its
        // TCP connection is over, nft counts no TCP segment of the link while both ends send,
        // and ss shows no TCP flow of it.
        const std::string tcpPorts = "'( sport = :" + std::to_string(kPort) + " or dport = :" + std::to_string(kPort) + " )'";
        ASSERT_TRUE(WaitFor([&] {
            return ns.Exec("ss -Htn state connected exclude time-wait " + tcpPorts).output.empty();
        }, 10000));
        ns.MustExec("nft add table inet tavcount && "
                    "nft add counter inet tavcount tcplink && nft add counter inet tavcount udplink && "
                    "nft add chain inet tavcount out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet tavcount out tcp sport " + std::to_string(kPort) + " counter name tcplink && "
                    "nft add rule inet tavcount out tcp dport " + std::to_string(kPort) + " counter name tcplink && "
                    "nft add rule inet tavcount out udp dport { " + std::to_string(kUdpPort) + ", " +
                    std::to_string(kAliceUdpPort) + " } counter name udplink");
        auto packets = [&](const std::string& counter) {
            const std::string out = ns.MustExec("nft list counter inet tavcount " + counter);
            const auto at = out.find("packets ");
            return at == std::string::npos ? -1LL : std::atoll(out.c_str() + at + 8);
        };
        const uint64_t aliceRead = alice->mUdpBytesRead.load();
        const uint64_t bobRead = bob->mUdpBytesRead.load();
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            EXPECT_TRUE(bob->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
        }
        EXPECT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > bobRead && alice->mUdpBytesRead.load() > aliceRead; },
                            10000));
        EXPECT_GE(packets("udplink"), 10);
        EXPECT_EQ(packets("tcplink"), 0);
        EXPECT_EQ(ns.Exec("ss -Htn state connected exclude time-wait " + tcpPorts).output, "");
        ns.MustExec("nft delete table inet tavcount");
    });
    VpnSocket::SetClock(nullptr);
}

// The accepting side's thread is held while the peer's TCP ends with a reset, so that its idle
// pass, not a read, is the first to meet the reset; what the peer sent ahead of the reset is
// still unread then. Returns once the accepting side's thread is blocked.
void HoldThread(VpnSocket* socket) {
    ASSERT_TRUE(socket->Pause());
    ASSERT_TRUE(WaitFor([&] { return socket->IsPaused(); }, 30000));
}

// Once the reset has reached the held socket, its idle pass runs (here, while its own thread is
// still blocked, so nothing else touches the socket), then the thread goes on.
void IdlePassAfterReset(VpnSocket* socket) {
    const int fd = socket->tcpSockfd.load();
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(WaitFor([&] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }, 10000));
    socket->CheckTcp(false);
    socket->Resume();
}

// A link with both sides up, UDP confirmed and keep-alives crossed both ways over UDP.
#define TAV_LINK_READY(alice, bob)                                                                            \
    HeldListener listener(new TestVpnListener(kPort, kUdpPort));                                               \
    ASSERT_TRUE(listener->Listen(true));                                                                       \
    HeldVpn alice(Dialler(AliceLink()));                                                                       \
    ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));                     \
    ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));      \
    VpnSocket* bob = listener->First();                                                                        \
    ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));                  \
    ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid() && bob->UdpConfirmed(); }, 30000)); \
    for (VpnSocket* from : {alice.socket, bob}) {                                                              \
        VpnSocket* to = from == bob ? alice.socket : bob;                                                      \
        const uint64_t read = to->mUdpBytesRead.load();                                                        \
        ASSERT_TRUE(from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));                                   \
        ASSERT_TRUE(WaitFor([&] { return to->mUdpBytesRead.load() > read; }, 10000));                          \
    }

// The dialling side drops TCP at 21 s (DisconnectTcp three times over UDP, then its TCP closes
// with a reset), and the accepting side's idle pass finds the reset before any read: it reads
// the DisconnectTcp waiting on UDP first and closes only its TCP side; the link goes on over UDP.
TEST_F(SysVpnSocket, TheDiallingSidesDropOfTcpFoundByTheIdlePassKeepsTheLinkOnUdp) {
    NetNs ns;
    Pending(BobLink());
    gClockShift = 0;
    VpnSocket::SetClock(&ShiftedNow);
    ns.RunOnThread([&] {
        TAV_LINK_READY(alice, bob);
        HoldThread(bob);
        ResetOnClose(alice->tcpSockfd.load());
        gClockShift = 30;
        alice->CheckTimeout(true);
        ASSERT_EQ(alice->tcpSockfd.load(), -1);
        IdlePassAfterReset(bob);

        ASSERT_TRUE(WaitFor([&] { return bob->tcpSockfd.load() == -1; }, 10000));
        EXPECT_TRUE(bob->PeerDroppedTcp());
        EXPECT_FALSE(bob->Closed());
        EXPECT_TRUE(bob->UdpIsValid());
        const uint64_t bobRead = bob->mUdpBytesRead.load();
        ASSERT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return bob->mUdpBytesRead.load() > bobRead; }, 10000));
        const uint64_t aliceRead = alice->mUdpBytesRead.load();
        ASSERT_TRUE(bob->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return alice->mUdpBytesRead.load() > aliceRead; }, 10000));
        EXPECT_FALSE(alice->Closed());
        EXPECT_FALSE(bob->Closed());
    });
    VpnSocket::SetClock(nullptr);
}

// A peer that goes away (its daemon stops) sends Disconnect over TLS and its TCP ends with a
// reset; nothing reaches the accepting side over UDP. The idle pass finds the reset first, reads
// the Disconnect still queued ahead of it, and the link closes as the peer asked.
TEST_F(SysVpnSocket, APeerThatGoesAwayEndsTheLinkAlsoWhenTheIdlePassFindsItsResetFirst) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        TAV_LINK_READY(alice, bob);
        HoldThread(bob);
        DropUdpTo(ns, kUdpPort, "tavgone");
        alice->SendDisconnect();
        ResetOnClose(alice->tcpSockfd.load());
        alice->CloseTcpSocket();
        IdlePassAfterReset(bob);

        EXPECT_TRUE(WaitFor([&] { return bob->Closed(); }, 10000));
        EXPECT_TRUE(bob->ClosedByRemote());
        EXPECT_FALSE(bob->PeerDroppedTcp());
        ns.MustExec("nft delete table inet tavgone");
    });
}

// A peer that is gone without a word (its TCP reset, nothing over TLS or UDP): the accepting side
// keeps the link on UDP for a peer whose DisconnectTcp may be late, and ends it when its
// keep-alives go unanswered past the UDP deadline (shortened here).
TEST_F(SysVpnSocket, ALinkKeptOnUdpEndsWhenItsPeerIsGone) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        TAV_LINK_READY(alice, bob);
        HoldThread(bob);
        DropUdpTo(ns, kUdpPort, "tavgone");
        ResetOnClose(alice->tcpSockfd.load());
        alice->CloseTcpSocket();
        bob->SetUdpTimeout(3);
        IdlePassAfterReset(bob);

        ASSERT_TRUE(WaitFor([&] { return bob->tcpSockfd.load() == -1; }, 10000));
        EXPECT_TRUE(WaitFor([&] { return bob->Closed(); }, 60000));
        EXPECT_FALSE(bob->ClosedByRemote());
        ns.MustExec("nft delete table inet tavgone");
    });
}

int CountLines(LogCapture& log, Log::LOG_LEVEL level, const std::string& part) {
    int n = 0;
    for (const auto& [l, text] : log.Lines())
        if (l == level && text.find(part) != std::string::npos) ++n;
    return n;
}

// The link's UDP path stops delivering while its TCP side still works (UDP dropped both ways on
// the namespace's loopback): the dialling side's UDP deadline passes, its UDP side closes and the
// link goes on inside TLS. One line says so, and why.
TEST_F(SysVpnSocket, ALinkWhoseUdpPathDiesSaysItGoesOnInsideTls) {
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        LogCapture log;
        TAV_LINK_READY(alice, bob);
        DropUdpTo(ns, kUdpPort, "tavudpa");
        DropUdpTo(ns, kAliceUdpPort, "tavudpb");
        alice->SetUdpTimeout(2);
        ASSERT_TRUE(WaitFor([&] { return alice->udpSockfd.load() == -1; }, 30000));
        EXPECT_TRUE(alice->TcpIsValid());
        EXPECT_EQ(CountLines(log, Log::WARNING, "carries its data over TLS (TCP), not UDP: its UDP side was closed: "
                                                "nothing came from the peer over UDP within 2 s"),
                  1);
        // The link still carries messages, inside TLS.
        const uint64_t read = bob->mTcpBytesRead.load();
        ASSERT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return bob->mTcpBytesRead.load() > read; }, 10000));
        ns.MustExec("nft delete table inet tavudpa && nft delete table inet tavudpb");
    });
}

#undef TAV_LINK_READY

}  // namespace

namespace {

std::mutex gClosedLinksMutex;
std::vector<std::pair<std::string, unsigned int>> gClosedLinks;
void RecordClosedLink(const SecureName& remote, unsigned int uptime) {
    std::lock_guard<std::mutex> g(gClosedLinksMutex);
    gClosedLinks.emplace_back(std::string(remote.c_str()), uptime);
}

// The statistics lines of the link from `source` to `target`, in the order written.
std::vector<std::string> StatisticsLines(const std::vector<std::string>& lines, const std::string& source,
                                         const std::string& target) {
    const std::string head = "VpnStats     ";
    const std::string names = " " + source + " -> " + target + "  ";
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        const auto at = line.find(names);
        if (line.rfind(head, 0) == 0 && at != std::string::npos) out.push_back(line.substr(at + names.size()));
    }
    return out;
}

uint32_t ClosedSocketsCounted() {
    MutexLocker lock(&MetricsData::gMetricsMutex);
    uint32_t n = 0;
    for (const auto& [threshold, count] : MetricsData::gCurrentMetrics.mVpnData.ClosedSockets) n += count;
    return n;
}

}  // namespace

// A link over the direct UDP path closes: client services hear of the handshake on both sides
// and of the close, the closed-link hook hears the peer's name, and each side writes its
// statistics record (seven lines between the markers) beside its close line, and counts in the
// usage metrics.
TEST_F(SysVpnSocket, AClosedLinkWritesItsStatisticsRecordAndItsCloseReport) {
    vpntest::FakeClientServices services;
    VpnClientServices::Set(&services);
    LogCapture log;
    vpntest::AuditLogCapture audit;
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gAvailableCategories.insert("VpnConnect");
        AuditMessage::gEnabledCategories.insert("VpnConnect");
    }
    const uint32_t closedBefore = ClosedSocketsCounted();
    uint32_t udpDirectBefore = 0;
    {
        MutexLocker lock(&MetricsData::gMetricsMutex);
        udpDirectBefore = MetricsData::gCurrentMetrics.mVpnData.VpnTypeCounts[MetricsData::UdpDirect];
    }
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
        // Each side tells client services once its handshake is through.
        EXPECT_TRUE(WaitFor([&] { return services.connectsCompleted.load() == 2; }, 10000));
        EXPECT_EQ(services.guiUpdates.load(), 2);
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));
        for (VpnSocket* from : {alice.socket, bob}) {
            VpnSocket* to = from == bob ? alice.socket : bob;
            const uint64_t read = to->mUdpBytesRead.load();
            ASSERT_TRUE(from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            ASSERT_TRUE(WaitFor([&] { return to->mUdpBytesRead.load() > read; }, 10000));
        }
        ASSERT_TRUE(WaitFor([&] { return (alice->GetSocketUsage() & 0xc0) == 0xc0; }, 10000));

        VpnSocket::SetReportVpnClosedCallback(&RecordClosedLink);
        alice->ReportVpnClosed();
        VpnSocket::SetReportVpnClosedCallback(nullptr);
        {
            std::lock_guard<std::mutex> g(gClosedLinksMutex);
            ASSERT_EQ(gClosedLinks.size(), 1u);
            EXPECT_EQ(gClosedLinks[0].first, kBob);
        }

        alice->CloseSocket();
        // (Bob may already have closed on the loss of the connection.)
        EXPECT_GE(services.guiUpdates.load(), 3);
        const auto aliceLines = StatisticsLines(audit.Lines(), kAlice, kBob);
        ASSERT_EQ(aliceLines.size(), 7u) << testing::PrintToString(audit.Lines());
        const std::string rate = "(\\d+ B/s|\\d+\\.\\d\\d kB/s|\\d+\\.\\d\\d MB/s)";
        const std::string bytes = "(\\d+ bytes|\\d+\\.\\d\\d kB|\\d+\\.\\d\\d MB)";
        const std::vector<std::string> expected = {
            "100\\.72\\.0\\.1->100\\.72\\.0\\.2",
            "Up Time: 00:00:\\d\\d, Pkt RndTrip: \\d+ ms",
            "Using UDP with direct connection",
            "Bytes Written: " + bytes + ", Read: " + bytes,
            "Receive Rates: - Peak: " + rate + " Ave: " + rate,
            "Send Rates - Peak: " + rate + " Ave:: " + rate,
            "Remote Addr: 127\\.0\\.0\\.1, AES KeyLength: \\d+",
        };
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(std::regex_match(aliceLines[i], std::regex(expected[i]))) << i << ": " << aliceLines[i];
        // The markers frame the record.
        const auto all = audit.Lines();
        const auto first = std::find_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(" " + kAlice + " -> " + kBob + "  100.72.0.1->100.72.0.2") != std::string::npos;
        });
        ASSERT_NE(first, all.end());
        ASSERT_NE(first, all.begin());
        EXPECT_EQ(*(first - 1), "---- Begin ----");
        ASSERT_LT(first + 7, all.end());
        EXPECT_EQ(*(first + 7), "----- End -----");
        EXPECT_EQ(log.Count(Log::AUDIT, "VpnConnect   .* laptop\\.alice\\.acme\\.tcom -> laptop\\.bob\\.acme\\.tcom  "
                                        "VPN Closed, closed or deleted, sent disconnect"),
                  1);

        bob->CloseSocket();
        const auto bobLines = StatisticsLines(audit.Lines(), kBob, kAlice);
        ASSERT_EQ(bobLines.size(), 7u);
        EXPECT_EQ(bobLines[0], "100.72.0.2->100.72.0.1");
        EXPECT_EQ(services.guiUpdates.load(), 4);
    });
    VpnClientServices::Set(nullptr);
    EXPECT_EQ(ClosedSocketsCounted(), closedBefore + 2);
    MutexLocker lock(&MetricsData::gMetricsMutex);
    EXPECT_GE(MetricsData::gCurrentMetrics.mVpnData.VpnTypeCounts[MetricsData::UdpDirect], udpDirectBefore + 1);
}

// The periodic report of a real direct link whose UDP path carries data, 7 s after it came up
// (the link clock shifted): the status record names alice's organisation from her certificate,
// the link over UDP, the peer's address on the loopback, the key and the traffic; the set-up
// steps of the healthy link stay out of the audit log. A second report writes a second record
// and still no steps; the close record carries the organisation the reports found.
TEST_F(SysVpnSocket, AHealthyLinksReportNamesItsOrganisationAndUdpAndKeepsItsStepsOutOfTheAuditLog) {
    vpntest::SiemLogCapture siem;
    vpntest::AuditLogCapture audit;
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gAvailableCategories.insert("VpnConnect");
        AuditMessage::gEnabledCategories.insert("VpnConnect");
    }
    gClockShift = 0;
    VpnSocket::SetClock(&ShiftedNow);
    NetNs ns;
    Pending(BobLink());
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        VpnLinkParams link = AliceLink();
        for (unsigned i = 0; i < tav::UUID::kSize; ++i) link.uuid.mBytes[i] = static_cast<unsigned char>(i + 1);
        link.uuidValid = true;
        HeldVpn alice(Dialler(link));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));
        for (VpnSocket* from : {alice.socket, bob}) {
            VpnSocket* to = from == bob ? alice.socket : bob;
            const uint64_t read = to->mUdpBytesRead.load();
            ASSERT_TRUE(from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            ASSERT_TRUE(WaitFor([&] { return to->mUdpBytesRead.load() > read; }, 10000));
        }
        ASSERT_TRUE(WaitFor([&] { return (alice->GetSocketUsage() & 0xc0) == 0xc0; }, 10000));
        ASSERT_FALSE(alice->GetConnectMessages().empty());
        const std::size_t auditBefore = audit.Lines().size();

        gClockShift = 7;
        alice->Audit();
        alice->Audit();
        const auto records = siem.Records("connection_status");
        ASSERT_EQ(records.size(), 2u);
        using F = vpntest::SiemLogCapture;
        const std::string& r = records[0];
        EXPECT_EQ(F::Field(r, {"org"}), "acme");
        EXPECT_EQ(F::Field(r, {"connectionStatus", "connection", "connectId"}), link.uuid.ToString());
        EXPECT_EQ(F::Field(r, {"connectionStatus", "connection", "protocol"}), "udp");
        EXPECT_EQ(F::Field(r, {"connectionStatus", "connection", "relay"}), "false");
        EXPECT_EQ(F::Field(r, {"connectionStatus", "connection", "relayIp"}), "<missing>");
        EXPECT_EQ(F::Field(r, {"connectionStatus", "connection", "sourceVpnIp"}), "100.72.0.1");
        EXPECT_EQ(F::Field(r, {"connectionStatus", "sourceDevice", "name"}), kAlice);
        EXPECT_EQ(F::Field(r, {"connectionStatus", "targetDevice", "name"}), kBob);
        EXPECT_EQ(F::Field(r, {"connectionStatus", "targetDevice", "publicIp"}), "127.0.0.1");
        EXPECT_GT(alice->GetKeyLength(), 0u);
        EXPECT_EQ(F::Field(r, {"connectionStatus", "stats", "keySize"}), std::to_string(alice->GetKeyLength()));
        EXPECT_GT(std::stoll(F::Field(r, {"connectionStatus", "stats", "sent"})), 0);
        EXPECT_GT(std::stoll(F::Field(r, {"connectionStatus", "stats", "received"})), 0);
        EXPECT_EQ(alice->GetOrganization(), "acme");
        // Neither report wrote the steps of the healthy link.
        const auto lines = audit.Lines();
        EXPECT_EQ(lines.size(), auditBefore) << testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "---- Begin ----"), 0);

        alice->CloseSocket();
        std::vector<std::string> closed;
        for (const std::string& c : siem.Records("connection_closed"))
            if (F::Field(c, {"connectionClosed", "sourceDevice", "name"}) == kAlice) closed.push_back(c);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(F::Field(closed[0], {"org"}), "acme");
        EXPECT_EQ(F::Field(closed[0], {"connectionClosed", "targetDevice", "publicIp"}), "127.0.0.1");
    });
    VpnSocket::SetClock(nullptr);
}
