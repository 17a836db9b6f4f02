// The called side's answers to a link request: InitiateOK, WillRequestConnection and its
// acknowledgement, and their shared reply part. Packed forms written by hand in the current
// layout and in the older ones that callers of earlier versions read, the choice of the link's
// private address pair, Validate, and signing with real certificates of the test PKI.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "InitiateOK.h"
#include "InitiateReply.h"
#include "SignedProtocolFixture.h"
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"

namespace {

using prototest::Bytes;
using prototest::Cut;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::Packed;

// Used both in the request and in the expected replies: an answer repeats the uuid of the request
// it belongs to.
const Bytes kUuidBytes = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0x4c, 0xfe, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::string kZeroUuid = "00000000-0000-0000-0000-000000000000";

tav::IPAddr V4(int a, int b, int c, int d) {
    tav::IPAddr x;
    x.PutIPv4(a, b, c, d);
    return x;
}

// dev.user1 (A) asks for a link to peer.user2 (B); B answers.
const AddressBlock kCallerBlock("100.72.0.1/16");
// In the same /16 as kCallerBlock but with another host address, which is what makes the two a
// valid pair.
const AddressBlock kCalledBlock("100.72.0.9/16");
// The cookies differ from each other, so a reply that swaps myCookie and yourCookie does not match
// the expected bytes.
constexpr uint32_t kCallerCookie = 0x0a0a0a0a;
constexpr uint32_t kCalledCookie = 0x0b0b0b0b;

// The peer version set here is the one the replies are written in. It stands for the version read
// from a received request: 11 gives the current layout, while 10 and 7 give the older ones tested
// below.
InitiateConnection Request(unsigned short version = 11) {
    InitiateConnection m;
    m.myAddresses = {kCallerBlock};
    m.requestedPeerName = kNameB;
    m.myCommonName = kNameA;
    m.myCookie = kCallerCookie;
    std::copy(kUuidBytes.begin(), kUuidBytes.end(), m.mUuid.mBytes);
    m.SetPeerVersion(version);
    return m;
}

// The reply part as B writes it; `wireguard` and `uuid` as the version has them.
Bytes ReplyPart(unsigned char type, unsigned char minor, bool wireguard, bool uuid) {
    // In a reply "my" is the called side B and "your" is the caller A, the reverse of the request.
    // This part takes 4 + 4 + 10 + 10 + 4 + 4 + 20 + 19 = 75 bytes, and offsets further down are
    // counted from that size.
    Bytes out = Join({
        {type, 0x00, 0x01, minor},                            // type, version 1.minor
        {0x00, 0x00, 0x00, 0x00},                             // reserved
        {0x02, 100, 72, 0, 9, 0x02, 0xff, 0xff, 0x00, 0x00},  // myPrivateAddress 100.72.0.9/16
        {0x02, 100, 72, 0, 1, 0x02, 0xff, 0xff, 0x00, 0x00},  // yourPrivateAddress 100.72.0.1/16
        {0x0b, 0x0b, 0x0b, 0x0b},                             // myCookie
        {0x0a, 0x0a, 0x0a, 0x0a},                             // yourCookie
        "peer.user2.reg.tcom",                                // myCommonName
        "dev.user1.reg.tcom",                                 // yourCommonName
    });
    // The order matters: the useWireguard byte comes before the uuid. The byte exists from version
    // 8 and the uuid from version 11, so the full reply part has 75 + 1 + 16 = 92 bytes. The
    // caller must choose flags that fit the minor version.
    if (wireguard) out.push_back(0x00);  // useWireguard
    if (uuid) out.insert(out.end(), kUuidBytes.begin(), kUuidBytes.end());
    return out;
}

// 31 bytes. The wire order is not the order of the constructor arguments: both ports and
// usingRelay come before connectAtUdpAddress. Numbers go low byte first, so fb 20 is 0x20fb, or
// 8443.
const Bytes kOkFields = Join({
    {0x02, 198, 18, 0, 9},                 // connectAtTcpAddress 198.18.0.9
    {0xfb, 0x20},                          // connectAtTcpPort 8443
    {0x94, 0x11},                          // connectAtUdpPort 4500
    {0x01},                                // usingRelay
    {0x02, 198, 18, 0, 10},                // connectAtUdpAddress 198.18.0.10
    {0x02},                                // mNatTraversalMode 2
    {0x02, 0x42, 0xc6, 0x12, 0x00, 0x09},  // myPrimaryMAC 02:42:c6:12:00:09
    {0x00, 0x01},                          // mSymmetricKeyLength 256
    {0x00, 0x01},                          // mHashAlgorithm 256
    {0x01},                                // mSupportNewUdpRelaySocket
    {0x78, 0x05, 0x00, 0x00},              // mMaxUdpSize 1400
});
// mSupportNewUdpRelaySocket and mMaxUdpSize are absent in older senders.
constexpr std::size_t kOkOptionalTail = 5;

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The object form of kOkFields; the two must be changed together. mHashAlgorithm is left at its
// default, which is written as 256.
void FillOk(InitiateOK& m) {
    m.connectAtTcpAddress = V4(198, 18, 0, 9);
    m.connectAtTcpPort = 8443;
    m.connectAtUdpAddress = V4(198, 18, 0, 10);
    m.connectAtUdpPort = 4500;
    m.usingRelay = true;
    m.mNatTraversalMode = 2;
    m.myPrimaryMAC = MacAddress("02:42:c6:12:00:09");
    m.mSymmetricKeyLength = 256;
    m.mSupportNewUdpRelaySocket = true;
    m.mMaxUdpSize = 1400;
}

// The reply picks its address pair from the request's blocks and the own blocks given here, with
// no own addresses in use. The last argument asks for WireGuard, yet the reply is expected to
// leave useWireguard false.
InitiateOK Ok(const InitiateConnection& request) {
    InitiateOK m(request, {kCalledBlock}, {}, kCalledCookie, true);
    FillOk(m);
    return m;
}

// B's side of the link once it exists.
VpnLinkFields CalledLink(unsigned short version) {
    // Seen from B: "own" is the called side and "remote" the caller. A message from B therefore
    // has "my" equal to "own", while one from A, such as the acknowledgement, has "my" equal to
    // "remote".
    VpnLinkFields link;
    std::copy(kUuidBytes.begin(), kUuidBytes.end(), link.uuid.mBytes);
    // The same limit as in the packed form: a peer below version 11 can neither send nor read a
    // uuid.
    link.uuidSupported = version >= 11;
    link.ownPrivateAddress = kCalledBlock;
    link.remotePrivateAddress = kCallerBlock;
    link.ownCookie = kCalledCookie;
    link.remoteCookie = kCallerCookie;
    link.ownCommonName = kNameB;
    link.remoteCommonName = kNameA;
    link.usingRelay = true;
    link.peerVersion = version;
    return link;
}

// A message written in an older version travels in a block of that version, whose header
// says how the signature records are laid out: these keep the whole block.
template <class Message>
Bytes WholeBlock(const Message& m) {
    Binary b;
    m.Pack(b);
    return Bytes(b.GetData(), b.GetData() + b.GetTotalSize());
}
template <class Message>
std::unique_ptr<Message> DecodeBlock(const Bytes& block) {
    // Takes a block with its header, as WholeBlock returns it, and gives null when decoding fails
    // or yields another message type.
    Binary b;
    b.PutSizeAndData(block.data(), static_cast<unsigned int>(block.size()));
    std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(b));
    auto* typed = dynamic_cast<Message*>(m.get());
    if (typed == nullptr) return nullptr;
    // Ownership is let go once the cast has succeeded. On the null return above, m still owns the
    // message and deletes it, so it is freed in both cases and has one owner throughout.
    m.release();
    return std::unique_ptr<Message>(typed);
}

class InitiateRepliesTest : public prototest::SignedProtocolTest {};

TEST_F(InitiateRepliesTest, InitiateOKPacksToItsFieldTableAndDecodes) {
    const Log::LOG_LEVEL level = logger.GetLogLevel();
    // The line looked for is written at debug level while the reply is being built, so the level
    // is raised just around that. It is put back before the first check, so a failing check cannot
    // leave it raised.
    logger.SetLogLevel(Log::DEBUG1, false);
    prototest::LogCapture log;
    const InitiateOK m = Ok(Request());
    logger.SetLogLevel(level, false);
    EXPECT_TRUE(log.Has(Log::DEBUG1, "InitiateReply _useWireguardFlg true"));
    // The request for WireGuard is logged but not taken over, which is why the expected bytes have
    // 00 in that place.
    EXPECT_FALSE(m.useWireguard);
    const Bytes expected = Concat(ReplyPart(0x06, 0x0b, true, true), kOkFields);
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, expected.size()), expected);

    auto d = Decode<InitiateOK>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetType(), mtype::InitiateOK);
    EXPECT_EQ(d->myPrivateAddress.GetBlockString(), "100.72.0.9/16");
    EXPECT_EQ(d->yourPrivateAddress.GetBlockString(), "100.72.0.1/16");
    EXPECT_EQ(d->myCookie, kCalledCookie);
    EXPECT_EQ(d->yourCookie, kCallerCookie);
    EXPECT_EQ(d->myCommonName, kNameB);
    EXPECT_EQ(d->yourCommonName, kNameA);
    EXPECT_TRUE(d->uuidSupported);
    EXPECT_EQ(d->uuid.ToString(), Request().mUuid.ToString());
    EXPECT_EQ(d->connectAtTcpAddress.GetStr(), "198.18.0.9");
    EXPECT_EQ(d->connectAtTcpPort, 8443);
    EXPECT_EQ(d->connectAtUdpAddress.GetStr(), "198.18.0.10");
    EXPECT_EQ(d->connectAtUdpPort, 4500);
    EXPECT_TRUE(d->usingRelay);
    EXPECT_EQ(d->mNatTraversalMode, 2u);
    EXPECT_EQ(d->myPrimaryMAC.GetStr(), MacAddress("02:42:c6:12:00:09").GetStr());
    EXPECT_EQ(d->mSymmetricKeyLength, 256);
    EXPECT_EQ(d->mHashAlgorithm, CryptoEngine::HashSha256);
    EXPECT_TRUE(d->mSupportNewUdpRelaySocket);
    EXPECT_EQ(d->mMaxUdpSize, 1400u);

    // Signed by the caller's name instead of its own: refused.
    EXPECT_EQ(Decode<InitiateOK>(SignedBy(m, kNameA)), nullptr);
    // Any non-zero byte is a relay; an older sender ends after mHashAlgorithm.
    Bytes relay = expected;
    // The reply part is 92 bytes, and usingRelay follows an address of 5 bytes and two ports of 2
    // bytes, so it is at offset 9 of the remaining fields. The value 7 checks that the flag is not
    // compared with 1.
    relay[ReplyPart(0x06, 0x0b, true, true).size() + 9] = 0x07;
    auto r = Decode<InitiateOK>(SignInner(m, relay, kNameB));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->usingRelay);
    auto old = Decode<InitiateOK>(SignInner(m, Cut(expected, expected.size() - kOkOptionalTail), kNameB));
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(old->mSupportNewUdpRelaySocket);
    // The five bytes cut off are the relay socket flag and mMaxUdpSize, which fall back to false
    // and 0.
    EXPECT_EQ(old->mMaxUdpSize, 0u);
}

TEST_F(InitiateRepliesTest, AnInitiateOKForVersion7HasNoUseWireguardByte) {
    // From link parameters stored with version 7, as the relay path sends it.
    const InitiateOK m(CalledLink(7), V4(198, 18, 0, 9), 8443, V4(198, 18, 0, 10), 4500);
    // Comes from the link, as the constructor call has no argument for it.
    EXPECT_TRUE(m.usingRelay);
    Bytes fields = kOkFields;
    // The link form leaves the added fields at their defaults: no NAT mode, zero MAC, 128-bit
    // keys, no new relay path, no datagram size.
    const Bytes defaults = Join({
        {0x00},                                // mNatTraversalMode
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // myPrimaryMAC
        {0x80, 0x00},                          // mSymmetricKeyLength 128
        {0x00, 0x01},                          // mHashAlgorithm 256
        {0x00},                                // mSupportNewUdpRelaySocket
        {0x00, 0x00, 0x00, 0x00},              // mMaxUdpSize
    });
    // Keeps the first 15 bytes of kOkFields, through connectAtUdpAddress. The 16 bytes of defaults
    // then bring the fields back to 31.
    fields.resize(5 + 2 + 2 + 1 + 5);  // the connect-at fields and usingRelay stay
    fields = Concat(fields, defaults);
    prototest::LogCapture log;
    // Version 7 is older than both additions, so the reply part is the bare 75 bytes and the
    // connect-at fields start right after the names.
    const Bytes expected = Concat(ReplyPart(0x06, 0x07, false, false), fields);
    const Bytes packed = WholeBlock(m);
    EXPECT_EQ(packed[6], 7);  // the block's format version
    EXPECT_EQ(Tail(packed, expected.size()), expected);
    // The capture began after m was built, so this notice comes from packing the message.
    EXPECT_TRUE(log.Has(Log::INFO, "requestor's binary version does not support UUID"));

    auto d = DecodeBlock<InitiateOK>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetMinorVersion(), 7);
    EXPECT_EQ(d->yourCommonName, kNameA);
    EXPECT_EQ(d->connectAtUdpPort, 4500);
    EXPECT_EQ(d->mSymmetricKeyLength, 128);
    EXPECT_FALSE(d->uuidSupported);
    EXPECT_EQ(d->uuid.ToString(), kZeroUuid);

    // A request of version 7 is answered the same way.
    const Bytes fromRequest = Packed(Ok(Request(7)));
    const Bytes replyPart = ReplyPart(0x06, 0x07, false, false);
    // Here the version comes from the request and not from a stored link. The reply part is the
    // same, but the later fields are those set by FillOk and not the defaults.
    EXPECT_EQ(Tail(fromRequest, replyPart.size() + kOkFields.size()), Concat(replyPart, kOkFields));
}

TEST_F(InitiateRepliesTest, AReplyToVersion10CarriesNoUuid) {
    prototest::LogCapture log;
    const InitiateOK m = Ok(Request(10));
    EXPECT_FALSE(m.uuidSupported);
    // Version 10 lies between the two limits: it has the useWireguard byte but no uuid.
    const Bytes expected = Concat(ReplyPart(0x06, 0x0a, true, false), kOkFields);
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, expected.size()), expected);
    EXPECT_TRUE(log.Has(Log::INFO, "requestor's binary version does not support UUID"));
    auto d = Decode<InitiateOK>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->uuid.ToString(), kZeroUuid);
    EXPECT_FALSE(d->uuidSupported);
    // The fields at the end are read when enough bytes remain, whatever the version, so an older
    // version number alone does not drop them.
    EXPECT_EQ(d->mMaxUdpSize, 1400u);
}

TEST_F(InitiateRepliesTest, AWireguardGroupIsSkippedFromVersion8) {
    const InitiateReply type;
    // The data that follows a useWireguard byte of 1, 64 bytes with that byte. This system does
    // not use it but has to step over it exactly to find the fields behind it. Two of its parts
    // vary in length: the strings, and the blocks counted by the 16-bit number.
    const Bytes group = Join({
        {0x01},                                               // useWireguard
        {0x02, 10, 7, 0, 1, 0x02, 0xff, 0xff, 0xff, 0x00},    // an address block
        "public key",                                         // two strings
        "endpoint",                                           //
        {0x02, 0x00},                                         // two blocks
        {0x02, 10, 7, 1, 0, 0x02, 0xff, 0xff, 0xff, 0x00},    //
        {0x02, 10, 7, 2, 0, 0x02, 0xff, 0xff, 0xff, 0x00},    //
        {0x02, 198, 18, 0, 9},                                // an address
        {0x33, 0x33},                                         // a u16
        {0x44, 0x44, 0x44, 0x44},                             // a u32
    });
    auto withGroup = [&](unsigned char minor, bool uuid) {
        // ReplyPart is told to leave out its own useWireguard byte because the group starts with
        // one.
        Bytes out = Concat(ReplyPart(0x08, minor, false, false), group);
        if (uuid) out = Concat(out, kUuidBytes);
        return out;
    };
    // 8 is the first version with the group and has no uuid; 11 has both.
    for (unsigned char minor : {8, 11}) {
        SCOPED_TRACE(static_cast<int>(minor));
        auto d = Decode<InitiateReply>(SignInner(type, withGroup(minor, minor >= 11), kNameB));
        ASSERT_NE(d, nullptr);
        // The byte on the wire was 1. The reader uses it to find the group but does not keep it,
        // so no later code sees WireGuard as switched on.
        EXPECT_FALSE(d->useWireguard);
        EXPECT_EQ(d->uuidSupported, minor >= 11);
        // At version 11 this also checks the length of the skip: one byte too many or too few
        // would give another uuid.
        EXPECT_EQ(d->uuid.ToString(), minor >= 11 ? Request().mUuid.ToString() : kZeroUuid);
    }
    // A group cut short, or claiming more blocks than follow, is refused.
    const Bytes full = withGroup(11, false);
    // The cuts run from 1 to 61 of the 64 bytes, so the useWireguard byte is still there and
    // promises data that ends too early.
    for (std::size_t cut = 1; cut < group.size(); cut += 3) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Decode<InitiateReply>(SignInner(type, Cut(full, full.size() - cut), kNameB)), nullptr);
    }
    Bytes many = full;
    // 75 bytes of reply part, then 1 for the flag, 10 for the block, 11 and 9 for the strings, and
    // 1 more to reach the high byte of the count. The count goes from 2 to 0xff02, or 65282
    // blocks, far more than the message holds.
    many[ReplyPart(0x08, 11, false, false).size() + 1 + 10 + 11 + 9 + 1] = 0xff;
    EXPECT_EQ(Decode<InitiateReply>(SignInner(type, many, kNameB)), nullptr);

    // At version 7 the byte is not there: the WillRequestConnection fields start right after
    // the names.
    const Bytes v7 = Concat(ReplyPart(0x0e, 0x07, false, false),
                            Join({{0x02, 0x42, 0xc6, 0x12, 0x00, 0x09},  // mPrimaryMAC
                                  {0x00, 0x01},                          // mSymmetricKeyLength 256
                                  {0x00, 0x01},                          // mHashAlgorithm 256
                                  {0x78, 0x05, 0x00, 0x00}}));           // mMaxUdpSize 1400
    auto w = Decode<WillRequestConnection>(SignInner(WillRequestConnection(), v7, kNameB));
    ASSERT_NE(w, nullptr);
    // The MAC starts with 02, not zero. A reader that expected a useWireguard byte at version 7
    // would take it for a set flag and try to skip a group, so a correct MAC proves that the byte
    // was not read.
    EXPECT_EQ(w->mPrimaryMAC.GetStr(), MacAddress("02:42:c6:12:00:09").GetStr());
    EXPECT_EQ(w->mSymmetricKeyLength, 256);
    EXPECT_EQ(w->mMaxUdpSize, 1400u);
}

TEST_F(InitiateRepliesTest, TheOfferAndItsAcknowledgement) {
    WillRequestConnection offer(Request(), {kCalledBlock}, {}, 256, CryptoEngine::HashSha256, kCalledCookie);
    EXPECT_EQ(offer.GetType(), mtype::WillRequestConnection);
    EXPECT_EQ(offer.mMaxUdpSize, 0u);
    const Bytes offerFields = Join({
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // mPrimaryMAC, none
        {0x00, 0x01},                          // mSymmetricKeyLength 256
        {0x00, 0x01},                          // mHashAlgorithm 256
        {0x00, 0x00, 0x00, 0x00},              // mMaxUdpSize
    });
    // 92 bytes of reply part and 14 of its own fields. The MAC and the datagram size are zero
    // because the constructor takes neither; callers set them afterwards if they have them.
    const Bytes expectedOffer = Concat(ReplyPart(0x0e, 0x0b, true, true), offerFields);
    const Bytes packedOffer = Packed(offer);
    EXPECT_EQ(Tail(packedOffer, expectedOffer.size()), expectedOffer);

    // A receives the offer and answers it.
    auto received = Decode<WillRequestConnection>(packedOffer);
    ASSERT_NE(received, nullptr);
    // The acknowledgement is built from the offer as received, with both sides turned round: what
    // the offer calls "your" becomes "my" here. Names, cookies and addresses have to change places
    // together, or B's check against its link fails.
    WillRequestConnectionAck ack(*received);
    ack.connectAtUdpPort = 4500;
    EXPECT_EQ(ack.GetType(), mtype::WillRequestConnectionAck);
    EXPECT_EQ(ack.myCommonName, kNameA);
    EXPECT_EQ(ack.yourCommonName, kNameB);
    EXPECT_EQ(ack.myCookie, kCallerCookie);
    EXPECT_EQ(ack.yourCookie, kCalledCookie);
    EXPECT_EQ(ack.myPrivateAddress.GetBlockString(), "100.72.0.1/16");
    EXPECT_EQ(ack.yourPrivateAddress.GetBlockString(), "100.72.0.9/16");
    const Bytes expectedAck = Join({
        {0x0f, 0x00, 0x01, 0x0b},                             // type 15, version 1.11
        {0x00, 0x00, 0x00, 0x00},                             // reserved
        {0x02, 100, 72, 0, 1, 0x02, 0xff, 0xff, 0x00, 0x00},  // myPrivateAddress 100.72.0.1/16
        {0x02, 100, 72, 0, 9, 0x02, 0xff, 0xff, 0x00, 0x00},  // yourPrivateAddress 100.72.0.9/16
        {0x0a, 0x0a, 0x0a, 0x0a},                             // myCookie
        {0x0b, 0x0b, 0x0b, 0x0b},                             // yourCookie
        "dev.user1.reg.tcom",                                 // myCommonName
        "peer.user2.reg.tcom",                                // yourCommonName
        {0x00},                                               // useWireguard
    });  // then the uuid
    // The last three bytes are a required 16-bit port and an optional flag. Cutting one byte off
    // drops just the flag and is accepted; cutting three drops the port too and is refused.
    const Bytes ackTail = Join({
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // mPrimaryMAC
        {0x00, 0x01},                          // mSymmetricKeyLength 256
        {0x00, 0x01},                          // mHashAlgorithm 256
        {0x00, 0x00, 0x00, 0x00},              // mMaxUdpSize
        {0x94, 0x11},                          // connectAtUdpPort 4500
        {0x00},                                // trailing flag
    });
    const Bytes fullAck = Concat(Concat(expectedAck, kUuidBytes), ackTail);
    const Bytes packedAck = Packed(ack);
    EXPECT_EQ(Tail(packedAck, fullAck.size()), fullAck);

    // B checks it against its pending link.
    auto d = Decode<WillRequestConnectionAck>(packedAck);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->connectAtUdpPort, 4500);
    // Not set on the acknowledgement by this test: the key length was carried over from the offer.
    EXPECT_EQ(d->mSymmetricKeyLength, 256);
    // Validate compares crosswise, since A wrote the message and the link belongs to B: yourCookie
    // with ownCookie, myCookie with remoteCookie, and the two private addresses likewise.
    EXPECT_TRUE(d->Validate(CalledLink(11)));
    VpnLinkFields other = CalledLink(11);
    other.remoteCommonName = "someone.else.reg.tcom";
    EXPECT_TRUE(d->Validate(other));  // names are not compared
    // Each case starts again from a matching link, so the one changed field alone explains the
    // refusal.
    other = CalledLink(11);
    other.ownCookie ^= 1;
    EXPECT_FALSE(d->Validate(other));
    other = CalledLink(11);
    other.remoteCookie ^= 1;
    EXPECT_FALSE(d->Validate(other));
    other = CalledLink(11);
    // The address is the right one and just the mask differs, /24 for /16, so the whole block is
    // compared.
    other.ownPrivateAddress = AddressBlock("100.72.0.9/24");
    EXPECT_FALSE(d->Validate(other));
    other = CalledLink(11);
    other.remotePrivateAddress = AddressBlock("100.72.0.2/16");
    EXPECT_FALSE(d->Validate(other));

    // The acknowledgement is signed by A: signed by B it is refused.
    EXPECT_EQ(Decode<WillRequestConnectionAck>(SignedBy(ack, kNameB)), nullptr);
    // Without the trailing flag, and with it set.
    auto noFlag = Decode<WillRequestConnectionAck>(SignInner(ack, Cut(fullAck, fullAck.size() - 1), kNameA));
    ASSERT_NE(noFlag, nullptr);
    // An absent flag reads as false, the same as a flag byte of 00.
    EXPECT_FALSE(noFlag->mTrailingFlag);
    EXPECT_EQ(noFlag->connectAtUdpPort, 4500);
    // Without the port it is refused.
    EXPECT_EQ(Decode<WillRequestConnectionAck>(SignInner(ack, Cut(fullAck, fullAck.size() - 3), kNameA)), nullptr);
}

TEST_F(InitiateRepliesTest, AnOfferToAnOlderCallerIsWrittenInItsVersion) {
    // Nothing later in this test sets a version. The 7 passes from the request to the offer and
    // from there to the acknowledgement.
    WillRequestConnection offer(Request(7), {kCalledBlock}, {}, 256, CryptoEngine::HashSha256, kCalledCookie);
    offer.mPrimaryMAC = MacAddress("02:42:c6:12:00:09");
    offer.mMaxUdpSize = 1400;
    // 75 + 14 = 89 bytes: without the useWireguard byte and the uuid, the MAC follows the names
    // directly.
    const Bytes expected = Concat(ReplyPart(0x0e, 0x07, false, false),
                                  Join({{0x02, 0x42, 0xc6, 0x12, 0x00, 0x09},  // mPrimaryMAC
                                        {0x00, 0x01},                          // mSymmetricKeyLength
                                        {0x00, 0x01},                          // mHashAlgorithm
                                        {0x78, 0x05, 0x00, 0x00}}));           // mMaxUdpSize
    const Bytes packed = WholeBlock(offer);
    EXPECT_EQ(Tail(packed, expected.size()), expected);
    auto d = DecodeBlock<WillRequestConnection>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mPrimaryMAC.GetStr(), MacAddress("02:42:c6:12:00:09").GetStr());
    EXPECT_EQ(d->mMaxUdpSize, 1400u);
    // The acknowledgement keeps the offer's version.
    WillRequestConnectionAck ack(*d);
    auto a = DecodeBlock<WillRequestConnectionAck>(WholeBlock(ack));
    ASSERT_NE(a, nullptr);
    // A sender of version 7 could not read the current layout, so the answer must not fall back to
    // version 11.
    EXPECT_EQ(a->GetMinorVersion(), 7);
    EXPECT_EQ(a->mPrimaryMAC.GetStr(), MacAddress("02:42:c6:12:00:09").GetStr());
}

// Below version 5 the hardware address is counted. Such blocks cannot carry a signature this
// system accepts, so their fields are read directly.
TEST(InitiateReplies, CountedHardwareAddressesOfOldSenders) {
    prototest::Decoders();
    // Addresses of this version are four bare bytes.
    const Bytes head = Join({
        {0x0e, 0x00, 0x01, 0x04},                  // type 14, version 1.4 (no reserved)
        {100, 72, 0, 9, 0xff, 0xff, 0x00, 0x00},   // myPrivateAddress
        {100, 72, 0, 1, 0xff, 0xff, 0x00, 0x00},   // yourPrivateAddress
        {0x0b, 0x0b, 0x0b, 0x0b},                             // myCookie
        {0x0a, 0x0a, 0x0a, 0x0a},                             // yourCookie
        "peer.user2.reg.tcom",                                // myCommonName
        "dev.user1.reg.tcom",                                 // yourCommonName
    });
    // What follows the counted address: mSymmetricKeyLength, mHashAlgorithm and mMaxUdpSize. These
    // values show whether the reader stopped at the right byte after the address.
    const Bytes tail = Join({{0x00, 0x01}, {0x00, 0x01}, {0x78, 0x05, 0x00, 0x00}});
    struct Case {
        const char* name;
        Bytes mac;
        bool ok;
        const char* expected;
    };
    // The first two bytes of each address are its length. Up to six bytes are kept: 02 00 keeps
    // two and leaves four at zero, while 0a 00 keeps six and steps over the other four. ff ff
    // claims 65535 bytes, more than the block has, and is refused.
    const Case cases[] = {
        {"six bytes", {0x06, 0x00, 0x02, 0x42, 0xc6, 0x12, 0x00, 0x09}, true, "02:42:c6:12:00:09"},
        {"two bytes, zero-filled", {0x02, 0x00, 0x02, 0x42}, true, "02:42:00:00:00:00"},
        {"ten bytes, four stepped over", {0x0a, 0x00, 0x02, 0x42, 0xc6, 0x12, 0x00, 0x09, 1, 2, 3, 4}, true,
         "02:42:c6:12:00:09"},
        {"a length past the block", {0xff, 0xff, 0x02, 0x42}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binary b = prototest::BlockOf(Concat(Concat(head, c.mac), tail));
        WillRequestConnection m;
        // UnPackMessage returns true when it fails, hence the negation.
        EXPECT_EQ(m.UnPackMessage(b), !c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(m.mPrimaryMAC.GetStr(), MacAddress(c.expected).GetStr());
        EXPECT_EQ(m.mSymmetricKeyLength, 256);
        EXPECT_EQ(m.mMaxUdpSize, 1400u);
        EXPECT_EQ(m.yourCommonName, kNameA);
    }
    // InitiateOK: a u16 length, then always six bytes.
    Bytes ok = head;
    // The reply part is the same for both messages, so changing the type byte from 14 to 6 is
    // enough to reuse the head for an InitiateOK.
    ok[0] = 0x06;
    ok = Concat(ok, Join({{198, 18, 0, 9}, {0xfb, 0x20}, {0x94, 0x11}, {0x00}, {198, 18, 0, 10}, {0x01},
                          {0x06, 0x00}, {0x02, 0x42, 0xc6, 0x12, 0x00, 0x09}, {0x00, 0x02}, {0x00, 0x01}}));
    // The fields are, in order, the TCP address and port, the UDP port, usingRelay, the UDP
    // address, the NAT mode, the counted MAC, the key length and the hash. 00 02 is 0x0200, or
    // 512.
    Binary b = prototest::BlockOf(ok);
    InitiateOK m;
    ASSERT_FALSE(m.UnPackMessage(b));
    EXPECT_EQ(m.myPrimaryMAC.GetStr(), MacAddress("02:42:c6:12:00:09").GetStr());
    EXPECT_EQ(m.mSymmetricKeyLength, 512);
    EXPECT_EQ(m.mHashAlgorithm, CryptoEngine::HashSha256);
    // The block ends after the hash, so the optional size takes its default here too.
    EXPECT_EQ(m.mMaxUdpSize, 0u);
}

TEST_F(InitiateRepliesTest, ShortAndDamagedBlocksAreRefused) {
    const Bytes full = Concat(ReplyPart(0x06, 0x0b, true, true), kOkFields);
    const InitiateOK type;
    prototest::LogCapture log;
    // Each prefix is signed afresh, so its signature fits the shortened bytes and a refusal comes
    // from reading the fields.
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        auto d = Decode<InitiateOK>(SignInner(type, Cut(full, n), kNameB));
        // The message has 123 bytes, and lengths from 118 to 122 are accepted. These include cuts
        // inside mMaxUdpSize: an incomplete optional field counts as absent and does not spoil the
        // message.
        EXPECT_EQ(d != nullptr, n >= full.size() - kOkOptionalTail);
    }
    // A name without its end.
    const Bytes reply = ReplyPart(0x0e, 0x0b, false, false);
    // With no flag and no uuid, yourCommonName is the last field. Its end mark is replaced by a
    // letter, so the string runs to the end of the block without one.
    Bytes open = Cut(reply, reply.size() - 1);
    open.push_back('x');
    EXPECT_EQ(Decode<WillRequestConnection>(SignInner(WillRequestConnection(), open, kNameB)), nullptr);
    // A WillRequestConnection ending right after the reply part lacks mHashAlgorithm.
    EXPECT_EQ(Decode<WillRequestConnection>(SignInner(WillRequestConnection(), ReplyPart(0x0e, 0x0b, true, true), kNameB)),
              nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "WillRequestConnection::UnPackMessage binary exception"));
}

TEST(InitiateReplies, DefaultsAndWritingRules) {
    const InitiateReply reply;
    EXPECT_EQ(reply.GetType(), mtype::InitiateReply);
    // Unlike a new request, which draws a random uuid, a new reply has none until it is built for
    // a request or a link.
    EXPECT_EQ(reply.uuid.ToString(), kZeroUuid);
    EXPECT_FALSE(reply.uuidSupported);
    EXPECT_EQ(reply.myPrivateAddress.GetBlockString(), AddressBlock().GetBlockString());
    const InitiateOK ok;
    EXPECT_EQ(ok.mSymmetricKeyLength, 128);
    EXPECT_EQ(ok.mHashAlgorithm, CryptoEngine::HashSha256);
    EXPECT_EQ(ok.myPrimaryMAC.mFamily, tav::NetAddr::kFamilyLink);
    EXPECT_EQ(WillRequestConnectionAck().GetType(), mtype::WillRequestConnectionAck);

    // No pair of blocks: the reply carries two empty blocks.
    const InitiateOK none(Request(), {AddressBlock("10.9.0.9/16")}, {}, kCalledCookie, false);
    EXPECT_EQ(none.myPrivateAddress.mAddress, tav::IPAddr());
    EXPECT_EQ(none.yourPrivateAddress.mNetmask, tav::IPAddr());

    // An IPv6 connect-at address leaves in its IPv4 form while IPv4 hosts are reached through
    // the NAT64 prefix.
    InitiateOK v4 = Ok(Request());
    InitiateOK v6 = v4;
    v6.connectAtTcpAddress = v4.connectAtTcpAddress.MakeIPv6();
    ASSERT_EQ(v6.connectAtTcpAddress.mFamily, tav::NetAddr::kFamilyIPv6);
    // The switch is shared by the whole process, so the old value is put back below. The checks in
    // between are EXPECT and not ASSERT, because a failed ASSERT would leave the test before that.
    const bool saved = tav::IPAddr::mUseIPv6;
    // Leaves out the signature, so the results differ just where the fields differ.
    auto fields = [](const InitiateOK& m) {
        Binary b;
        m.PackMessage(b);
        return prototest::PayloadOf(b);
    };
    tav::IPAddr::mUseIPv6 = true;
    EXPECT_EQ(fields(v6), fields(v4));
    tav::IPAddr::mUseIPv6 = false;
    // With the switch off the address is written as IPv6, so it is the switch and not the kind of
    // address that decides on the conversion.
    EXPECT_NE(fields(v6), fields(v4));
    tav::IPAddr::mUseIPv6 = saved;

    std::ostringstream os;
    WillRequestConnectionAck().DebugPrint(os, "");
    // The labels are matched exactly as they are printed.
    for (const char* label : {"<< class InitiateReply >>", "myPrivateAddress.address:", "mHashAlgorthm:",
                              "<< class WillRequestConnectionAck >>"})
        EXPECT_NE(os.str().find(label), std::string::npos) << label;
}

// The choice of the link's private address pair; the caller (theirs) offers a list of blocks,
// the called side (mine) has a set.
TEST(InitiateReplies, SelectCandidateAddressPair) {
    // A list, because the order of the offered blocks is part of what is tested.
    auto blocks = [](std::initializer_list<const char*> texts) {
        std::list<AddressBlock> out;
        for (const char* t : texts) out.emplace_back(t);
        return out;
    };
    auto addresses = [](std::initializer_list<const char*> texts) {
        std::set<tav::IPAddr> out;
        for (const char* t : texts) {
            tav::IPAddr a;
            a.Put(t);
            out.insert(a);
        }
        return out;
    };
    // The expected blocks are both null or both set. mine is a list so that a case can give the
    // blocks out of order; it is turned into a set before the call.
    struct Case {
        const char* name;
        std::list<AddressBlock> theirs;
        std::set<tav::IPAddr> theirInUse;
        std::list<AddressBlock> mine;
        std::set<tav::IPAddr> myInUse;
        const char* chosenMine;  // null: no pair
        const char* chosenTheirs;
    };
    const Case cases[] = {
        {"no block offered", {}, {}, blocks({"100.72.0.9/16"}), {}, nullptr, nullptr},
        {"no block of my own", blocks({"100.72.0.1/16"}), {}, {}, {}, nullptr, nullptr},
        {"one block each", blocks({"100.72.0.1/16"}), {}, blocks({"100.72.0.9/16"}), {}, "100.72.0.9/16",
         "100.72.0.1/16"},
        {"a single offered block is taken though in use on both sides", blocks({"100.72.0.1/16"}),
         addresses({"100.72.0.9"}), blocks({"100.72.0.9/16", "100.72.0.10/16"}), addresses({"100.72.0.1"}),
         "100.72.0.9/16", "100.72.0.1/16"},
        {"of two offered, one in use here is skipped", blocks({"100.72.0.1/16", "100.96.0.1/16"}), {},
         blocks({"100.72.0.9/16", "100.96.0.9/16"}), addresses({"100.72.0.1"}), "100.96.0.9/16", "100.96.0.1/16"},
        {"of two offered, my block in use there is passed over", blocks({"100.72.0.1/16", "100.96.0.1/16"}),
         addresses({"100.72.0.9"}), blocks({"100.72.0.9/16", "100.72.0.10/16"}), {}, "100.72.0.10/16",
         "100.72.0.1/16"},
        {"the caller's order comes first", blocks({"100.96.0.1/16", "100.72.0.1/16"}), {},
         blocks({"100.72.0.9/16", "100.96.0.9/16"}), {}, "100.96.0.9/16", "100.96.0.1/16"},
        {"my blocks in set order", blocks({"100.72.0.1/16"}), {}, blocks({"100.72.0.20/16", "100.72.0.10/16"}), {},
         "100.72.0.10/16", "100.72.0.1/16"},
        {"the same address is no pair", blocks({"100.72.0.9/16"}), {}, blocks({"100.72.0.9/16", "100.72.0.10/16"}),
         {}, "100.72.0.10/16", "100.72.0.9/16"},
        {"different networks", blocks({"100.72.0.1/16"}), {}, blocks({"100.96.0.9/16"}), {}, nullptr, nullptr},
        {"everything in use", blocks({"100.72.0.1/16", "100.96.0.1/16"}), {},
         blocks({"100.72.0.9/16", "100.96.0.9/16"}), addresses({"100.72.0.1", "100.96.0.1"}), nullptr, nullptr},
    };
    // A block found in none of the cases. If it is still there after the call, the outputs were
    // left alone, as they must be when there is no pair.
    const AddressBlock untouched("192.0.2.1/24");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<AddressBlock> mine(c.mine.begin(), c.mine.end());
        AddressBlock chosenMine = untouched;
        AddressBlock chosenTheirs = untouched;
        // Some neighbouring cases choose the same pair, as the third and fourth do, and without a
        // different line in between the second "Selected" line would be dropped. It is written
        // before the capture starts, so it is not among the captured lines.
        logger.Write(Log::STATUS, "%s", c.name);  // a repeated status line is written once
        prototest::LogCapture log;
        const bool ok =
            InitiateReply::SelectCandidateAddressPair(c.theirs, c.theirInUse, mine, c.myInUse, chosenMine, chosenTheirs);
        EXPECT_EQ(ok, c.chosenMine != nullptr);
        EXPECT_EQ(chosenMine.GetBlockString(), c.chosenMine ? c.chosenMine : untouched.GetBlockString());
        EXPECT_EQ(chosenTheirs.GetBlockString(), c.chosenTheirs ? c.chosenTheirs : untouched.GetBlockString());
        if (ok) {
            const std::string line = "InitiateReply::SelectCandidateAddressPair - Selected " +
                                     chosenMine.mAddress.GetStr() + " -> " + chosenTheirs.mAddress.GetStr();
            EXPECT_TRUE(log.Has(Log::STATUS, line));
        }
        // The member form writes into the message's own blocks.
        InitiateReply reply;
        // Runs the same case again through a fresh reply, which must agree with the static form.
        EXPECT_EQ(reply.SelectCandidateAddressPair(c.theirs, c.theirInUse, mine, c.myInUse), ok);
        if (ok) {
            EXPECT_EQ(reply.myPrivateAddress.GetBlockString(), chosenMine.GetBlockString());
        }
    }
}

}  // namespace
