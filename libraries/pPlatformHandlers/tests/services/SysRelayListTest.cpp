// The relay list of an identity over a real TLS link to the connect-server double: the
// identity's request reaches the server, and a list the server sends reaches the identity and
// the relay locations.
//
//   [dev ns: link]  198.18.46.2 ---veth--- 198.18.46.1 [svc ns: double :443]

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "ClientServicesHost.h"
#include "CSSocketManager.h"
#include "ConnectLinkHost.h"
#include "ConnectServerDouble.h"
#include "IdentityConnectHost.h"
#include "KeyFileStore.h"
#include "LinkParams.h"
#include "Log.h"
#include "MutexLocker.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "RelayListMsg.h"
#include "Socket.h"
#include "TestSupport.h"
#include "mtype.h"
#include "pCSSocket.h"
#include "pClientServices.h"

namespace {

using testsupport::ConnectServerDouble;
using testsupport::NetNs;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::Veth;
using testsupport::WaitFor;

const std::string kSvcAddress = "198.18.46.1";
const std::string kDevAddress = "198.18.46.2";
const std::string kLaptop = testbedpki::kAliceLaptopName;
const std::string kConnect = testbedpki::kConnectName;

TimeClass AnHourLater() { return TimeClass(3600); }

// The connect-server manager reduced to the one link of the test.
class LinkSocketHost : public IdentityConnectHost {
public:
    void RemoveSocket(const SecureName&) override {}
    bool IsConnected(const SecureName&) override { return mLink != nullptr; }
    pCSSocket* GetSocket(const SecureName&) override {
        if (mLink != nullptr) mLink->GetInstance();
        return mLink;
    }
    void ReleaseSocket(pCSSocket* socket) override { BaseThread::ReleaseInstance(socket, ""); }
    bool IsLoggedIn(pCSSocket* socket) override { return !socket->AwaitingConnectAck() && socket->IsAccepted(); }
    bool SendMessage(pCSSocket* socket, const BaseMessage& message) override {
        return socket->SendMessage(message, Socket::TRANSPORT_TCP);
    }
    void SendUpdateClientCache(pCSSocket* socket, const SecureName& name, bool init) override {
        socket->SendUpdateClientCache(name, init);
    }
    pCSSocket* mLink = nullptr;
};

// The relay locations: record the lists handed to them.
class RelayHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    void TakeRelayList(pIdentityInfo& identity, const std::string& registrar, RelayListMsg& list) override {
        std::string text = static_cast<const std::string&>(identity.mLocalName) + " " + registrar;
        for (const IpDestination& relay : list.relays) text += " " + relay.mHostName;
        std::lock_guard<std::mutex> g(mMutex);
        mLists.push_back(text);
    }
    std::vector<std::string> Lists() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLists;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLists;
};

class SysRelayList : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + mPki + "' 2>&1");
        mSvc = std::make_unique<NetNs>();
        mDev = std::make_unique<NetNs>();
        mLan = std::make_unique<Veth>(*mSvc, kSvcAddress, *mDev, kDevAddress);
        mServer = std::make_unique<ConnectServerDouble>(mPki, *mSvc);
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        const std::string keys = mDir.Path() + "/keystore";
        std::filesystem::create_directories(keys);
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        ASSERT_TRUE(testbedpki::InstallStores(mPki, "id-alice-laptop", kLaptop, 0, error)) << error;
        RegisterProtocolDecoders();
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        AppState::SetNetworkConnection(false);
        {
            tav::IPAddr a;
            a.Put(kSvcAddress);
            MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
            pCSSocket::gCSLocationMap[kConnect] = a;
        }
        // No link host of the test's own: a relay list takes the way the daemon's does.
        ConnectLinkHost::Set(nullptr);
        ClientServicesHost::Set(&mRelays);

        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        if (services->mIdentities.count(SecureName(kLaptop)) == 0)
            services->mIdentities[SecureName(kLaptop)] = services->NewIdentityInfo(SecureName(kLaptop));
        services->mIdentitiesLock.WriteUnlock();
        mDev->RunOnThread([&] {
            mLink = new pCSSocket(false, false, LinkParams(kLaptop, 0, kConnect, nullptr));
            mLink->GetInstance();
            mLink->Connect();
        });
        ASSERT_TRUE(WaitFor([&] { return !mLink->AwaitingConnectAck() && mLink->IsAccepted(); }, 60000))
            << mServer->Messages();
        mSockets.mLink = mLink;
        // The manager registers itself as the host when it is first made, which the login's
        // acknowledgement may do on the link's thread after this point: made here first, it
        // cannot take the test's host's place later.
        CSSocketManager::GetSingleton();
        IdentityConnectHost::Set(&mSockets);
    }
    void TearDown() override {
        mSockets.mLink = nullptr;
        if (mLink != nullptr) {
            mLink->CloseSocket();
            BaseThread::ReleaseInstance(mLink, "");
        }
        pClientServices::SetClock(nullptr);
        ClientServicesHost::Set(nullptr);
        IdentityConnectHost::Set(nullptr);
        mServer.reset();
        Socket::WaitOnCloseAllSockets(10000);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
        if (testsupport::CanUseNamespaces()) logger.SetLogLevel(mOldLevel, false);
    }

    TempDir mDir;
    std::string mPki = mDir.Path() + "/pki";
    TempHome mHome;
    std::unique_ptr<NetNs> mSvc, mDev;
    std::unique_ptr<Veth> mLan;
    std::unique_ptr<ConnectServerDouble> mServer;
    LinkSocketHost mSockets;
    RelayHost mRelays;
    pCSSocket* mLink = nullptr;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

TEST_F(SysRelayList, TheRequestReachesTheServerAndItsListReachesTheIdentity) {
    // The relay locations' hook: the identity asks its connect server. The clock moves on an
    // hour first, past the pause after the request the login itself may have made.
    const size_t before = mServer->Received(mtype::FindRelayMsg, kLaptop).size();
    pClientServices::SetClock(&AnHourLater);
    pClientServices::RequestRelayList(SecureName(kLaptop), "trl", 6, nullptr);
    pClientServices::SetClock(nullptr);
    ASSERT_TRUE(WaitFor([&] { return mServer->Received(mtype::FindRelayMsg, kLaptop).size() > before; }, 30000))
        << mServer->Messages();

    // The server's answer, signed with its certificate.
    tav::IPAddr r1, r2;
    r1.Put("198.18.46.21");
    r2.Put("198.18.46.22");
    const RelayListMsg list(kConnect, testbedpki::kConnectCertId,
                            {IpDestination(r1, 443, IpDestination::kProtocolTcp, "relay1.acme.tcom"),
                             IpDestination(r2, 443, IpDestination::kProtocolTcp, "relay2.acme.tcom")},
                            {{3478, 3479}, {3480, 3481}});
    Binary packed;
    list.PackMessage(packed);
    const std::vector<unsigned char> payload(packed.GetData() + Binary::kHeaderSize,
                                             packed.GetData() + packed.GetTotalSize());
    ASSERT_EQ(mServer->Push(payload, "RelayListMsg", kLaptop, true), "ok");
    ASSERT_TRUE(WaitFor([&] { return !mRelays.Lists().empty(); }, 30000)) << mServer->Messages();
    EXPECT_EQ(mRelays.Lists(), std::vector<std::string>{kLaptop + " acme.tcom relay1.acme.tcom relay2.acme.tcom"});
}

}  // namespace
