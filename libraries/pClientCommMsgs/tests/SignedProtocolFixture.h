#pragma once

// The fixture of the signed protocol-message tests: a home and key store of the test's own, the
// test PKI's four levels, and two user identities (certificate id 0, as every user identity
// has) made with the test bed's make-cert. "Tavoria-My" holds both identities with their keys,
// "Tavoria-Peers" both certificates, so either can sign and be checked; a third name, unknown
// to both stores, has no certificate anywhere.

#include <list>
#include <string>

#include "../../cBasicCrypto/tests/TrustFixture.h"
#include "BaseMessage.h"
#include "Binary.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ProtocolTestSupport.h"
#include "SignedMessage.h"

namespace prototest {

inline const std::string kNameA = "dev.user1.reg.tcom";
inline const std::string kNameB = "peer.user2.reg.tcom";
inline const std::string kUnknownName = "stranger.user3.reg.tcom";

class SignedProtocolTest : public trusttest::TrustTest {
protected:
    void SetUp() override {
        TrustTest::SetUp();
        Decoders();
        tp.Make("a", kNameA, 1, 0, "signer", false, -3600, 30 * 86400, RsaIdentities());
        tp.Make("b", kNameB, 1, 0, "signer", false, -3600, 30 * 86400, RsaIdentities());
        InstallIdentity("a", kNameA);
        InstallIdentity("b", kNameB);
    }
    // RSA signatures have one length, so a test of exact sizes can count on them; ECDSA
    // signatures vary by a byte or two from one signing to the next.
    virtual bool RsaIdentities() const { return false; }
    void InstallIdentity(const std::string& file, const std::string& name) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath(file));
        ASSERT_TRUE(CertStore::SavePrivateKey(k, name, 0, false, nullptr, nullptr));
        EVP_PKEY_free(k);
    }
    // The message's fields packed and signed by `signer` instead of its own signing name.
    static Bytes SignedBy(const SignedMessage& m, const std::string& signer) {
        Binary b;
        m.PackMessage(b);
        const std::list<CertificateInfo> certs{CertificateInfo(signer, 0, CertStore::kMyStore)};
        EXPECT_TRUE(m.Sign(b, certs));
        return PayloadOf(b);
    }
    // Hand-written signed-message bytes (MessageHeader on) in an envelope of m's type, signed
    // by `signer`.
    static Bytes SignInner(const SignedMessage& m, const Bytes& inner, const std::string& signer) {
        Binary b = BlockOf(inner);
        const std::list<CertificateInfo> certs{CertificateInfo(signer, 0, CertStore::kMyStore)};
        EXPECT_TRUE(m.Sign(b, certs));
        return PayloadOf(b);
    }
    // The signed message at the end of a packed envelope: its last `n` bytes.
    static Bytes Tail(const Bytes& envelope, std::size_t n) {
        return n <= envelope.size() ? Bytes(envelope.end() - static_cast<long>(n), envelope.end()) : Bytes();
    }
};

}  // namespace prototest
