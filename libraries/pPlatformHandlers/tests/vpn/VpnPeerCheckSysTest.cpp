// A link asked to check its peer (the connect server says the peer's session is new): two real
// VPN links over the loopback of a namespace of the test's own, alice dialling, bob accepted by
// a listener, both with their UDP path up. A peer that answers keeps the link; a peer whose
// datagrams and segments are all lost (as a killed peer's are, whatever restarts behind its
// ports) makes the link end as lost.
//
//   namespace: 127.0.0.1:kPort  <- alice (VPN_CLIENT)
//              listener -> accepted link (VPN_ACCEPTED) as bob

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "BaseOsUtils.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "LogCapture.h"
#include "ProtocolDecoders.h"
#include "Socket.h"
#include "TestSupport.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"

namespace {

using testsupport::NetNs;
using testsupport::WaitFor;
using vpntest::AliceLink;
using vpntest::BobLink;
using vpntest::HeldListener;
using vpntest::TestVpnListener;
using HeldVpn = vpntest::HeldLink;

constexpr uint16_t kPort = 17771;
constexpr uint16_t kUdpPort = 17781;
constexpr uint16_t kAliceUdpPort = 17791;

class SysVpnPeerCheck : public ::testing::Test {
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

    testsupport::TempHome mHome;
    vpntest::FakeHandshake mHandshake;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

TEST_F(SysVpnPeerCheck, APeerThatAnswersKeepsTheLinkAndASilentOneEndsIt) {
    LogCapture log;
    NetNs ns;
    mHandshake.Pending(BobLink());
    ns.RunOnThread([&] {
        HeldListener listener(new TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        HeldVpn alice(vpntest::Dialler(AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        VpnSocket* bob = listener->First();
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && bob->UdpIsValid(); }, 30000));

        // The peer answers: the check ends at its answer and the link stays.
        const std::string local = vpntest::kAlice + " -> " + vpntest::kBob;
        alice->CheckPeerAlive();
        ASSERT_TRUE(WaitFor([&] { return log.Count(Log::EVENT, ".*CheckPeerAlive " + local + ": the peer answered.*") == 1; },
                            10000));
        EXPECT_FALSE(alice->Closed());
        EXPECT_FALSE(bob->Closed());

        // From now on nothing reaches bob, over either transport: the link is lost.
        ns.MustExec("nft add table inet tavsilent && "
                    "nft add chain inet tavsilent out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet tavsilent out udp dport " + std::to_string(kUdpPort) + " drop && "
                    "nft add rule inet tavsilent out tcp dport " + std::to_string(kPort) + " drop");
        const auto asked = std::chrono::steady_clock::now();
        alice->CheckPeerAlive();
        alice->CheckPeerAlive();  // one check at a time
        ASSERT_TRUE(WaitFor([&] { return alice->Closed(); }, 10000));
        const auto took = std::chrono::steady_clock::now() - asked;
        ns.MustExec("nft delete table inet tavsilent");
        EXPECT_GE(took, std::chrono::milliseconds(VpnSocket::kPeerCheckMs));
        EXPECT_EQ(log.Count(Log::ERR, ".*CheckPeerAlive " + local + ": no answer within " +
                                            std::to_string(VpnSocket::kPeerCheckMs) + " ms, the link is lost.*"), 1);
        EXPECT_EQ(log.Count(Log::EVENT, ".*CheckPeerAlive " + local + ": the peer's session may be new.*"), 2);
        // A closed link checks nothing more.
        alice->CheckPeerAlive();
        EXPECT_EQ(log.Count(Log::EVENT, ".*CheckPeerAlive " + local + ": the peer's session may be new.*"), 2);
    });
}

}  // namespace
