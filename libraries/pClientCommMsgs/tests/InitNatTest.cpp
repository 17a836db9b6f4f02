// InitNat: the signed message written by hand, signing and checking with real certificates of
// the test PKI, and the signer rule.

#include <gtest/gtest.h>

#include <sstream>

#include "InitNat.h"
#include "SignedProtocolFixture.h"

namespace {

using prototest::Bytes;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::Packed;

// The signed message after the envelope.
const Bytes kSigned = Join({
    {0x62, 0x00, 0x01, 0x0b},  // type 98, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // myCommonName
});

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class InitNatTest : public prototest::SignedProtocolTest {};

TEST_F(InitNatTest, PacksToItsFieldTableInAnEnvelopeWithoutTheCertificate) {
    const Bytes packed = Packed(InitNat(SecureName(kNameA)));
    const Bytes head = Join({{0x62, 0x00}, {0x00}, {0x01, 0x00, 0x00, 0x00}, "dev.user1.reg.tcom"});
    // Guards the iterator arithmetic below, and shows that more than the head and the signed
    // message is present: the signature data lies between them.
    ASSERT_GT(packed.size(), head.size() + kSigned.size());
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + static_cast<long>(head.size())), head);
    // The signed message comes last, so the name appears twice: once in the envelope's head and
    // once under the signature.
    EXPECT_EQ(Tail(packed, kSigned.size()), kSigned);
}

TEST_F(InitNatTest, ASignedGreetingDecodes) {
    auto m = Decode<InitNat>(Packed(InitNat(SecureName(kNameA))));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(m->myCommonName), kNameA);
    EXPECT_TRUE(m->isValidSignature);
    EXPECT_FALSE(m->includeCert);
}

TEST_F(InitNatTest, AGreetingSignedByAnotherNameIsRefused) {
    const InitNat m{SecureName(kNameB)};
    // The signature itself is good, but the signer must be the name in myCommonName. The next line
    // is the control: the same greeting signed by kNameB passes.
    EXPECT_EQ(Decode<InitNat>(SignedBy(m, kNameA)), nullptr);
    EXPECT_NE(Decode<InitNat>(SignedBy(m, kNameB)), nullptr);
}

TEST_F(InitNatTest, ATamperedGreetingIsRefused) {
    Bytes packed = Packed(InitNat(SecureName(kNameA)));
    // The last byte is the name's end mark, so this turns the final m into l. The block still
    // parses, and the refusal comes from the checks on signature and signer.
    packed[packed.size() - 2] ^= 0x01;  // a letter of the name
    EXPECT_EQ(Decode<InitNat>(packed), nullptr);
}

TEST_F(InitNatTest, AGreetingFromANameWithoutAPeerCertificateIsRefused) {
    const Bytes packed = Packed(InitNat(SecureName(kNameA)));
    ASSERT_TRUE(CertStore::RemoveCertFromStore(CertStore::kPeersStore, DomainName(kNameA), 0));
    // The certificate may still be held in memory after it has left the store, so the cache has to
    // be emptied too.
    CertificateInfo::gCachedCerts.clear();
    EXPECT_EQ(Decode<InitNat>(packed), nullptr);
}

TEST(InitNat, DebugPrintShowsTheName) {
    std::ostringstream os;
    InitNat(SecureName(kNameA)).DebugPrint(os, "");
    EXPECT_NE(os.str().find("  myCommonName:dev.user1.reg.tcom\n"), std::string::npos);
}

}  // namespace
