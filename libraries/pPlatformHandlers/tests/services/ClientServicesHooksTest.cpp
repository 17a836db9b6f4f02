// Client services' hooks for the accounts' servers and the relays: the account list, the cached
// server addresses and their route exclusions, the cache-update check, the relay-list requests
// and lists, the current relay, and the rebuilt CNAME map and proxy servers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "ClientServicesHost.h"
#include "ConnectLinkHost.h"
#include "FindRelayMsg.h"
#include "IdentityConnectHost.h"
#include "KeyFileStore.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PkiStores.h"
#include "RelayListMsg.h"
#include "ServicesTestSupport.h"
#include "VpnHandshakeHandler.h"
#include "mtype.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

using servicestest::IdentityTest;

// Laptop and phone are two devices of one account and the third name belongs to another, but all
// three share the registrar acme.tcom. The expected counts below follow from this: three
// identities, two accounts, one registrar.
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";

// --- A clock the test moves ---
std::mutex gClockMutex;
// Guarded by gClockMutex, because client services reads the time through FakeNow while the test
// moves it.
TimeClass gFakeNow;
TimeClass FakeNow() {
    std::lock_guard<std::mutex> g(gClockMutex);
    return gFakeNow;
}
// Every test starts far past the one before: the request rules remember names and registrars
// for the life of the process.
void StartClock() {
    // The offset is static and grows by 1000000 on each call, so the first test starts at 1000000
    // and the second at 2000000. That gap is far longer than the 10 s and 16 s request rules, so a
    // name remembered by one test cannot hold back a request in the next.
    static long long offset = 0;
    offset += 1000000;
    std::lock_guard<std::mutex> g(gClockMutex);
    gFakeNow = TimeClass(offset);
}
// Moves the clock by a difference, not to a given time. Callers that think in absolute times must
// subtract first.
void Advance(long long seconds) {
    std::lock_guard<std::mutex> g(gClockMutex);
    gFakeNow = gFakeNow + seconds;
}

// --- A resolver the test scripts: the names that answer, and every name asked ---
std::mutex gResolverMutex;
// A name missing from this map fails to resolve. Both containers are guarded by gResolverMutex and
// emptied in SetUp.
std::map<std::string, std::vector<std::string>> gAnswers;
std::vector<std::string> gAsked;
// Returns 0 when the name is found and 1 when it is not. The name is noted before the lookup, so
// failed attempts are counted too, which is what the tests on repeated resolving rely on.
int FakeResolve(const std::string& name, std::vector<tav::IPAddr>& out) {
    std::lock_guard<std::mutex> g(gResolverMutex);
    gAsked.push_back(name);
    auto it = gAnswers.find(name);
    if (it == gAnswers.end()) return 1;
    for (const std::string& text : it->second) {
        tav::IPAddr a;
        a.Put(text);
        out.push_back(a);
    }
    return 0;
}
// Counts the lookups of exactly this name since SetUp, whether they were answered or not.
int Asked(const std::string& name) {
    std::lock_guard<std::mutex> g(gResolverMutex);
    int n = 0;
    for (const std::string& asked : gAsked) n += asked == name ? 1 : 0;
    return n;
}

// The connect-server manager: one logged-in socket for every name; it records which identities
// asked for their socket and the types of the messages sent.
class SocketHost : public IdentityConnectHost {
public:
    void RemoveSocket(const SecureName& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        // The order of sends and removals, as one list: "Disconnect" sends show as their type.
        mEvents.push_back("remove " + static_cast<const std::string&>(name));
    }
    bool IsConnected(const SecureName&) override { return true; }
    // Each socket handed out adds a reference that ReleaseSocket must take back. TearDown expects
    // the count to be 0, so a path that forgets to release fails whichever test ran it.
    pCSSocket* GetSocket(const SecureName& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        mAskedFor.push_back(name);
        ++mReferences;
        return Token();
    }
    void ReleaseSocket(pCSSocket* socket) override {
        std::lock_guard<std::mutex> g(mMutex);
        EXPECT_EQ(socket, Token());
        --mReferences;
    }
    // Tests switch this off to see what happens while the link is up but not logged in, as
    // IsConnected stays true.
    bool IsLoggedIn(pCSSocket*) override { return mLoggedIn; }
    // The type goes into two lists: mSent for counting by type, and mEvents for checking the order
    // against socket removals.
    bool SendMessage(pCSSocket*, const BaseMessage& message) override {
        std::lock_guard<std::mutex> g(mMutex);
        mSent.push_back(message.GetType());
        mEvents.push_back("send " + std::to_string(message.GetType()));
        return true;
    }
    void SendUpdateClientCache(pCSSocket*, const SecureName& name, bool) override {
        std::lock_guard<std::mutex> g(mMutex);
        mCacheRequests.push_back(name);
    }
    // Passes the request on to the identity, which then asks for its socket. With
    // mOwnRelayRequests off, that extra socket request does not appear in mAskedFor.
    void RequestRelayList(pIdentityInfo& identity) override {
        if (mOwnRelayRequests) identity.RequestRelayList();
    }
    // The address of an int member serves as a recognisable socket pointer. It may only be
    // compared and passed around, never dereferenced, since there is no pCSSocket behind it.
    pCSSocket* Token() { return reinterpret_cast<pCSSocket*>(&mStorage); }
    // Counts all messages of the type sent so far. The list is not cleared between steps, so the
    // numbers the tests expect are running totals.
    int Sent(int type) {
        std::lock_guard<std::mutex> g(mMutex);
        int n = 0;
        for (int t : mSent) n += t == type ? 1 : 0;
        return n;
    }

    bool mLoggedIn = true;
    bool mOwnRelayRequests = true;
    int mReferences = 0;
    std::vector<std::string> mAskedFor;
    std::vector<int> mSent;
    std::vector<std::string> mCacheRequests;
    std::vector<std::string> mEvents;

private:
    std::mutex mMutex;
    int mStorage = 0;
};

class TestLocation : public ClientServicesHost::RelayLocation {
public:
    bool Initialized() const override { return true; }
    SecureName Owner() const override { return SecureName(kLaptop); }
    // A routine refresh must not force the list, so a forced call fails the test that made it.
    void UpdateList(bool force) override {
        EXPECT_FALSE(force);
        ++mUpdates;
    }
    // Takes back the reference that RecordingHost adds when it hands out this location, so the
    // count is 0 again once the caller has released it.
    void Release() override { --mReferences; }
    // The answer is the same whether or not the caller wants to advance. The flag is only
    // recorded, so a test can check that it was passed through.
    IpDestination GetLocation(bool advance) override {
        mAdvanced.push_back(advance);
        tav::IPAddr a;
        a.Put("198.18.7.7");
        return IpDestination(a, 443, IpDestination::kProtocolTcp, "relay1.acme.tcom");
    }
    int mUpdates = 0;
    int mReferences = 0;
    std::vector<bool> mAdvanced;
};

// The relay locations and DNS capture as client services reach them.
class RecordingHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    // The registrar is noted before the check for a location, so lookups that find none are
    // recorded too. A location that is returned comes with one reference the caller must release.
    RelayLocation* GetRelayServiceLocation(const std::string& registrar) override {
        mLookups.push_back(registrar);
        if (mLocation == nullptr) return nullptr;
        ++mLocation->mReferences;
        return mLocation;
    }
    void ValidateRelays() override { ++mValidations; }
    // Each list is kept as one text of identity, registrar and number of relays, such as
    // "laptop.alice.acme.tcom acme.tcom 1".
    void TakeRelayList(pIdentityInfo& identity, const std::string& registrar, RelayListMsg& list) override {
        std::lock_guard<std::mutex> g(mMutex);
        mLists.push_back(static_cast<const std::string&>(identity.mLocalName) + " " + registrar + " " +
                         std::to_string(list.relays.size()));
    }
    // Always reports that nothing was loaded. Only which identities were asked, and in what order,
    // matters to the test.
    bool LoadRelaysFromCache(pIdentityInfo& identity, const std::string&) override {
        mCacheLoads.push_back(identity.mLocalName);
        return false;
    }
    void ClearCNameMap() override { mCNameCalls.push_back("clear"); }
    // One call becomes one text, with a comma after every target: a name with two targets reads
    // "add print.acme.tcom=p1.bob.acme.tcom,p2.bob.acme.tcom,". Calls for different identities
    // therefore stay apart in the list.
    void AddCNamesToMap(const std::map<DomainName, std::vector<SecureName>>& names) override {
        std::string text = "add";
        for (const auto& [cname, targets] : names) {
            text += " " + static_cast<const std::string&>(cname) + "=";
            for (const SecureName& t : targets) text += static_cast<const std::string&>(t) + ",";
        }
        mCNameCalls.push_back(text);
    }
    void AddLocalCNamesToMap() override { mCNameCalls.push_back("local"); }
    void GetRegisteredCNameMap() override { mCNameCalls.push_back("registered"); }
    std::vector<std::string> Lists() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLists;
    }

    TestLocation* mLocation = nullptr;
    std::vector<std::string> mLookups;
    int mValidations = 0;
    std::vector<std::string> mCacheLoads;
    std::vector<std::string> mCNameCalls;

private:
    std::mutex mMutex;
    std::vector<std::string> mLists;
};

// A client-services instance of the test's own, for what does not go through the singleton.
class TestServices : public pClientServices {};

class ClientServicesHooks : public IdentityTest {
protected:
    // The key store moves to the test's own home directory before any certificate is installed.
    // Hosts, clock and resolver are in place before a test adds its first identity.
    void SetUp() override {
        IdentityTest::SetUp();
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(testbedpki::InstallStores(testsupport::TestPki(), "id-alice-laptop", kLaptop, 0, error)) << error;
        AddCert("id-alice-phone", kPhone);
        AddCert("id-bob-laptop", kBob);
        IdentityConnectHost::Set(&mSockets);
        ClientServicesHost::Set(&mHost);
        StartClock();
        pClientServices::SetClock(&FakeNow);
        pClientServices::SetHostResolver(&FakeResolve);
        std::lock_guard<std::mutex> g(gResolverMutex);
        gAnswers.clear();
        gAsked.clear();
    }
    // The identities are deleted while the hosts, clock and resolver are still set, in case their
    // end makes use of them. The socket references are checked after that, so references dropped
    // during the deletion are counted as well.
    void TearDown() override {
        TearDownIdentities();
        pClientServices::SetHostResolver(nullptr);
        pClientServices::SetClock(nullptr);
        ClientServicesHost::Set(nullptr);
        EXPECT_EQ(mSockets.mReferences, 0);
        platform::KeyFileStore::SetDirectory("");
        IdentityTest::TearDown();
    }
    void TearDownIdentities() {
        // Tests add identities either to the singleton or to mOwn, so both are emptied. The
        // singleton outlives the test, and its leftovers would otherwise show up in the next one.
        for (pClientServices* services : {pClientServices::GetSingleton(), static_cast<pClientServices*>(&mOwn)}) {
            services->mIdentitiesLock.WriteLock();
            std::map<SecureName, pIdentityInfo*> identities;
            // The map is swapped out under the lock and the identities are deleted after it is
            // released. No lookup can find an identity that is being deleted, and no destructor
            // runs with the lock held.
            identities.swap(services->mIdentities);
            services->mIdentitiesLock.WriteUnlock();
            for (auto& [name, identity] : identities) delete identity;
        }
    }

    static void AddCert(const std::string& file, const std::string& name) {
        std::string error;
        // A failed assertion returns from this helper only. The calling test is marked as failed
        // but carries on.
        ASSERT_TRUE(testbedpki::AddOwnCertificate(testsupport::TestPki(), file, name, 0, error)) << error;
    }
    // The map entry is what keeps the identity reachable for deletion, so a name should be added
    // only once before TearDownIdentities empties the map. The returned pointer is for setting
    // fields and must not be deleted by the test.
    static pIdentityInfo* Add(pClientServices& services, const std::string& name) {
        auto* identity = new pIdentityInfo(name);
        services.mIdentitiesLock.WriteLock();
        services.mIdentities[SecureName(name)] = identity;
        services.mIdentitiesLock.WriteUnlock();
        return identity;
    }
    static pIdentityInfo* Add(const std::string& name) { return Add(*pClientServices::GetSingleton(), name); }
    // Replaces the addresses for a name from now on. Calling it halfway through a test is how a
    // server that did not resolve at first starts to answer.
    static void Answer(const std::string& name, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> g(gResolverMutex);
        gAnswers[name] = std::move(addresses);
    }

    SocketHost mSockets;
    RecordingHost mHost;
    TestServices mOwn;
};

TEST_F(ClientServicesHooks, EachAccountGetsTheRegistrarOfItsFirstIdentitysIssuer) {
    Add(mOwn, kLaptop);
    Add(mOwn, kPhone);
    Add(mOwn, kBob);
    std::map<BasicCrypto::AccountId, DomainName> accounts;
    mOwn.GetAccountIds(accounts);
    ASSERT_EQ(accounts.size(), 2u);  // alice's two devices are one account
    // Both accounts must name acme.tcom, the registrar and not the connect server's host name.
    for (const auto& [account, registrar] : accounts) EXPECT_EQ(static_cast<const std::string&>(registrar), "acme.tcom");
    std::set<std::string> emails;
    for (const auto& [account, registrar] : accounts) emails.insert(account.email);
    EXPECT_EQ(emails, (std::set<std::string>{"alice@acme.tcom", "bob@acme.tcom"}));

    std::set<std::string> registrars;
    // The set holds each registrar once, so the three identities yield a single name.
    mOwn._GetRegistrarNames(registrars);
    EXPECT_EQ(registrars, std::set<std::string>{"acme.tcom"});
}

TEST_F(ClientServicesHooks, ServerAddressesAreResolvedOnceWhenFoundAndAgainWhenNot) {
    Add(mOwn, kLaptop);
    Add(mOwn, kBob);  // a second account of the same registrar
    {
        // Nothing answers: every call asks again, once per account.
        LogCapture log;
        std::set<tav::IPAddr> out;
        mOwn.GetConnectServerAddresses(out);
        mOwn.GetConnectServerAddresses(out);
        EXPECT_TRUE(out.empty());
        // Two calls for two accounts make four lookups: a failure is not kept, and one account's
        // attempt does not stand in for the other's although both ask for the same name.
        EXPECT_EQ(Asked("connect.acme.tcom"), 4);
        EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::GetConnectServerAddresses\\(\\) Calling "
                                        "GetHostByName\\(connect\\.acme\\.tcom\\)"),
                  4);
        mOwn.GetRegistrarAndRegistryAddresses(out);
        mOwn.GetRegistrarAndRegistryAddresses(out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(Asked("acme.tcom"), 4);
    }
    // Once found, an account's addresses are kept.
    Answer("connect.acme.tcom", {"198.18.5.1", "198.18.5.2"});
    Answer("acme.tcom", {"198.18.5.3"});
    for (int call = 0; call < 3; ++call) {
        std::set<tav::IPAddr> out;
        mOwn.GetConnectServerAddresses(out);
        mOwn.GetRegistrarAndRegistryAddresses(out);
        std::set<std::string> texts;
        for (const tav::IPAddr& a : out) texts.insert(a.GetStr());
        EXPECT_EQ(texts, (std::set<std::string>{"198.18.5.1", "198.18.5.2", "198.18.5.3"})) << call;
    }
    // The total goes from 4 to 6 and no further. The first of the three calls asks once for each
    // of the two accounts, and the other two calls use the kept addresses.
    EXPECT_EQ(Asked("connect.acme.tcom"), 6);
    EXPECT_EQ(Asked("acme.tcom"), 6);
}

TEST_F(ClientServicesHooks, RouteExclusionsListEveryServerAddressAndAnEmptyListWhenThereIsNone) {
    Add(mOwn, kLaptop);
    {
        LogCapture log;
        // Nothing resolves yet, but the exclusions are still set, with an empty list. The log line
        // with no address after the colon shows that the step is not skipped.
        mOwn._ExcludeConnectServers(true);
        EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::_ExcludeConnectServers\\(\\) Calling AddRouteExclusions: "), 1);
    }
    Answer("connect.acme.tcom", {"198.18.5.2"});
    Answer("acme.tcom", {"198.18.5.1"});
    LogCapture log;
    mOwn._ExcludeConnectServers(false);
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::_ExcludeConnectServers\\(\\) Calling AddRouteExclusions: "
                                    "198\\.18\\.5\\.1 198\\.18\\.5\\.2 "),
              1);
}

TEST_F(ClientServicesHooks, TheCacheCheckStopsAtTheFirstIdentityThatAnswersFalse) {
    // Relay requests ask for a socket too. Switching them off leaves only the cache check's own
    // requests in mAskedFor.
    mSockets.mOwnRelayRequests = false;
    const char* const names[] = {"a.alice.acme.tcom", "b.alice.acme.tcom", "c.alice.acme.tcom"};
    // An identity whose cache is still fresh is asked for its socket, answers false and ends the
    // round. With the second one fresh, a and b are asked but c is not, and the answer is false.
    // Force overrides freshness, so all three are asked, and with no identities the answer is
    // true.
    const struct {
        const char* name;
        std::vector<bool> fresh;
        bool force;
        bool answer;
        std::vector<std::string> asked;
    } cases[] = {
        {"no identity", {}, false, true, {}},
        {"first fresh", {true, false, false}, false, false, {names[0]}},
        {"second fresh", {false, true, false}, false, false, {names[0], names[1]}},
        {"all due", {false, false, false}, false, true, {names[0], names[1], names[2]}},
        {"forced", {true, true, true}, true, true, {names[0], names[1], names[2]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.fresh.size(); ++i) {
            pIdentityInfo* identity = Add(names[i]);
            identity->mTimeToLive = 3600;
            // An age of 7200 s is twice the time to live of 3600 s, so that identity is due, while
            // an age of 0 is fresh.
            identity->mLastUpdate = TimeClass(c.fresh[i] ? 0 : -7200);
        }
        mSockets.mAskedFor.clear();
        EXPECT_EQ(pClientServices::CheckForCacheUpdates(c.force), c.answer);
        EXPECT_EQ(mSockets.mAskedFor, c.asked);
        // Every row adds the same names again, so the identities of the row before must be gone
        // first.
        TearDownIdentities();
    }
}

TEST_F(ClientServicesHooks, TheRelayListHookAsksAtMostOnceInSixteenSecondsPerName) {
    Add(kLaptop);
    const struct {
        long long at;
        int requests;
    } steps[] = {{0, 1}, {10, 1}, {16, 2}, {31, 2}, {32, 3}};
    long long now = 0;
    LogCapture log;
    for (const auto& step : steps) {
        // The steps give times since the start, so the clock is moved by the difference: from 10
        // to 16 it advances 6 s.
        Advance(step.at - now);
        now = step.at;
        pClientServices::RequestRelayList(SecureName(kLaptop), "trl", 6, nullptr);
        EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), step.requests) << "at " << step.at << " s";
    }
    // All five calls are logged, including the two that sent nothing.
    EXPECT_EQ(log.Count(Log::ERR, std::string("pClientServices::RequestRelayLists: Certname: ") + kLaptop), 5);
    EXPECT_GE(log.Count(Log::STATUS, "pIdentityInfo::RequestRelayList for acme\\.tcom"), 1);
    // The connect-server link's request (the login reply's) goes the same way, without the
    // 16 s rule but within the identity's 10 s one.
    Advance(10);
    ConnectLinkHost::Get()->RequestRelayList(SecureName(kLaptop));
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 4);
    // A name that is not an identity is remembered but asks nothing.
    pClientServices::RequestRelayList(SecureName("laptop.carol.acme.tcom"), "trl", 6, nullptr);
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 4);
}

// The message needs the socket, so for each identity the send must come before the removal. The
// single event list would show it if all sends came first or a socket were dropped too early.
TEST_F(ClientServicesHooks, ClosingAllLinksSaysDisconnectToEachConnectServerBeforeDroppingTheSocket) {
    Add(mOwn, kLaptop);
    Add(mOwn, kPhone);
    mOwn.HaltCSConnections();
    const std::string disconnect = "send " + std::to_string(mtype::Disconnect);
    // Identities in map order (laptop before phone).
    EXPECT_EQ(mSockets.mEvents, (std::vector<std::string>{disconnect, "remove " + std::string(kLaptop), disconnect,
                                                          "remove " + std::string(kPhone)}));
    // Closing the links must also give back the sockets it borrowed to send on.
    EXPECT_EQ(mSockets.mReferences, 0);
}

// The waiting time is kept per registrar and not per identity. The laptop's attempt at 0 s holds
// back the phone at 5 s although that attempt sent nothing, and at 10 s the phone's request goes
// out.
TEST_F(ClientServicesHooks, AnIdentityAsksForItsRegistrarsListOnlyWhenLoggedInAndTenSecondsApart) {
    pIdentityInfo* laptop = Add(kLaptop);
    pIdentityInfo* phone = Add(kPhone);
    mSockets.mLoggedIn = false;
    laptop->RequestRelayList();  // not logged in: only the time is recorded
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 0);
    mSockets.mLoggedIn = true;
    Advance(5);
    phone->RequestRelayList();  // the same registrar 5 s later
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 0);
    Advance(5);
    phone->RequestRelayList();
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 1);
}

TEST_F(ClientServicesHooks, AReceivedListReachesTheIdentityAndItsRelayLocations) {
    Add(kLaptop);
    tav::IPAddr relay;
    relay.Put("198.18.7.7");
    auto* list = new RelayListMsg("connect.acme.tcom", 0, {IpDestination(relay, 443, IpDestination::kProtocolTcp, "r1")},
                                  {{3478, 3479}});
    // The job travels as a char pointer and belongs to the handler once passed, together with the
    // list inside it. The test must not touch or delete either afterwards.
    pClientServices::HandleRelayListMsg(reinterpret_cast<char*>(new pClientServices::RelayListJob{list, false, kLaptop}));
    // For a name that is not an identity the list is only freed.
    pClientServices::HandleRelayListMsg(reinterpret_cast<char*>(
        new pClientServices::RelayListJob{new RelayListMsg(), true, "laptop.carol.acme.tcom"}));
    // A null job must be accepted and do nothing.
    pClientServices::HandleRelayListMsg(nullptr);
    // Exactly one entry, so neither the unknown name nor the null job reached the host. The
    // registrar is acme.tcom, the identity's own, although the message names connect.acme.tcom,
    // and the final 1 is the number of relays.
    EXPECT_EQ(mHost.Lists(), std::vector<std::string>{std::string(kLaptop) + " acme.tcom 1"});
}

TEST_F(ClientServicesHooks, TheCurrentRelayComesFromTheRegistrarsLocationAndIsEmptyWithoutOne) {
    Add(kLaptop);
    {
        LogCapture log;
        const IpDestination none = pClientServices::GetSingleton()->GetMyRelay(SecureName(kLaptop), false);
        // The host name is checked as well as equality with an empty destination, so a leftover
        // name would not go unnoticed.
        EXPECT_TRUE(none == IpDestination() && none.mHostName.empty());
        EXPECT_EQ(log.Count(Log::INFO, "pClientServices::GetMyRelay: Failed to find a RelayServiceLocation"), 1);
        // Not an identity: empty, without looking for a location.
        pClientServices::GetSingleton()->GetMyRelay(SecureName("laptop.carol.acme.tcom"), false);
        // There were two calls but only one lookup, so the unknown name was turned away before any
        // registrar was looked for.
        EXPECT_EQ(mHost.mLookups, std::vector<std::string>{"acme.tcom"});
    }
    TestLocation location;
    mHost.mLocation = &location;
    // The second argument must reach the location as its advance flag, which mAdvanced confirms
    // below.
    const IpDestination relay = pClientServices::GetSingleton()->GetMyRelay(SecureName(kLaptop), true);
    EXPECT_EQ(relay.mHostName, "relay1.acme.tcom");
    EXPECT_EQ(location.mAdvanced, std::vector<bool>{true});
    // The location has to be released once the address has been read from it.
    EXPECT_EQ(location.mReferences, 0);
    // The set-up handshake asks the same way.
    struct Handler : VpnHandshakeHandler {
        using VpnHandshakeHandler::GetMyRelay;
    } handler;
    IpDestination out;
    EXPECT_TRUE(handler.GetMyRelay(SecureName(kLaptop), out));
    EXPECT_EQ(out.mHostName, "relay1.acme.tcom");
    // Without a location the handshake reports false instead of handing on an empty relay.
    // Clearing the pointer also keeps the host from holding on to a local variable after the test
    // ends.
    mHost.mLocation = nullptr;
    EXPECT_FALSE(handler.GetMyRelay(SecureName(kLaptop), out));
}

TEST_F(ClientServicesHooks, ARefreshAsksEachRegistrarsLocationOnceOrTheConnectServerWithoutOne) {
    Add(kLaptop);
    Add(kPhone);
    Add(kBob);
    TestLocation location;
    mHost.mLocation = &location;
    pClientServices::GetSingleton()->_UpdateRelayLists();
    // Laptop, phone and bob share one registrar, so there is one lookup, one update and one
    // release, not three of each.
    EXPECT_EQ(mHost.mLookups, std::vector<std::string>{"acme.tcom"});  // one registrar
    EXPECT_EQ(location.mUpdates, 1);
    EXPECT_EQ(location.mReferences, 0);
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 0);

    mHost.mLocation = nullptr;
    pClientServices::GetSingleton()->_UpdateRelayLists();
    // With no location to ask, the request goes to the connect server instead, and again once for
    // the registrar and not once for each of the three identities.
    EXPECT_EQ(mSockets.Sent(mtype::FindRelayMsg), 1);

    pClientServices::ValidateMyRelays(nullptr);
    EXPECT_EQ(mHost.mValidations, 1);
    pClientServices::GetSingleton()->LoadAllRelaysFromCache();
    // The cache is loaded for each identity rather than each registrar, and in name order:
    // laptop.alice, laptop.bob, then phone.alice.
    EXPECT_EQ(mHost.mCacheLoads, (std::vector<std::string>{kLaptop, kBob, kPhone}));
}

TEST_F(ClientServicesHooks, TheCNameMapIsRebuiltFromEveryIdentitysDomainThenTheLocalNames) {
    pIdentityInfo* laptop = Add(mOwn, kLaptop);
    pIdentityInfo* bob = Add(mOwn, kBob);
    // One identity has a name with a single target and the other a name with two, so the recorded
    // texts show both that the domains stay separate and that all targets are passed on.
    laptop->mDomainInfo.cNames[DomainName("files.acme.tcom")] = {SecureName("nas.alice.acme.tcom")};
    bob->mDomainInfo.cNames[DomainName("print.acme.tcom")] = {SecureName("p1.bob.acme.tcom"),
                                                              SecureName("p2.bob.acme.tcom")};
    // The clear must come first, or the names added by the identities would be lost. The expected
    // list checks the whole sequence as well as its contents.
    mOwn.ReloadCNames();
    // Identities in map order, then the local names; the registered ones after the flush.
    EXPECT_EQ(mHost.mCNameCalls,
              (std::vector<std::string>{"clear", "add files.acme.tcom=nas.alice.acme.tcom,",
                                        "add print.acme.tcom=p1.bob.acme.tcom,p2.bob.acme.tcom,", "local",
                                        "registered"}));
}

// In a namespace of its own, whose hosts file names the servers: the real resolver finds them
// and the VPN adapter (a real TUN device) keeps a host block for each.
class SysClientServicesHooks : public ClientServicesHooks {};

TEST_F(SysClientServicesHooks, TheServersResolvedByNameBecomeTheVpnAdaptersRouteExclusions) {
    // Without the rights to create a namespace the test is skipped, not failed.
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    // The file sits at the path where a named network namespace keeps its own hosts file, so the
    // machine's own name lookups are not changed.
    std::ofstream("/etc/netns/" + ns.Name() + "/hosts") << "127.0.0.1 localhost\n"
                                                           "198.18.5.1 connect.acme.tcom\n"
                                                           "198.18.5.2 acme.tcom\n";
    Add(mOwn, kLaptop);
    // The body runs inside the namespace and reports through its return value: 10 for a bad start,
    // 11 for wrong blocks, 0 for success. The differing codes tell from the parent's failure
    // message which step went wrong.
    EXPECT_EQ(ns.ForkIn([&]() -> int {
        // SetUp installed the scripted resolver. It has no answers here and would fail both names,
        // so it is taken out before anything is resolved.
        pClientServices::SetHostResolver(nullptr);
        std::vector<AddressBlock> exclusions;
        NetworkAdapter::GetVpnRouteExclusions(exclusions);  // opens the TUN device
        // The adapter must exist and start with no exclusions, so any block found later comes from
        // the call below.
        if (NetworkAdapter::ourVpnAdapter == nullptr || !exclusions.empty()) return 10;
        mOwn._ExcludeConnectServers(true);
        NetworkAdapter::GetVpnRouteExclusions(exclusions);
        std::set<std::string> blocks;
        for (const AddressBlock& b : exclusions) blocks.insert(b.GetBlockString());
        // The device is closed before the comparison, so it is closed on the failing path as well.
        NetworkAdapter::CloseTunDevice();
        // A /32 block covers a single address, so each server gets a route exclusion of its own
        // and nothing around it is excluded.
        if (blocks != std::set<std::string>{"198.18.5.1/32", "198.18.5.2/32"}) {
            for (const std::string& b : blocks) std::fprintf(stderr, "block %s\n", b.c_str());
            return 11;
        }
        return 0;
    }), 0);
}

TEST(ProxyServers, OnlyTheFirstNameOfAProxyAccessCounts) {
    // Only the first entry of cnames is looked at. If it is not a string, as in [7,"p.x.tcom"],
    // the second is not tried in its place. The scheme must match "proxy" exactly, letter case
    // included.
    const struct {
        const char* name;
        const char* gateways;
        std::vector<std::string> servers;
    } cases[] = {
        {"proxy with two names", R"([{"resources":[{"access":{"scheme":"proxy","cnames":["p1.acme.tcom","p2.acme.tcom"]}}]}])",
         {"p1.acme.tcom"}},
        {"other letter case", R"([{"resources":[{"access":{"scheme":"Proxy","cnames":["p1.acme.tcom"]}}]}])", {}},
        {"two gateways", R"([{"resources":[{"access":{"scheme":"proxy","cnames":["a.x.tcom"]}},
                                           {"access":{"scheme":"web","cnames":["w.x.tcom"]}}]},
                             {"resources":[{"access":{"scheme":"proxy","cnames":["b.x.tcom"]}}]}])",
         {"a.x.tcom", "b.x.tcom"}},
        {"first name not a string", R"([{"resources":[{"access":{"scheme":"proxy","cnames":[7,"p.x.tcom"]}}]}])", {}},
        {"no names", R"([{"resources":[{"access":{"scheme":"proxy","cnames":[]}}]}])", {}},
        {"names not an array", R"([{"resources":[{"access":{"scheme":"proxy","cnames":"p.x.tcom"}}]}])", {}},
        {"scheme not a string", R"([{"resources":[{"access":{"scheme":1,"cnames":["p.x.tcom"]}}]}])", {}},
        {"access not an object", R"([{"resources":[{"access":["proxy"]}]}])", {}},
        {"resources not an array", R"([{"resources":{"access":{"scheme":"proxy","cnames":["p.x.tcom"]}}}])", {}},
        {"not an array", R"({"resources":[{"access":{"scheme":"proxy","cnames":["p.x.tcom"]}}]})", {}},
        {"elements of other types", R"([1,"x",null,[],{"resources":[2,null]}])", {}},
        {"garbage", "[{\"resources\":[{\"access\":{\"scheme\":\"proxy\",\"cnames\":[\"p.x.tcom\"", {}},
        {"empty", "", {}},
    };
    // Wrong types, text cut off in the middle and empty input all give an empty list and not an
    // error. The row with two gateways shows that results are gathered across gateways in order,
    // passing over the web access between them.
    for (const auto& c : cases) EXPECT_EQ(pClientServices::ParseProxyServers(c.gateways), c.servers) << c.name;
}

TEST_F(ClientServicesHooks, TheRemoteProxyServersAreReplacedByTheDomainsProxies) {
    pIdentityInfo* laptop = Add(mOwn, kLaptop);
    pIdentityInfo* bob = Add(mOwn, kBob);
    laptop->mDomainInfo.gateways = R"([{"resources":[{"access":{"scheme":"proxy","cnames":["p1.acme.tcom","p2.acme.tcom"]}}]}])";
    // One identity's unreadable gateways must add nothing and must not stop the other identity's
    // proxies from being taken.
    bob->mDomainInfo.gateways = "not json";
    VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
    // One server is added as the handler's own and one as remote. The reload may drop only the
    // remote one, so the first must survive and old.acme.tcom must be gone.
    handler->AddProxyServers({"mine.acme.tcom"});
    handler->AddRemoteProxyServer("old.acme.tcom");
    LogCapture log;
    // The line counted at the end is logged at DEBUG1, so the level has to be raised before the
    // reload.
    logger.SetLogLevel(Log::DEBUG1, false);
    mOwn.ReloadProxyServers();
    std::set<DomainName> all, remote;
    handler->GetProxyServers(all, remote);
    // The full set holds the handler's own server plus the new remote one, while the remote set
    // holds only p1. The name p2 is in neither, because only the first name of a proxy access
    // counts.
    EXPECT_EQ(all, (std::set<DomainName>{DomainName("mine.acme.tcom"), DomainName("p1.acme.tcom")}));
    EXPECT_EQ(remote, std::set<DomainName>{DomainName("p1.acme.tcom")});
    EXPECT_EQ(log.Count(Log::DEBUG1, "ReloadProxyServers added \\[p1\\.acme\\.tcom\\]"), 1);
    // The handler is a singleton that outlives the test, so the remote server added here is
    // removed again.
    handler->ClearRemoteProxyServers();
}

}  // namespace
