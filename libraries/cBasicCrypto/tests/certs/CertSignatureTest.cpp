// Signatures of signed messages: the packed form in each header version, written by hand;
// signing with an identity's key and validating against the attached certificate or one from
// the stores, against a four-level PKI made with the openssl CLI.

#include "TrustFixture.h"

#include "Binary.h"
#include "EncodedCert.h"
#include "CertSignature.h"
#include "CertStore.h"
#include "CertificateInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using cryptotest::Bytes;
using cryptotest::FromHex;
using cryptotest::Hex;
using keytest::CountContaining;
using trusttest::TrustTest;

namespace {

const std::string kId = "dev.user1.reg.tcom";
constexpr uint32_t kIdCertId = 0x1f;

// A block of the given header version whose payload is the bytes.
Binary Block(const Bytes& payload, unsigned short version) {
    Binary b(payload);
    b.SetVersion(version);
    return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Payload(const Binary& b) { return Bytes(b.GetData() + 8, b.GetData() + b.GetTotalSize()); }

class CertSignatureTest : public TrustTest {
protected:
    // The identity "id" of the fixture as the device's own, with its key in the key store.
    CertificateInfo InstallOwnIdentity() {
        X509* x = keytest::Pki::LoadCert(tp.Pem("id"));
        EXPECT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("id"));
        EXPECT_TRUE(CertStore::SavePrivateKey(k, kId, kIdCertId, false, nullptr, nullptr));
        EVP_PKEY_free(k);
        return CertificateInfo(kId, kIdCertId, CertStore::kMyStore);
    }
    Bytes Message(size_t n) {
        Bytes m(n);
        for (size_t i = 0; i < n; ++i)
            m[i] = static_cast<unsigned char>(i * 7 + 3);
        return m;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Packed form

TEST(CertSignatureForm, Version11WithCertificate) {
    const Bytes want = FromHex(
        "612e6200"          // signer "a.b" and its NUL
        "1000"              // message length 16
        "0200" "dead"       // signature: length 2, bytes
        "73686132353600"    // algorithm "sha256"
        "01"                // has-certificate flag
        "01000000"          // certificate encoding 1 (DER)
        "03000000" "300102" // certificate length 3, bytes
        "1f000000");        // certId 0x1f
    Binary in = Block(want, 11);
    CertSignature s;
    ASSERT_FALSE(s.UnPack(in));
    EXPECT_EQ(in.ReadAvail(), 0u);
    EXPECT_EQ(s.GetSigner(), "a.b");
    EXPECT_EQ(s.GetMessageLength(), 16);
    EXPECT_EQ(s.GetCertId(), 0x1fu);
    EXPECT_EQ(s.GetSignature().GetSignature(), "dead");
    EXPECT_EQ(s.GetSignature().GetHashAlgorithm(), "sha256");
    ASSERT_NE(s.GetCert(), nullptr);
    EXPECT_EQ(s.GetCert()->GetEncoding(), 1u);
    EXPECT_EQ(Hex(s.GetCert()->GetData(), s.GetCert()->GetDataLength()), "300102");

    // Round trip: packing gives the same bytes.
    Binary out;
    s.Pack(out);
    EXPECT_EQ(Hex(Payload(out)), Hex(want));
}

TEST(CertSignatureForm, Version8HasTheAlgorithmButNoCertId) {
    const Bytes want = FromHex(
        "612e6200"        // signer "a.b"
        "0500"            // message length 5
        "0100" "aa"       // signature: length 1, byte
        "73686132353600"  // algorithm "sha256"
        "00");            // no certificate; no certId in version 8
    Binary in = Block(want, 8);
    CertSignature s;
    ASSERT_FALSE(s.UnPack(in));
    EXPECT_EQ(in.ReadAvail(), 0u);
    EXPECT_EQ(s.GetCertId(), 0u);
    EXPECT_EQ(s.GetSignature().GetHashAlgorithm(), "sha256");
    EXPECT_EQ(s.GetCert(), nullptr);
    Binary out;
    out.SetVersion(8);
    s.Pack(out);
    EXPECT_EQ(Hex(Payload(out)), Hex(want));
}

TEST(CertSignatureForm, TruncatedAndHostileInputIsRefused) {
    const Bytes full = FromHex("612e6200" "1000" "0200" "dead" "73686132353600" "01" "01000000" "03000000"
                               "300102" "1f000000");
    // Every proper prefix fails cleanly.
    for (size_t n = 0; n < full.size(); ++n) {
        Binary in = Block(Bytes(full.begin(), full.begin() + static_cast<long>(n)), 11);
        CertSignature s;
        EXPECT_TRUE(s.UnPack(in)) << n;
    }
    // Signature lengths 0 and 8192 are refused, and the message length goes back to 0.
    for (const char* len : {"0000", "0020"}) {
        Binary in = Block(FromHex(std::string("612e6200" "1000") + len + std::string(40, 'a')), 11);
        CertSignature s;
        LogCapture log;
        EXPECT_TRUE(s.UnPack(in));
        EXPECT_EQ(s.GetMessageLength(), 0);
        EXPECT_EQ(CountContaining(log, Log::ERR, "CertSignature::UnPack signature UnPack binary exception"), 1);
    }
    // A signer without its NUL.
    Binary noNul = Block(FromHex("612e62"), 11);
    CertSignature s;
    EXPECT_TRUE(s.UnPack(noNul));
    // A certificate of a length out of range stays empty.
    Binary bigCert = Block(FromHex("612e6200" "1000" "0100" "aa" "73686132353600" "01" "01000000" "00200000"
                                   "1f000000"),
                           11);
    CertSignature c;
    c.UnPack(bigCert);
    ASSERT_NE(c.GetCert(), nullptr);
    EXPECT_EQ(c.GetCert()->GetDataLength(), 0u);
}

TEST(CertSignatureForm, EqualityIgnoresTheCertificateAndCopiesAreDeep) {
    const Bytes base = FromHex("612e6200" "1000" "0200" "dead" "73686132353600");
    Binary a = Block(Cat(base, FromHex("01" "01000000" "03000000" "300102" "1f000000")), 11);
    Binary b = Block(Cat(base, FromHex("00" "1f000000")), 11);
    Binary c = Block(Cat(base, FromHex("00" "20000000")), 11);
    CertSignature sa, sb, sc;
    ASSERT_FALSE(sa.UnPack(a));
    ASSERT_FALSE(sb.UnPack(b));
    ASSERT_FALSE(sc.UnPack(c));
    EXPECT_TRUE(sa == sb);
    EXPECT_FALSE(sa == sc);  // certId differs

    CertSignature copy(sa);
    ASSERT_NE(copy.GetCert(), nullptr);
    EXPECT_NE(copy.GetCert(), sa.GetCert());
    EXPECT_TRUE(*copy.GetCert() == *sa.GetCert());
    copy = sb;
    EXPECT_EQ(copy.GetCert(), nullptr);
    copy = sa;
    EXPECT_NE(copy.GetCert(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Signing and validating

TEST_F(CertSignatureTest, AnAttachedValidCertificateValidatesAndIsSavedAmongThePeers) {
    CertificateInfo me = InstallOwnIdentity();
    ASSERT_NE(me.GetX509(), nullptr);
    const Bytes msg = Message(300);
    CertSignature s;
    ASSERT_TRUE(s.SignMessage(msg.data(), static_cast<uint32_t>(msg.size()), me, true));
    EXPECT_EQ(s.GetSigner(), kId);
    EXPECT_EQ(s.GetCertId(), kIdCertId);
    EXPECT_EQ(s.GetMessageLength(), 300);
    ASSERT_NE(s.GetCert(), nullptr);

    // Over the wire and back.
    Binary wire;
    s.Pack(wire);
    wire.SetReadPos(8);
    CertSignature r;
    ASSERT_FALSE(r.UnPack(wire));
    EXPECT_TRUE(r == s);

    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 0u);
    EXPECT_TRUE(r.Validate(msg.data(), static_cast<uint32_t>(msg.size())));
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 1u);
    EXPECT_TRUE(std::filesystem::exists(StoreDir("Tavoria-Peers") + "/dev.user1.reg.tcom+1f.pem"));

    // Bytes after the covered length are ignored; one byte short is refused.
    Bytes longer = msg;
    longer.push_back(0x99);
    EXPECT_TRUE(r.Validate(longer.data(), static_cast<uint32_t>(longer.size())));
    EXPECT_FALSE(r.Validate(msg.data(), static_cast<uint32_t>(msg.size() - 1)));
    // A changed byte is refused.
    Bytes changed = msg;
    changed[150] ^= 0x01;
    EXPECT_FALSE(r.Validate(changed.data(), static_cast<uint32_t>(changed.size())));
}

TEST_F(CertSignatureTest, WithoutACertificateTheStoresDecide) {
    CertificateInfo me = InstallOwnIdentity();
    const Bytes msg = Message(64);
    CertSignature s;
    ASSERT_TRUE(s.SignMessage(msg.data(), 64, me, false));
    EXPECT_EQ(s.GetCert(), nullptr);
    EXPECT_TRUE(s.Validate(msg.data(), 64));  // found in "Tavoria-My"

    // An unknown signer fails with its name in the log.
    Binary in = Block(FromHex("782e792e7a2e7400" "4000" "0100" "aa" "73686132353600" "00" "01000000"), 11);
    CertSignature unknown;
    ASSERT_FALSE(unknown.UnPack(in));
    LogCapture log;
    EXPECT_FALSE(unknown.Validate(msg.data(), 64));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertSignature::Validate: x.y.z.t not valid."), 1);
}

TEST_F(CertSignatureTest, AnOldBlockSignedWithSha1IsRefused) {
    InstallOwnIdentity();
    // Version 6: no algorithm name (read as "sha1") and no certId.
    const Bytes raw = FromHex("6465762e75736572312e7265672e74636f6d00"  // signer dev.user1.reg.tcom
                              "0400"                                    // message length 4
                              "0200" "0102"                             // signature
                              "00");                                    // no certificate
    Binary in = Block(raw, 6);
    CertSignature s;
    ASSERT_FALSE(s.UnPack(in));
    EXPECT_EQ(s.GetSignature().GetHashAlgorithm(), "sha1");
    EXPECT_EQ(s.GetCertId(), 0u);
    // The store search needs the identity under certId 0.
    tp.Make("id0", kId, 1, 0, "signer", false);
    X509* x = keytest::Pki::LoadCert(tp.Pem("id0"));
    ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
    X509_free(x);
    LogCapture log;
    const unsigned char msg[] = {1, 2, 3, 4};
    EXPECT_FALSE(s.Validate(msg, 4));
    EXPECT_EQ(CountContaining(log, Log::ERR, "ShortSignature::Verify Unsupported hash algorithm: sha1, (sha256 only)"),
              1);
}

TEST_F(CertSignatureTest, AValidCertificateOfAnotherNameDoesNotVouchForTheSigner) {
    CertificateInfo me = InstallOwnIdentity();
    const Bytes msg = Message(32);
    CertSignature s;
    ASSERT_TRUE(s.SignMessage(msg.data(), 32, me, true));
    Binary wire;
    s.Pack(wire);
    // Rewrite the signer name in place to another name of the same length.
    std::string name = kId;
    name[0] = 'x';
    std::copy(name.begin(), name.end(), wire.GetData() + 8);
    wire.SetReadPos(8);
    CertSignature forged;
    ASSERT_FALSE(forged.UnPack(wire));
    EXPECT_EQ(forged.GetSigner(), "xev.user1.reg.tcom");
    LogCapture log;
    EXPECT_FALSE(forged.Validate(msg.data(), 32));
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 0u);
}

TEST_F(CertSignatureTest, AnInvalidAttachedCertificateIsRefused) {
    // Self-signed, with the identity's name and key.
    keytest::Sh("openssl req -new -x509 -days 30 -key " + tp.KeyPath("id") + " -subj '/CN=" + kId + "/description=" +
                trusttest::Description(1, kIdCertId) + "' -out " + tp.Pem("self") + " 2>&1");
    X509* x = keytest::Pki::LoadCert(tp.Pem("self"));
    ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
    X509_free(x);
    EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("id"));
    ASSERT_TRUE(CertStore::SavePrivateKey(k, kId, kIdCertId, false, nullptr, nullptr));
    EVP_PKEY_free(k);
    CertificateInfo self(kId, kIdCertId, CertStore::kMyStore);
    const Bytes msg = Message(32);
    CertSignature s;
    ASSERT_TRUE(s.SignMessage(msg.data(), 32, self, true));
    LogCapture log;
    EXPECT_FALSE(s.Validate(msg.data(), 32));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertSignature::Validate: dev.user1.reg.tcom failed INVALID CERT."), 1);
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 0u);
}

TEST_F(CertSignatureTest, TheMessageLengthFieldBoundsWhatCanBeSigned) {
    CertificateInfo me = InstallOwnIdentity();
    const Bytes big = Message(65536);
    CertSignature s;
    EXPECT_FALSE(s.SignMessage(big.data(), 65536, me, false));
    EXPECT_TRUE(s.SignMessage(big.data(), 65535, me, false));
    EXPECT_EQ(s.GetMessageLength(), 65535);
    EXPECT_TRUE(s.Validate(big.data(), 65536));
}

// The certificate a signed message carries is decoded once for the same bytes: the records made
// from it share the decoded certificate. A copy with one byte changed is decoded on its own and
// still fails its checks, and the kept one still validates.
TEST_F(CertSignatureTest, TheSameAttachedCertificateIsDecodedOnceAndEveryCheckStillRuns) {
    CertificateInfo me = InstallOwnIdentity();
    const Bytes msg = Message(48);
    CertSignature s;
    ASSERT_TRUE(s.SignMessage(msg.data(), 48, me, true));
    ASSERT_NE(s.GetCert(), nullptr);
    CertificateInfo first(*s.GetCert(), CertStore::kPeersStore, false, false);
    CertificateInfo second(*s.GetCert(), CertStore::kPeersStore, false, false);
    ASSERT_NE(first.GetX509(), nullptr);
    EXPECT_EQ(first.GetX509(), second.GetX509());
    EXPECT_EQ(first.GetCommonName(), kId);

    Binary wire;
    s.Pack(wire);
    // The certificate's last byte (inside its signature) sits before the 4-byte certId.
    Binary tampered(Payload(wire));
    tampered.SetVersion(wire.GetVersion());
    tampered.GetData()[tampered.GetTotalSize() - 5] ^= 0x01;
    tampered.SetReadPos(8);
    CertSignature forged;
    ASSERT_FALSE(forged.UnPack(tampered));
    ASSERT_NE(forged.GetCert(), nullptr);
    CertificateInfo other(*forged.GetCert(), CertStore::kPeersStore, false, false);
    ASSERT_NE(other.GetX509(), nullptr);
    EXPECT_NE(other.GetX509(), first.GetX509());
    {
        LogCapture log;
        EXPECT_FALSE(forged.Validate(msg.data(), 48));
        EXPECT_EQ(CountContaining(log, Log::ERR, "CertSignature::Validate: dev.user1.reg.tcom failed INVALID CERT."), 1);
    }

    wire.SetReadPos(8);
    CertSignature r;
    ASSERT_FALSE(r.UnPack(wire));
    EXPECT_TRUE(r.Validate(msg.data(), 48));
    EXPECT_TRUE(r.Validate(msg.data(), 48));
    Bytes changed = msg;
    changed[7] ^= 0x01;
    EXPECT_FALSE(r.Validate(changed.data(), 48));
}
