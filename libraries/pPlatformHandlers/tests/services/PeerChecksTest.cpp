// Which names are an identity's peers, which identity serves a peer, and the VPN connection
// requests client services hand to the set-up handshake.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientServicesHost.h"
#include "Binary.h"
#include "IdentityConnectHost.h"
#include "KeepAlive.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "ServicesTestSupport.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

using servicestest::IdentityTest;

constexpr const char* kAlice = "laptop.alice.acme.tcom";
// The same device and user label as kAlice but another domain, which makes it a different user and
// a second identity. kBob shares the domain of kAlice only.
constexpr const char* kAliceWork = "laptop.alice.work.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";

// The handshake, the packet interceptor and DNS capture as client services reach them: it
// records what it is asked and answers as the test sets.
class RecordingHost : public ClientServicesHost {
public:
    // One record serves both kinds of request. An initiate has no local address and keeps the old
    // address in remoteAddress; a reconnect has both VPN addresses and always 0 blocks.
    struct Initiate {
        pCSSocket* socket;
        std::string local, peer;
        size_t blocks;
        std::string localAddress, remoteAddress;
        bool tcpFirst;
    };
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    // Answers with whatever status the test has set; 0 lets the request go on, while 1, 2 and 3
    // stand for a request that must not be repeated. The expectation inside holds for every test:
    // client services ask only on behalf of their own side.
    int CheckVpnRequests(const SecureName& local, const SecureName& peer, bool peerInitiating) override {
        EXPECT_FALSE(peerInitiating);
        mChecked.push_back(static_cast<const std::string&>(local) + ">" + static_cast<const std::string&>(peer));
        return mRequestStatus;
    }
    void SendInitiateConnection(pCSSocket* socket, const std::string& local, const std::string& peer,
                                const std::list<AddressBlock>& blocks, const tav::IPAddr& old, bool tcpFirst) override {
        mInitiates.push_back({socket, local, peer, blocks.size(), "", old.GetStr(), tcpFirst});
    }
    void SendInitiateReconnect(pCSSocket* socket, const std::string& local, const std::string& peer,
                               const tav::IPAddr& localVpn, const tav::IPAddr& remoteVpn, bool tcpFirst) override {
        mReconnects.push_back({socket, local, peer, 0, localVpn.GetStr(), remoteVpn.GetStr(), tcpFirst});
    }
    void DisconnectVpn(const SecureName& peer) override { mDisconnected.push_back(peer); }
    // Reports one link, from mConnectedPeer to the names in mConnectedLocals, at a fixed address.
    // When it returns false, the caller's names and address are left as they were.
    bool GetConnectedAddrByName(std::set<SecureName>& localNames, const std::string& peer,
                                tav::IPAddr& address) override {
        if (!mConnected || !(DomainName(peer) == DomainName(mConnectedPeer))) return false;
        localNames = mConnectedLocals;
        address.Put("198.18.0.2");
        return true;
    }
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) override {
        mCallBacks.push_back(peer + "@" + address.GetStr() + "#" + std::to_string(code));
    }

    int mRequestStatus = 0;
    bool mConnected = false;
    std::string mConnectedPeer;
    std::set<SecureName> mConnectedLocals;
    std::vector<std::string> mChecked;
    std::vector<Initiate> mInitiates, mReconnects;
    std::vector<SecureName> mDisconnected;
    std::vector<std::string> mCallBacks;
};

using SocketHost = servicestest::TokenSocketHost<BaseMessage>;

// A fresh client-services instance per test whose identities the test adds.
class TestServices : public pClientServices {
public:
    // Registers an identity as client services expect to find it: in the map under the write lock
    // and in the set of names under its own mutex. The first lock is released before the second is
    // taken, so the two are never held together here. The map gets the raw pointer; the returned
    // one is for the test's use. Add a name only once per instance, because a second call would
    // overwrite the pointer to the first identity.
    pIdentityInfo* Add(const std::string& name) {
        auto* identity = new pIdentityInfo(name);
        mIdentitiesLock.WriteLock();
        mIdentities[SecureName(name)] = identity;
        mIdentitiesLock.WriteUnlock();
        MutexLocker lock(&mIdentityNamesMutex);
        mIdentityNames.insert(SecureName(name));
        return identity;
    }
};

class PeerChecks : public IdentityTest {
protected:
    // Tests begin without a connect-server socket; those that need one set mHasSocket themselves.
    // Both hosts are in place before a test body runs.
    void SetUp() override {
        IdentityTest::SetUp();
        mSockets.mHasSocket = false;
        IdentityConnectHost::Set(&mSockets);
        ClientServicesHost::Set(&mHost);
    }
    // The host is a member of this fixture and dies with it, so its pointer is taken back before
    // the base class tears down.
    void TearDown() override {
        ClientServicesHost::Set(nullptr);
        IdentityTest::TearDown();
    }
    // Replaces the whole set rather than adding to it, under the mutex that guards the account
    // information.
    static void AccountPeers(pIdentityInfo& identity, std::set<SecureName> peers) {
        MutexLocker lock(&identity.mAccountMutex);
        identity.mAccountInfo.mPeerSecurity.MyPeers = std::move(peers);
    }
    // The counterpart for the peers that come from the domain record, which has a mutex of its
    // own.
    static void DomainPeers(pIdentityInfo& identity, std::set<SecureName> peers) {
        MutexLocker lock(&identity.mDomainMutex);
        identity.mDomainInfo.domainPeers = std::move(peers);
    }
    // The tests read the type back as a number: COMPUTER is 0 and MOBILE is 1, while 4 means that
    // there is no record.
    static BasePeerInfo Record(Services::DeviceType type) {
        BasePeerInfo record;
        record.peerServices.SetDeviceType(type);
        return record;
    }

    RecordingHost mHost;
    SocketHost mSockets;
};

TEST_F(PeerChecks, WildcardsOfTheDomainOrTheAccountMakePeersAndSoDoesTheOwnUser) {
    // Each star stands for one label: this pattern takes any device of any user in dom.ext, but
    // not pc.usr1.dom.ext.tcom, which has five labels.
    const char* const kDomainWide = "*.*.dom.ext";
    const char* const kUserWide = "*.usr1.dom.ext";
    const char* const kExtensionWide = "*.*.*.ext";
    // The three flags give the expected answer under each wildcard. For example pc.usr2.dom.ext
    // matches the domain-wide and extension-wide patterns but not the one for usr1.
    const struct {
        const char* name;
        bool byDomain, byUser, byExtension;
    } cases[] = {
        {"pc.usr1.dom.ext", true, true, true},
        {"PHONE.Usr1.DOM.Ext", true, true, true},  // names compare without letter case
        {"pc.usr2.dom.ext", true, false, true},
        {"pc.usr1.other.ext", false, false, true},
        {"pc.usr1.dom.tcom", false, false, false},
        {"pc.usr1.dom.ext.tcom", false, false, false},
        {"laptop.bob.acme.tcom", false, false, false},
    };
    for (const bool inDomainRecord : {false, true}) {
        for (const char* wildcard : {kDomainWide, kUserWide, kExtensionWide}) {
            // A new identity for each of the 2 x 3 combinations, so exactly one wildcard in one of
            // the two sets is at work and each set is shown to be enough alone.
            pIdentityInfo identity(kAlice);
            if (inDomainRecord)
                DomainPeers(identity, {SecureName(wildcard)});
            else
                AccountPeers(identity, {SecureName(wildcard)});
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(wildcard) + (inDomainRecord ? " (domain) " : " (account) ") + c.name);
                // Comparing pointers is enough here, since the loop variable is a copy of one of
                // these three pointers and not a new string.
                const bool expected = wildcard == kDomainWide ? c.byDomain
                                      : wildcard == kUserWide ? c.byUser
                                                              : c.byExtension;
                EXPECT_EQ(identity.IsMyPeer(SecureName(c.name)), expected);
                EXPECT_EQ(identity.ConnectionAllowed(SecureName(c.name)), expected);
            }
            // The identity's own devices are always peers; the identity's own wildcard is not needed.
            EXPECT_TRUE(identity.IsMyPeer(SecureName("phone.alice.acme.tcom")));
            EXPECT_TRUE(identity.ConnectionAllowed(SecureName("Tablet.ALICE.acme.tcom")));
        }
    }
}

TEST_F(PeerChecks, AnExactDeviceNameInThePeersMatchesNothing) {
    // The name stands in both sets and still does not match itself: an entry must be a wildcard to
    // let a peer in.
    pIdentityInfo identity(kAlice);
    AccountPeers(identity, {SecureName("pc.usr1.dom.ext")});
    DomainPeers(identity, {SecureName("pc.usr1.dom.ext")});
    EXPECT_FALSE(identity.IsMyPeer(SecureName("pc.usr1.dom.ext")));
    EXPECT_FALSE(identity.ConnectionAllowed(SecureName("pc.usr1.dom.ext")));
    // Without any peer only the own user passes.
    pIdentityInfo lonely(kAlice);
    EXPECT_FALSE(lonely.IsMyPeer(SecureName(kBob)));
    EXPECT_TRUE(lonely.IsMyPeer(SecureName("desktop.alice.acme.tcom")));
    // The own user means all three labels after the device. The user label "alice" in another
    // domain is someone else.
    EXPECT_FALSE(lonely.IsMyPeer(SecureName("laptop.alice.other.tcom")));
}

TEST_F(PeerChecks, ASecureUserPassesWithoutAnyIdentityOnlyWhenBypassIsAllowed) {
    // No identity is added, so nothing but the bypass can allow a name in this test.
    TestServices services;
    EXPECT_TRUE(services.ConnectionAllowed(SecureName("gw.Secure.dom.ext"), true));
    EXPECT_TRUE(services.ConnectionAllowed(SecureName("gw.secure.dom.ext"), true));
    EXPECT_FALSE(services.ConnectionAllowed(SecureName("gw.Secure.dom.ext"), false));
    // The user label must be "secure" as a whole; containing the word is not enough.
    EXPECT_FALSE(services.ConnectionAllowed(SecureName("gw.insecure.dom.ext"), true));
    // The two-name form: an unknown local name refuses everyone but the bypassed user.
    EXPECT_TRUE(services.ConnectionAllowed(SecureName(kAlice), SecureName("gw.SECURE.dom.ext"), true));
    EXPECT_FALSE(services.ConnectionAllowed(SecureName(kAlice), SecureName("gw.secure.dom.ext"), false));
    // A device of the same user is refused too, because kAlice was not added and so there is no
    // identity to compare it with.
    EXPECT_FALSE(services.ConnectionAllowed(SecureName(kAlice), SecureName("desktop.alice.acme.tcom"), true));
}

TEST_F(PeerChecks, AnyIdentityThatAllowsThePeerIsEnoughAndTheTwoNameFormAsksOnlyItsOwn) {
    TestServices services;
    services.Add(kAlice);
    // Only this identity gets peers, so the differences below between the two local names come
    // from these two sets.
    pIdentityInfo* work = services.Add(kAliceWork);
    AccountPeers(*work, {SecureName("*.bob.acme.tcom")});
    // With bypass off the identities are asked.
    DomainPeers(*work, {SecureName("*.secure.dom.ext")});
    EXPECT_TRUE(services.ConnectionAllowed(SecureName("gw.secure.dom.ext"), false));

    EXPECT_TRUE(services.ConnectionAllowed(SecureName(kBob), false));
    // Carol shares the domain of kAlice, but no wildcard covers her. The bypass flag changes
    // nothing for a user label other than "secure".
    EXPECT_FALSE(services.ConnectionAllowed(SecureName("laptop.carol.acme.tcom"), true));
    EXPECT_TRUE(services.ConnectionAllowed(SecureName(kAliceWork), SecureName(kBob), false));
    // The work identity would allow Bob, but this form asks only the local name it is given.
    EXPECT_FALSE(services.ConnectionAllowed(SecureName(kAlice), SecureName(kBob), false));
    EXPECT_TRUE(services.IsMyPeer(SecureName(kAliceWork), SecureName(kBob)));
    EXPECT_FALSE(services.IsMyPeer(SecureName(kAlice), SecureName(kBob)));
    // A local name that is no identity gives a plain false.
    EXPECT_FALSE(services.IsMyPeer(SecureName("laptop.zed.acme.tcom"), SecureName(kBob)));
}

TEST_F(PeerChecks, TheIdentityForAPeerUserFollowsCardsThenBypassThenWildcards) {
    TestServices services;
    pIdentityInfo* alice = services.Add(kAlice);
    pIdentityInfo* work = services.Add(kAliceWork);
    services.SetActiveIdentity(SecureName(kAliceWork));

    // A recognisable value, to show that a failed search leaves the output alone.
    SecureName out("untouched.x.y.tcom");
    EXPECT_FALSE(services.GetIdentityForPeer(DomainName("bob.acme.tcom"), out, true));
    EXPECT_EQ(out, SecureName("untouched.x.y.tcom"));

    // A wildcard that allows any device of the user.
    AccountPeers(*alice, {SecureName("*.*.acme.tcom")});
    EXPECT_TRUE(services.GetIdentityForPeer(DomainName("bob.acme.tcom"), out, true));
    // The active identity is kAliceWork, but it has no matching wildcard, so the search must go on
    // to the others.
    EXPECT_EQ(out, SecureName(kAlice));

    // A card beats the wildcard; the active identity's card beats every other.
    {
        // The card is put straight into the map under its mutex. It can be empty, since only its
        // presence under the user's name matters for the choice.
        MutexLocker lock(&alice->mPeerUserInfosMutex);
        alice->mPeerUserInfos[DomainName("carol.acme.tcom")] = PeerUserInfo();
    }
    {
        MutexLocker lock(&work->mPeerUserInfosMutex);
        work->mPeerUserInfos[DomainName("bob.acme.tcom")] = PeerUserInfo();
        work->mPeerUserInfos[DomainName("carol.acme.tcom")] = PeerUserInfo();
    }
    EXPECT_TRUE(services.GetIdentityForPeer(DomainName("bob.acme.tcom"), out, true));
    // The wildcard of kAlice still covers Bob, but only kAliceWork holds his card, and cards are
    // looked at first.
    EXPECT_EQ(out, SecureName(kAliceWork));
    services.SetActiveIdentity(SecureName(kAlice));
    EXPECT_TRUE(services.GetIdentityForPeer(DomainName("bob.acme.tcom"), out, true));
    // Making kAlice active does not help its wildcard: a card in an inactive identity still comes
    // first.
    EXPECT_EQ(out, SecureName(kAliceWork));
    EXPECT_TRUE(services.GetIdentityForPeer(DomainName("carol.acme.tcom"), out, true));
    // Both identities hold Carol's card, so the active one decides.
    EXPECT_EQ(out, SecureName(kAlice));

    // The secure user takes the active name, even a stale one.
    services.mActiveIdentity = SecureName("gone.alice.acme.tcom");
    EXPECT_TRUE(services.GetIdentityForPeer(DomainName("SECURE.dom.ext"), out, true));
    EXPECT_EQ(out, SecureName("gone.alice.acme.tcom"));
    // Without the bypass, "secure" is a user like any other, and no card or wildcard covers
    // secure.dom.ext.
    EXPECT_FALSE(services.GetIdentityForPeer(DomainName("secure.dom.ext"), out, false));
}

TEST_F(PeerChecks, AMobilePeerIsKnownByItsRecordAndAnUnknownDeviceHasType4) {
    TestServices services;
    pIdentityInfo* alice = services.Add(kAlice);
    pIdentityInfo* work = services.Add(kAliceWork);
    EXPECT_EQ(alice->GetPeerDeviceType(SecureName(kBob)), 4);
    EXPECT_FALSE(services.IsMobileDevice(SecureName(kBob)));

    // Each identity keeps its own record of the same peer, here with different types on purpose.
    alice->AddConnectedPeer(SecureName(kBob), Record(Services::COMPUTER));
    work->AddConnectedPeer(SecureName(kBob), Record(Services::MOBILE));
    EXPECT_EQ(alice->GetPeerDeviceType(SecureName(kBob)), 0);
    EXPECT_EQ(work->GetPeerDeviceType(SecureName("LAPTOP.bob.acme.tcom")), 1);
    // One identity that knows the peer as mobile is enough, although kAlice has it as a computer.
    EXPECT_TRUE(services.IsMobileDevice(SecureName(kBob)));
    // An existing record is not replaced.
    alice->AddConnectedPeer(SecureName(kBob), Record(Services::SERVER));
    EXPECT_EQ(alice->GetPeerDeviceType(SecureName(kBob)), 0);

    // The address belongs to the pair of local name and peer, so only kAlice finds it. Another
    // identity and an unknown local name both give an empty string.
    BasePeerInfo withAddress = Record(Services::CLOUD);
    withAddress.remotePrivateAddress = "100.72.0.9";
    services.AddConnectedPeer(SecureName(kAlice), SecureName("vm.bob.acme.tcom"), withAddress);
    EXPECT_EQ(services.GetRemotePrivateAddress(SecureName(kAlice), SecureName("vm.bob.acme.tcom")), "100.72.0.9");
    EXPECT_EQ(services.GetRemotePrivateAddress(SecureName(kAliceWork), SecureName("vm.bob.acme.tcom")), "");
    EXPECT_EQ(services.GetRemotePrivateAddress(SecureName("x.zed.acme.tcom"), SecureName("vm.bob.acme.tcom")), "");
}

TEST_F(PeerChecks, ANewConnectionGoesThroughTheAccountSocketUnlessOneIsUnderWay) {
    TestServices services;
    services.Add(kAlice);
    // The local name comes first, then the peer; the log lines below show the same order.
    const SecureNamePair pair{SecureName(kAlice), SecureName(kBob)};
    LogCapture log;

    // Not an identity: refused after the announcement.
    EXPECT_EQ(services.RequestNewConnection(SecureNamePair{SecureName("x.zed.acme.tcom"), SecureName(kBob)}), -2);
    EXPECT_EQ(log.Count(Log::EVENT, "Sending RequestNewConnection: x\\.zed\\.acme\\.tcom -> laptop\\.bob\\.acme\\.tcom"), 1);
    // No connect-server socket.
    EXPECT_EQ(services.RequestNewConnection(pair), -6);
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::RequestNewConnection\\(\\) Using ConnectServer socket for "
                                    "laptop\\.alice\\.acme\\.tcom->laptop\\.bob\\.acme\\.tcom VPN initiation\\."),
              1);
    EXPECT_TRUE(mHost.mInitiates.empty());

    mSockets.mHasSocket = true;
    EXPECT_EQ(services.RequestNewConnection(pair), 0);
    ASSERT_EQ(mHost.mInitiates.size(), 1u);
    EXPECT_EQ(mHost.mInitiates[0].socket, mSockets.Token());
    EXPECT_EQ(mHost.mInitiates[0].local, kAlice);
    EXPECT_EQ(mHost.mInitiates[0].peer, kBob);
    EXPECT_EQ(mHost.mInitiates[0].blocks, 0u);
    EXPECT_EQ(mHost.mInitiates[0].remoteAddress, "0.0.0.0");
    EXPECT_TRUE(mHost.mInitiates[0].tcpFirst);
    // The reference taken for sending must be back when the call returns.
    EXPECT_EQ(mSockets.mReferences, 0);

    // A request under way (or a full table) counts as success and sends nothing.
    for (int status : {1, 2, 3}) {
        mHost.mRequestStatus = status;
        EXPECT_EQ(services.RequestNewConnection(pair), 0);
    }
    // Still the one request from before the loop. The three statuses added no more, but each left
    // one error line, which gives the count of 3 below.
    EXPECT_EQ(mHost.mInitiates.size(), 1u);
    EXPECT_EQ(log.Count(Log::ERR, "pClientServices::RequestNewConnection\\(\\): laptop\\.alice\\.acme\\.tcom -> "
                                  "laptop\\.bob\\.acme\\.tcom Has Active Request"),
              3);
}

TEST_F(PeerChecks, AReconnectKeepsItsAddressesAndIsRefusedWhenNotAllowedOrWithoutSocket) {
    TestServices services;
    pIdentityInfo* alice = services.Add(kAlice);
    // The addresses go in as w_in_addr and are compared as text further down, so the conversion in
    // between is checked too.
    w_in_addr local, remote;
    local << std::string("100.72.0.1");
    remote << std::string("100.72.0.2");

    // Under way: answered before the peer check (Bob is no peer yet).
    mHost.mRequestStatus = 1;
    EXPECT_EQ(services.RequestReconnect(local, remote, kAlice, kBob), pClientServices::kReconnectUnderWay);
    mHost.mRequestStatus = 0;
    // The same call with nothing under way gets as far as the peer check, which fails because
    // kAlice has no peers yet.
    EXPECT_EQ(services.RequestReconnect(local, remote, kAlice, kBob), pClientServices::kReconnectRefused);
    // The bypassed user is allowed, but the local name must still be an identity.
    EXPECT_EQ(services.RequestReconnect(local, remote, "x.zed.acme.tcom", "gw.secure.dom.ext"),
              pClientServices::kReconnectRefused);

    // From here Bob is allowed, so the next refusal can only be due to the missing socket.
    AccountPeers(*alice, {SecureName("*.bob.acme.tcom")});
    // Started after the three calls above, so the counts cover only the two reconnects that
    // follow.
    LogCapture log;
    EXPECT_EQ(services.RequestReconnect(local, remote, kAlice, kBob), pClientServices::kReconnectRefused);
    EXPECT_EQ(log.Count(Log::ERR, ".*laptop\\.bob\\.acme\\.tcom FAILED, both ConnectServers and GateKeepers not availble"), 1);
    EXPECT_TRUE(mHost.mReconnects.empty());

    mSockets.mHasSocket = true;
    EXPECT_EQ(services.RequestReconnect(local, remote, kAlice, kBob), pClientServices::kReconnectSent);
    ASSERT_EQ(mHost.mReconnects.size(), 1u);
    EXPECT_EQ(mHost.mReconnects[0].socket, mSockets.Token());
    // Local before remote: both addresses reach the handshake unchanged and in the order given.
    EXPECT_EQ(mHost.mReconnects[0].localAddress, "100.72.0.1");
    EXPECT_EQ(mHost.mReconnects[0].remoteAddress, "100.72.0.2");
    EXPECT_TRUE(mHost.mReconnects[0].tcpFirst);
    EXPECT_EQ(mSockets.mReferences, 0);
    // Two, because the line is written for the refused call without a socket as well as for the
    // one that was sent.
    EXPECT_EQ(log.Count(Log::ERR, "pClientServices::RequestReconnect\\(\\): Processing Reconnect for "
                                  "laptop\\.alice\\.acme\\.tcom -> laptop\\.bob\\.acme\\.tcom"),
              2);
}

TEST_F(PeerChecks, TheWebRequestCompletesWaitingQueriesWhenThePairIsLinkedAlready) {
    TestServices services;
    services.Add(kAlice);
    mSockets.mHasSocket = true;
    mHost.mConnected = true;
    mHost.mConnectedPeer = kBob;
    // The letter case differs from kAlice on purpose: the link's names are compared as SecureName,
    // so it still counts as the same pair.
    mHost.mConnectedLocals = {SecureName("LAPTOP.alice.acme.tcom")};
    const SecureNamePair pair{SecureName(kAlice), SecureName(kBob)};

    EXPECT_EQ(services.RequestConnection(pair), 0);
    // The queries waiting for Bob are answered with the address of the existing link and code 0,
    // and no handshake is started.
    EXPECT_EQ(mHost.mCallBacks, std::vector<std::string>{std::string(kBob) + "@198.18.0.2#0"});
    EXPECT_TRUE(mHost.mInitiates.empty());

    // The link serves another of our names: a new request goes out.
    mHost.mConnectedLocals = {SecureName(kAliceWork)};
    EXPECT_EQ(services.RequestConnection(pair), 0);
    EXPECT_EQ(mHost.mInitiates.size(), 1u);
    // The single callback is the one from the first request; the second completes nothing yet.
    EXPECT_EQ(mHost.mCallBacks.size(), 1u);
}

TEST_F(PeerChecks, ADisconnectDropsThePeerFromEveryIdentityAndClosesItsLink) {
    TestServices services;
    pIdentityInfo* alice = services.Add(kAlice);
    pIdentityInfo* work = services.Add(kAliceWork);
    // Bob's laptop is recorded in both identities and his phone in one, to tell a removal by
    // device from a removal by user.
    alice->AddConnectedPeer(SecureName(kBob), Record(Services::COMPUTER));
    work->AddConnectedPeer(SecureName(kBob), Record(Services::MOBILE));
    work->AddConnectedPeer(SecureName("phone.bob.acme.tcom"), Record(Services::MOBILE));

    services.RequestDisconnect(SecureName(kBob));
    EXPECT_EQ(alice->GetPeerDeviceType(SecureName(kBob)), 4);
    EXPECT_EQ(work->GetPeerDeviceType(SecureName(kBob)), 4);
    // Another device of the same user keeps its record.
    EXPECT_EQ(work->GetPeerDeviceType(SecureName("phone.bob.acme.tcom")), 1);
    // The link is closed once, although two identities held the peer.
    EXPECT_EQ(mHost.mDisconnected, std::vector<SecureName>{SecureName(kBob)});
}

// The VPN links' message callback hands the message to the process's own client services, whose
// hook takes no action in this system: the message stays the caller's, unchanged (deleted here
// by the test), nothing is asked of the handshake, the interceptor or DNS capture, nothing is
// logged, and the other two arguments are never read.
TEST_F(PeerChecks, TheVpnMessageCallbackReachesTheServicesAndLeavesTheMessageWithTheCaller) {
    // The callback is static and takes no instance, so this test uses the process-wide object and
    // not a TestServices.
    pClientServices* services = pClientServices::GetSingleton();
    auto message = std::make_unique<KeepAlive>(7);
    // The packed bytes are taken before and after the calls, so a change to anything that is
    // packed would show.
    Binary before;
    message->Pack(before);
    char data[4] = {1, 2, 3, 4};
    // Started after the singleton has been fetched, so lines written while it is created do not
    // count.
    LogCapture log;
    // The two calls use both values of the flag, once with a null pointer and once with real data.
    pClientServices::VpnMessageCallback(message.get(), true, nullptr);
    pClientServices::VpnMessageCallback(message.get(), false, data);

    Binary after;
    message->Pack(after);
    // Packing the message again also shows that it is still alive; the unique_ptr remains its
    // owner.
    EXPECT_TRUE(before == after);
    EXPECT_EQ(message->mValue, 7u);
    EXPECT_EQ(std::vector<char>(data, data + 4), (std::vector<char>{1, 2, 3, 4}));
    EXPECT_EQ(pClientServices::GetSingleton(), services);
    EXPECT_TRUE(log.Lines().empty());
    // The checks on the host cover each list it records, so a call to the handshake, the
    // interceptor or DNS capture that it notes down would fail one of them.
    EXPECT_TRUE(mHost.mChecked.empty());
    EXPECT_TRUE(mHost.mInitiates.empty());
    EXPECT_TRUE(mHost.mReconnects.empty());
    EXPECT_TRUE(mHost.mDisconnected.empty());
    EXPECT_TRUE(mHost.mCallBacks.empty());
}

}  // namespace
