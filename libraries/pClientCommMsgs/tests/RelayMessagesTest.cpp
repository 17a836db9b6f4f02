// The relay path messages: their packed forms written by hand, signing and checking with real
// certificates of the test PKI, the probe padding of OpenUdpRelay, and the shorter forms of
// older relays.

#include <gtest/gtest.h>

#include <sstream>

#include "OpenUdpRelay.h"
#include "RelayAt.h"
#include "RequestRelay.h"
#include "SignedProtocolFixture.h"
#include "UdpRelayReady.h"
#include "UdpRelayReadyAck.h"

namespace {

using prototest::Bytes;
using prototest::Cut;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::Packed;

// The cookies are stored low byte first: 11 22 33 44 is 0x44332211. The second cookie, 0x80000001,
// has its top bit set, so a reading through a signed type would show.
const Bytes kRequestRelay = Join({
    {0x0c, 0x00, 0x01, 0x0b},  // type 12, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // myCommonName
    {0x11, 0x22, 0x33, 0x44},  // myCookie 0x44332211
    "peer.user2.reg.tcom",     // remoteCommonName
    {0x01, 0x00, 0x00, 0x80},  // remoteCookie 0x80000001
});

// Unlike its neighbours this message has no reserved word and no signature, so the bytes are the
// whole payload and can be decoded as they stand. They come to 66, of which the last two,
// newUdpRelayPort, may be absent.
const Bytes kRelayAt = Join({
    {0x0a, 0x00, 0x01, 0x0b},        // type 10, version 1.11
    "peer.user2.reg.tcom",           // remoteCommonName
    {0x01, 0x00, 0x00, 0x80},        // remoteCookie
    "dev.user1.reg.tcom",            // requesterCommonName
    {0x11, 0x22, 0x33, 0x44},        // requesterCookie
    {0x05, 0x00, 0x00, 0x00},        // relayCookie 5
    {0x02, 0xc6, 0x12, 0x00, 0x14},  // relayAddress: IPv4 198.18.0.20
    {0xbb, 0x01},                    // relayTcpPort 443
    {0x8c, 0x0d},                    // relayUdpPort 3468
    {0x8d, 0x0d},                    // newUdpRelayPort 3469
});

// An OpenUdpRelay whose probe size is too small for any padding.
const Bytes kOpenUdpRelay = Join({
    {0x09, 0x00, 0x01, 0x0b},  // type 9, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "peer.user2.reg.tcom",     // yourCommonName
    {0x01, 0x00, 0x00, 0x80},  // yourCookie
    "dev.user1.reg.tcom",      // myCommonName
    {0x11, 0x22, 0x33, 0x44},  // myCookie
    {0x64, 0x00, 0x00, 0x00},  // mMaxUdpSendSize 100
    {0x01},                    // mWillAckUdpRelayReady
    {0x00, 0x00, 0x00, 0x00},  // mPadBytes: none
});
// Offset 55, the end of myCookie, where the older form stops. The probe size, the ack flag and the
// pad length follow and bring the whole to 64 bytes.
const std::size_t kOpenAfterCookie = 8 + 20 + 4 + 19 + 4;

// A relay's UdpRelayReady with a 5-byte legacy block and 3 pad bytes.
const Bytes kReady = Join({
    {0x02, 0x00, 0x01, 0x0b},        // type 2, version 1.11
    {0x00, 0x00, 0x00, 0x00},        // reserved
    "peer.user2.reg.tcom",           // myCommonName (the relay's name here)
    {0x05, 0x00, 0x00, 0x00},        // legacy length 5
    {0xde, 0xad, 0xbe, 0xef, 0x00},  // the legacy bytes, dropped
    {0xaa, 0x05, 0x00, 0x00},        // mMaxUdpSendSize 1450
    {0x01},                          // mRequestAck
    {0x03, 0x00, 0x00, 0x00},        // mPadBytes: 3 bytes
    {0x07, 0x08, 0x09},              //
    {0x00, 0x00, 0x00, 0x00},        // myCertId 0
});
// Offset 37. From here on, the probe size takes 37 to 40, the ack flag 41, the pad length 42 to
// 45, three pad bytes 46 to 48 and the certificate id 49 to 52.
const std::size_t kReadyAfterLegacy = 8 + 20 + 4 + 5;

// The size 8a 04 00 00 is 0x048a, or 1162. It is the last field and is not optional, as the cut by
// one byte in the test shows.
const Bytes kReadyAck = Join({
    {0x11, 0x00, 0x01, 0x0b},  // type 17, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // myCommonName
    {0x8a, 0x04, 0x00, 0x00},  // mMaxUdpSendSize 1162
});

class RelayMessagesTest : public prototest::SignedProtocolTest {
protected:
    // The padding test expects exact packed sizes, signature included. An RSA signature has the
    // same length each time for a given key, whereas a DER-encoded ECDSA signature can vary by a
    // few bytes.
    bool RsaIdentities() const override { return true; }
};

// dev.user1's (A's) side of its relayed link to peer.user2 (B).
VpnLinkFields LinkOfA() {
    // The own fields become myCommonName and myCookie of a message, and the remote ones become the
    // remote or your fields. The values must stay those in the hand-written bytes above.
    VpnLinkFields link;
    link.ownCommonName = kNameA;
    link.ownCookie = 0x44332211;
    link.remoteCommonName = kNameB;
    link.remoteCookie = 0x80000001;
    return link;
}

RequestRelay Request() { return RequestRelay(LinkOfA()); }

// Checks the packing, then the same bytes signed by A, which decode, and by B, which do not, as
// myCommonName is A.
TEST_F(RelayMessagesTest, RequestRelayIsSignedByItsOwnName) {
    const Bytes packed = Packed(Request());
    EXPECT_EQ(Tail(packed, kRequestRelay.size()), kRequestRelay);
    auto m = Decode<RequestRelay>(packed);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->myCommonName, kNameA);
    EXPECT_EQ(m->myCookie, 0x44332211u);
    EXPECT_EQ(m->remoteCommonName, kNameB);
    EXPECT_EQ(m->remoteCookie, 0x80000001u);

    EXPECT_NE(Decode<RequestRelay>(SignInner(Request(), kRequestRelay, kNameA)), nullptr);
    EXPECT_EQ(Decode<RequestRelay>(SignInner(Request(), kRequestRelay, kNameB)), nullptr);
    prototest::LogCapture log;
    // The first length ends two characters into the name, the second one byte short of
    // remoteCookie; both must end in a caught exception and no message.
    for (std::size_t n : {std::size_t{10}, kRequestRelay.size() - 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<RequestRelay>(SignInner(Request(), Cut(kRequestRelay, n), kNameA)), nullptr);
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in RequestRelay::UnPackMessage"));
}

// There is no fixture here, as the message is unsigned, so the test calls Decoders itself before
// the first Decode.
TEST(RelayAt, DecodesWholeAndWithoutTheNewPort) {
    prototest::Decoders();
    auto m = Decode<RelayAt>(kRelayAt);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->remoteCommonName, kNameB);
    EXPECT_EQ(m->requesterCommonName, kNameA);
    EXPECT_EQ(m->requesterCookie, 0x44332211u);
    EXPECT_EQ(m->relayCookie, 5u);
    EXPECT_EQ(m->relayAddress.GetStr(), "198.18.0.20");
    EXPECT_EQ(m->relayTcpPort, 443);
    EXPECT_EQ(m->relayUdpPort, 3468);
    EXPECT_EQ(m->newUdpRelayPort, 3469);
    EXPECT_EQ(Packed(*m), kRelayAt);

    auto old = Decode<RelayAt>(Cut(kRelayAt, kRelayAt.size() - 2));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->relayUdpPort, 3468);
    EXPECT_EQ(old->newUdpRelayPort, 0);

    prototest::LogCapture log;
    // Tries each length from 0 to 63. The bound is the short form of 64 bytes, the least that
    // decodes, so no earlier field may be left off.
    for (std::size_t n = 0; n < kRelayAt.size() - 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<RelayAt>(Cut(kRelayAt, n)), nullptr);
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in RelayAt::UnPackMessage"));
}

TEST(RelayAt, AnIPv6RelayTravelsAsFamily30) {
    prototest::Decoders();
    RelayAt m;
    ASSERT_TRUE(m.relayAddress.PutIPv6("2001:db8::14"));
    const Bytes bytes = Packed(m);
    // header 4, two empty names and three cookies 14, then the address.
    EXPECT_EQ(bytes[4 + 1 + 4 + 1 + 4 + 4], 30);
    auto d = Decode<RelayAt>(bytes);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->relayAddress.GetStr(), "2001:db8::14");
}

// The block is filled to 25 bytes below mMaxUdpSendSize: 1450 gives 1425 and 1250 gives 1225.
// These totals include the signature, so the padding depends on the signed size of the message.
TEST_F(RelayMessagesTest, OpenUdpRelayPadsItsBlockToTheProbeSize) {
    OpenUdpRelay m(LinkOfA());
    EXPECT_EQ(m.mMaxUdpSendSize, 1450u);
    EXPECT_TRUE(m.mWillAckUdpRelayReady);
    Binary b;
    m.Pack(b);
    EXPECT_EQ(b.GetTotalSize(), 1425u);
    ASSERT_GE(m.mPadBytes.size(), 28u);
    // 28 letters are checked, two more than the alphabet has, to see the pattern start again at A.
    EXPECT_EQ(std::string(m.mPadBytes.begin(), m.mPadBytes.begin() + 28), "ABCDEFGHIJKLMNOPQRSTUVWXYZAB");

    m.mMaxUdpSendSize = 1250;
    // Sizes the padding for the new limit; the test calls it after each change of mMaxUdpSendSize
    // and before packing.
    m.InitPadBytes();
    Binary smaller;
    m.Pack(smaller);
    EXPECT_EQ(smaller.GetTotalSize(), 1225u);

    auto d = Decode<OpenUdpRelay>(prototest::PayloadOf(smaller));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->yourCommonName, kNameB);
    EXPECT_EQ(d->myCommonName, kNameA);
    EXPECT_EQ(d->mMaxUdpSendSize, 1250u);
    EXPECT_TRUE(d->mWillAckUdpRelayReady);
    EXPECT_EQ(d->mPadBytes, m.mPadBytes);

    // A probe size too small for padding leaves it empty.
    m.mMaxUdpSendSize = 100;
    m.InitPadBytes();
    EXPECT_TRUE(m.mPadBytes.empty());
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kOpenUdpRelay.size()), kOpenUdpRelay);
    Binary bare;
    m.Pack(bare);
    // The padding is empty at this point, so bare is the size without any. A limit 25 above it
    // leaves room for 0 pad bytes, and 26 leaves room for exactly one, the letter A.
    m.mMaxUdpSendSize = bare.GetTotalSize() + 25;
    m.InitPadBytes();
    EXPECT_TRUE(m.mPadBytes.empty());
    m.mMaxUdpSendSize = bare.GetTotalSize() + 26;
    m.InitPadBytes();
    EXPECT_EQ(m.mPadBytes, std::vector<unsigned char>{'A'});
}

// A message that stops after myCookie gets the size 1450 but no promise to acknowledge, although a
// message built from a link sets that flag to true.
TEST_F(RelayMessagesTest, OpenUdpRelayFromOlderSendersAndHostileOnes) {
    const OpenUdpRelay type;
    auto old = Decode<OpenUdpRelay>(SignInner(type, Cut(kOpenUdpRelay, kOpenAfterCookie), kNameA));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->myCookie, 0x44332211u);
    EXPECT_EQ(old->mMaxUdpSendSize, 1450u);
    EXPECT_FALSE(old->mWillAckUdpRelayReady);
    EXPECT_TRUE(old->mPadBytes.empty());

    // Signed by the other name.
    EXPECT_EQ(Decode<OpenUdpRelay>(SignInner(type, kOpenUdpRelay, kNameB)), nullptr);
    // A pad length far beyond the block, and one a byte too long.
    for (const Bytes& length : {Bytes{0xff, 0xff, 0xff, 0x7f}, Bytes{0x01, 0x00, 0x00, 0x00}}) {
        Bytes hostile = Cut(kOpenUdpRelay, kOpenUdpRelay.size() - 4);
        hostile.insert(hostile.end(), length.begin(), length.end());
        EXPECT_EQ(Decode<OpenUdpRelay>(SignInner(type, hostile, kNameA)), nullptr);
    }
}

// The signer is kNameB, the name in myCommonName. Besides the whole message, it may end after the
// legacy block or before the certificate id.
TEST_F(RelayMessagesTest, UdpRelayReadyDecodesItsForms) {
    const UdpRelayReady type;
    auto m = Decode<UdpRelayReady>(SignInner(type, kReady, kNameB));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->myCommonName, kNameB);
    EXPECT_EQ(m->mMaxUdpSendSize, 1450);
    EXPECT_TRUE(m->mRequestAck);
    EXPECT_EQ(m->mPadBytes, (std::vector<unsigned char>{7, 8, 9}));
    EXPECT_EQ(m->myCertId, 0u);
    // Packed again, the legacy block is empty.
    Bytes again = Cut(kReady, 28);
    const Bytes rest = Join({{0x00, 0x00, 0x00, 0x00, 0xaa, 0x05, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x07,
                              0x08, 0x09, 0x00, 0x00, 0x00, 0x00}});
    again.insert(again.end(), rest.begin(), rest.end());
    EXPECT_EQ(Tail(Packed(*m), again.size()), again);

    auto old = Decode<UdpRelayReady>(SignInner(type, Cut(kReady, kReadyAfterLegacy), kNameB));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->mMaxUdpSendSize, 1450);
    EXPECT_FALSE(old->mRequestAck);
    EXPECT_EQ(old->myCertId, 0u);
    // Without the certificate id, the id is 0.
    EXPECT_NE(Decode<UdpRelayReady>(SignInner(type, Cut(kReady, kReady.size() - 4), kNameB)), nullptr);

    // The relay's name must be the signer's.
    EXPECT_EQ(Decode<UdpRelayReady>(SignInner(type, kReady, kNameA)), nullptr);
    // Legacy and pad lengths beyond the block; a negative pad length.
    Bytes legacy = kReady;
    // The lowest and highest bytes of the legacy length, which becomes 0x7f0000ff, positive and
    // far beyond the block.
    legacy[28] = 0xff;
    legacy[31] = 0x7f;
    EXPECT_EQ(Decode<UdpRelayReady>(SignInner(type, legacy, kNameB)), nullptr);
    Bytes pad = kReady;
    // The pad length goes from 3 to 8 while only 7 bytes follow it, the three pad bytes and the
    // certificate id, so it is too long by one.
    pad[kReadyAfterLegacy + 5] = 0x08;
    EXPECT_EQ(Decode<UdpRelayReady>(SignInner(type, pad, kNameB)), nullptr);
    // Sets the top byte as well: 0xff000008 is negative when read as a signed 32-bit number.
    pad[kReadyAfterLegacy + 8] = 0xff;
    EXPECT_EQ(Decode<UdpRelayReady>(SignInner(type, pad, kNameB)), nullptr);
}

// The round trip keeps 1162, and a signature by kNameB or a missing last byte gives no message.
TEST_F(RelayMessagesTest, UdpRelayReadyAckCarriesTheReportedSize) {
    const UdpRelayReadyAck m(kNameA, 1162);
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kReadyAck.size()), kReadyAck);
    auto d = Decode<UdpRelayReadyAck>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->myCommonName, kNameA);
    EXPECT_EQ(d->mMaxUdpSendSize, 1162);
    EXPECT_EQ(Decode<UdpRelayReadyAck>(SignInner(m, kReadyAck, kNameB)), nullptr);
    EXPECT_EQ(Decode<UdpRelayReadyAck>(SignInner(m, Cut(kReadyAck, kReadyAck.size() - 1), kNameA)), nullptr);
}

// Pad bytes are shown by their number, not their contents, and the two messages word it
// differently. The spaces in the port line are part of the expected text.
TEST(RelayMessages, DebugPrintShowsTheLabelledFields) {
    std::ostringstream open;
    OpenUdpRelay m;
    m.mPadBytes.resize(12);
    m.DebugPrint(open, "");
    EXPECT_NE(open.str().find("mPadBytes = 12 pad bytes\n"), std::string::npos);
    std::ostringstream ready;
    UdpRelayReady r;
    r.mPadBytes.resize(3);
    r.DebugPrint(ready, "");
    EXPECT_NE(ready.str().find("3 random bytes"), std::string::npos);
    std::ostringstream at;
    RelayAt a;
    a.relayTcpPort = 443;
    a.DebugPrint(at, "");
    EXPECT_NE(at.str().find("relayTcpPort =        443\n"), std::string::npos);
}

}  // namespace
