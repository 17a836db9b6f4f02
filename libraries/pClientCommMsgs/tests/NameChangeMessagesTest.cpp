// The link name-change messages: their packed forms written by hand, and signing and checking
// with real certificates of the test PKI: each request is signed by the name the sender newly
// takes, the pair reply by the new destination.

#include <gtest/gtest.h>

#include <sstream>

#include "NewVpnNamePair.h"
#include "NewVpnNamePairReply.h"
#include "NewVpnSource.h"
#include "NewVpnSourceReply.h"
#include "SignedProtocolFixture.h"

namespace {

using prototest::Bytes;
using prototest::Cut;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::Packed;

// Packs the link name-change messages, decodes them through the message factory, compares the
// fields and then feeds the decoder wrongly signed or shortened forms. For the signed messages the
// byte tables hold just the inner part: a test expects the table at the end of the packed form,
// then hands the same table to SignInner with another name or with bytes cut off. The unsigned
// source reply is compared as a whole. The refusal checks follow a successful decode of the same
// table, so a refusal comes from the one thing that was changed.
const Bytes kSource = Join({
    {0x63, 0x00, 0x01, 0x0b},  // type 99, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // mNewSource
});

// There are no reserved bytes here, so the size is 4 + 19 + 1 = 24, the name counting its closing
// NUL. The flag must stay the last byte, because a test below flips it through back().
const Bytes kSourceReply = Join({
    {0x64, 0x00, 0x01, 0x0b},  // type 100, version 1.11
    "dev.user1.reg.tcom",      // mNewSource
    {0x00},                    // mAcceptedFlg: refused
});

const Bytes kPair = Join({
    {0x65, 0x00, 0x01, 0x0b},  // type 101, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // mNewSource
    "peer.user2.reg.tcom",     // mNewDestination
});

const Bytes kPairReply = Join({
    {0x66, 0x00, 0x01, 0x0b},  // type 102, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // mNewSource
    "peer.user2.reg.tcom",     // mNewDestination
    {0x01},                    // mAcceptedFlg
});

class NameChangeTest : public prototest::SignedProtocolTest {};

TEST_F(NameChangeTest, NewVpnSourceIsSignedByTheNewSource) {
    const NewVpnSource m{SecureName(kNameA)};
    EXPECT_EQ(m.GetType(), mtype::NewVpnSource);
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kSource.size()), kSource);
    auto d = Decode<NewVpnSource>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(d->mNewSource), kNameA);
    // The inner bytes are the ones that decoded above; only the signing name differs, so the null
    // result shows that the signer is checked against mNewSource.
    EXPECT_EQ(Decode<NewVpnSource>(SignInner(m, kSource, kNameB)), nullptr);
    prototest::LogCapture log;
    // Dropping one byte takes the NUL that closes the name. The signer is the right one, so the
    // refusal comes from unpacking, as the log line confirms.
    EXPECT_EQ(Decode<NewVpnSource>(SignInner(m, Cut(kSource, kSource.size() - 1), kNameA)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "NewVpnSource::UnPackMessage Binary exception"));
}

TEST_F(NameChangeTest, NewVpnNamePairIsSignedByItsSourceNotItsDestination) {
    const NewVpnNamePair m{SecureName(kNameA), SecureName(kNameB)};
    EXPECT_EQ(m.GetType(), mtype::NewVpnNamePair);
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kPair.size()), kPair);
    auto d = Decode<NewVpnNamePair>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(d->mNewSource), kNameA);
    EXPECT_EQ(static_cast<const std::string&>(d->mNewDestination), kNameB);
    EXPECT_EQ(Decode<NewVpnNamePair>(SignInner(m, kPair, kNameB)), nullptr);
    prototest::LogCapture log;
    EXPECT_EQ(Decode<NewVpnNamePair>(SignInner(m, Cut(kPair, kPair.size() - 1), kNameA)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "NewVpnNamePair::UnPackMessage Binary exception"));
    // Cut inside the source: the base part fails.
    EXPECT_EQ(Decode<NewVpnNamePair>(SignInner(m, Cut(kPair, 12), kNameA)), nullptr);
    // The capture still holds the line of the earlier cut, but this text names the base class.
    // Twelve bytes are the 8 before the name plus "dev.", so reading stops before the destination
    // is reached.
    EXPECT_TRUE(log.Has(Log::ERR, "NewVpnSource::UnPackMessage Binary exception"));
}

TEST_F(NameChangeTest, NewVpnNamePairReplyIsSignedByTheNewDestination) {
    const NewVpnNamePairReply m{SecureName(kNameA), SecureName(kNameB), true};
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kPairReply.size()), kPairReply);
    auto d = Decode<NewVpnNamePairReply>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(d->mNewSource), kNameA);
    EXPECT_EQ(static_cast<const std::string&>(d->mNewDestination), kNameB);
    EXPECT_TRUE(d->mAcceptedFlg);
    // The signer rule is turned round here: the source's signature, right for the request, is
    // refused for the reply.
    EXPECT_EQ(Decode<NewVpnNamePairReply>(SignInner(m, kPairReply, kNameA)), nullptr);
    prototest::LogCapture log;
    EXPECT_EQ(Decode<NewVpnNamePairReply>(SignInner(m, Cut(kPairReply, kPairReply.size() - 1), kNameB)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in NewVpnNamePairReply::UnPackMessage"));
}

TEST(NewVpnSourceReply, PacksAndDecodesAndNeedsItsFlag) {
    // This test has no fixture and must set up the factory itself before it decodes.
    prototest::Decoders();
    EXPECT_EQ(Packed(NewVpnSourceReply(SecureName(kNameA), false)), kSourceReply);
    auto d = Decode<NewVpnSourceReply>(kSourceReply);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(d->mNewSource), kNameA);
    EXPECT_FALSE(d->mAcceptedFlg);
    Bytes accepted = kSourceReply;
    accepted.back() = 0x01;
    auto a = Decode<NewVpnSourceReply>(accepted);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->mAcceptedFlg);

    prototest::LogCapture log;
    // Each length from 0 to 23 is tried, so a cut in the header, in the name or just before the
    // flag must give null.
    for (std::size_t n = 0; n < kSourceReply.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<NewVpnSourceReply>(Cut(kSourceReply, n)), nullptr);
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in NewVpnSourceReply::UnPackMessage"));
}

// The default constructors must already set the type number, and a reply that nobody filled in
// must read as refused.
TEST(NameChangeMessages, DefaultsAndDebugPrint) {
    const NewVpnNamePairReply reply;
    EXPECT_EQ(reply.GetType(), mtype::NewVpnNamePairReply);
    EXPECT_FALSE(reply.mAcceptedFlg);
    EXPECT_EQ(NewVpnSource().GetType(), mtype::NewVpnSource);
    EXPECT_EQ(NewVpnNamePair().GetType(), mtype::NewVpnNamePair);
    std::ostringstream os;
    NewVpnNamePair(SecureName(kNameA), SecureName(kNameB)).DebugPrint(os, "");
    EXPECT_NE(os.str().find("mNewSource = dev.user1.reg.tcom\n"), std::string::npos);
    EXPECT_NE(os.str().find("mNewDestination = peer.user2.reg.tcom\n"), std::string::npos);
}

}  // namespace
