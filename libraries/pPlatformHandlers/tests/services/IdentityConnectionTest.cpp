// An identity record's use of its account's connect-server socket (the cache-update check,
// sending) and the key length of its links.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "IdentityConnectHost.h"
#include "ServicesTestSupport.h"
#include "pIdentityInfo.h"

namespace {

using servicestest::IdentityTest;

constexpr const char* kName = "dev1.alice.acme.tcom";

// A connect-server manager with at most one socket, whose state the test sets; it counts what
// the record asks of it and checks that every reference taken is given back.
class SocketHost : public IdentityConnectHost {
public:
    void RemoveSocket(const SecureName&) override {}
    bool IsConnected(const SecureName&) override { return mHasSocket; }
    // A reference is counted only when a socket is handed out, so a caller that got nullptr has
    // nothing to release. The name is noted before that decision and therefore also for a failed
    // request.
    pCSSocket* GetSocket(const SecureName& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        mAskedFor = name;
        if (!mHasSocket) return nullptr;
        ++mReferences;
        return Token();
    }
    void ReleaseSocket(pCSSocket* socket) override {
        std::lock_guard<std::mutex> g(mMutex);
        EXPECT_EQ(socket, Token());
        --mReferences;
    }
    // The type is noted before the result is given, so a failed send counts as an attempt too.
    bool SendMessage(pCSSocket* socket, const BaseMessage& message) override {
        EXPECT_EQ(socket, Token());
        mSentTypes.push_back(message.GetType());
        return mSendSucceeds;
    }
    bool IsLoggedIn(pCSSocket* socket) override {
        EXPECT_EQ(socket, Token());
        return mLoggedIn;
    }
    void SendUpdateClientCache(pCSSocket* socket, const SecureName& name, bool init) override {
        EXPECT_EQ(socket, Token());
        EXPECT_EQ(name, SecureName(kName));
        // The cache check has to ask with init false in each case, forced or not.
        EXPECT_FALSE(init);
        ++mCacheRequests;
    }
    // Takes the identity and no socket, so the relay list can be requested even where there is no
    // connection.
    void RequestRelayList(pIdentityInfo& identity) override {
        EXPECT_EQ(identity.mLocalName, SecureName(kName));
        ++mRelayRequests;
    }

    // An opaque handle: the record never looks inside a socket.
    pCSSocket* Token() { return reinterpret_cast<pCSSocket*>(&mTokenStorage); }

    // The first three fields are set by the tests and steer the answers; the ones after them are
    // what the tests read back.
    bool mHasSocket = false;
    bool mLoggedIn = false;
    bool mSendSucceeds = true;
    // Sockets handed out minus sockets released: it has to be 0 whenever the record is done.
    int mReferences = 0;
    int mCacheRequests = 0;
    int mRelayRequests = 0;
    std::vector<int> mSentTypes;
    SecureName mAskedFor;

private:
    // Guards the reference count and the last name asked for; the other fields are used without
    // it.
    std::mutex mMutex;
    // Only its address is used, as a handle that is unique and never null.
    int mTokenStorage = 0;
};

class IdentityConnection : public IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        // Set after the base class's SetUp, so that this host is the one in place whatever the
        // base installed.
        IdentityConnectHost::Set(&mSockets);
    }
    SocketHost mSockets;
};

TEST_F(IdentityConnection, CacheUpdateIsAskedOnlyOfALoggedInSocketPastTheTimeToLiveUnlessForced) {
    // Without force, a socket, a login and an age beyond 3600 seconds are all needed: 3000 gives
    // no request, 3700 gives one of each kind. Force skips the login and the age. Without a socket
    // a forced check still succeeds, but only the relay list is requested, hence 0 and 1 in the
    // last row.
    const struct {
        const char* what;
        bool socket;
        bool loggedIn;
        long long age;  // seconds since the last update; < 0: never updated
        bool force;
        bool result;
        int cacheRequests;
        int relayRequests;
    } cases[] = {
        {"no socket", false, true, -1, false, false, 0, 0},
        {"not logged in", true, false, -1, false, false, 0, 0},
        {"fresh cache", true, true, 60, false, false, 0, 0},
        {"well within the time-to-live", true, true, 3000, false, false, 0, 0},
        {"past the time-to-live", true, true, 3700, false, true, 1, 1},
        {"never updated", true, true, -1, false, true, 1, 1},
        {"forced, not logged in, fresh", true, false, 60, true, true, 1, 1},
        {"forced without socket", false, false, 60, true, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The host is shared by all rows, so its state and both counters are set anew each time;
        // the record is built fresh.
        mSockets.mHasSocket = c.socket;
        mSockets.mLoggedIn = c.loggedIn;
        mSockets.mCacheRequests = 0;
        mSockets.mRelayRequests = 0;
        pIdentityInfo identity(kName);
        // The ages in the table are chosen around this value. Should the default change, the test
        // stops here instead of failing in rows that seem unrelated.
        ASSERT_EQ(identity.mTimeToLive, 3600);
        // TimeClass takes an offset from now, so -3700 is 3700 seconds ago. A negative age in the
        // table leaves the field as constructed, which stands for never updated.
        if (c.age >= 0) identity.mLastUpdate = TimeClass(-c.age);
        EXPECT_EQ(identity.CheckForCacheUpdate(c.force), c.result);
        EXPECT_EQ(mSockets.mCacheRequests, c.cacheRequests);
        EXPECT_EQ(mSockets.mRelayRequests, c.relayRequests);
        // Holds for the refused rows too: a socket that turns out not to be logged in has to be
        // released as well.
        EXPECT_EQ(mSockets.mReferences, 0);
    }
}

TEST_F(IdentityConnection, SendingNeedsTheAccountSocketAndGivesItsReferenceBack) {
    pIdentityInfo identity(kName);
    BaseMessage message(mtype::UpdateAccountInfo);
    // Without a socket the send fails before the host's SendMessage is reached, so no type is
    // noted.
    EXPECT_FALSE(identity.SendMessage(message));
    EXPECT_EQ(identity.GetMyConnectServer(), nullptr);
    EXPECT_TRUE(mSockets.mSentTypes.empty());

    mSockets.mHasSocket = true;
    EXPECT_TRUE(identity.SendMessage(message));
    mSockets.mSendSucceeds = false;
    EXPECT_FALSE(identity.SendMessage(message));
    // Two entries, one for the send that worked and one for the send that failed. Neither leaves a
    // reference behind.
    EXPECT_EQ(mSockets.mSentTypes, (std::vector<int>{mtype::UpdateAccountInfo, mtype::UpdateAccountInfo}));
    EXPECT_EQ(mSockets.mReferences, 0);
    EXPECT_EQ(mSockets.mAskedFor, SecureName(kName));

    // Unlike SendMessage, this hands the reference to the caller, who has to return it through
    // ReleaseConnectServer.
    pCSSocket* socket = identity.GetMyConnectServer();
    EXPECT_EQ(socket, mSockets.Token());
    EXPECT_EQ(mSockets.mReferences, 1);
    pIdentityInfo::ReleaseConnectServer(socket);
    EXPECT_EQ(mSockets.mReferences, 0);
}

TEST_F(IdentityConnection, WithoutConnectServerManagerNothingIsSentAndOnlyAForcedCheckSucceeds) {
    IdentityConnectHost::Set(nullptr);
    pIdentityInfo identity(kName);
    EXPECT_FALSE(identity.SendMessage(BaseMessage(mtype::UpdateAccountInfo)));
    EXPECT_EQ(identity.GetMyConnectServer(), nullptr);
    EXPECT_FALSE(identity.CheckForCacheUpdate(false));
    // A forced check reports success even though there is no manager that could be asked for
    // anything.
    EXPECT_TRUE(identity.CheckForCacheUpdate(true));
}

TEST_F(IdentityConnection, APolicyNamingAKeyLengthAsksFor256OtherwiseTheDefaultHolds) {
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "DefaultKeyLength",
                                  512);
    // Built after the setting is written, because the record takes its default key length when it
    // is constructed.
    pIdentityInfo identity(kName);
    // Only the presence of the key counts, not its value: both 128 and "anything" give 256. It has
    // to be a key of a top-level object in exactly this spelling; an array holding the word,
    // KeyLength, broken JSON and an empty policy leave the default of 512.
    const struct {
        const char* policy;
        unsigned short length;
    } cases[] = {
        {"", 512},
        {R"({"keylength":128})", 256},
        {R"({"keylength":"anything"})", 256},
        {R"({"other":1})", 512},
        {"not json", 512},
        {R"({"keylength":)", 512},
        {R"(["keylength"])", 512},
        {R"({"KeyLength":128})", 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        // The policy is written under the domain mutex, which is released again before the key
        // length is asked for.
        identity.mDomainMutex.Lock();
        identity.mDomainInfo.domainPolicy = c.policy;
        identity.mDomainMutex.Unlock();
        EXPECT_EQ(identity.GetDomainKeyLength(), c.length);
    }
}

TEST_F(IdentityConnection, ANewRecordServesNoClientsAndHasNoPeerStatusYet) {
    pIdentityInfo identity(kName);
    EXPECT_FALSE(identity.HasClient(DomainName("bob.acme.tcom")));
    EXPECT_TRUE(identity.mLastActiveVpns.empty());
    EXPECT_EQ(identity.mLastPeerStatusUpdate, TimeClass());
    SecureNameList<BasePeerInfo>::ConstNameIter first;
    // The list's read lock is held around FirstDevice, since the iterator it fills points into the
    // list.
    identity.mConnectedPeers.listMutex.ReadLock();
    EXPECT_FALSE(identity.mConnectedPeers.FirstDevice(first));
    identity.mConnectedPeers.listMutex.ReadUnlock();
}

}  // namespace
