// The packed forms of the platform records, written by hand from their field tables: full
// records, the older device-record form, blocks that end early, and the merge rules of unpacking.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "AccountInfo.h"
#include "DeviceInfo.h"
#include "DomainGroup.h"
#include "DomainInfo.h"
#include "Geolocation.h"
#include "PeerUserInfo.h"
#include "Presence.h"
#include "RecordTestSupport.h"
#include "SecurityPolicy.h"
#include "pPeerSecurity.h"

namespace {

using namespace recordtest;

// A TimeClass of a few whole seconds: i64 seconds, i64 microseconds.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// For 0 to 255 this packs to the same bytes as Seconds with the same number: At(4) is the byte 04
// followed by fifteen zero bytes. The expected blocks rely on the two staying in step.
TimeClass At(long long seconds) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = 0;
    return t;
}

// Every proper prefix of a packed record fails to unpack, and none crashes.
template <class Record>
void EveryPrefixFails(const Bytes& bytes, unsigned short version = Binary::kCurrentVersion) {
    // The full length is left out and the empty block is included. Each round takes a new record,
    // so nothing read from a longer or shorter prefix can help. UnPack returns true on failure.
    // The check suits only forms in which each field is required, so that no shorter block is
    // complete by itself.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        Record r;
        Binary b = BlockOf(Cut(bytes, n), version);
        EXPECT_TRUE(r.UnPack(b)) << "prefix of " << n << " bytes";
    }
}

// ---------------------------------------------------------------------------------------------
// Presence, Geolocation, SecurityPolicy

TEST(Presence, PackedForm) {
    // The status takes two bytes, lowest first, and the flag one. ACTIVE is 10, hence 0a 00,
    // followed by 01 for the set flag.
    Presence p;
    p.status = Presence::ACTIVE;
    p.vpnFlg = true;
    EXPECT_EQ(Packed(p), Join({{0x0a, 0x00}, {0x01}}));

    Presence q;
    // The two status bytes are read as a signed number, so ff ff becomes -1 and not 65535, and is
    // stored though no status has that value. A flag byte of 2 counts as true like any other value
    // but 0.
    Binary b = BlockOf(Join({{0xff, 0xff}, {0x02}}));
    EXPECT_FALSE(q.UnPack(b));
    EXPECT_EQ(static_cast<int>(q.status), -1);
    EXPECT_TRUE(q.vpnFlg);

    LogCapture log;
    Presence cut;
    // The block ends after the status. Unpacking fails, yet the status already read stays in the
    // record, so a caller must not take a failed record as unchanged.
    Binary c = BlockOf(Join({{0x05, 0x00}}));
    EXPECT_TRUE(cut.UnPack(c));
    EXPECT_EQ(cut.status, Presence::SLEEPING);  // read before the end
    EXPECT_TRUE(log.Has(Log::FATAL, "Presence::UnPack exception"));
}

// Numbers without a name, such as 11 or -1, print as an empty text. Parsing takes care of case, so
// "active" is UNKNOWN, and it accepts HEADLESS as a second spelling of SERVER that is never
// printed back.
TEST(Presence, NamesAndTests) {
    EXPECT_EQ(Presence::StatusToString(static_cast<Presence::Status>(11)), "");
    EXPECT_EQ(Presence::StatusToString(static_cast<Presence::Status>(-1)), "");
    EXPECT_EQ(Presence::StringToStatus("HEADLESS"), Presence::SERVER);
    EXPECT_EQ(Presence::StatusToString(Presence::SERVER), "SERVER");
    EXPECT_EQ(Presence::StringToStatus("active"), Presence::UNKNOWN);
    EXPECT_EQ(Presence::StringToStatus("OFF_LINE_NOVPN"), Presence::OFF_LINE_NOVPN);

    Presence p;
    // Despite its name this status counts as blocked and not as online, whereas SLEEPING counts as
    // online.
    p.status = Presence::ON_LINE_NOVPN;
    EXPECT_TRUE(p.IsBlocked());
    EXPECT_FALSE(p.IsOnline());
    p.status = Presence::SLEEPING;
    EXPECT_TRUE(p.IsOnline());
    EXPECT_TRUE(p.IsSleeping());
    EXPECT_FALSE(p.IsBlocked());

    Presence activeNoVpn;
    activeNoVpn.status = Presence::ACTIVE;
    Presence unknownVpn;
    unknownVpn.vpnFlg = true;
    // The record without the VPN flag sorts first even though its status is ACTIVE. The reverse
    // check makes sure that the order is strict, which sorted containers need.
    EXPECT_TRUE(activeNoVpn < unknownVpn);
    EXPECT_FALSE(unknownVpn < activeNoVpn);
}

TEST(Geolocation, LatitudeIsPackedFirstAndPrintedSecond) {
    Geolocation g("48.1", "11.5");
    g.lastUpdate = At(7);
    // The latitude comes first in the block, and the time stamp closes it with sixteen bytes. The
    // printed text below has the two coordinates the other way round, so one order must not be
    // derived from the other.
    EXPECT_EQ(Packed(g), Join({"48.1", "11.5", Seconds(7)}));

    std::ostringstream text;
    g.DebugPrint(text, "");
    EXPECT_LT(text.str().find("longitude"), text.str().find("latitude"));

    LogCapture log;
    Geolocation cut;
    // One byte stands where the stamp needs sixteen, so the failure comes after both texts were
    // read and the latitude is already set.
    Binary b = BlockOf(Join({"48.1", "11.5", {0x07}}));
    EXPECT_TRUE(cut.UnPack(b));
    EXPECT_EQ(cut.latitude, "48.1");
    EXPECT_TRUE(log.Has(Log::FATAL, "Geolocation::UnPack exception"));
}

TEST(SecurityPolicy, TextThenServicesRoundTrip) {
    SecurityPolicy p;
    p.policyText = "allow";
    Binary b;
    p.Pack(b);
    Bytes bytes = PayloadOf(b);
    ASSERT_GE(bytes.size(), 6u);
    // A text takes one byte more than its characters, so "allow" fills six. The services after it
    // are covered by the round trip and not spelled out here.
    EXPECT_EQ(Cut(bytes, 6), Join({"allow"}));
    SecurityPolicy q;
    EXPECT_FALSE(q.UnPack(b));
    EXPECT_EQ(q.policyText, "allow");

    LogCapture log;
    SecurityPolicy cut;
    // A block with the text alone is incomplete: the services have to follow even if there are
    // none.
    Binary c = BlockOf(Join({"allow"}));
    EXPECT_TRUE(cut.UnPack(c));
    EXPECT_TRUE(log.Has(Log::FATAL, "SecurityPolicy::UnPack exception"));
}

// ---------------------------------------------------------------------------------------------
// DeviceInfo

TEST(DeviceInfo, DefaultRecordInBothForms) {
    // Two flag words are packed even for an untouched record: 0x8000, whose top bit says that
    // another word follows, then 0x0001. The current form ends with a two-byte count of ids, while
    // form 8 has a single id text in that place, empty here.
    DeviceInfo d;
    EXPECT_EQ(Packed(d), Join({{0x00, 0x80}, {0x01, 0x00}, {0x00, 0x00}}));
    EXPECT_EQ(Packed(d, 8), Join({{0x00, 0x80}, {0x01, 0x00}, ""}));
}

// Setting several flags checks that they land in separate bits. Packed, word 0 is 0x861f: 0x8000
// for the continuation, 0x0600 for bits 9 and 10, and 0x001f for bits 0 to 4.
TEST(DeviceInfo, FlagsAndIdsPackedForm) {
    DeviceInfo d;
    d.PutPolicy(DeviceInfo::HIDDEN);
    d.PutTcpOnly(true);
    d.PutBeaconEnabled(true);
    d.PutDeviceType(Services::SERVER);
    d.PutServer(true);
    d.PutDomainServerEnabled(true);
    d.PutDeviceId("all", "AAAAA-BBBBB-CCCCC");
    d.PutDeviceId("org1", "11111-22222-33333");
    const Bytes expected = Join({
        {0x1f, 0x86},  // word 0: bits 0-4, 9, 10 and the continuation mark
        {0x01, 0x00},  // word 1
        {0x02, 0x00},  // two ids
        "all", "AAAAA-BBBBB-CCCCC", "org1", "11111-22222-33333",
    });
    EXPECT_EQ(Packed(d), expected);
    // Form 8 has room for one id, so the one for "all" is written and the one for org1 is lost.
    EXPECT_EQ(Packed(d, 8), Join({{0x1f, 0x86}, {0x01, 0x00}, "AAAAA-BBBBB-CCCCC"}));

    DeviceInfo e;
    Binary b = BlockOf(expected);
    ASSERT_FALSE(e.UnPack(b));
    // The continuation bit belongs to the packed form and not to the record: 0x861f in the block
    // is 0x061f in memory.
    EXPECT_EQ(e.bits, (std::vector<unsigned short>{0x061f, 0x0001}));
    EXPECT_EQ(e.GetPolicy(), DeviceInfo::HIDDEN);
    EXPECT_EQ(e.GetDeviceType(), Services::SERVER);
    EXPECT_TRUE(e.GetServer() && e.GetDomainServerEnabled() && e.GetTcpOnly() && e.GetBeaconEnabled());
    EXPECT_EQ(e.GetDeviceId("org1"), "11111-22222-33333");
    // An organisation without an id of its own gets the one stored for "all".
    EXPECT_EQ(e.GetDeviceId("org2"), "AAAAA-BBBBB-CCCCC");
    EveryPrefixFails<DeviceInfo>(expected);
}

TEST(DeviceInfo, ContinuationMarkIsReplacedOnPackAndStrippedOnUnpack) {
    DeviceInfo d;
    // Both words carry the top bit in memory. Packing sets it on the first, because a second
    // follows, and clears it on the last, giving 0x8001 and 0x0001. A leftover bit on the last
    // word would make a reader take the id count for another flag word.
    d.bits = {0x8001, 0x8001};
    EXPECT_EQ(Packed(d), Join({{0x01, 0x80}, {0x01, 0x00}, {0x00, 0x00}}));
    DeviceInfo e;
    Binary b = BlockOf(Packed(d));
    ASSERT_FALSE(e.UnPack(b));
    EXPECT_EQ(e.bits, (std::vector<unsigned short>{1, 1}));
}

TEST(DeviceInfo, OldFormReadsTheIdOnlyAfterTwoWords) {
    DeviceInfo single;
    // The value 5 has no continuation bit, so the flags end after one word. In form 8 that is a
    // complete record without an id, and not a block cut short.
    Binary b = BlockOf(Join({{0x05, 0x00}}), 8);
    EXPECT_FALSE(single.UnPack(b));
    EXPECT_EQ(single.bits, std::vector<unsigned short>{5});
    EXPECT_TRUE(single.mDeviceIdMap.empty());

    DeviceInfo two;
    two.PutDeviceId("all", "KEEP0-KEEP0-KEEP0");
    Binary c = BlockOf(Join({{0x00, 0x80}, {0x01, 0x00}, "AAAAA-BBBBB-CCCCC"}), 8);
    EXPECT_FALSE(two.UnPack(c));
    EXPECT_EQ(two.mDeviceIdMap.at("all"), "KEEP0-KEEP0-KEEP0");  // an existing id stays

    DeviceInfo merged;
    merged.PutDeviceId("org1", "OLD00-OLD00-OLD00");
    // In the current form the first pair is the only flag word, as it has no continuation bit, and
    // the second pair is the count of ids. The id already in memory wins over the one in the
    // block.
    Binary d = BlockOf(Join({{0x01, 0x00}, {0x01, 0x00}, "org1", "NEW00-NEW00-NEW00"}));
    EXPECT_FALSE(merged.UnPack(d));
    EXPECT_EQ(merged.mDeviceIdMap.at("org1"), "OLD00-OLD00-OLD00");
}

TEST(DeviceInfo, UnknownTypeLeavesBitsAndMissingOrganisationFallsBackToAll) {
    DeviceInfo d;
    d.PutDeviceType(Services::MOBILE);
    // The number 4 is not accepted as a device type, and the bits written for MOBILE stay as they
    // were.
    d.PutDeviceType(static_cast<Services::DeviceType>(4));
    EXPECT_EQ(d.GetDeviceType(), Services::MOBILE);
    EXPECT_EQ(d.GetDeviceId("org9"), "");
    // Looking up an organisation without an id falls back to "all" and leaves an entry for it in
    // the map, where a new record has none. A lookup can therefore change the record, and with it
    // the packed form.
    EXPECT_EQ(d.mDeviceIdMap.count("all"), 1u);
}

TEST(DeviceInfo, NewIdsHaveTheStoredShape) {
    // Ids are made anew on each call, so one good id would prove little. Fifty tries make a rare
    // malformed one more likely to show.
    for (int i = 0; i < 50; ++i) {
        DeviceInfo d;
        d.CreateNewDeviceId("org");
        EXPECT_TRUE(DeviceInfo::IsValidDeviceId(d.mDeviceIdMap.at("org"))) << d.mDeviceIdMap.at("org");
    }
    // The four are wrong in one way each: a last group of four, a lower-case letter, a misplaced
    // dash with the right total of 17 characters, and an extra dash at the end.
    for (const char* bad : {"AAAAA-BBBBB-CCCC", "AAAAa-BBBBB-CCCCC", "AAAAAB-BBBB-CCCCC", "AAAAA-BBBBB-CCCCC-"})
        EXPECT_FALSE(DeviceInfo::IsValidDeviceId(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------
// DomainGroup, DomainInfo, PeerUserInfo

const Bytes kGroup = Join({
    "Alice.acme.tcom",                // user, as packed (case kept)
    "Sales",                          // name
    "bob.acme.tcom,carol.acme.tcom",  // members
    Seconds(1),                       // imageTimeStamp
    Seconds(2),                       // cacheDate
});

// These values mirror kGroup field by field, so the two have to be changed together.
DomainGroup SampleGroup() {
    DomainGroup g;
    g.user = "Alice.acme.tcom";
    g.name = "Sales";
    g.members = "bob.acme.tcom,carol.acme.tcom";
    g.imageTimeStamp = At(1);
    g.cacheDate = At(2);
    return g;
}

TEST(DomainGroup, PackedForm) {
    EXPECT_EQ(Packed(SampleGroup()), kGroup);
    DomainGroup g;
    Binary b = BlockOf(kGroup);
    ASSERT_FALSE(g.UnPack(b));
    // The case of the user survives packing. Comparing as plain strings makes sure of it, since
    // domain names compare without regard to case.
    EXPECT_EQ(static_cast<const std::string&>(g.user), "Alice.acme.tcom");
    EXPECT_EQ(g.cacheDate.mSeconds, 2);
    EveryPrefixFails<DomainGroup>(kGroup);
}

// An empty piece between two commas counts as an empty name, but a comma at the end adds nothing,
// and an empty text gives no members at all.
TEST(DomainGroup, MembersSplitAtCommas) {
    struct Case {
        const char* members;
        std::set<DomainName> expected;
    };
    const Case cases[] = {
        {"a.x.y,b.x.y", {"a.x.y", "b.x.y"}},
        {"a.x.y,,b.x.y", {"a.x.y", "", "b.x.y"}},
        {"a.x.y,", {"a.x.y"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        DomainGroup g;
        g.members = c.members;
        std::set<DomainName> out;
        g.GetMembers(out);
        EXPECT_EQ(out, c.expected) << c.members;
    }
}

// Lists start with a two-byte count, lowest byte first, and the CNAME part nests them: a count of
// names, then for each name its text, a second count and its secure names. srv2 stands before srv1
// to show that the list keeps its order and is not sorted.
const Bytes kDomain = Join({
    "acme.tcom",               // domain
    {0x01},                    // domainRelayDecryptionRequired
    "10.0.0.0/8",              // reservedAddresses
    {0x01, 0x00},              // one domain peer
    "*.bob.acme.tcom",         //
    Seconds(3),                // mTimeStamp
    "policy",                  // domainPolicy
    {0x01, 0x00},              // one CNAME name
    "www.acme.tcom",           //
    {0x02, 0x00},              // two secure names, in list order
    "srv2.bob.acme.tcom",      //
    "srv1.bob.acme.tcom",      //
    "[]",                      // gateways
});

TEST(DomainInfo, PackedForm) {
    DomainInfo d;
    d.domain = "acme.tcom";
    d.domainRelayDecryptionRequired = true;
    d.reservedAddresses = "10.0.0.0/8";
    d.domainPeers.insert(SecureName("*.bob.acme.tcom"));
    d.mTimeStamp = At(3);
    d.domainPolicy = "policy";
    d.cNames[DomainName("www.acme.tcom")] = {SecureName("srv2.bob.acme.tcom"), SecureName("srv1.bob.acme.tcom")};
    d.gateways = "[]";
    EXPECT_EQ(Packed(d), kDomain);
    EveryPrefixFails<DomainInfo>(kDomain);
}

TEST(DomainInfo, PeersMergeWhileNamesAreReplacedAndEmptyNamesVanish) {
    DomainInfo d;
    d.domainPeers.insert(SecureName("*.old.acme.tcom"));
    d.cNames[DomainName("gone.acme.tcom")] = {SecureName("x.y.acme.tcom")};
    Binary b = BlockOf(kDomain);
    ASSERT_FALSE(d.UnPack(b));
    EXPECT_EQ(d.domainPeers.size(), 2u);
    EXPECT_EQ(d.cNames.size(), 1u);
    EXPECT_EQ(d.cNames.begin()->second.size(), 2u);

    DomainInfo empty;
    // Indexing inserts the name with an empty list. Such a name does not come back after packing
    // and unpacking, though the block itself stays readable.
    empty.cNames[DomainName("bare.acme.tcom")];
    DomainInfo back;
    Binary c = BlockOf(Packed(empty));
    ASSERT_FALSE(back.UnPack(c));
    EXPECT_TRUE(back.cNames.empty());
}

// The fields carry no tags or separators of their own, so position alone gives them their meaning.
// A new field in the middle would shift all that follow.
const Bytes kCard = Join({
    "Bob", "Smith",             // first and last name
    Seconds(4),                 // mCardTimeStamp
    Seconds(5),                 // mImageTimeStamp
    "bob@acme.tcom",            // mEmail
    {0x01, 0x00},               // one device
    "laptop.bob.acme.tcom",     //
});

// The same card as kCard, built through the members. The equality check after unpacking depends on
// both holding the same values.
PeerUserInfo SampleCard() {
    PeerUserInfo c;
    c.mFirstName = "Bob";
    c.mLastName = "Smith";
    c.mCardTimeStamp = At(4);
    c.mImageTimeStamp = At(5);
    c.mEmail = "bob@acme.tcom";
    c.mDeviceNames.insert(DomainName("laptop.bob.acme.tcom"));
    return c;
}

TEST(PeerUserInfo, PackedForm) {
    EXPECT_EQ(Packed(SampleCard()), kCard);
    PeerUserInfo c;
    // A device that the block does not name must be gone afterwards. Device names are replaced
    // here, unlike the domain peers of DomainInfo, which are merged.
    c.mDeviceNames.insert(DomainName("stale.bob.acme.tcom"));
    Binary b = BlockOf(kCard);
    ASSERT_FALSE(c.UnPack(b));
    EXPECT_TRUE(c == SampleCard());
    EveryPrefixFails<PeerUserInfo>(kCard);

    PeerUserInfo none;
    // Even an empty card has all its fields: three texts of one byte, two stamps of sixteen and a
    // two-byte count make 37 bytes.
    EXPECT_EQ(Packed(none), Join({"", "", Seconds(0), Seconds(0), "", {0x00, 0x00}}));
    EXPECT_NE(SampleCard().GetHash(), none.GetHash());
}

// ---------------------------------------------------------------------------------------------
// pPeerSecurity and AccountInfo

const Bytes kPeerSecurity = Join({
    "alice.acme.tcom",                // UserName
    {0x01, 0x00}, "Sales",            // one group
    {0x01, 0x00}, "bob.acme.tcom",    //   one member
    {0x01, 0x00}, "*.bob.acme.tcom",  // one peer
    {0x01, 0x00},                     // one device
    "laptop.alice.acme.tcom",         //
    {0x00, 0x80}, {0x01, 0x00},       //   its DeviceInfo: default words
    {0x00, 0x00},                     //   and no ids
    Seconds(6),                       // TimeStamp
});

pPeerSecurity SampleSecurity() {
    pPeerSecurity s;
    s.UserName = "alice.acme.tcom";
    s.MyGroups["Sales"].insert(DomainName("bob.acme.tcom"));
    s.MyPeers.insert(SecureName("*.bob.acme.tcom"));
    // Indexing alone inserts the device with a default DeviceInfo, which is what the default words
    // and the zero id count in kPeerSecurity stand for.
    s.MyDevices[DomainName("laptop.alice.acme.tcom")];
    s.TimeStamp = At(6);
    return s;
}

TEST(pPeerSecurity, PackedForm) {
    EXPECT_EQ(Packed(SampleSecurity()), kPeerSecurity);
    pPeerSecurity s;
    s.MyDevices[DomainName("phone.alice.acme.tcom")];  // not named by the block: stays
    Binary b = BlockOf(kPeerSecurity);
    ASSERT_FALSE(s.UnPack(b));
    // The phone set beforehand and the laptop from the block make two, so unpacking adds devices
    // without dropping others.
    EXPECT_EQ(s.MyDevices.size(), 2u);
    EXPECT_EQ(s.MyGroups.at("Sales").size(), 1u);
    EXPECT_EQ(s.GetUser(), "alice");
    EveryPrefixFails<pPeerSecurity>(kPeerSecurity);
}

TEST(pPeerSecurity, GroupsWithoutMembersDoNotSurvivePacking) {
    pPeerSecurity s = SampleSecurity();
    // The upper-case spelling still finds the member. The group now has no members but stays in
    // the map until the record is packed and read back.
    s.RemoveUserFromGroups(DomainName("BOB.acme.tcom"));
    ASSERT_EQ(s.MyGroups.count("Sales"), 1u);
    pPeerSecurity back;
    Binary b = BlockOf(Packed(s));
    ASSERT_FALSE(back.UnPack(b));
    EXPECT_TRUE(back.MyGroups.empty());
}

// Reading a device creates it only when the last argument is true, and setting one works only for
// a device that exists. The order of the calls matters, as each builds on the state left by the
// one before.
TEST(pPeerSecurity, DeviceAccessors) {
    pPeerSecurity s;
    DeviceInfo d;
    EXPECT_FALSE(s.GetMyDevice(DomainName("x.alice.acme.tcom"), d, false));
    EXPECT_FALSE(s.SetMyDevice(DomainName("x.alice.acme.tcom"), d));
    EXPECT_TRUE(s.GetMyDevice(DomainName("x.alice.acme.tcom"), d, true));
    EXPECT_EQ(s.MyDevices.size(), 1u);
    d.PutPolicy(DeviceInfo::HIDDEN);
    EXPECT_TRUE(s.SetMyDevice(DomainName("X.alice.acme.tcom"), d));
    // A default device is not hidden, so this is the one expected in the visible set, while x was
    // hidden above.
    s.MyDevices[DomainName("y.alice.acme.tcom")];
    std::set<DomainName> visible;
    s.GetNonHiddenDevices(visible);
    EXPECT_EQ(visible, std::set<DomainName>{DomainName("y.alice.acme.tcom")});
    EXPECT_TRUE(s.DeleteMyDevice(DomainName("x.alice.acme.tcom")));
    EXPECT_FALSE(s.DeleteMyDevice(DomainName("x.alice.acme.tcom")));
}

// The packed account is the group map followed by the peer security record. Each group is preceded
// by its map key, so Sales appears twice: once as the key and once as the name inside the record.
TEST(AccountInfo, PackedFormAndComponents) {
    AccountInfo a;
    a.mDomainGroups["Sales"] = SampleGroup();
    a.mPeerSecurity = SampleSecurity();
    Bytes expected = Join({{0x01, 0x00}, "Sales"});
    expected.insert(expected.end(), kGroup.begin(), kGroup.end());
    expected.insert(expected.end(), kPeerSecurity.begin(), kPeerSecurity.end());
    EXPECT_EQ(Packed(a), expected);

    Binary groups;
    ASSERT_TRUE(a.GetComponent(AccountInfo::Groups, groups));
    // The component form leaves out the map keys and holds only the count and the group records.
    // The receiver has to take each key from the record's own name.
    Bytes groupsExpected = Join({{0x01, 0x00}});
    groupsExpected.insert(groupsExpected.end(), kGroup.begin(), kGroup.end());
    EXPECT_EQ(PayloadOf(groups), groupsExpected);
    Binary none;
    EXPECT_FALSE(a.GetComponent(static_cast<AccountInfo::Component>(2), none));
    EXPECT_EQ(AccountInfo::GetComponentStr(static_cast<AccountInfo::Component>(2)), "Undefined");

    AccountInfo b;
    Binary block = BlockOf(expected);
    ASSERT_FALSE(b.UnPack(block));
    EXPECT_EQ(b.GetHash(AccountInfo::PeerSecurity), a.GetHash(AccountInfo::PeerSecurity));
    EXPECT_EQ(b.GetHash(AccountInfo::Groups).size(), 32u);
    // The time stamp is part of the hash, so a record that differs in nothing else still counts as
    // changed.
    b.mPeerSecurity.TimeStamp = At(7);
    EXPECT_NE(b.GetHash(AccountInfo::PeerSecurity), a.GetHash(AccountInfo::PeerSecurity));
    EveryPrefixFails<AccountInfo>(expected);
}

TEST(AccountInfo, PutDomainGroupsKeysByNameAndCountZeroChangesNothing) {
    AccountInfo a;
    a.mDomainGroups["Old"] = SampleGroup();
    // A count of zero is no order to clear the map: the call returns false and the group already
    // there stays.
    Binary zero = BlockOf(Join({{0x00, 0x00}}));
    EXPECT_FALSE(a.PutDomainGroups(zero));
    EXPECT_EQ(a.mDomainGroups.size(), 1u);

    Bytes one = Join({{0x01, 0x00}});
    one.insert(one.end(), kGroup.begin(), kGroup.end());
    Binary block = BlockOf(one);
    // The block has no key, so finding Sales shows that the group was filed under the name inside
    // it.
    EXPECT_TRUE(a.PutComponent(AccountInfo::Groups, block));
    EXPECT_EQ(a.mDomainGroups.count("Sales"), 1u);

    LogCapture log;
    // The last three bytes belong to the cacheDate of the group, so the failure comes at the very
    // end of the record. It is logged, and the call still returns true.
    Binary cut = BlockOf(Cut(one, one.size() - 3));
    EXPECT_TRUE(a.PutDomainGroups(cut));
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in AccountInfo::PutDomainGroups"));
}

TEST(AccountInfo, TimeStampsPackedForm) {
    AccountInfo::TimeStamps s;
    s.peerSecurityTime = At(1);
    s.domainInfoTime = At(2);
    s.groupDates["Sales"] = At(3);
    s.peerUserTimes[DomainName("bob.acme.tcom")] = At(4);
    // The counts take four bytes here, not two as in the other records. Groups come before peers,
    // each name followed by its sixteen-byte stamp.
    const Bytes with = Join({Seconds(1), Seconds(2), {0x01, 0x00, 0x00, 0x00}, "Sales", Seconds(3),
                             {0x01, 0x00, 0x00, 0x00}, "bob.acme.tcom", Seconds(4)});
    const Bytes without = Join({Seconds(1), Seconds(2), {0x01, 0x00, 0x00, 0x00}, "Sales", Seconds(3),
                                {0x00, 0x00, 0x00, 0x00}});
    Binary b;
    AccountInfo::PackTimeStamps(s, b, true);
    EXPECT_EQ(PayloadOf(b), with);
    Binary c;
    // Leaving out the peers still writes their count as zero, so a reader can expect the same
    // layout in both cases.
    AccountInfo::PackTimeStamps(s, c, false);
    EXPECT_EQ(PayloadOf(c), without);

    AccountInfo::TimeStamps back;
    Binary d = BlockOf(with);
    ASSERT_FALSE(AccountInfo::UnPackTimeStamps(d, back));
    EXPECT_EQ(back.peerUserTimes.at(DomainName("BOB.acme.tcom")).mSeconds, 4);
    // The shared prefix helper calls UnPack on a record, but time stamps are read by a static
    // function into a separate struct, so the loop is repeated here.
    for (std::size_t n = 0; n < with.size(); ++n) {
        AccountInfo::TimeStamps t;
        Binary e = BlockOf(Cut(with, n));
        EXPECT_TRUE(AccountInfo::UnPackTimeStamps(e, t)) << n;
    }
}

TEST(AccountInfo, KnownPeersLeaveOutTheAccountAndWildcardUsers) {
    AccountInfo a;
    a.mPeerSecurity.UserName = "alice.acme.tcom";
    // Dropping the first label gives the user. The wildcard device of carol still names a user and
    // counts, x.*.acme.tcom has a wildcard in the user's place and does not, and
    // pc.alice.acme.tcom is a device of the account itself.
    for (const char* peer : {"laptop.bob.acme.tcom", "*.carol.acme.tcom", "x.*.acme.tcom", "pc.alice.acme.tcom"})
        a.mPeerSecurity.MyPeers.insert(SecureName(peer));
    std::set<DomainName> known;
    a.GetKnownPeers(known);
    EXPECT_EQ(known, (std::set<DomainName>{DomainName("bob.acme.tcom"), DomainName("carol.acme.tcom")}));
}

}  // namespace
