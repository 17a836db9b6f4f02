// What client services put into the local web API's replies from all identities: the account
// list, the dispatch to the active or a named identity, the system status without an active
// identity, the CNAMEs and gateways of every domain with DNS capture's local CNAMEs, the
// registered CNAMEs DNS capture asks for, and the private-address manager's blocks and pairs.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "AccountsReply.h"
#include "BaseOsUtils.h"
#include "CNameReply.h"
#include "ClientServicesHost.h"
#include "DeviceStatusReply.h"
#include "DevicesReply.h"
#include "GatewaysReply.h"
#include "IPAddressesReply.h"
#include "MutexLocker.h"
#include "PeersReply.h"
#include "PrivateAddressManager.h"
#include "ServicesTestSupport.h"
#include "SystemStatusReply.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

// Both names end in different domains, acme.tcom and work.tcom, so replies kept per domain get two
// entries. kLaptop also sorts before kWork, which the expected account list relies on.
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kWork = "laptop.alice.work.tcom";

// DNS capture's local CNAMEs as client services reach them.
class LocalCNamesHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    // The assignment replaces whatever the caller's map held before.
    void GetLocalCNames(std::map<DomainName, std::vector<SecureName>>& out) override { out = local; }
    std::map<DomainName, std::vector<SecureName>> local;
};

class TestServices : public pClientServices {};

class ClientServicesWeb : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        // The host is kept as a pointer to a fixture member, so TearDown has to take it out again
        // before the fixture is destroyed.
        ClientServicesHost::Set(&mCNames);
    }
    void TearDown() override {
        // The map is swapped out under the write lock and the records are deleted after it is
        // released. No record's destructor runs with the lock held, and mServices is left with an
        // empty map instead of dangling pointers.
        std::map<SecureName, pIdentityInfo*> identities;
        mServices.mIdentitiesLock.WriteLock();
        identities.swap(mServices.mIdentities);
        mServices.mIdentitiesLock.WriteUnlock();
        for (auto& [name, identity] : identities) delete identity;
        ClientServicesHost::Set(nullptr);
        IdentityTest::TearDown();
    }
    // Puts a record straight into the map, without AddNewIdentity: no certificate is needed, no
    // setting is written and the active identity stays as it is. The map entry is what TearDown
    // deletes, so a name may be added only once per test; the returned pointer is for setting up
    // the record's data.
    pIdentityInfo* Add(const std::string& name) {
        auto* identity = new pIdentityInfo(name);
        mServices.mIdentitiesLock.WriteLock();
        mServices.mIdentities[SecureName(name)] = identity;
        mServices.mIdentitiesLock.WriteUnlock();
        return identity;
    }
    static std::string Packed(const WebMessage& reply) {
        std::string out;
        reply.PackJSON(out);
        return out;
    }

    // Declared before mServices and therefore destroyed after it.
    LocalCNamesHost mCNames;
    TestServices mServices;
};

TEST_F(ClientServicesWeb, WithoutIdentitiesTheAccountListIsEmpty) {
    AccountsReply reply;
    // With the cast the argument's static type is WebMessage, so the concrete kind of reply has to
    // be found at run time. The next test passes its AccountsReply uncast.
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(reply)));
    EXPECT_TRUE(reply.accounts.empty());
    EXPECT_TRUE(reply.expired.empty());
    EXPECT_TRUE(reply.vendraAccounts.empty());
    EXPECT_EQ(reply.activeAccount, "");
    EXPECT_FALSE(reply.hasBlockedAccount);
    EXPECT_TRUE(reply.versionAccepted);
    const std::string json = Packed(reply);
    // The closing brace directly after hasBlockedAccount matters: no further key, such as
    // upgradeRequired, may follow it while the version is accepted.
    EXPECT_NE(json.find("\"accounts\":\t[],\n\t\"expired\":\t[],\n\t\"activeAccount\":\t\"\",\n\t\"hasBlockedAccount\":\tfalse\n}"),
              std::string::npos)
        << json;
}

TEST_F(ClientServicesWeb, TheAccountListTakesTheIdentitiesTheSettingsAndTheVersionFlag) {
    // Added in the reverse of the expected order: the reply lists the accounts in the order of the
    // identity map, not in that of their arrival.
    Add(kWork);
    Add(kLaptop);
    mServices.mActiveIdentity = SecureName(kWork);
    mServices.mVersionAccepted = false;
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    // One entry in this setting is enough to turn hasBlockedAccount on; the blocked name itself
    // must not turn up among the accounts.
    BaseOsUtils::SetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey, "SecureNamesBlocked",
                                        {"old.alice.acme.tcom"});
    BaseOsUtils::SetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey, "VendraSecureNames",
                                        {"srv.alice.acme.tcom", "srv.alice.work.tcom"});
    AccountsReply reply;
    EXPECT_TRUE(mServices.FillInMessage(reply));
    EXPECT_EQ(reply.accounts, (std::vector<std::string>{kLaptop, kWork}));
    EXPECT_TRUE(reply.expired.empty());
    EXPECT_EQ(reply.activeAccount, kWork);
    EXPECT_TRUE(reply.hasBlockedAccount);
    EXPECT_EQ(reply.vendraAccounts, (std::vector<std::string>{"srv.alice.acme.tcom", "srv.alice.work.tcom"}));
    EXPECT_FALSE(reply.versionAccepted);
    // The flag is written inverted: versionAccepted false becomes upgradeRequired true.
    EXPECT_NE(Packed(reply).find("\"upgradeRequired\":\ttrue"), std::string::npos);
}

TEST_F(ClientServicesWeb, WithoutAnActiveIdentityTheStatusIsGrayAndTheAnswerFalse) {
    Add(kLaptop);  // an identity, but not the active one
    // The active name has no record in the map, so the lookup fails although another identity
    // exists. There must be no fallback to kLaptop.
    mServices.mActiveIdentity = SecureName("gone.alice.acme.tcom");
    SystemStatusReply status;
    EXPECT_FALSE(mServices.FillInMessage(static_cast<WebMessage&>(status)));
    // The servers read GRAY, meaning no statement about them, and the overall status still comes
    // out as GREEN: gray does not count as a failure.
    EXPECT_EQ(status.connectServer, SystemStatusReply::GRAY);
    EXPECT_EQ(status.relayServer, SystemStatusReply::GRAY);
    EXPECT_EQ(status.GetSystemStatus(), "GREEN");
    DevicesReply devices;
    EXPECT_FALSE(mServices.FillInMessage(static_cast<WebMessage&>(devices)));
    EXPECT_EQ(devices.name, "");
    PeersReply peers;
    EXPECT_FALSE(mServices.FillInMessage(static_cast<WebMessage&>(peers)));
    EXPECT_EQ(peers.caller, "");

    // With the active identity the identity decides (its socket is down here).
    mServices.mActiveIdentity = SecureName(kLaptop);
    SystemStatusReply active;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(active)));
    // A held identity without a socket gives RED, unlike the GRAY of a missing identity above.
    EXPECT_EQ(active.connectServer, SystemStatusReply::RED);
    DevicesReply own;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(own)));
    // The reply is named after the user, which is the secure name without its first label:
    // laptop.alice.acme.tcom gives alice.acme.tcom.
    EXPECT_EQ(own.name, "alice.acme.tcom");
}

TEST_F(ClientServicesWeb, NamedIdentitiesFillPeersAndDevicesAndUnknownNamesFillNothing) {
    pIdentityInfo* work = Add(kWork);
    // One peer device on the work identity only. The reply lists peers by user, so
    // pc.bob.work.tcom has to come out as bob.work.tcom.
    work->mAccountInfo.mPeerSecurity.MyPeers = {SecureName("pc.bob.work.tcom")};
    Add(kLaptop);
    mServices.mActiveIdentity = SecureName(kLaptop);

    PeersReply peers;
    // The name passed in wins over the active identity, which is kLaptop here.
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(peers), kWork));
    EXPECT_EQ(peers.caller, kWork);
    EXPECT_EQ(peers.accountPeers, (std::set<DomainName>{DomainName("bob.work.tcom")}));
    PeersReply active;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(active)));
    EXPECT_EQ(active.caller, kLaptop);
    // kLaptop has no peers of its own, so an entry here would have leaked from the work identity.
    EXPECT_TRUE(active.accountPeers.empty());

    DevicesReply devices;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(devices), kWork));
    EXPECT_EQ(devices.name, "alice.work.tcom");

    // A well-formed name that no record carries. The call has to fail and leave the reply as
    // constructed, instead of answering for the active identity.
    const std::string unknown = "laptop.carol.acme.tcom";
    PeersReply none;
    EXPECT_FALSE(mServices.FillInMessage(none, unknown));
    EXPECT_EQ(none.caller, "");
    DevicesReply nothing("bob.acme.tcom");
    EXPECT_FALSE(mServices.FillInMessage(static_cast<WebMessage&>(nothing), unknown));
    EXPECT_EQ(nothing.iconUrl, "");
    DeviceStatusReply status("pc.bob.acme.tcom");
    // The identity is known this time, so false does not only stand for an unknown name.
    EXPECT_FALSE(mServices.FillInMessage(static_cast<WebMessage&>(status), kWork));  // no live record
}

TEST_F(ClientServicesWeb, CNamesOfEveryDomainAndTheLocalOnesAndTheRegisteredCNamesTurnedRound) {
    pIdentityInfo* acme = Add(kLaptop);
    // The records hold CNAMEs as alias to secure names; GetRegisteredCNames further down has to
    // deliver the opposite direction.
    acme->mDomainInfo.cNames[DomainName("files.ext")] = {SecureName("nas.alice.acme.tcom")};
    pIdentityInfo* work = Add(kWork);
    work->mDomainInfo.cNames[DomainName("wiki.ext")] = {SecureName("srv.it.work.tcom")};
    // A local CNAME that points to two secure names, one of them also a registered target.
    mCNames.local[DomainName("web.ext")] = {SecureName("nas.alice.acme.tcom"), SecureName("pc.bob.acme.tcom")};

    CNameReply reply;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(reply)));
    // Checked before the lookups below, because operator[] would add an empty entry for a missing
    // domain and so change the size.
    ASSERT_EQ(reply.domains.size(), 2u);
    EXPECT_EQ(reply.domains[DomainName("acme.tcom")].count(DomainName("files.ext")), 1u);
    EXPECT_EQ(reply.domains[DomainName("work.tcom")].count(DomainName("wiki.ext")), 1u);
    // The local CNAMEs travel in a map of their own and are not mixed into a domain.
    EXPECT_EQ(reply.localCNames, mCNames.local);

    std::map<SecureName, std::set<DomainName>> registered;
    // An entry left over from an earlier call: it must be gone afterwards, so the method replaces
    // the map's content and does not add to it.
    registered[SecureName("stale.alice.acme.tcom")] = {DomainName("stale.ext")};
    mServices.GetRegisteredCNames(registered);
    // Each alias is entered under every secure name it points to. web.ext points to nas and pc, so
    // it appears twice; nas is also the target of files.ext and gets both aliases in one set.
    const std::map<SecureName, std::set<DomainName>> expected = {
        {SecureName("nas.alice.acme.tcom"), {DomainName("files.ext"), DomainName("web.ext")}},
        {SecureName("pc.bob.acme.tcom"), {DomainName("web.ext")}},
        {SecureName("srv.it.work.tcom"), {DomainName("wiki.ext")}},
    };
    EXPECT_EQ(registered, expected);
}

TEST_F(ClientServicesWeb, GatewaysOfEveryDomainTheLastIdentityOfADomainWinning) {
    // The desk and laptop records share the domain acme.tcom, and the reply has one entry per
    // domain. Both write to the same key, so the later one in the identity map, laptop, replaces
    // "first" with "second".
    Add("desk.alice.acme.tcom")->mDomainInfo.gateways = "first";
    Add(kLaptop)->mDomainInfo.gateways = "second";
    Add(kWork)->mDomainInfo.gateways = "[]";
    GatewaysReply reply;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(reply)));
    // The gateways are passed on as the stored text: "[]" stays a string and does not make the
    // domain disappear.
    EXPECT_EQ(reply.gateways, (std::map<DomainName, std::string>{{DomainName("acme.tcom"), "second"},
                                                                 {DomainName("work.tcom"), "[]"}}));
}

// The result of Put is not looked at, so the text has to be a well-formed address.
tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

TEST_F(ClientServicesWeb, AddressesComeFromThePrivateAddressManagerWhenThereIsOne) {
    // Without a manager (checked in a child: the manager, once made, lives as long as the process).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths. A plain return would let it run the remaining
    // tests a second time and write out buffers copied from the parent.
    if (child == 0) {
        // Exit code 2 says that an earlier test in this process has already made the manager, so
        // the case cannot be checked; 0 is a pass and 1 a failure.
        if (PrivateAddressManager::GetExisting() != nullptr) ::_exit(2);
        IPAddressesReply reply;
        // The call must answer false, must not create the manager as a side effect, and must still
        // leave a reply that packs an empty privateIP list.
        const bool filled = mServices.FillInMessage(static_cast<WebMessage&>(reply));
        ::_exit(!filled && PrivateAddressManager::GetExisting() == nullptr && Packed(reply).find("\"privateIP\":\t[]") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit; a child ended by a signal fails the test
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 2) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // With one: its own blocks as stored, and the pairs grouped by their own address.
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                        "PrivateAddressBlocks", {"100.72.5.7 255.255.0.0", "100.96.1.2 255.255.0.0"});
    // The blocks are written to the settings before the manager loads them. Asking for the
    // singleton creates it if there is none, which is why the check without a manager had to come
    // first.
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    manager->LoadMyPrivateAddresses(false);
    const MacAddress mac(std::string("02:00:00:00:00:01"));
    {
        // The inner block gives the lock back before FillInMessage is called, so the reply is not
        // filled while this thread holds it.
        MutexLocker lock(&PrivateAddressManager::inUseAddressesCriticalSection);
        PrivateAddressManager::myInUseAddresses.clear();
        PrivateAddressManager::myInUseAddresses.emplace(Ip("100.72.9.1"), InUseAddress(0, Ip("100.72.5.7"), mac));
        PrivateAddressManager::myInUseAddresses.emplace(Ip("100.72.9.2"), InUseAddress(0, Ip("100.72.5.7"), mac));
        PrivateAddressManager::myInUseAddresses.emplace(Ip("100.96.3.3"), InUseAddress(0, Ip("100.96.1.2"), mac));
    }
    IPAddressesReply reply;
    EXPECT_TRUE(mServices.FillInMessage(static_cast<WebMessage&>(reply)));
    {
        // The map is static and outlives the test. It is emptied before the first ASSERT below,
        // which could otherwise leave the entries to later tests.
        MutexLocker lock(&PrivateAddressManager::inUseAddressesCriticalSection);
        PrivateAddressManager::myInUseAddresses.clear();
    }
    ASSERT_EQ(reply.privateIP.size(), 2u);
    EXPECT_EQ(reply.privateIP.begin()->mAddress.GetStr(), "100.72.5.7");
    EXPECT_EQ(reply.privateIP.begin()->mNetmask.GetStr(), "255.255.0.0");
    EXPECT_TRUE(reply.domainIP.empty());
    EXPECT_TRUE(reply.userIP.empty());
    const std::map<tav::IPAddr, std::set<tav::IPAddr>> inUse = {
        {Ip("100.72.5.7"), {Ip("100.72.9.1"), Ip("100.72.9.2")}},
        {Ip("100.96.1.2"), {Ip("100.96.3.3")}},
    };
    EXPECT_EQ(reply.inUseIP, inUse);
    // In JSON each group is an object with srcAddr and a destIP list, whose elements are again
    // objects with an _ip key.
    EXPECT_NE(Packed(reply).find("\"srcAddr\":\t\"100.96.1.2\",\n\t\t\t\"destIP\":\t[{\n\t\t\t\t\t\"_ip\":\t\"100.96.3.3\"\n"),
              std::string::npos)
        << Packed(reply);
}

}  // namespace
