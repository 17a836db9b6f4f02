// InitiateConnection and ForwardInitiateConnection: the request's signed message written by
// hand, its fields appended over time, and the forwarded form, whose embedded request must carry
// its caller's own signature (real certificates of the test PKI).

#include <gtest/gtest.h>

#include <sstream>

#include "ForwardInitiateConnection.h"
#include "InitiateConnection.h"
#include "SignedProtocolFixture.h"

namespace {

using prototest::Bytes;
using prototest::Cut;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::Packed;

// Fixed bytes in place of the random uuid that a new request draws, so that packed requests can be
// compared.
const Bytes kUuidBytes = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0x4c, 0xfe, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The pieces of the signed message, so that shorter senders can be written from them.
const Bytes kHead = Join({
    {0x05, 0x00, 0x01, 0x0b},  // type 5, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
});
// An address is a family byte and four bytes, and a block is an address and a mask, 10 bytes in
// all. The two lists start with a 32-bit count. Numbers go low byte first: 90 1f is 0x1f90, or
// 8080.
const Bytes kFixed = Join({
    {0x01, 0x00, 0x00, 0x00},                                        // myAddresses: 1 block
    {0x02, 100, 72, 0, 0, 0x02, 0xff, 0xff, 0x00, 0x00},             //   100.72.0.0/16
    {0x01, 0x00, 0x00, 0x00},                                        // inUseAddress: 1 address
    {0x02, 100, 72, 0, 5},                                           //   100.72.0.5
    {0x02, 0xc6, 0x12, 0x00, 0x05},                                  // myPrimaryIP 198.18.0.5
    {0x02, 0x42, 0xc6, 0x12, 0x00, 0x05},                            // myPrimaryMAC
    "peer.user2.reg.tcom",                                           // requestedPeerName
    "dev.user1.reg.tcom",                                            // myCommonName
    {0x90, 0x1f},                                                    // myPort 8080
    {0x04, 0x03, 0x02, 0x01},                                        // myCookie 0x01020304
    {0x02, 0xc6, 0x12, 0x00, 0x06},                                  // myPortForwardIP 198.18.0.6
    {0xb8, 0x0b},                                                    // myPortForwardTcpPort 3000
    {0x02, 0xc6, 0x12, 0x00, 0x63},                                  // mNatIpAddr 198.18.0.99
    {0x94, 0x11},                                                    // mNatUdpPort 4500
});
// 20 bytes in all. The first two fields are still required by the reader; those from
// mNatCallerPreferred on may be missing.
const Bytes kAppended = Join({
    {0x00, 0x01},                          // mSymmetricKeyLength 256
    {0x00, 0x01},                          // mHashAlgorithm 256
    {0x01},                                // mNatCallerPreferred
    {0x01},                                // mSupportNewUdpRelaySocket
    {0xb9, 0x0b},                          // myPortForwardUdpPort 3001
    {0x00, 0x00},                          // reserved
    {0x78, 0x05, 0x00, 0x00},              // mMaxUdpSize 1400
    {0x02, 0x42, 0xc6, 0x12, 0x00, 0x01},  // mGatewayMac
});
// The two 16-bit fields mSymmetricKeyLength and mHashAlgorithm, the shortest part of kAppended
// with which a request decodes.
const std::size_t kAfterHash = 4;

// Builds the signed message of a sender that stops after the given number of bytes of kAppended,
// which may be at most 20. With uuid set, the uuid follows directly, so a sender that has it
// should be built with all of kAppended.
Bytes Signed(std::size_t appended, bool uuid) {
    Bytes out = kHead;
    out.insert(out.end(), kFixed.begin(), kFixed.end());
    out.insert(out.end(), kAppended.begin(), kAppended.begin() + static_cast<long>(appended));
    if (uuid) out.insert(out.end(), kUuidBytes.begin(), kUuidBytes.end());
    return out;
}
// Has to stay below the tables it is built from: globals of one source file are initialized in the
// order they are written, and an earlier place would read empty tables.
const Bytes kSigned = Signed(kAppended.size(), true);

tav::IPAddr V4(int a, int b, int c, int d) {
    tav::IPAddr x;
    x.PutIPv4(a, b, c, d);
    return x;
}

// The object form of kSigned, so a value changed here must be changed in the tables too.
// mHashAlgorithm is not set and relies on its default, which is written as 256. The uuid is
// overwritten because the constructor gives each request a random one.
InitiateConnection Request() {
    InitiateConnection m;
    m.PutMyAddresses({AddressBlock("100.72.0.0/16")});
    m.inUseAddress = {V4(100, 72, 0, 5)};
    m.myPrimaryIP = V4(198, 18, 0, 5);
    m.myPrimaryMAC = MacAddress("02:42:c6:12:00:05");
    m.requestedPeerName = kNameB;
    m.myCommonName = kNameA;
    m.myPort = 8080;
    m.myCookie = 0x01020304;
    m.myPortForwardIP = V4(198, 18, 0, 6);
    m.myPortForwardTcpPort = 3000;
    m.myPortForwardUdpPort = 3001;
    m.mNatIpAddr = V4(198, 18, 0, 99);
    m.mNatUdpPort = 4500;
    m.mSymmetricKeyLength = 256;
    m.mNatCallerPreferred = true;
    m.mSupportNewUdpRelaySocket = true;
    m.mMaxUdpSize = 1400;
    m.mGatewayMac = MacAddress("02:42:c6:12:00:01");
    std::copy(kUuidBytes.begin(), kUuidBytes.end(), m.mUuid.mBytes);
    return m;
}

std::string UuidText(const tav::UUID& u) { return u.ToString(); }

class InitiateConnectionTest : public prototest::SignedProtocolTest {};

TEST_F(InitiateConnectionTest, TheRequestPacksToItsFieldTableAndDecodes) {
    const Bytes packed = Packed(Request());
    // Just the end is compared, since the envelope and its signature come first.
    EXPECT_EQ(Tail(packed, kSigned.size()), kSigned);
    auto d = Decode<InitiateConnection>(packed);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->myAddresses.size(), 1u);
    EXPECT_EQ(d->myAddresses.front().GetBlockString(), "100.72.0.0/16");
    EXPECT_EQ(d->requestedPeerName, kNameB);
    EXPECT_EQ(d->myCookie, 0x01020304u);
    EXPECT_EQ(d->myPortForwardUdpPort, 3001);
    EXPECT_EQ(d->mMaxUdpSize, 1400u);
    EXPECT_EQ(d->mGatewayMac.GetStr(), MacAddress("02:42:c6:12:00:01").GetStr());
    EXPECT_EQ(UuidText(d->mUuid), UuidText(Request().mUuid));
    // The bytes are the ones accepted above, but they name kNameA as the caller while kNameB
    // signs, so the signer rule refuses them.
    EXPECT_EQ(Decode<InitiateConnection>(SignInner(Request(), kSigned, kNameB)), nullptr);
}

TEST_F(InitiateConnectionTest, OlderSendersAndShortBlocks) {
    // Tells SignInner which message is being signed; the signed bytes themselves come from Signed,
    // not from this object's fields.
    const InitiateConnection type;
    {
        SCOPED_TRACE("ends after mHashAlgorithm");
        auto d = Decode<InitiateConnection>(SignInner(type, Signed(kAfterHash, false), kNameA));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->mSymmetricKeyLength, 256);
        EXPECT_FALSE(d->mNatCallerPreferred);
        EXPECT_FALSE(d->mSupportNewUdpRelaySocket);
        // The missing UDP port falls back to myPortForwardTcpPort, 3000, and not to zero as
        // mMaxUdpSize does. The full form carries 3001, so the two cannot be confused.
        EXPECT_EQ(d->myPortForwardUdpPort, 3000);
        EXPECT_EQ(d->mMaxUdpSize, 0u);
        EXPECT_EQ(d->mGatewayMac.GetStr(), MacAddress().GetStr());
    }
    {
        SCOPED_TRACE("version 11 ending after mGatewayMac");
        prototest::LogCapture log;
        // Version 11 promises a uuid. When it is missing the request is still accepted with a zero
        // uuid, and an error is logged.
        auto d = Decode<InitiateConnection>(SignInner(type, Signed(kAppended.size(), false), kNameA));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(UuidText(d->mUuid), "00000000-0000-0000-0000-000000000000");
        EXPECT_TRUE(log.Has(Log::ERR,
                            "Uh oh, something is wrong - trying to unpack UUID but there aren't 16 bytes available"));
    }
    {
        SCOPED_TRACE("version 10 has no uuid");
        prototest::LogCapture log;
        Bytes v10 = Signed(kAppended.size(), false);
        // The low version byte inside the signed message, making it 1.10. It is changed before
        // signing, so the signature covers it.
        v10[3] = 0x0a;
        auto d = Decode<InitiateConnection>(SignInner(type, v10, kNameA));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(UuidText(d->mUuid), "00000000-0000-0000-0000-000000000000");
        // Version 10 does not promise a uuid, so its absence must not be logged as an error.
        for (const auto& line : log.Lines()) EXPECT_EQ(line.second.find("Uh oh"), std::string::npos);
    }
    {
        SCOPED_TRACE("ends after mNatUdpPort, or inside mHashAlgorithm");
        prototest::LogCapture log;
        EXPECT_EQ(Decode<InitiateConnection>(SignInner(type, Signed(0, false), kNameA)), nullptr);
        // Three bytes hold mSymmetricKeyLength and half of mHashAlgorithm.
        EXPECT_EQ(Decode<InitiateConnection>(SignInner(type, Signed(3, false), kNameA)), nullptr);
        EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in InitiateConnection::UnPackMessage"));
    }
    {
        SCOPED_TRACE("the same in-use address twice");
        Bytes twice = kSigned;
        // 8 bytes of header, 4 of block count and 10 for the single block put the in-use count at
        // offset 22. Its low byte becomes 2, and the second copy of the address goes in right
        // after the count, at offset 26.
        const std::size_t countAt = kHead.size() + 4 + 10;
        twice[countAt] = 0x02;
        const Bytes address = {0x02, 100, 72, 0, 5};
        twice.insert(twice.begin() + static_cast<long>(countAt + 4), address.begin(), address.end());
        auto d = Decode<InitiateConnection>(SignInner(type, twice, kNameA));
        ASSERT_NE(d, nullptr);
        // Both copies are read, as the count says, but equal addresses collapse into one entry.
        EXPECT_EQ(d->inUseAddress.size(), 1u);
    }
}

TEST(InitiateConnection, WritingRules) {
    // An IPv6 primary address leaves in its IPv4 form.
    InitiateConnection v6 = Request();
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 5};
    v6.myPrimaryIP.PutIPv6(mapped, 0);
    EXPECT_EQ(v6.myPrimaryIP.mFamily, tav::NetAddr::kFamilyIPv6);
    Binary a;
    Binary b;
    // PackMessage writes the fields without signing them. No certificate is needed, and two
    // results can be compared byte for byte.
    v6.PackMessage(a);
    Request().PackMessage(b);
    EXPECT_EQ(prototest::PayloadOf(a), prototest::PayloadOf(b));
    // A block of version 10 carries no uuid.
    Binary old;
    // The version has to be set before packing, because it decides which fields are written.
    old.SetVersion(10);
    Request().PackMessage(old);
    EXPECT_EQ(prototest::PayloadOf(old).size(), prototest::PayloadOf(b).size() - 16);
    // Defaults, and a copy names the same attempt.
    const InitiateConnection fresh;
    EXPECT_EQ(fresh.mSymmetricKeyLength, 128);
    EXPECT_EQ(fresh.mHashAlgorithm, CryptoEngine::HashSha256);
    EXPECT_NE(UuidText(fresh.mUuid), UuidText(InitiateConnection().mUuid));
    EXPECT_EQ(UuidText(InitiateConnection(fresh).mUuid), UuidText(fresh.mUuid));
}

TEST_F(InitiateConnectionTest, AForwardedRequestMustCarryItsCallersOwnSignature) {
    // The embedded request goes in as a whole block, with its own header and signature, straight
    // after the address of the sender.
    auto forwarded = [](const Binary& inner) {
        Bytes out = Join({{0x04, 0x00, 0x01, 0x0b},           // type 4, version 1.11
                          {0x02, 0xc6, 0x12, 0x00, 0x07}});  // packetSourceAddress 198.18.0.7
        out.insert(out.end(), inner.GetData(), inner.GetData() + inner.GetTotalSize());
        return out;
    };
    Binary own;
    Request().Pack(own);
    auto m = Decode<ForwardInitiateConnection>(forwarded(own));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->packetSourceAddress.GetStr(), "198.18.0.7");
    EXPECT_EQ(m->initiateConnectionMssg.myCommonName, kNameA);
    EXPECT_EQ(m->initiateConnectionMssg.myCookie, 0x01020304u);
    // Packing the decoded message gives back the same bytes, so the caller's signature survives
    // being forwarded.
    EXPECT_EQ(Packed(*m), forwarded(own));

    // The same request signed by another name.
    Binary other = prototest::BlockOf(SignedBy(Request(), kNameB));
    EXPECT_EQ(Decode<ForwardInitiateConnection>(forwarded(other)), nullptr);
    // A tampered request.
    Binary tampered = own;
    // The uuid takes the last 16 bytes and mGatewayMac the 6 before it, so this flips a bit in the
    // third byte of the MAC. The request still parses and fails on its signature.
    tampered.GetData()[tampered.GetTotalSize() - 20] ^= 0x01;
    EXPECT_EQ(Decode<ForwardInitiateConnection>(forwarded(tampered)), nullptr);
}

TEST(ForwardInitiateConnection, ShortAndEmptyBlocksAreRefused) {
    prototest::Decoders();
    const Bytes head = Join({{0x04, 0x00, 0x01, 0x0b}, {0x02, 0xc6, 0x12, 0x00, 0x07}});
    // The bound is inclusive on purpose: a complete head with no embedded request behind it is
    // refused as well.
    for (std::size_t n = 0; n <= head.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<ForwardInitiateConnection>(Cut(head, n)), nullptr);
    }
    std::ostringstream os;
    ForwardInitiateConnection().DebugPrint(os, "");
    EXPECT_NE(os.str().find("<< class ForwardInitateConnection >>\n"), std::string::npos);
    EXPECT_NE(os.str().find("  << class InitiateConnection >>\n"), std::string::npos);
}

}  // namespace
