// The cache request and its answer: packed forms written by hand, the shorter answers of older
// servers, and refusals.

#include <gtest/gtest.h>

#include <sstream>

#include "DomainInfo.h"
#include "ProtocolTestSupport.h"
#include "UpdateClientCache.h"
#include "UpdateClientCacheAck.h"
#include "pPeerSecurity.h"

namespace {

using namespace prototest;

// Compares the cache request and its answer with byte strings written by hand, in both directions:
// a filled object must pack to the bytes, and the bytes must decode to the same values. The answer
// is assembled from a required core and three later parts, so the tests can end it at each point
// where a shorter form is valid and also at points where it isn't. At and Seconds give the same
// time as an object and as its 16 packed bytes. Decoders has to run before the first Decode.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Joins finished byte strings, so the parts of an answer can be written once and combined in
// several lengths.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sets the seconds and leaves the rest at its default; At(6) packs to the bytes of Seconds(6).
TimeClass At(long long s) {
    TimeClass t;
    t.mSeconds = s;
    return t;
}

TEST(UpdateClientCache, AskingForEverything) {
    UpdateClientCache m("laptop.alice.acme.tcom");
    m.mInit = true;
    // With mInit set and nothing listed, the four lists' worth of detail shrinks to three zero
    // counts: items, card times and group dates.
    const Bytes expected = Join({
        {0x76, 0x00, 0x01, 0x0b},  // type 118, version 1.11
        "laptop.alice.acme.tcom",  // senderCommonName
        {0x01}, {0x00},            // mInit, mMissing
        {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00},
    });
    EXPECT_EQ(Packed(m), expected);
    EXPECT_EQ(UpdateClientCache::GetItemStr(UpdateClientCache::PeerSecurity), "PeerSecurity");
    EXPECT_EQ(UpdateClientCache::GetItemStr(UpdateClientCache::DomainInfo), "DomainInfo");
}

// Used both as the expected packing and as input for the decoder. The items stand in the order of
// their numbers, 0 before 1.
const Bytes kRequest = Join({
    {0x76, 0x00, 0x01, 0x0b},  // type 118, version 1.11
    "laptop.alice.acme.tcom",  // senderCommonName
    {0x00}, {0x01},            // mInit, mMissing
    {0x02, 0x00},              // two items
    {0x00, 0x00}, Seconds(6),  //   PeerSecurity
    {0x01, 0x00}, Seconds(3),  //   DomainInfo
    {0x01, 0x00},              // one peer card time
    "bob.acme.tcom", Seconds(4),
    {0x01, 0x00},              // one group date
    "Sales", Seconds(2),
});

TEST(UpdateClientCache, ListingTheTimeStamps) {
    UpdateClientCache m("laptop.alice.acme.tcom");
    m.mMissing = true;
    // Put in before PeerSecurity although it is packed after it: the order on the wire comes from
    // the map's keys and not from the order of insertion.
    m.mItems[UpdateClientCache::DomainInfo] = At(3);
    m.mItems[UpdateClientCache::PeerSecurity] = At(6);
    m.mPeerInfoTimeStamps[DomainName("bob.acme.tcom")] = At(4);
    m.mDomainGroups["Sales"] = At(2);
    EXPECT_EQ(Packed(m), kRequest);

    Decoders();
    auto d = Decode<UpdateClientCache>(kRequest);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->mMissing);
    EXPECT_EQ(d->mItems.at(UpdateClientCache::PeerSecurity).mSeconds, 6);
    // Looked up in capitals to show that peer names are matched without regard to letter case.
    EXPECT_EQ(d->mPeerInfoTimeStamps.at(DomainName("BOB.acme.tcom")).mSeconds, 4);
    // Unlike the answer, the request has no optional ending, so every shorter prefix must be
    // refused. The count printed on failure tells where the cut was.
    for (std::size_t n = 0; n < kRequest.size(); ++n) EXPECT_EQ(Decode<UpdateClientCache>(Cut(kRequest, n)), nullptr) << n;
}

// A record without groups, peers or devices: 16 bytes of user name, three empty counts and a time
// of 16 make 38. With the eight-byte block header that is the 46, or 0x2e, written in kAckCore.
const Bytes kSecurity = Join({
    "alice.acme.tcom", {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}, Seconds(6),
});

// The two times differ, so swapping imageTimeStamp and cacheDate would be noticed.
const Bytes kGroup = Join({"alice.acme.tcom", "Sales", "bob.acme.tcom", Seconds(1), Seconds(2)});

// First and last name, the card's time, the image's time and the address. The differing times 4
// and 5 tell the two apart.
const Bytes kCard = Join({"Bob", "Smith", Seconds(4), Seconds(5), "bob@acme.tcom", {0x00, 0x00}});

// The answer up to and including mDomainGroups.
const Bytes kAckCore = Concat({
    Join({
        {0x77, 0x00, 0x01, 0x0b},  // type 119, version 1.11
        "connect.acme.tcom",       // senderCommonName
        {0x01, 0x00},              // one item
        {0x00, 0x00}, Seconds(6),  //   PeerSecurity and its time
        {0x2e, 0x00, 0x00, 0x00},  //   the record's block: 46 bytes,
        {0x00, 0x00}, {0x0b, 0x00},  //   flags 0, version 11
    }),
    kSecurity,
    Join({{0x01, 0x00}, "bob.acme.tcom"}), kCard,  // one card
    Join({{0x01, 0x00}, "Sales"}), kGroup,         // one group
});
// Removed cards and removed groups form one part: an answer carries both lists or neither.
const Bytes kAckRemovals = Join({{0x01, 0x00}, "carol.acme.tcom", {0x01, 0x00}, "Old"});
const Bytes kAckAccounts = Join({{0x01, 0x00}, "laptop.alice.acme.tcom"});
const Bytes kAckIdentity = Join({"laptop.alice.acme.tcom"});
// The order is fixed. A later part can't be present without the ones before it, since nothing in
// the bytes marks which part follows.
const Bytes kAck = Concat({kAckCore, kAckRemovals, kAckAccounts, kAckIdentity});

TEST(UpdateClientCacheAck, PackedForm) {
    UpdateClientCacheAck m;
    m.senderCommonName = "connect.acme.tcom";
    pPeerSecurity security;
    security.UserName = "alice.acme.tcom";
    security.TimeStamp = At(6);
    // A pair of the item's time and its packed block. The time is stated outside the block as
    // well, so it has to be set separately from the record's own TimeStamp.
    auto& item = m.mItems[UpdateClientCache::PeerSecurity];
    item.first = At(6);
    // Packs the record directly into the message, header included, which is how it appears nested
    // inside the answer.
    security.Pack(item.second);
    PeerUserInfo& card = m.mPeerInfos[DomainName("bob.acme.tcom")];
    card.mFirstName = "Bob";
    card.mLastName = "Smith";
    card.mCardTimeStamp = At(4);
    card.mImageTimeStamp = At(5);
    card.mEmail = "bob@acme.tcom";
    DomainGroup& group = m.mDomainGroups["Sales"];
    group.user = "alice.acme.tcom";
    group.name = "Sales";
    group.members = "bob.acme.tcom";
    group.imageTimeStamp = At(1);
    group.cacheDate = At(2);
    m.mRemovedPeerInfos = {DomainName("carol.acme.tcom")};
    m.mRemovedDomainGroups = {"Old"};
    m.mAccounts = {DomainName("laptop.alice.acme.tcom")};
    m.mCacheIdentity = "laptop.alice.acme.tcom";
    EXPECT_EQ(Packed(m), kAck);

    Decoders();
    auto d = Decode<UpdateClientCacheAck>(kAck);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mCacheIdentity, "laptop.alice.acme.tcom");
    EXPECT_EQ(d->mRemovedPeerInfos.count(DomainName("Carol.acme.tcom")), 1u);
    EXPECT_EQ(d->mPeerInfos.at(DomainName("bob.acme.tcom")).mEmail, "bob@acme.tcom");
    // Copied because UnPack needs a block it can read through.
    Binary block(d->mItems.at(UpdateClientCache::PeerSecurity).second);
    pPeerSecurity back;
    // False means success here.
    EXPECT_FALSE(back.UnPack(block));
    EXPECT_EQ(back.TimeStamp.mSeconds, 6);

    std::ostringstream text;
    d->DebugPrint(text, "");
    // The size printed is that of the payload: the block's 46 bytes less the 8 of its header.
    EXPECT_NE(text.str().find("BinarySize =   38"), std::string::npos);
}

TEST(UpdateClientCacheAck, OlderServersEndEarlier) {
    Decoders();
    // Bytes of one answer and which of the three later parts it should turn out to have.
    struct Case {
        Bytes bytes;
        bool removals, accounts, identity;
    };
    // The four points at which an answer may end, from the core alone to the full form.
    const Case cases[] = {
        {kAckCore, false, false, false},
        {Concat({kAckCore, kAckRemovals}), true, false, false},
        {Concat({kAckCore, kAckRemovals, kAckAccounts}), true, true, false},
        {kAck, true, true, true},
    };
    for (const Case& c : cases) {
        auto d = Decode<UpdateClientCacheAck>(c.bytes);
        ASSERT_NE(d, nullptr) << c.bytes.size();
        // A part that was left out gives an empty list and no error.
        EXPECT_EQ(d->mRemovedDomainGroups.size(), c.removals ? 1u : 0u);
        EXPECT_EQ(d->mAccounts.size(), c.accounts ? 1u : 0u);
        EXPECT_EQ(d->mCacheIdentity.empty(), !c.identity);
    }
}

TEST(UpdateClientCacheAck, RemovalsComeTogetherAndTheRestIsRequired) {
    Decoders();
    // Has to exist before the decoding whose messages it is to catch.
    LogCapture log;
    // Removed cards without the count of removed groups.
    EXPECT_EQ(Decode<UpdateClientCacheAck>(Concat({kAckCore, Join({{0x01, 0x00}, "carol.acme.tcom"})})), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in UpdateClientCacheAck::UnPackMessage"));
    // Stops one byte short of the whole core, because the complete core is itself a valid answer.
    for (std::size_t n = 0; n < kAckCore.size(); ++n)
        EXPECT_EQ(Decode<UpdateClientCacheAck>(Cut(kAckCore, n)), nullptr) << n;
    // A record block announcing more than it holds.
    Bytes bad = kAckCore;
    // The low byte of the block's length, at offset 42: 4 for type and version, 18 for the sender
    // with its ending zero, 2 for the count, 2 for the item and 16 for its time. It turns 46 into
    // 255, more than the 196 bytes that are left from there on.
    bad[4 + 18 + 2 + 2 + 16] = 0xff;
    EXPECT_EQ(Decode<UpdateClientCacheAck>(bad), nullptr);
}

}  // namespace
