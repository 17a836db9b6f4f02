// The link-opening and hardware-address check messages: their packed forms written by hand,
// the answer built from a request, Validate, and signing and checking with real certificates
// of the test PKI.

#include <gtest/gtest.h>

#include <sstream>

#include "ConnectOK.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "RequestConnect.h"
#include "SignedProtocolFixture.h"

namespace {

using prototest::Bytes;
using prototest::Cut;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::Packed;

AddressBlock Block(const std::string& text) { return AddressBlock(text); }

// dev.user1 (A) dials peer.user2 (B).
const AddressBlock kBlockA = Block("100.72.0.1/16");
const AddressBlock kBlockB = Block("100.73.0.9/16");

// Own side first, then remote side, each as name, cookie, block. The two halves have the same
// types, so swapping them still compiles and describes the link as the other peer sees it.
VpnLinkFields Link(const std::string& ownName, uint32_t ownCookie, const AddressBlock& ownBlock,
                   const std::string& remoteName, uint32_t remoteCookie, const AddressBlock& remoteBlock) {
    VpnLinkFields link;
    link.ownCommonName = ownName;
    link.ownCookie = ownCookie;
    link.ownPrivateAddress = ownBlock;
    link.remoteCommonName = remoteName;
    link.remoteCookie = remoteCookie;
    link.remotePrivateAddress = remoteBlock;
    return link;
}

// The link as A sees it, so A's values become the my fields and B's the your fields. Each cookie
// repeats one byte, which makes its packed form the same in either byte order.
RequestConnect Request() { return RequestConnect(Link(kNameA, 0x0a0a0a0a, kBlockA, kNameB, 0x0b0b0b0b, kBlockB)); }

// Integers are packed low byte first: 1440 is 0x05a0 and becomes a0 05 00 00, and 256 becomes 00
// 01. The your name and cookie come before the my ones, but the addresses run the other way, my
// before your. The UDP size has to stay last, because the shortened forms in the test are made by
// cutting bytes off this end.
const Bytes kRequest = Join({
    {0x0b, 0x00, 0x01, 0x0b},                                      // type 11, version 1.11
    {0x00, 0x00, 0x00, 0x00},                                      // reserved
    "peer.user2.reg.tcom",                                         // yourCommonName
    {0x0b, 0x0b, 0x0b, 0x0b},                                      // yourCookie
    "dev.user1.reg.tcom",                                          // myCommonName
    {0x0a, 0x0a, 0x0a, 0x0a},                                      // myCookie
    {0x02, 100, 72, 0, 1, 0x02, 0xff, 0xff, 0x00, 0x00},           // myPrivateAddress 100.72.0.1/16
    {0x02, 100, 73, 0, 9, 0x02, 0xff, 0xff, 0x00, 0x00},           // yourPrivateAddress 100.73.0.9/16
    {0x00, 0x01},                                                  // mHashAlgorithm 256
    {0xa0, 0x05, 0x00, 0x00},                                      // mMaxUdpSize 1440
});

// The same layout as the request with the my and your values exchanged, so B's name, cookie and
// block are now the my fields. The hash algorithm is carried over, while the UDP size is 0 even
// when the request held 1440.
const Bytes kOk = Join({
    {0x01, 0x00, 0x01, 0x0b},                             // type 1, version 1.11
    {0x00, 0x00, 0x00, 0x00},                             // reserved
    "dev.user1.reg.tcom",                                 // yourCommonName
    {0x0a, 0x0a, 0x0a, 0x0a},                             // yourCookie
    "peer.user2.reg.tcom",                                // myCommonName
    {0x0b, 0x0b, 0x0b, 0x0b},                             // myCookie
    {0x02, 100, 73, 0, 9, 0x02, 0xff, 0xff, 0x00, 0x00},  // myPrivateAddress
    {0x02, 100, 72, 0, 1, 0x02, 0xff, 0xff, 0x00, 0x00},  // yourPrivateAddress
    {0x00, 0x01},                                         // mHashAlgorithm 256
    {0x00, 0x00, 0x00, 0x00},                             // mMaxUdpSize 0
});

// The reply travels from A to B, so A is mSender. The hardware address takes the last six bytes,
// and nothing after it is optional.
const Bytes kCheckReply = Join({
    {0x68, 0x00, 0x01, 0x0b},              // type 104, version 1.11
    {0x00, 0x00, 0x00, 0x00},              // reserved
    "dev.user1.reg.tcom",                  // mSender
    "peer.user2.reg.tcom",                 // mRecipient
    {0x00, 0x00, 0x00, 0x00},              // mSenderCertId 0
    {0x02, 0x42, 0xc6, 0x12, 0x00, 0x07},  // mHwAddr 02:42:c6:12:00:07
});

// Adds nothing to the base fixture but gives these tests their own suite name. GoogleTest does not
// allow TEST and TEST_F in one suite, so the tests without a fixture use other suite names.
class LinkOpeningTest : public prototest::SignedProtocolTest {};

TEST_F(LinkOpeningTest, RequestConnectIsSignedByTheDiallingPeer) {
    RequestConnect m = Request();
    EXPECT_EQ(m.mHashAlgorithm, CryptoEngine::HashSha256);
    EXPECT_EQ(m.mMaxUdpSize, 0u);
    // The constructor leaves the size at 0, so a non-zero value is set here to make its position
    // and byte order visible in the packed form.
    m.mMaxUdpSize = 1440;
    const Bytes packed = Packed(m);
    // Only the last kRequest.size() bytes are compared; whatever Packed puts in front of the
    // message body is left out of the check.
    EXPECT_EQ(Tail(packed, kRequest.size()), kRequest);
    auto d = Decode<RequestConnect>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->myPrivateAddress.GetBlockString(), "100.72.0.1/16");
    EXPECT_EQ(d->mMaxUdpSize, 1440u);
    // The body is unchanged and still names A as myCommonName, so B's signature alone makes
    // decoding return null.
    EXPECT_EQ(Decode<RequestConnect>(SignInner(m, kRequest, kNameB)), nullptr);

    // An older sender stops after the hash algorithm.
    auto old = Decode<RequestConnect>(SignInner(m, Cut(kRequest, kRequest.size() - 4), kNameA));
    ASSERT_NE(old, nullptr);
    // Cutting four bytes removes exactly the UDP size, which then reads as 0 while the hash
    // algorithm before it survives.
    EXPECT_EQ(old->mMaxUdpSize, 0u);
    EXPECT_EQ(old->mHashAlgorithm, CryptoEngine::HashSha256);
    prototest::LogCapture log;
    // A fifth byte cut leaves one of the two hash algorithm bytes. That field is required, so
    // decoding returns null and logs the error instead of falling back to a default.
    EXPECT_EQ(Decode<RequestConnect>(SignInner(m, Cut(kRequest, kRequest.size() - 5), kNameA)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in RequestConnect::UnPackMessage"));
}

TEST_F(LinkOpeningTest, ConnectOKIsTheRequestFromTheOtherSideSignedByTheAcceptingPeer) {
    RequestConnect request = Request();
    request.mMaxUdpSize = 1440;
    // The size is set before the answer is built, so the zero in kOk shows that it is not copied
    // from the request.
    const ConnectOK ok(request);
    EXPECT_EQ(ok.GetType(), mtype::ConnectOK);
    const Bytes packed = Packed(ok);
    EXPECT_EQ(Tail(packed, kOk.size()), kOk);
    auto d = Decode<ConnectOK>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->myCommonName, kNameB);
    EXPECT_EQ(d->yourPrivateAddress.GetBlockString(), "100.72.0.1/16");
    // The answer names B as myCommonName, so the same bytes signed by A are refused.
    EXPECT_EQ(Decode<ConnectOK>(SignInner(ok, kOk, kNameA)), nullptr);
}

TEST(RequestConnect, ValidateNeedsExactlyThisLink) {
    // The accepting peer B's own view of the link.
    struct Case {
        const char* name;
        // Members are grouped by kind here, whereas Link takes them grouped by side; the call in
        // the loop reorders them.
        std::string ownName, remoteName;
        uint32_t ownCookie, remoteCookie;
        AddressBlock ownBlock, remoteBlock;
        bool valid;
    };
    const Case cases[] = {
        {"this link", kNameB, kNameA, 0x0b0b0b0b, 0x0a0a0a0a, kBlockB, kBlockA, true},
        {"own name in other letter case", "Peer.user2.reg.tcom", kNameA, 0x0b0b0b0b, 0x0a0a0a0a, kBlockB, kBlockA,
         false},
        {"remote name in other letter case", kNameB, "dev.USER1.reg.tcom", 0x0b0b0b0b, 0x0a0a0a0a, kBlockB, kBlockA,
         false},
        {"blocks swapped", kNameB, kNameA, 0x0b0b0b0b, 0x0a0a0a0a, kBlockA, kBlockB, false},
        {"other mask", kNameB, kNameA, 0x0b0b0b0b, 0x0a0a0a0a, Block("100.73.0.9/24"), kBlockA, false},
        {"own cookie differs", kNameB, kNameA, 0x0b0b0b0c, 0x0a0a0a0a, kBlockB, kBlockA, false},
        {"remote cookie differs", kNameB, kNameA, 0x0b0b0b0b, 0, kBlockB, kBlockA, false},
        {"names swapped", kNameA, kNameB, 0x0b0b0b0b, 0x0a0a0a0a, kBlockB, kBlockA, false},
    };
    const RequestConnect m = Request();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m.Validate(Link(c.ownName, c.ownCookie, c.ownBlock, c.remoteName, c.remoteCookie, c.remoteBlock)),
                  c.valid);
    }
}

TEST_F(LinkOpeningTest, TheHardwareAddressCheckAndItsReply) {
    // The sender comes first, so here B asks A.
    const HwAddrCheck check{SecureName(kNameB), SecureName(kNameA)};
    EXPECT_EQ(check.GetType(), mtype::HwAddrCheck);
    auto c = Decode<HwAddrCheck>(Packed(check));
    ASSERT_NE(c, nullptr);
    // The cast makes this a plain std::string comparison, exact in letter case.
    EXPECT_EQ(static_cast<const std::string&>(c->mSender), kNameB);
    EXPECT_EQ(static_cast<const std::string&>(c->mRecipient), kNameA);
    EXPECT_EQ(c->mSenderCertId, 0u);

    // The answer turns the names round.
    const HwAddrCheckReply reply{c->mRecipient, c->mSender, MacAddress("02:42:c6:12:00:07")};
    const Bytes packed = Packed(reply);
    EXPECT_EQ(Tail(packed, kCheckReply.size()), kCheckReply);
    auto r = Decode<HwAddrCheckReply>(packed);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(r->mSender), kNameA);
    EXPECT_EQ(static_cast<const std::string&>(r->mRecipient), kNameB);
    EXPECT_EQ(r->mHwAddr.GetStr(), MacAddress("02:42:c6:12:00:07").GetStr());
    // The reply's mSender is A, so B's signature on it is refused even though B is the other party
    // to the exchange.
    EXPECT_EQ(Decode<HwAddrCheckReply>(SignInner(reply, kCheckReply, kNameB)), nullptr);
    prototest::LogCapture log;
    // One byte less leaves five of the six address bytes, which is a read error rather than a
    // shorter valid form.
    EXPECT_EQ(Decode<HwAddrCheckReply>(SignInner(reply, Cut(kCheckReply, kCheckReply.size() - 1), kNameA)),
              nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "HwAddrCheckReply::UnPackMessage Binary Error"));
}

TEST(LinkOpeningMessages, DefaultsAndDebugPrint) {
    const ConnectOK ok;
    EXPECT_EQ(ok.GetType(), mtype::ConnectOK);
    // A default-built answer already has its type but no hash algorithm, unlike one built from a
    // request, which takes over the request's 256.
    EXPECT_EQ(static_cast<uint32_t>(ok.mHashAlgorithm), 0u);
    EXPECT_EQ(ok.myPrivateAddress.mAddress.GetStr(), "0.0.0.0");
    std::ostringstream os;
    ConnectOK(Request()).DebugPrint(os, "");
    // The printed address is B's because the answer is built from A's request with the sides
    // exchanged. The run of spaces after the colon is part of the expected text.
    EXPECT_NE(os.str().find("myPrivateAddress.address:    100.73.0.9/16\n"), std::string::npos);
    EXPECT_NE(os.str().find("<< ConnectOK >>\n"), std::string::npos);
    std::ostringstream hw;
    HwAddrCheckReply(SecureName(kNameA), SecureName(kNameB), MacAddress("02:42:c6:12:00:07")).DebugPrint(hw, "");
    EXPECT_NE(hw.str().find("HwAddrCheckReply:\n"), std::string::npos);
    EXPECT_NE(hw.str().find(" mHwAddr:"), std::string::npos);
}

}  // namespace
