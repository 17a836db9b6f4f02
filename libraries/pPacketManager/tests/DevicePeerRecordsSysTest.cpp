// The peer-status refresh of an identity over a real VPN link: alice's link to bob (both
// identities of the test PKI, over the loopback of a namespace of the test's own, with the
// direct UDP path) stands in the tunnel table, and the device's host fills alice's record of
// bob from it; once the link has left the table the record loses the link's data.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "BaseOsUtils.h"
#include "BasePacketIntercept.h"
#include "BasePeerInfo.h"
#include "ClientServicesHost.h"
#include "DeviceServicesHost.h"
#include "InterceptTestSupport.h"
#include "KeepAlive.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ProtocolDecoders.h"
#include "ServicesTestSupport.h"
#include "TestSupport.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "pIdentityInfo.h"

namespace {

using testsupport::NetNs;
using testsupport::WaitFor;
using vpntest::kAlice;
using vpntest::kBob;

constexpr std::uint16_t kPort = 17770;
constexpr std::uint16_t kUdpPort = 17780;
constexpr std::uint16_t kAliceUdpPort = 17790;

BasePeerInfo RecordOf(const pIdentityInfo& identity, const std::string& peer) {
    std::map<SecureName, BasePeerInfo> records;
    identity.mConnectedPeers.GetNameMap(records);
    return records[SecureName(peer)];
}

class SysDevicePeerRecords : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        IdentityTest::SetUp();
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(vpntest::InstallBothIdentities(testsupport::TestPki(), error)) << error;
        RegisterProtocolDecoders();
        VpnHandshakeLinks::Set(&mHandshake);
        mPreviousHost = ClientServicesHost::Get();
        ClientServicesHost::Set(&mHost);
    }
    void TearDown() override {
        if (!testsupport::CanUseNamespaces()) return;
        intercepttest::TableScope::Reset();
        ClientServicesHost::Set(mPreviousHost);
        Socket::WaitOnCloseAllSockets(10000);
        VpnHandshakeLinks::Set(nullptr);
        platform::KeyFileStore::SetDirectory("");
        IdentityTest::TearDown();
    }

    vpntest::FakeHandshake mHandshake;
    DeviceServicesHost mHost;
    ClientServicesHost* mPreviousHost = nullptr;
};

TEST_F(SysDevicePeerRecords, ALiveLinkFillsThePeersRecordAndItsEndClearsIt) {
    NetNs ns;
    mHandshake.Pending(vpntest::BobLink());
    ns.RunOnThread([&] {
        vpntest::HeldListener listener(new vpntest::TestVpnListener(kPort, kUdpPort));
        ASSERT_TRUE(listener->Listen(true));
        vpntest::HeldLink alice(vpntest::Dialler(vpntest::AliceLink()));
        ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kUdpPort));
        ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid() && alice->GetUdpState() == VpnSocket::UdpReady; }, 30000));
        // The link's uptime has passed a whole second, so a refresh is seen to change it.
        ASSERT_TRUE(WaitFor([&] { return alice->GetUptime() >= 1; }, 5000));
        {
            MutexLocker lock(&BasePacketIntercept::connectedVpnListMutex);
            alice->GetInstance();
            BasePacketIntercept::connectedVpnList[SecureName(kBob)] = {alice.socket, {SecureName(kAlice)}};
        }
        // The counters start again when the handshake ends, and a link on UDP may send nothing
        // more over TCP: one keep-alive over TCP, answered over TCP, puts bytes in both.
        ASSERT_TRUE(alice->SendMessage(KeepAlive(1), Socket::TRANSPORT_TCP));
        ASSERT_TRUE(WaitFor(
            [&] {
                BasePeerInfo probe;
                return mHost.RefreshPeerRecord(SecureName(kAlice), SecureName(kBob), probe) ==
                           ClientServicesHost::kRecordFilled &&
                       probe.mTcpBytesRead > 0;
            },
            10000));

        pIdentityInfo identity(kAlice);
        BasePeerInfo seed;
        seed.peerName = SecureName(kBob);
        seed.status.status = Presence::ACTIVE;
        identity.AddConnectedPeer(SecureName(kBob), seed);
        ASSERT_TRUE(identity.UpdatePeerStatus(true));

        BasePeerInfo record = RecordOf(identity, kBob);
        EXPECT_EQ(record.localPrivateAddress, "100.72.0.1");
        EXPECT_EQ(record.remotePrivateAddress, "100.72.0.2");
        EXPECT_EQ(record.remotePublicAddress, "127.0.0.1");
        EXPECT_EQ(record.status.status, Presence::ACTIVE);
        EXPECT_TRUE(record.status.vpnFlg);
        EXPECT_GE(record.mUptime, 1u);
        EXPECT_EQ(record.mSymmetricKeyLength, alice->GetKeyLength());
        EXPECT_GT(record.mTcpBytesWritten, 0u);
        EXPECT_GT(record.mTcpBytesRead, 0u);
        EXPECT_GT(record.mUdpBytesWritten, 0u);
        EXPECT_TRUE(record.mUdpValid);
        EXPECT_FALSE(record.mUsingRelay);
        EXPECT_FALSE(record.mIsProxyVpn);
        EXPECT_TRUE(record.mUdpDirect);
        EXPECT_EQ(record.mUdpAddress, "127.0.0.1");
        EXPECT_NE(record.mLastDataXferTime, TimeClass());

        // The host's own answer also carries the link's set-up steps.
        BasePeerInfo direct;
        ASSERT_EQ(mHost.RefreshPeerRecord(SecureName(kAlice), SecureName(kBob), direct),
                  ClientServicesHost::kRecordFilled);
        EXPECT_FALSE(direct.mConnectMessages.empty());
        // A record ahead of the link is left; one behind it is filled again.
        BasePeerInfo ahead = direct;
        ahead.mUptime = direct.mUptime + 3600;
        ahead.localPrivateAddress = "kept";
        EXPECT_EQ(mHost.RefreshPeerRecord(SecureName(kAlice), SecureName(kBob), ahead),
                  ClientServicesHost::kRecordCurrent);
        EXPECT_EQ(ahead.localPrivateAddress, "kept");
        const std::uint32_t before = direct.mUptime;
        ASSERT_TRUE(WaitFor([&] { return alice->GetUptime() > before; }, 5000));
        EXPECT_EQ(mHost.RefreshPeerRecord(SecureName(kAlice), SecureName(kBob), direct),
                  ClientServicesHost::kRecordFilled);
        EXPECT_GT(direct.mUptime, before);

        // The link leaves the table: the record keeps its presence, without the link's data.
        intercepttest::TableScope::Reset();
        ASSERT_TRUE(identity.UpdatePeerStatus(true));
        record = RecordOf(identity, kBob);
        EXPECT_TRUE(record.localPrivateAddress.empty());
        EXPECT_TRUE(record.remotePrivateAddress.empty());
        EXPECT_TRUE(record.remotePublicAddress.empty());
        EXPECT_EQ(record.status.status, Presence::ACTIVE);
        EXPECT_FALSE(record.status.vpnFlg);
        EXPECT_FALSE(record.mUdpValid);
    });
}

}  // namespace
