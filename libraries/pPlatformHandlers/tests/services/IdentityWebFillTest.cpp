// What an identity puts into the local web API's replies: its own and its peers' devices, its
// peers, the live state of a link to a peer device, the state of its servers, its domain's
// record, CNAMEs and gateways, and the texts of durations and round-trip times.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "AccountsReply.h"
#include "Binary.h"
#include "CNameReply.h"
#include "ClientServicesHost.h"
#include "DeviceStatusReply.h"
#include "DevicesReply.h"
#include "DomainPoliciesReply.h"
#include "GatewaysReply.h"
#include "KeyFileStore.h"
#include "MutexLocker.h"
#include "PeerDevicesReply.h"
#include "PeersReply.h"
#include "PkiStores.h"
#include "ServicesTestSupport.h"
#include "SystemStatusReply.h"
#include "pIdentityInfo.h"

namespace {

// Checks how FillInMessage completes a web reply from the identity's account, domain record, user
// cards and connected devices, and from the hosts around it. Most tests write the identity's
// fields directly, pass a reply as a WebMessage and compare the fields that come back; a false
// result means the reply could not be filled. FillHost plays the daemon and records refreshes,
// registrar lookups and relay references, which the fixture's teardown expects to be balanced. A
// derived fixture adds a key store for the one case that needs a known registrar. Durations and
// round-trip times are checked apart, without a fixture.
constexpr const char* kAlice = "laptop.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";

// The parts of the daemon a fill reaches: every live record is current, the interceptor names
// the local names of the links, and one registrar has a relay location.
class FillHost : public ClientServicesHost {
public:
    // A single location is shared by all lookups. Release only lowers the count and frees nothing,
    // so the object lives as long as the host and an unbalanced caller shows up as a count other
    // than zero.
    class Location : public RelayLocation {
    public:
        bool Initialized() const override { return true; }
        SecureName Owner() const override { return SecureName(kAlice); }
        void UpdateList(bool) override {}
        void Release() override { --references; }
        bool HasCurrentRelay() override { return current; }
        bool current = true;
        int references = 0;
    };

    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    // Reports the record as current without touching it, so a status reply is built from exactly
    // the values the test put in.
    int RefreshPeerRecord(const SecureName&, const SecureName&, BasePeerInfo&) override {
        ++refreshes;
        return kRecordCurrent;
    }
    // For a peer without an entry the caller's set is left as it was and the result is false.
    bool GetVpnSourceNames(const SecureName& peer, std::set<SecureName>& names) override {
        const auto it = sources.find(peer);
        if (it == sources.end()) return false;
        names = it->second;
        return true;
    }
    // Each call hands out one reference that the caller must give back through Release. The
    // registrar is noted first, so a test can tell whether a lookup happened and for which name.
    RelayLocation* GetRelayServiceLocation(const std::string& registrar) override {
        asked.push_back(registrar);
        ++location.references;
        return &location;
    }

    std::map<SecureName, std::set<SecureName>> sources;
    std::vector<std::string> asked;
    Location location;
    int refreshes = 0;
};

class IdentityWebFill : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        ClientServicesHost::Set(&mFill);
    }
    void TearDown() override {
        ClientServicesHost::Set(nullptr);
        // This runs after each test of this fixture and of the one derived from it, so any fill
        // that looks up a relay location must also release it.
        EXPECT_EQ(mFill.location.references, 0);
        IdentityTest::TearDown();
    }
    FillHost mFill;
};

// Gives the reply as JSON text, for checks on the packed form and for comparing a whole reply
// before and after a call.
std::string Packed(const WebMessage& reply) {
    std::string out;
    reply.PackJSON(out);
    return out;
}

TEST_F(IdentityWebFill, OwnDevicesListThisDeviceOnceAsTheLocalDeviceAndTheOthersWithTheirPolicy) {
    pIdentityInfo identity(kAlice);
    DeviceInfo hidden;
    hidden.PutPolicy(DeviceInfo::HIDDEN);
    // The account spells this device with a capital while the identity's own name starts with
    // laptop, so finding the local device depends on a match that ignores letter case.
    identity.mAccountInfo.mPeerSecurity.MyDevices = {
        {DomainName("Laptop"), DeviceInfo()}, {DomainName("phone"), hidden}, {DomainName("tablet"), DeviceInfo()}};
    DevicesReply reply;
    // The reply is passed as its base class, so FillInMessage has to find out at run time which
    // reply it was given.
    WebMessage& message = reply;
    ASSERT_TRUE(identity.FillInMessage(message));
    // The reply was built without a user and so describes the identity's own one:
    // laptop.alice.acme.tcom without its device label.
    EXPECT_EQ(reply.name, "alice.acme.tcom");
    EXPECT_EQ(reply.firstName, "");
    EXPECT_EQ(reply.iconUrl, "icons/app/peer.gif");
    EXPECT_EQ(reply.localDevice.name, "Laptop");  // the device label matched in any letter case
    EXPECT_FALSE(reply.localDevice.isHidden);
    // Three devices are in the account. The local one is moved to its own field, which leaves
    // phone and tablet in the list.
    ASSERT_EQ(reply.devices.size(), 2u);
    EXPECT_EQ(reply.devices.count("Laptop"), 0u);
    EXPECT_TRUE(reply.devices["phone"].isHidden);
    EXPECT_FALSE(reply.devices["tablet"].isHidden);

    // The own user's card and picture.
    PeerUserInfo card;
    card.mFirstName = "Alice";
    card.mLastName = "Smith";
    card.mEmail = "alice@acme.example";
    {
        // Only the write to the map is locked. The block ends before the next fill, so the mutex
        // is not held into it.
        MutexLocker lock(&identity.mPeerUserInfosMutex);
        identity.mPeerUserInfos[DomainName("alice.acme.tcom")] = card;
    }
    Binary picture(reinterpret_cast<const unsigned char*>("jpeg"), 4);
    ASSERT_TRUE(pIdentityInfo::PutAvatar(DomainName("alice.acme.tcom"), picture, "jpg", false));
    DevicesReply again;
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(again)));
    EXPECT_EQ(again.firstName, "Alice");
    EXPECT_EQ(again.lastName, "Smith");
    EXPECT_EQ(again.email, "alice@acme.example");
    // rfind with position 0 tests for a prefix. The rest of the path is left open; what counts is
    // that the stored picture replaced the default icon.
    EXPECT_EQ(again.iconUrl.rfind("icons/peer/", 0), 0u) << again.iconUrl;
    EXPECT_NE(Packed(again).find("\"localDevice\""), std::string::npos);
}

TEST_F(IdentityWebFill, APeerUsersDevicesComeFromItsCardOrAreEmptyWithoutOne) {
    pIdentityInfo identity(kAlice);
    PeerUserInfo card;
    card.mFirstName = "Carol";
    card.mLastName = "Jones";
    card.mEmail = "carol@acme.example";
    card.mDeviceNames = {DomainName("phone"), DomainName("desk")};
    // The card is stored under a lower-case user name, while one of the cases below asks for it
    // with a capital C.
    identity.UpdatePeerInfo(DomainName("carol.acme.tcom"), card);
    const struct {
        const char* user;
        const char* firstName;
        const char* lastName;
        const char* email;
        std::set<std::string> devices;
    } cases[] = {
        {"bob.acme.tcom", "", "", "", {}},
        {"Carol.acme.tcom", "Carol", "Jones", "carol@acme.example", {"desk", "phone"}},
    };
    // A user without a card is still a successful fill, with empty texts and no devices. The
    // second case finds Carol's card in spite of the capital letter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        DevicesReply reply(c.user);
        // An error text set by the caller has to survive the fill.
        reply.mError = "kept";
        ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(reply)));
        EXPECT_EQ(reply.GetType(), mtype::DevicesReply);
        EXPECT_EQ(reply.mError, "kept");
        // The name stays as the caller spelled it, so Carol keeps her capital even though the card
        // was stored without it.
        EXPECT_EQ(reply.name, c.user);
        EXPECT_EQ(reply.firstName, c.firstName);
        EXPECT_EQ(reply.lastName, c.lastName);
        EXPECT_EQ(reply.email, c.email);
        EXPECT_EQ(reply.iconUrl, "icons/app/peer.gif");
        EXPECT_TRUE(reply.localDevice.name.empty());
        // The names are collected into a set, so the comparison does not depend on the order in
        // which the card lists them.
        std::set<std::string> devices;
        for (const auto& [name, device] : reply.devices) {
            devices.insert(name);
            EXPECT_FALSE(device.isHidden);
        }
        EXPECT_EQ(devices, c.devices);
        // The same through a peer-devices reply of its own type.
        PeerDevicesReply peer(c.user);
        ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(peer)));
        EXPECT_EQ(peer.devices.size(), c.devices.size());
    }
}

TEST_F(IdentityWebFill, PeersAreTheFullUserNamesOfTheAccountsAndTheDomainsPeersWithTheGroups) {
    pIdentityInfo identity(kAlice);
    // Two devices of bob and one wildcard of carol must shrink to two users: the first label is
    // dropped, and the repeated bob.acme.tcom falls together in the set.
    identity.mAccountInfo.mPeerSecurity.MyPeers = {SecureName("laptop.bob.acme.tcom"), SecureName("phone.bob.acme.tcom"),
                                                   SecureName("*.carol.acme.tcom")};
    identity.mAccountInfo.mPeerSecurity.MyGroups["friends"] = {DomainName("bob.acme.tcom")};
    DomainGroup team;
    team.name = "Team";
    team.members = "bob.acme.tcom";
    identity.mAccountInfo.mDomainGroups["Team"] = team;
    identity.mDomainInfo.domainPeers = {SecureName("*.dave.acme.tcom")};
    PeersReply reply;
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(reply)));
    EXPECT_EQ(reply.accountPeers, (std::set<DomainName>{DomainName("bob.acme.tcom"), DomainName("carol.acme.tcom")}));
    // Peers that come from the domain record are reported apart from the account's own and are not
    // merged into accountPeers.
    EXPECT_EQ(reply.domainPeers, (std::set<DomainName>{DomainName("dave.acme.tcom")}));
    EXPECT_EQ(reply.accountGroups["friends"], (std::set<DomainName>{DomainName("bob.acme.tcom")}));
    ASSERT_EQ(reply.domainGroups.count("Team"), 1u);
    EXPECT_EQ(reply.domainGroups["Team"].members, "bob.acme.tcom");
}

// The values are chosen so that mixed-up fields show. The two service sets have different bits,
// the public and the UDP address differ, and the byte counts lie at or just past the points where
// the unit changes.
BasePeerInfo LiveRecord() {
    BasePeerInfo record;
    record.status.status = Presence::ACTIVE;
    record.status.vpnFlg = true;
    record.peerServices.SetBit(true, 3);
    record.myServices.SetBit(true, 2);
    record.localPrivateAddress = "100.72.0.1";
    record.remotePrivateAddress = "100.72.0.2";
    record.remotePublicAddress = "198.18.0.2";
    record.mUdpValid = false;
    record.mUsingRelay = true;
    record.mUdpDirect = true;
    record.mUdpAddress = "198.18.0.3";
    record.mIsProxyVpn = true;
    record.mUptime = 59;
    // 90061 is 86400 + 3600 + 60 + 1, so a transfer that long ago reads as one day, one hour, one
    // minute and a second.
    record.mLastDataXferTime = TimeClass(-90061);
    record.mRTT.mSeconds = 1;
    record.mRTT.mMicroseconds = 234000;
    record.mTcpBytesWritten = 5120;
    record.mTcpBytesRead = 5121;
    record.mUdpBytesWritten = 5242881;
    record.mUdpBytesRead = 0;
    record.mSymmetricKeyLength = 256;
    record.mVpnType = BasePeerInfo::VPN_PLATFORM;
    return record;
}

TEST_F(IdentityWebFill, ALiveRecordFillsEveryFieldOfTheDeviceStatus) {
    pIdentityInfo identity(kAlice);
    identity.AddConnectedPeer(SecureName(kBob), LiveRecord());
    // The names go in with phone first, but a std::set is ordered, so the reply lists laptop
    // before phone.
    mFill.sources[SecureName(kBob)] = {SecureName("phone.alice.acme.tcom"), SecureName(kAlice)};
    DeviceStatusReply reply(kBob);
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(reply)));
    EXPECT_EQ(mFill.refreshes, 1);  // a forced refresh came first
    EXPECT_TRUE(reply.presence.vpnFlg);
    EXPECT_EQ(reply.presence.status, Presence::ACTIVE);
    // Bit 3 was set in peerServices and bit 2 in myServices, so the two checks together prove that
    // the reply shows the peer's services and not our own.
    EXPECT_TRUE(reply.services.TestBit(3));
    EXPECT_FALSE(reply.services.TestBit(2));
    EXPECT_EQ(reply.vpnType, "TV-1 VPN");
    EXPECT_TRUE(reply.isProxyVpn);
    EXPECT_EQ(reply.connection, "100.72.0.1 -> 100.72.0.2");
    EXPECT_EQ(reply.connectedAs, "laptop.alice.acme.tcom, phone.alice.acme.tcom");
    EXPECT_TRUE(reply.udpDirect);
    EXPECT_EQ(reply.udpAddress, "198.18.0.3");
    EXPECT_TRUE(reply.relay);
    EXPECT_EQ(reply.address, "198.18.0.2");
    // Follows from mUdpValid being false in the record, even though a UDP address is present.
    EXPECT_TRUE(reply.tcpOnly);
    EXPECT_EQ(reply.uptime, "59 secs");
    // Only the start is compared, because the number of seconds can grow while the test runs.
    EXPECT_EQ(reply.lastDataXfer.rfind("1 days, 1 hrs 1 mins ", 0), 0u) << reply.lastDataXfer;
    EXPECT_EQ(reply.roundtrip, "1,234 msecs");
    // 5120 bytes are still shown as bytes, and one more switches to KB: 5121 / 1024 rounds to
    // 5.00. In the same way 5242881 is 5 * 1024 * 1024 + 1 and comes out as 5.00 MB.
    EXPECT_EQ(reply.tcpSent, "5120 B");
    EXPECT_EQ(reply.tcpReceived, "5.00 KB");
    EXPECT_EQ(reply.udpSent, "5.00 MB");
    EXPECT_EQ(reply.udpReceived, "0 B");
    EXPECT_EQ(reply.keyLength, "256 bits");
    // The packed type joins two facts of the record, the relay in use and the lack of valid UDP.
    EXPECT_NE(Packed(reply).find("\"type\":\t\"Relay TCP\""), std::string::npos);

    // A name the caller already set is kept; the other VPN types by their names.
    const struct {
        uint32_t type;
        const char* text;
    } types[] = {{BasePeerInfo::VPN_NONE, "No VPN"}, {BasePeerInfo::VPN_WIREGUARD, "Wireguard VPN"}, {7, "Unknown"}};
    // A type value outside the named ones, here 7, must give a text too rather than fail the fill.
    for (const auto& t : types) {
        BasePeerInfo record = LiveRecord();
        record.mVpnType = t.type;
        const SecureName device("tablet.bob.acme.tcom");
        // All rounds use the same device name, so the record of the round before is taken out
        // first and the new VPN type is the one that gets read.
        identity.mConnectedPeers.RemoveDevice(device);
        identity.AddConnectedPeer(device, record);
        DeviceStatusReply other("tablet.bob.acme.tcom");
        other.connectedAs = "chosen.alice.acme.tcom";
        ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(other)));
        EXPECT_EQ(other.vpnType, t.text);
        EXPECT_EQ(other.connectedAs, "chosen.alice.acme.tcom");
    }
}

TEST_F(IdentityWebFill, ADeviceWithoutARecordOrWithoutAVpnHasNoStatus) {
    pIdentityInfo identity(kAlice);
    BasePeerInfo noVpn = LiveRecord();
    // An empty local private address alone makes the record count as having no VPN, although
    // vpnFlg and the VPN type are still set from LiveRecord.
    noVpn.localPrivateAddress.clear();
    identity.AddConnectedPeer(SecureName(kBob), noVpn);
    // The first device has a record without a VPN, the second has no record at all. Both must give
    // false and leave the reply's texts empty.
    for (const char* device : {kBob, "phone.bob.acme.tcom"}) {
        DeviceStatusReply reply(device);
        EXPECT_FALSE(identity.FillInMessage(static_cast<WebMessage&>(reply))) << device;
        EXPECT_EQ(reply.connection, "") << device;
        EXPECT_EQ(reply.uptime, "") << device;
    }
}

// In durations, days, hours and minutes that are zero are left out, but seconds are always
// written: 93605 is 86400 + 2 * 3600 + 5 and so has no minutes. The comma follows the days only.
TEST(IdentityWebTexts, DurationsAndRoundTrips) {
    const struct {
        long long seconds;
        const char* text;
    } durations[] = {
        {0, "0 secs"},
        {59, "59 secs"},
        {60, "1 mins 0 secs"},
        {3599, "59 mins 59 secs"},
        {3600, "1 hrs 0 secs"},
        {3661, "1 hrs 1 mins 1 secs"},
        {86399, "23 hrs 59 mins 59 secs"},
        {86400, "1 days, 0 secs"},
        {90061, "1 days, 1 hrs 1 mins 1 secs"},
        {93605, "1 days, 2 hrs 5 secs"},
        {2 * 86400 + 61, "2 days, 1 mins 1 secs"},
    };
    for (const auto& d : durations) EXPECT_EQ(pIdentityInfo::DurationText(d.seconds), d.text) << d.seconds;
    // Microseconds are cut to whole milliseconds, not rounded, so 999 gives 000 and 999999 gives
    // 999. The milliseconds always have three digits, so 12 seconds and 5000 microseconds read
    // 12,005. With zero seconds the part before the comma is dropped.
    const struct {
        long long seconds;
        long long micros;
        const char* text;
    } trips[] = {
        {0, 45000, "045 msecs"},
        {0, 999, "000 msecs"},
        {0, 999999, "999 msecs"},
        {1, 234000, "1,234 msecs"},
        {2, 500000, "2,500 msecs"},
        {12, 5000, "12,005 msecs"},
    };
    for (const auto& t : trips) {
        TimeClass rtt;
        rtt.mSeconds = t.seconds;
        rtt.mMicroseconds = t.micros;
        EXPECT_EQ(pIdentityInfo::RoundTripText(rtt), t.text) << t.seconds << "." << t.micros;
    }
}

TEST_F(IdentityWebFill, TheServersStateFollowsTheConnectServerSocketAndTheRegistrarsRelay) {
    pIdentityInfo identity(kAlice);
    // The relay location would report a current relay in both cases, yet the relay stays red,
    // because without a known registrar there is nothing to look up. Only the socket changes the
    // connect server's colour.
    const struct {
        const char* what;
        bool socket;
        std::string registrar;
        bool relayCurrent;
        SystemStatusReply::Status connect, relay;
    } cases[] = {
        {"socket down, no registrar known", false, "", true, SystemStatusReply::RED, SystemStatusReply::RED},
        {"socket up, no registrar known", true, "", true, SystemStatusReply::GREEN, SystemStatusReply::RED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        servicestest::TokenSocketHost<BaseMessage> sockets;
        sockets.mHasSocket = c.socket;
        IdentityConnectHost::Set(&sockets);
        mFill.location.current = c.relayCurrent;
        SystemStatusReply reply;
        ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(reply)));
        EXPECT_EQ(reply.connectServer, c.connect);
        EXPECT_EQ(reply.relayServer, c.relay);
        // The socket host is local to this round, so the global pointer must go back to the
        // fixture's host before the round ends.
        IdentityConnectHost::Set(&mHost);
    }
    EXPECT_TRUE(mFill.asked.empty());  // an unknown registrar is not looked up
}

// With the identity certificate in the store the registrar is known once read, and the relay
// state follows its relay location.
class IdentityWebFillRelay : public IdentityWebFill {
protected:
    // The base setup comes first because the key store is placed below mHome. The stores are
    // installed only after the directory is set, and before any identity is built by a test.
    void SetUp() override {
        IdentityWebFill::SetUp();
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(testbedpki::InstallStores(testsupport::TestPki(), "id-alice-laptop", kAlice, 0, error)) << error;
    }
    // The directory is set through a static call and would outlast this fixture, so it is changed
    // back before the base teardown runs.
    void TearDown() override {
        platform::KeyFileStore::SetDirectory("");
        IdentityWebFill::TearDown();
    }
};

TEST_F(IdentityWebFillRelay, TheRelayIsGreenOnlyWhileTheRegistrarsLocationHasACurrentRelay) {
    pIdentityInfo identity(kAlice);
    SystemStatusReply before;
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(before)));
    // The certificate is already in the store at this point, but a fill does not read it. The
    // relay stays red and no location is asked for until GetRegistrar has been called.
    EXPECT_EQ(before.relayServer, SystemStatusReply::RED);  // the registrar is not read for the reply
    EXPECT_TRUE(mFill.asked.empty());
    // This call makes the registrar known to the identity, and the fills below depend on it having
    // come first.
    const std::string registrar = identity.GetRegistrar();
    ASSERT_FALSE(registrar.empty());
    for (bool current : {true, false}) {
        mFill.location.current = current;
        SystemStatusReply reply;
        ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(reply)));
        EXPECT_EQ(reply.relayServer, current ? SystemStatusReply::GREEN : SystemStatusReply::RED);
        // The connect server stays red in both rounds, so a current relay must not colour the
        // other state.
        EXPECT_EQ(reply.connectServer, SystemStatusReply::RED);
        ASSERT_FALSE(mFill.asked.empty());
        // The lookup has to use the same name that GetRegistrar returned.
        EXPECT_EQ(mFill.asked.back(), registrar);
    }
}

TEST_F(IdentityWebFill, ATypeTheIdentityDoesNotFillIsLeftUntouched) {
    pIdentityInfo identity(kAlice);
    // Gives the identity something it could copy, so an unchanged reply is not just the result of
    // an empty account.
    identity.mAccountInfo.mPeerSecurity.MyDevices = {{DomainName("laptop"), DeviceInfo()}};
    AccountsReply accounts;
    accounts.accounts = {"x"};
    accounts.mError = "e";
    const std::string before = Packed(accounts);
    EXPECT_FALSE(identity.FillInMessage(static_cast<WebMessage&>(accounts)));
    // Comparing the packed text covers the account list and whatever else is packed, without
    // naming each field.
    EXPECT_EQ(Packed(accounts), before);
    // A reply whose type and class disagree is not misread.
    DevicesReply mislabelled;
    // Assigns only the BaseMessage part, so the object is still a DevicesReply but carries the
    // type of a PeersReply. Choosing the class by the type alone would treat it as an object it is
    // not, so the fill must refuse it.
    static_cast<BaseMessage&>(mislabelled) = BaseMessage(mtype::PeersReply);
    EXPECT_FALSE(identity.FillInMessage(static_cast<WebMessage&>(mislabelled)));
    EXPECT_TRUE(mislabelled.name.empty());
}

TEST_F(IdentityWebFill, TheDomainsRecordCNamesAndGateways) {
    pIdentityInfo identity(kAlice);
    identity.mDomainInfo.domain = DomainName("acme.tcom");
    identity.mDomainInfo.domainPolicy = "{\"keyLength\":256}";
    identity.mDomainInfo.gateways = "[{\"name\":\"proxy\"}]";
    // Both names point to nas.alice.acme.tcom and only files.ext also points to nas.bob.acme.tcom,
    // which gives the reversed map at the end one device with two names and one with a single name
    // added.
    identity.mDomainInfo.cNames[DomainName("files.ext")] = {SecureName("nas.alice.acme.tcom"), SecureName("nas.bob.acme.tcom")};
    identity.mDomainInfo.cNames[DomainName("web.ext")] = {SecureName("nas.alice.acme.tcom")};

    DomainPoliciesReply policies;
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(policies)));
    EXPECT_EQ(policies.domainInfo.domainPolicy, "{\"keyLength\":256}");
    EXPECT_EQ(policies.domainInfo.domain, DomainName("acme.tcom"));

    CNameReply cnames;
    // The old entry is stored under a capitalised domain. Since the domain names match in any
    // letter case, the fill has to replace this entry instead of adding a second one.
    cnames.PutDomainCNames(DomainName("ACME.tcom"), {{DomainName("old.ext"), {SecureName("a.b.acme.tcom")}}});
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(cnames)));
    ASSERT_EQ(cnames.domains.size(), 1u);  // replaced under the identity's domain
    const CNameReply::CNames& mine = cnames.domains[DomainName("acme.tcom")];
    // Two names means that old.ext is gone: the domain's CNAMEs are replaced as a whole and not
    // merged.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine.at(DomainName("files.ext")).size(), 2u);

    GatewaysReply gateways;
    gateways.gateways[DomainName("acme.tcom")] = "old";
    gateways.gateways[DomainName("work.tcom")] = "other";
    ASSERT_TRUE(identity.FillInMessage(static_cast<WebMessage&>(gateways)));
    EXPECT_EQ(gateways.gateways[DomainName("acme.tcom")], "[{\"name\":\"proxy\"}]");
    // Only the entry of the identity's own domain is overwritten. What the reply already holds for
    // another domain is kept.
    EXPECT_EQ(gateways.gateways[DomainName("work.tcom")], "other");

    std::map<SecureName, std::set<DomainName>> registered;
    // An entry present before the call shows that names are added to a device's set and do not
    // replace it.
    registered[SecureName("nas.bob.acme.tcom")] = {DomainName("before.ext")};
    identity.AddRegisteredCNames(registered);
    // The map is turned around: the domain record goes from a CNAME to its devices, the result
    // from a device to its CNAMEs. nas.alice.acme.tcom had no entry before and gets one with both
    // names.
    EXPECT_EQ(registered[SecureName("nas.alice.acme.tcom")],
              (std::set<DomainName>{DomainName("files.ext"), DomainName("web.ext")}));
    EXPECT_EQ(registered[SecureName("nas.bob.acme.tcom")],
              (std::set<DomainName>{DomainName("before.ext"), DomainName("files.ext")}));
}

}  // namespace
