// A VPN link through the test bed's relay double: two devices in namespaces of their own that
// reach only the relay, the relay double as its own process in a third namespace.
//
//   [device A: alice, VPN_CLIENT]  198.18.40.2 ---veth--- 198.18.40.1 [relay ns: relay double
//   [device B: bob, VPN_RELAY]     198.18.41.2 ---veth--- 198.18.41.1   TCP 443, UDP 443 and 444]
//
// Bob's relay-role link dials the relay at 198.18.41.1 and sends RequestRelay; the relay's RelayAt
// makes it open the relay's new UDP port and tell the initiator where the relay is with an
// InitiateOK (caught by the stand-in for the set-up handshake). Alice's link is made from that
// InitiateOK as the initiator makes it, and dials the relay there (device A's route to it goes
// through its own side of the relay). The relay splices the two TCP legs: RequestConnect,
// ConnectOK and then TLS run end to end between alice and bob. Both sides open the UDP relay
// path with OpenUdpRelay, UdpRelayReady and UdpRelayReadyAck, and once keyed their datagrams go
// through the relay. Scripted to drop UDP, the relay leaves both sides' UDP paths failed and the
// link on TCP.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "InitiateOK.h"
#include "KeepAlive.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "RelayDouble.h"
#include "Socket.h"
#include "TestSupport.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"

namespace {

using testsupport::NetNs;
using testsupport::RelayDouble;
using testsupport::Veth;
using testsupport::WaitFor;
using vpntest::AliceLink;
using vpntest::BobLink;
using vpntest::kAlice;
using vpntest::kBob;
using HeldVpn = vpntest::HeldLink;

constexpr uint16_t kAliceUdpPort = 17790;
const std::string kRelayForBob = "198.18.41.1";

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

// The two devices and the relay between them.
struct RelayWorld {
    explicit RelayWorld(const std::string& pki) {
        devA.MustExec("ip route add default via 198.18.40.1");
        devB.MustExec("ip route add default via 198.18.41.1");
        relay = std::make_unique<RelayDouble>(pki, relayNs);
    }
    NetNs relayNs;
    NetNs devA;
    NetNs devB;
    Veth toA{relayNs, "198.18.40.1", devA, "198.18.40.2"};
    Veth toB{relayNs, kRelayForBob, devB, "198.18.41.2"};
    std::unique_ptr<RelayDouble> relay;
};

class SysVpnRelayDouble : public ::testing::Test {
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
        mWorld = std::make_unique<RelayWorld>(testsupport::TestPki());
    }
    void TearDown() override {
        Socket::WaitOnCloseAllSockets(10000);
        mWorld.reset();
        VpnHandshakeLinks::Set(nullptr);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
        logger.SetLogLevel(mOldLevel, false);
    }

    RelayDouble& Relay() { return *mWorld->relay; }

    // Bob's relay-role link on device B asks the relay; alice's link on device A is made from the
    // InitiateOK and dials the relay there. The body runs once both links are up.
    void RelayedLink(const std::function<void(VpnSocket* alice, VpnSocket* bob, const InitiateOK& ok)>& body) {
        mWorld->devB.RunOnThread([&] {
            HeldVpn connectServer(new VpnSocket(false));  // stands in for bob's connect-server link
            VpnLinkParams relayed = BobLink();
            relayed.usingRelay = true;
            HeldVpn bob(new VpnSocket(false, relayed, VpnSocket::VPN_RELAY, 0, false, VpnSocket::NAT_NOT_SUPORTED));
            bob->mNewUdpRelaySocket = true;
            bob->PutConnectionSocket(connectServer.socket);
            ASSERT_TRUE(bob->Connect(vpntest::Ip(kRelayForBob.c_str()), static_cast<uint16_t>(Relay().Port())));
            ASSERT_TRUE(WaitFor([&] { return bob->GetState() == VpnSocket::VPN_AWAITING_REQUEST_CONNECT; }, 30000))
                << bob->GetState();
            std::unique_ptr<InitiateOK> ok = mHandshake.TakeInitiateOK();
            ASSERT_NE(ok, nullptr);

            mWorld->devA.RunOnThread([&] {
                VpnLinkParams link = AliceLink();
                link.usingRelay = ok->usingRelay;
                HeldVpn alice(vpntest::Dialler(link));
                alice->mNewUdpRelaySocket = ok->mSupportNewUdpRelaySocket;
                const tav::IPAddr udpAddress =
                    ok->connectAtUdpAddress.IsValid() ? ok->connectAtUdpAddress : ok->connectAtTcpAddress;
                ASSERT_TRUE(udpAddress == ok->connectAtTcpAddress);
                ASSERT_TRUE(alice->Connect(ok->connectAtTcpAddress, ok->connectAtTcpPort, kAliceUdpPort,
                                           ok->connectAtUdpPort));
                ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
                    << alice->GetState() << "\n" << Relay().Records();
                ASSERT_TRUE(WaitFor([&] { return bob->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
                    << bob->GetState();
                body(alice.socket, bob.socket, *ok);
            });
        });
    }

    testsupport::TempHome mHome;
    vpntest::FakeHandshake mHandshake;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
    std::unique_ptr<RelayWorld> mWorld;
};

TEST_F(SysVpnRelayDouble, TheLinkRunsTlsThroughTheRelayAndThenUdpThroughItsNewUdpPort) {
    RelayedLink([&](VpnSocket* alice, VpnSocket* bob, const InitiateOK& ok) {
        // The InitiateOK named the relay as bob reached it, and its new UDP port.
        EXPECT_EQ(ok.connectAtTcpAddress.GetStr(), kRelayForBob);
        EXPECT_EQ(ok.connectAtTcpPort, Relay().Port());
        EXPECT_EQ(ok.connectAtUdpPort, Relay().NewUdpPort());
        EXPECT_TRUE(ok.mSupportNewUdpRelaySocket);
        EXPECT_TRUE(ok.usingRelay);

        // Mutual TLS end to end: each side proved the identity the other expected, through the
        // relay that spliced the two legs.
        CertificateInfo seenByAlice, seenByBob;
        ASSERT_TRUE(alice->GetRemoteCertificate(seenByAlice));
        ASSERT_TRUE(bob->GetRemoteCertificate(seenByBob));
        EXPECT_EQ(seenByAlice.GetCommonName(), kBob);
        EXPECT_EQ(seenByBob.GetCommonName(), kAlice);
        EXPECT_EQ(Relay().Events("received", {"\"type\": 12,", "\"myCommonName\": \"" + kBob + "\""}).size(), 1u);
        EXPECT_EQ(Relay().Events("received", {"\"type\": 11,", "\"myCommonName\": \"" + kAlice + "\""}).size(), 1u);
        EXPECT_EQ(Relay().Events("spliced").size(), 1u) << Relay().Records();
        const auto bobSteps = Texts(bob->GetConnectMessages());
        EXPECT_TRUE(Contains(bobSteps, "Received RelayAt"));
        EXPECT_TRUE(Contains(bobSteps, "Received RequestConnect"));
        EXPECT_TRUE(Contains(Texts(alice->GetConnectMessages()), "Received ConnectOK"));

        // Both sides open the relayed UDP path: the relay's ready asks for an acknowledgement,
        // its second confirms the path.
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000))
            << alice->GetUdpState() << "\n" << Relay().Records();
        ASSERT_TRUE(WaitFor([&] { return bob->GetUdpState() == VpnSocket::UdpReady; }, 30000))
            << bob->GetUdpState() << "\n" << Relay().Records();
        EXPECT_TRUE(alice->UdpConfirmed());
        EXPECT_TRUE(bob->UdpConfirmed());
        // The relay writes its records of a message once it has gone on, so a side can be
        // ready before the record of what made it so is written.
        const auto recorded = [&](const std::string& kind, const std::vector<std::string>& fields) {
            return Relay().WaitForEvents(kind, fields, 1, 30000);
        };
        for (const std::string& name : {kAlice, kBob}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(recorded("received", {"\"type\": 9,", "\"myCommonName\": \"" + name + "\""}));
            EXPECT_TRUE(recorded("received", {"\"type\": 17,", "\"myCommonName\": \"" + name + "\""}));
            EXPECT_TRUE(recorded("sent", {"\"type\": 2,", "\"for\": \"" + name + "\"", "\"mRequestAck\": true"}));
            EXPECT_TRUE(recorded("sent", {"\"type\": 2,", "\"for\": \"" + name + "\"", "\"mRequestAck\": false"}));
        }
        EXPECT_TRUE(Contains(Texts(alice->GetConnectMessages()), "Sent UdpRelayReadyAck SendSize: 1450"));

        // Keyed, the UDP path carries the link's messages both ways through the relay.
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));
        struct Way {
            const char* name;
            VpnSocket* from;
            VpnSocket* to;
        } ways[] = {{"alice to bob", alice, bob}, {"bob to alice", bob, alice}};
        for (const Way& w : ways) {
            SCOPED_TRACE(w.name);
            const size_t forwarded = Relay().Events("forwarded", {"\"transport\": \"udp\"", "\"ok\": true"}).size();
            const uint64_t before = w.to->mUdpBytesRead.load();
            ASSERT_TRUE(w.from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            EXPECT_TRUE(WaitFor([&] { return w.to->mUdpBytesRead.load() > before; }, 10000));
            EXPECT_TRUE(Relay().WaitForEvents("forwarded", {"\"transport\": \"udp\"", "\"ok\": true"}, forwarded + 1, 10000))
                << Relay().Records();
        }
        EXPECT_EQ(alice->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_EQ(bob->GetState(), SslSocket::SSL_SOCKET_READY);
    });
}

TEST_F(SysVpnRelayDouble, WithTheRelayDroppingUdpTheLinkStaysOnTcp) {
    Relay().SetControl(R"({"dropUdp": true})");
    RelayedLink([&](VpnSocket* alice, VpnSocket* bob, const InitiateOK&) {
        // Each path is marked failed first and its socket closed right after, on the link's thread.
        auto failed = [](VpnSocket* s) { return s->GetUdpState() == VpnSocket::UdpFailed && s->udpSockfd.load() == -1; };
        ASSERT_TRUE(WaitFor([&] { return failed(alice); }, 30000)) << alice->GetUdpState();
        ASSERT_TRUE(WaitFor([&] { return failed(bob); }, 30000)) << bob->GetUdpState();
        EXPECT_FALSE(Relay().Events("dropped", {"the script drops UDP", "\"transport\": \"udp\""}).empty());
        EXPECT_TRUE(Relay().Events("sent", {"\"type\": 2,"}).empty());
        // TLS through the relay still carries the link's messages both ways.
        struct Way {
            const char* name;
            VpnSocket* from;
            VpnSocket* to;
        } ways[] = {{"alice to bob", alice, bob}, {"bob to alice", bob, alice}};
        for (const Way& w : ways) {
            SCOPED_TRACE(w.name);
            const uint64_t before = w.to->mTcpBytesRead.load();
            EXPECT_TRUE(w.from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
            EXPECT_TRUE(WaitFor([&] { return w.to->mTcpBytesRead.load() > before; }, 10000));
        }
        EXPECT_EQ(alice->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_EQ(bob->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_FALSE(alice->Closed());
        EXPECT_FALSE(bob->Closed());
    });
}

}  // namespace
