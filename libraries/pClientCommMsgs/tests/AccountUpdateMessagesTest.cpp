// The account update messages: packed forms written by hand from their field tables, the shorter
// forms of older senders, and refusals of blocks that end early.

#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"
#include "RequestImages.h"
#include "UpdateDeviceInfo.h"
#include "UpdateGateway.h"
#include "UpdateGroupInfo.h"
#include "UpdateImage.h"
#include "UpdatePeerPolicy.h"

namespace {

using namespace prototest;

// The UpdateMessage part of a connect server's update: sender, a time stamp of s seconds, the
// destination and a clear error flag.
Bytes UpdatePart(unsigned char type, unsigned char s) {
    // Only the low byte of the type and of the seconds is a parameter, so both stay below 256.
    // Numbers are laid out low byte first, except that the version pair reads major, then minor.
    return Join({
        {type, 0x00, 0x01, 0x0b},                     // type, version 1.11
        "connect.acme.tcom",                          // senderCommonName
        {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // mTimeStamp
        "laptop.alice.acme.tcom",                     // mUserDestination
        {0x00},                                       // error
    });
}

// The first block is taken by value, so appending leaves the shared constants passed in unchanged.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cuts the block at each length from the given one up to one byte short of the whole and expects
// no message from any of them. This holds only for a block whose last byte is required, so callers
// strip an optional trailing flag before passing it.
template <class Message>
void EveryPrefixIsRefused(const Bytes& bytes, std::size_t from) {
    Decoders();
    for (std::size_t n = from; n < bytes.size(); ++n) EXPECT_EQ(Decode<Message>(Cut(bytes, n)), nullptr) << n;
}

// ---------------------------------------------------------------------------------------------

const Bytes kPeerPolicy = Concat(UpdatePart(0x4b, 7), Join({
    {0x00, 0x00},             // UpdateType ADD
    {0x02, 0x00},             // two peers, in set order
    "*.bob.acme.tcom",        //
    "pc.carol.acme.tcom",     //
    {0x00},                   // Sever2Server
}));

// The names are given in the opposite order to the packed form, which shows that the set's order
// decides what goes on the wire and not the order of insertion.
TEST(UpdatePeerPolicy, PackedForm) {
    UpdatePeerPolicy m(DomainName("connect.acme.tcom"),
                       std::set<SecureName>{SecureName("pc.carol.acme.tcom"), SecureName("*.bob.acme.tcom")},
                       UpdateMessage::ADD);
    // The constructor takes neither time stamp nor destination, so both are set by hand to match
    // UpdatePart(0x4b, 7).
    m.mTimeStamp.mSeconds = 7;
    m.mUserDestination = "laptop.alice.acme.tcom";
    EXPECT_EQ(Packed(m), kPeerPolicy);

    Decoders();
    auto d = Decode<UpdatePeerPolicy>(kPeerPolicy);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->UpdateType, UpdateMessage::ADD);
    EXPECT_EQ(d->MyPeers.size(), 2u);
    EXPECT_EQ(d->mTimeStamp.mSeconds, 7);
}

TEST(UpdatePeerPolicy, ShorterFormsAndRefusals) {
    Decoders();
    // The last byte is Sever2Server alone, so this is the form of a sender that does not know the
    // flag.
    auto older = Decode<UpdatePeerPolicy>(Cut(kPeerPolicy, kPeerPolicy.size() - 1));
    ASSERT_NE(older, nullptr);
    EXPECT_FALSE(older->Sever2Server);
    EXPECT_EQ(older->MyPeers.size(), 2u);

    // A type of 0xFFFF reads as -1; a remove of one peer.
    auto remove = Decode<UpdatePeerPolicy>(Concat(UpdatePart(0x4b, 1), Join({{0xff, 0xff}, {0x00, 0x00}, {0x01}})));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(static_cast<int>(remove->UpdateType), -1);
    // The peer count is zero, so the single 0x01 behind it must be taken as the flag and not as
    // the start of a name.
    EXPECT_TRUE(remove->Sever2Server);

    LogCapture log;
    // Five bytes are the flag and the last four of the second name. The count still promises two
    // names, so the second read runs out and the decoder's catch block writes the message checked
    // below.
    EXPECT_EQ(Decode<UpdatePeerPolicy>(Cut(kPeerPolicy, kPeerPolicy.size() - 5)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in UpdatePeerPolicy::UnPackMessage"));
    // The flag is cut off first, because the block without it is valid and would break the rule
    // that every prefix is refused.
    EveryPrefixIsRefused<UpdatePeerPolicy>(Cut(kPeerPolicy, kPeerPolicy.size() - 1), 0);
}

// The id count counts pairs: 1 stands for the two strings given to a single PutDeviceId call.
const Bytes kDeviceModify = Concat(UpdatePart(0x4c, 8), Join({
    "phone.alice.acme.tcom",   // DeviceName
    {0x01, 0x00},              // UpdateType MODIFY
    {0x0a, 0x80}, {0x01, 0x00},  // DeviceInfo: TCP only, mobile; word 1
    {0x01, 0x00},              // one id
    "org1", "AAAAA-BBBBB-CCCCC",
}));

const Bytes kDeviceRemove = Concat(UpdatePart(0x4c, 8), Join({
    "phone.alice.acme.tcom",   // DeviceName
    {0x02, 0x00},              // UpdateType REMOVE: nothing follows
}));

TEST(UpdateDeviceInfo, PackedForms) {
    DeviceInfo info;
    info.PutTcpOnly(true);
    info.PutDeviceType(Services::MOBILE);
    info.PutDeviceId("org1", "AAAAA-BBBBB-CCCCC");
    UpdateDeviceInfo m(DomainName("connect.acme.tcom"), "phone.alice.acme.tcom", UpdateMessage::MODIFY, info);
    m.mTimeStamp.mSeconds = 8;
    m.mUserDestination = "laptop.alice.acme.tcom";
    EXPECT_EQ(Packed(m), kDeviceModify);
    // The same object is packed again with only its type changed. It still holds the device info,
    // so a match with the shorter block proves that REMOVE leaves the info out.
    m.UpdateType = UpdateMessage::REMOVE;
    EXPECT_EQ(Packed(m), kDeviceRemove);

    Decoders();
    auto d = Decode<UpdateDeviceInfo>(kDeviceModify);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->mDeviceInfo.GetTcpOnly());
    EXPECT_EQ(d->mDeviceInfo.GetDeviceType(), Services::MOBILE);
    auto r = Decode<UpdateDeviceInfo>(kDeviceRemove);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->UpdateType, UpdateMessage::REMOVE);

    LogCapture log;
    EXPECT_EQ(Decode<UpdateDeviceInfo>(Cut(kDeviceModify, kDeviceModify.size() - 2)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "UpdateDeviceInfo::UnPackMessage Binary exception"));
    // MODIFY has no optional tail, so the whole block is passed. This includes the cut right after
    // the update type, which would be complete for REMOVE but not here.
    EveryPrefixIsRefused<UpdateDeviceInfo>(kDeviceModify, 0);
}

const Bytes kGroupRename = Concat(UpdatePart(0x4d, 9), Join({
    "Sales",                    // GroupName
    {0x03, 0x00},               // UpdateType RENAME
    "Sales EU",                 // mNewGroupName
    {0x02, 0x00},               // two members
    "bob.acme.tcom", "carol.acme.tcom",
}));

// Built from the empty constructor, so even the sender name has to be assigned before the packed
// form can match.
TEST(UpdateGroupInfo, PackedForm) {
    UpdateGroupInfo m;
    m.senderCommonName = "connect.acme.tcom";
    m.mTimeStamp.mSeconds = 9;
    m.mUserDestination = "laptop.alice.acme.tcom";
    m.GroupName = "Sales";
    m.UpdateType = UpdateMessage::RENAME;
    m.mNewGroupName = "Sales EU";
    // Carol is listed before Bob, yet the expected bytes have Bob first: members are packed in the
    // container's order.
    m.info = {DomainName("carol.acme.tcom"), DomainName("bob.acme.tcom")};
    EXPECT_EQ(Packed(m), kGroupRename);

    Decoders();
    auto d = Decode<UpdateGroupInfo>(kGroupRename);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mNewGroupName, "Sales EU");
    EXPECT_EQ(d->info.size(), 2u);
    LogCapture log;
    // One missing byte leaves the second member's name unfinished, which is enough to refuse the
    // whole message.
    EXPECT_EQ(Decode<UpdateGroupInfo>(Cut(kGroupRename, kGroupRename.size() - 1)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in UpdateGroupInfo::UnPackMessage"));
    EveryPrefixIsRefused<UpdateGroupInfo>(kGroupRename, 0);
}

// The image: a nested block of version 11 holding "JFIF".
const Bytes kInnerImage = Join({{0x0d, 0x00, 0x00, 0x00}, {0x00, 0x00}, {0x0b, 0x00}, "JFIF"});

TEST(UpdateImage, PackedFormAndTheOlderFormWithoutUserName) {
    // The image length 0x0d stands twice, before the nested block and as its first field. It is 4
    // + 2 + 2 bytes of nested header plus 5 for "JFIF", whose string form takes one byte more than
    // its letters. Changing the text means changing both lengths.
    const Bytes full = Concat(Concat(UpdatePart(0x51, 3), Join({"bob.acme.tcom", "jpg", {0x0d, 0x00, 0x00, 0x00}})),
                              Concat(kInnerImage, Join({{0x01}})));
    UpdateImage m;
    m.senderCommonName = "connect.acme.tcom";
    m.mTimeStamp.mSeconds = 3;
    m.mUserDestination = "laptop.alice.acme.tcom";
    m.mUserName = "bob.acme.tcom";
    m.mFileExtension = "jpg";
    m.mImage.WriteString("JFIF");
    m.mUseDefaultImage = true;
    EXPECT_EQ(Packed(m), full);

    Decoders();
    auto d = Decode<UpdateImage>(full);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mUserName, "bob.acme.tcom");
    EXPECT_TRUE(d->mUseDefaultImage);
    // Data size leaves out the nested header: 13 - 8 = 5.
    EXPECT_EQ(d->mImage.GetDataSize(), 5u);
    auto noFlag = Decode<UpdateImage>(Cut(full, full.size() - 1));
    ASSERT_NE(noFlag, nullptr);
    EXPECT_FALSE(noFlag->mUseDefaultImage);

    // Minor version 1: the older UpdateMessage part (a dropped u32 and the error flag), and no
    // user name: the image is the sender's own user's.
    const Bytes v1 = Concat(Join({{0x51, 0x00, 0x01, 0x01}, "laptop.bob.acme.tcom", {0x00, 0x00, 0x00, 0x00}, {0x00},
                                  "png", {0x0d, 0x00, 0x00, 0x00}}),
                            kInnerImage);
    auto old = Decode<UpdateImage>(v1);
    ASSERT_NE(old, nullptr);
    // No user name was sent, so it is derived from the sender: "laptop.bob.acme.tcom" without its
    // first label gives "bob.acme.tcom".
    EXPECT_EQ(old->mUserName, "bob.acme.tcom");
    EXPECT_EQ(old->mFileExtension, "png");
    EveryPrefixIsRefused<UpdateImage>(Cut(full, full.size() - 1), 0);
}

const Bytes kRequestImages = Join({
    {0x55, 0x00, 0x01, 0x0b},  // type 85, version 1.11
    "laptop.alice.acme.tcom",  // senderCommonName
    {0x01, 0x00},              // isPeerRequest
    {0x02, 0x00},              // two icons, in order
    "user", "bob.jpg",         //
    "group", "sales.png",      //
    {0x00},                    // mTrailingFlag
    "",                        // mTrailingText
});

TEST(RequestImages, PackedForm) {
    RequestImages m("laptop.alice.acme.tcom", true, {{"user", "bob.jpg"}, {"group", "sales.png"}});
    EXPECT_EQ(Packed(m), kRequestImages);

    Decoders();
    Bytes two = kRequestImages;
    // The type and version take 4 bytes and the sender name 23, its 22 letters and one more, so
    // index 27 is the low byte of isPeerRequest. The value 2 must still decode as true.
    two[4 + 23] = 0x02;  // isPeerRequest 2 on the wire
    auto d = Decode<RequestImages>(two);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isPeerRequest);
    EXPECT_EQ(d->icons[1].second, "sales.png");
    // The complete block is passed, since here even the final byte is required.
    EveryPrefixIsRefused<RequestImages>(kRequestImages, 0);
}

// Resources and statuses are packed as two lists, each with its own count, so a reader must not
// assume that they pair up.
TEST(UpdateGateway, PackedFormAndListsOfDifferentLengths) {
    UpdateGateway m("laptop.alice.acme.tcom");
    m.resources = {"ssh", "web"};
    m.status = {UpdateGateway::UP, UpdateGateway::PARTIALLY_UP};
    EXPECT_EQ(Packed(m), Join({
                             {0x56, 0x00, 0x01, 0x0b},  // type 86, version 1.11
                             "laptop.alice.acme.tcom",  // senderCommonName
                             {0x02, 0x00}, "ssh", "web",
                             {0x02, 0x00}, {0x01, 0x00}, {0x04, 0x00},
                         }));
    UpdateGateway u;
    // Two resources are followed by one status of value 5, which must come back as VERIFY. UnPack
    // is called directly on a local object, and false means that it succeeded.
    Binary b = BlockOf(Join({{0x56, 0x00, 0x01, 0x0b}, "x", {0x02, 0x00}, "ssh", "web", {0x01, 0x00}, {0x05, 0x00}}));
    EXPECT_FALSE(u.UnPack(b));
    EXPECT_EQ(u.resources.size(), 2u);
    EXPECT_EQ(u.status, std::vector<UpdateGateway::StatusEnum>{UpdateGateway::VERIFY});
    // A number without a status name yields an empty string, so callers that print it need no
    // range check first.
    EXPECT_EQ(UpdateGateway::StatusToString(static_cast<UpdateGateway::StatusEnum>(6)), "");
    EXPECT_EQ(UpdateGateway::StatusToString(UpdateGateway::PARTIALLY_UP), "PARTIALLY_UP");
}

}  // namespace
