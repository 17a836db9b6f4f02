// An identity's peer changes and account updates over a real TLS link to the connect-server
// double: what the identity sends, and what a pushed update does here.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AppState.h"
#include "ClientGatewayHost.h"
#include "GatewayService.h"
#include "UpdateGateway.h"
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
#include "PeerInfoMsg.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "Socket.h"
#include "TestSupport.h"
#include "UpdateImage.h"
#include "UpdateMessage.h"
#include "UpdatePeerPolicy.h"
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

const std::string kSvcAddress = "198.18.44.129";
const std::string kDevAddress = "198.18.44.130";
const std::string kLaptop = testbedpki::kAliceLaptopName;
const std::string kConnect = testbedpki::kConnectName;

// The connect-server manager reduced to the one link of the test.
class LinkSocketHost : public IdentityConnectHost {
public:
    // Nothing in these tests takes the link out of the host this way. The fixture withdraws it by
    // setting mLink to null.
    void RemoveSocket(const SecureName&) override {}
    bool IsConnected(const SecureName&) override { return mLink != nullptr; }
    // A non-null result carries a reference of its own for the caller, which ReleaseSocket gives
    // back. With mLink null the caller gets null and no reference is taken.
    pCSSocket* GetSocket(const SecureName&) override {
        if (mLink != nullptr) mLink->GetInstance();
        return mLink;
    }
    void ReleaseSocket(pCSSocket* socket) override { BaseThread::ReleaseInstance(socket, ""); }
    bool SendMessage(pCSSocket* socket, const BaseMessage& message) override {
        return socket->SendMessage(message, Socket::TRANSPORT_TCP);
    }
    // Both conditions are needed: the connect acknowledgement has arrived and the server accepted
    // the link. SetUp waits for the same pair before it hands the link out.
    bool IsLoggedIn(pCSSocket* socket) override { return !socket->AwaitingConnectAck() && socket->IsAccepted(); }
    // The request is only counted, so it puts no message of its own on the link.
    void SendUpdateClientCache(pCSSocket*, const SecureName&, bool) override { ++mCacheRequests; }
    // A borrowed pointer: the fixture holds the reference behind it. Null stands for "not
    // connected", which the last test uses to make a send fail while the real link stays up.
    pCSSocket* mLink = nullptr;
    std::atomic<int> mCacheRequests{0};
};

// The link hands its account updates and cards to client services, as the daemon's owner does.
class UpdatesHost : public ConnectLinkHost {
public:
    // The cast is unchecked, so this holds only while the link passes UpdateMessage objects here.
    // The object is handed on by reference and is not deleted here.
    void ProcessUpdateMessage(const SecureName& name, BaseMessage* update) override {
        pClientServices::GetSingleton()->ProcessUpdateMessage(name, *static_cast<UpdateMessage*>(update));
    }
    void ProcessPeerInfoMsg(const SecureName& name, PeerInfoMsg* info) override {
        pClientServices::GetSingleton()->ProcessPeerInfoMsg(name, *info);
    }
};

// The packet interceptor: records the links it is asked to close.
class Interceptor : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    // Names are kept in the order of the calls, with duplicates, because the test compares the
    // whole list. The mutex is needed since the test polls the list while a pushed update may
    // still be handled on another thread.
    void DisconnectVpn(const SecureName& peer) override {
        std::lock_guard<std::mutex> g(mMutex);
        mDisconnected.push_back(peer);
    }
    // Returns a copy made under the lock, so the caller can compare it while further names are
    // being added.
    std::vector<std::string> Disconnected() {
        std::lock_guard<std::mutex> g(mMutex);
        return mDisconnected;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mDisconnected;
};

// Each test gets two network namespaces joined by a veth pair, with the double in one and the link
// in the other. The settings file, key store, host pointers and client services are process-wide,
// so SetUp points them at this fixture's objects and TearDown has to detach the hosts before those
// objects are destroyed.
class SysPeerUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        // The PKI has to exist first: the double and InstallStores are both given this directory.
        testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + mPki + "' 2>&1");
        mSvc = std::make_unique<NetNs>();
        mDev = std::make_unique<NetNs>();
        mLan = std::make_unique<Veth>(*mSvc, kSvcAddress, *mDev, kDevAddress);
        mServer = std::make_unique<ConnectServerDouble>(mPki, *mSvc);
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        const std::string keys = mDir.Path() + "/keystore";
        std::filesystem::create_directories(keys);
        // The mode is replaced by owner-only access before any key is installed in the directory.
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        // A fatal failure here leaves SetUp at once and the test body is not run, but gtest still
        // calls TearDown.
        ASSERT_TRUE(testbedpki::InstallStores(mPki, "id-alice-laptop", kLaptop, 0, error)) << error;
        RegisterProtocolDecoders();
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        AppState::SetNetworkConnection(false);
        {
            // The connect server's name is mapped to the double's end of the veth pair before the
            // link starts. The map is shared with the links, hence the mutex.
            tav::IPAddr a;
            a.Put(kSvcAddress);
            MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
            pCSSocket::gCSLocationMap[kConnect] = a;
        }
        // Both hosts are in place before the link connects, so whatever the server sends right
        // after the login already finds them.
        ConnectLinkHost::Set(&mUpdates);
        ClientServicesHost::Set(&mInterceptor);

        // Alice's laptop is an identity of client services, logged in over its own link.
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        // Client services is a singleton that outlives the fixture. A later test in the same
        // process finds the identity already there and keeps it instead of replacing an object
        // that others may point to.
        if (services->mIdentities.count(SecureName(kLaptop)) == 0)
            services->mIdentities[SecureName(kLaptop)] = services->NewIdentityInfo(SecureName(kLaptop));
        services->mIdentitiesLock.WriteUnlock();
        // A socket belongs to the network namespace of the thread that creates it, and new threads
        // inherit that namespace. The link is therefore made and connected on a thread inside
        // mDev, from where the double's address can be reached.
        mDev->RunOnThread([&] {
            mLink = new pCSSocket(false, false, LinkParams(kLaptop, 0, kConnect, nullptr));
            // The extra reference belongs to the test: it keeps the object valid even if the link
            // ends by itself, until TearDown releases it.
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
        // The link is withdrawn from the host first, so that nobody obtains it through GetSocket
        // while it is being closed.
        mSockets.mLink = nullptr;
        // Null if SetUp skipped or failed before it made the link, as TearDown runs in those cases
        // too.
        if (mLink != nullptr) {
            mLink->CloseSocket();
            BaseThread::ReleaseInstance(mLink, "");
        }
        // The hosts are members of this fixture, so the global pointers must be cleared before it
        // is destroyed.
        ClientServicesHost::Set(nullptr);
        ConnectLinkHost::Set(nullptr);
        IdentityConnectHost::Set(nullptr);
        mServer.reset();
        // Comes after the link and the server are closed, to give the remaining sockets time to
        // finish while the fixture's members still exist.
        Socket::WaitOnCloseAllSockets(10000);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
        logger.SetLogLevel(mOldLevel, false);
    }

    static pIdentityInfo* Alice() {
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.ReadLock();
        // Relies on SetUp having added the identity, since operator[] would make an empty entry
        // for an unknown name. The lock covers the lookup only; the returned pointer stays usable
        // because these tests do not remove the identity.
        pIdentityInfo* identity = services->mIdentities[SecureName(kLaptop)];
        services->mIdentitiesLock.ReadUnlock();
        return identity;
    }
    // The double pushes the message to the link.
    void Push(const BaseMessage& message, const std::string& what) {
        Binary packed;
        message.Pack(packed);
        // The double is given the body alone, so the first Binary::kHeaderSize bytes of the packed
        // message are left out.
        const std::vector<unsigned char> payload(packed.GetData() + Binary::kHeaderSize,
                                                 packed.GetData() + packed.GetTotalSize());
        // A failed ASSERT returns from this helper only; the calling test goes on to its own
        // waits.
        ASSERT_EQ(mServer->Push(payload, what, kLaptop), "ok");
    }

    TempDir mDir;
    // Initialised from mDir, which must therefore stay declared above it.
    std::string mPki = mDir.Path() + "/pki";
    TempHome mHome;
    // Members are destroyed in reverse order, so the veth pair and the server go before the
    // namespaces they were built in.
    std::unique_ptr<NetNs> mSvc, mDev;
    std::unique_ptr<Veth> mLan;
    std::unique_ptr<ConnectServerDouble> mServer;
    LinkSocketHost mSockets;
    UpdatesHost mUpdates;
    Interceptor mInterceptor;
    pCSSocket* mLink = nullptr;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

TEST_F(SysPeerUpdates, AddingAUserSendsItsWildcardAndAPushedRemoveClosesThePeersLinks) {
    // The login may already have caused such messages, so the test looks for growth over this
    // count and not for a fixed number.
    const size_t before = mServer->Received(mtype::UpdatePeerPolicy, kLaptop).size();
    ASSERT_TRUE(Alice()->AddPeer(DomainName("bob.acme.tcom")));
    ASSERT_TRUE(mServer->WaitForReceived(mtype::UpdatePeerPolicy, kLaptop, 30000)) << mServer->Messages();
    const std::vector<std::string> received = mServer->Received(mtype::UpdatePeerPolicy, kLaptop);
    ASSERT_GT(received.size(), before);
    EXPECT_NE(received.back().find("*.bob.acme.tcom"), std::string::npos) << received.back();
    // Only the user bob was added. His phone counts as a peer because its name falls under
    // *.bob.acme.tcom.
    EXPECT_TRUE(Alice()->IsMyPeer(SecureName("phone.bob.acme.tcom")));

    // The server's word: bob and his laptop are no longer peers.
    Alice()->AddConnectedPeer(SecureName("laptop.bob.acme.tcom"), BasePeerInfo());
    const UpdatePeerPolicy remove(DomainName(kConnect),
                                  std::set<SecureName>{SecureName("*.bob.acme.tcom"), SecureName("laptop.bob.acme.tcom")},
                                  UpdateMessage::REMOVE);
    Push(remove, "UpdatePeerPolicy REMOVE");
    ASSERT_TRUE(WaitFor([&] { return mInterceptor.Disconnected().size() == 2; }, 30000));
    // Both names of the message are passed on as they stand, the wildcard included, and their
    // order is checked as well.
    EXPECT_EQ(mInterceptor.Disconnected(), (std::vector<std::string>{"*.bob.acme.tcom", "laptop.bob.acme.tcom"}));
    // The caches were read again (nothing is cached here), so the peer is gone with its record.
    EXPECT_TRUE(WaitFor([&] { return Alice()->GetPeerDeviceType(SecureName("laptop.bob.acme.tcom")) == 4; }, 30000));
    // The laptop would still match if the wildcard had stayed, so this also shows that
    // *.bob.acme.tcom was removed.
    EXPECT_FALSE(Alice()->IsMyPeer(SecureName("laptop.bob.acme.tcom")));
}

TEST_F(SysPeerUpdates, APushedPictureIsStoredInTheIconFolder) {
    UpdateImage image;
    image.senderCommonName = kConnect;
    image.mUserName = "bob.acme.tcom";
    image.mFileExtension = "jpg";
    // The space ends the second hex escape, which would otherwise take in any hex digits that
    // followed. The string is 10 bytes long.
    const std::string bytes = "\xff\xd8 picture";
    image.mImage = Binary(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
    Push(image, "UpdateImage");
    // The name is built from the message's own fields: mUserName, a dot and mFileExtension.
    const std::string file = mHome.Path() + "/.tavoria/cache/icons/bob.acme.tcom.jpg";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }, 30000)) << mServer->Messages();
    std::string path;
    EXPECT_TRUE(WaitFor([&] { return pIdentityInfo::HasAvatar(DomainName("bob.acme.tcom"), path); }, 10000));
    EXPECT_EQ(path, file);
}

TEST_F(SysPeerUpdates, ACardPushedAtLoginIsStoredAndThePeersPictureAskedFor) {
    PeerInfoMsg card;
    card.senderCommonName = kConnect;
    card.to = SecureName(kLaptop);
    card.peer = DomainName("carol.acme.tcom");
    card.mPeerUserInfo.mFirstName = "Carol";
    Push(card, "PeerInfoMsg");
    // Filled by the polled call below, and meaningful only once that call has returned true.
    PeerUserInfo stored;
    ASSERT_TRUE(WaitFor([&] { return Alice()->GetPeerUserInfo(DomainName("carol.acme.tcom"), stored); }, 30000))
        << mServer->Messages();
    EXPECT_EQ(stored.mFirstName, "Carol");
    // No picture of carol here yet: it is asked for.
    ASSERT_TRUE(mServer->WaitForReceived(mtype::RequestImages, kLaptop, 30000)) << mServer->Messages();
    EXPECT_NE(mServer->Received(mtype::RequestImages, kLaptop).back().find("carol.acme.tcom"), std::string::npos);
}

// A loopback TCP listener on a port (0: the kernel's choice) for as long as it is open.
struct LoopbackListener {
    int fd = -1;
    // Stays 0 if bind or listen fails, which is how the constructor reports failure; users check
    // it before going on.
    unsigned short port = 0;
    explicit LoopbackListener(unsigned short want = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // SO_REUSEADDR lets the test bind the same port again soon after closing it, even if old
        // connections on it are still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        socklen_t len = sizeof a;
        // Nothing ever calls accept: the kernel completes connections into the backlog, which is
        // enough for a connect to succeed. On failure the descriptor is left for Close.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // With want 0 this is the port the kernel chose, read back from the bound socket.
        port = ntohs(a.sin_port);
    }
    void Close() {
        if (fd >= 0) ::close(fd);
        // Makes a second call harmless, such as the destructor's after an explicit Close.
        fd = -1;
    }
    ~LoopbackListener() { Close(); }
};

// Alice's published resource "files" is reported to the double as its target's server comes and
// goes: UP, DOWN, nothing for the same state again, and after a report that could not be sent,
// the next one goes out.
TEST_F(SysPeerUpdates, APublishedResourceIsReportedToTheConnectServerWhenItsStateChanges) {
    pClientServices* services = pClientServices::GetSingleton();
    {
        // SetUp fills mIdentities only; this separate set of names has its own mutex.
        MutexLocker lock(&services->mIdentityNamesMutex);
        services->mIdentityNames.insert(SecureName(kLaptop));
    }
    ClientGatewayHost::Install();
    // Reported states are remembered across calls, so they are cleared to make the first VERIFY
    // count as a change.
    pClientServices::ResetGatewayReports();
    // A local object, so the shared gateway state is also reset when an ASSERT leaves the test
    // early.
    struct Cleanup {
        ~Cleanup() {
            ClientGatewayHost::Uninstall();
            GatewayService::gGatewayServices.clear();
            pClientServices::ResetGatewayReports();
        }
    } cleanup;
    auto listener = std::make_unique<LoopbackListener>();
    ASSERT_NE(listener->port, 0);
    GatewayService files;
    files.mServiceName = "files-web";
    files.mServiceType = "web";
    files.mTargetIp = "127.0.0.1";
    // Mapped and target ports are the same one-port range: a listener on 40000 gives {40000,
    // 40000} in both lists.
    files.mMappedTcpPorts = files.mTargetTcpPorts = {{listener->port, listener->port}};
    files.mIsResouce = true;
    files.mResourceGroup = "files";
    files.mResourceDomain = DomainName("acme.tcom");
    files.mOwners.insert(SecureName(kLaptop));
    GatewayService::gGatewayServices[files.mServiceName] = files;

    const auto reports = [&] { return mServer->Received(mtype::UpdateGateway, kLaptop); };
    // True also when the state is unchanged and nothing is sent; false when a due report could not
    // be sent.
    const auto verify = [&] {
        return services->SendUpdateGatewayMsg(SecureName(kLaptop), UpdateGateway::VERIFY, "");
    };
    const auto reported = [&](size_t n, const std::string& status) {
        return WaitFor([&] { return reports().size() == n; }, 20000) &&
               reports().back().find("resource =        files") != std::string::npos &&
               reports().back().find("status =   " + status + "\\u000a") != std::string::npos;
    };
    ASSERT_TRUE(verify());
    EXPECT_TRUE(reported(1, "UP")) << mServer->Messages();
    listener->Close();
    ASSERT_TRUE(verify());
    EXPECT_TRUE(reported(2, "DOWN")) << mServer->Messages();
    // The same state: nothing goes.
    ASSERT_TRUE(verify());
    // Without the link the report fails; once the link is back, the same report goes out.
    listener = std::make_unique<LoopbackListener>(files.mTargetTcpPorts.front().first);
    ASSERT_NE(listener->port, 0);
    // Only the host loses the link; the connection to the double stays open and is put back
    // unchanged below.
    mSockets.mLink = nullptr;
    EXPECT_FALSE(verify());
    mSockets.mLink = mLink;
    // The target is still up, as in the failed attempt. This one goes out because a report that
    // was not sent does not count as the last reported state.
    ASSERT_TRUE(verify());
    EXPECT_TRUE(reported(3, "UP")) << mServer->Messages();
}

}  // namespace
