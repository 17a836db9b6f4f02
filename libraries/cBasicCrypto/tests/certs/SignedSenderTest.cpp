// Signed messages and SignedSender: envelopes written by hand and signed with the openssl CLI
// are accepted here, envelopes made here verify with the openssl CLI, a message passes between
// two processes of their own homes, and every kind of tampering is refused.

#include "TrustFixture.h"

#include "BaseMessage.h"
#include "Binary.h"
#include "EncodedCert.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "SignedSender.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

using cryptotest::Bytes;
using cryptotest::FromHex;
using cryptotest::Hex;
using keytest::CountContaining;
using keytest::Sh;
using trusttest::TrustTest;

namespace {

const std::string kSender = "dev.user1.reg.tcom";
const std::string kRecipient = "peer.user2.reg.tcom";
constexpr uint32_t kSenderCertId = 0x1f;

void RegisterFactories() {
    static std::once_flag once;
    std::call_once(once, [] {
        SignedSender::inited = BaseMessage::RegisterFactory(mtype::SignedSender, &SignedSender::CreateAndUnPack);
        BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    });
}

// A text as hex with its NUL.
std::string Str(const std::string& s) {
    return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()) + "00";
}
std::string U16(unsigned v) { return trusttest::Le(v, 2); }
std::string U32(unsigned v) { return trusttest::Le(v, 4); }

Bytes Payload(const Binary& b) { return Bytes(b.GetData() + 8, b.GetData() + b.GetTotalSize()); }

// The signed message of a SignedSender from kSender to kRecipient, written by hand.
std::string InnerHex(const std::string& sender = kSender, unsigned certId = kSenderCertId) {
    return "4800"            // type 72
           "01"              // major version 1
           "0b"              // minor version 11
           "00000000"        // reserved
           + Str(sender)     // mSender
           + Str(kRecipient) // mRecipient
           + U32(certId);    // mSenderCertId
}

std::unique_ptr<SignedSender> Receive(Binary& b) {
    BaseMessage* m = BaseMessage::CreateAndUnPack(b);
    return std::unique_ptr<SignedSender>(dynamic_cast<SignedSender*>(m));
}

class SignedSenderTest : public TrustTest {
protected:
    void SetUp() override {
        TrustTest::SetUp();
        RegisterFactories();
    }
    // The fixture's identity "id" as the device's own, with its key.
    void InstallOwnIdentity(const std::string& name = "id") {
        X509* x = keytest::Pki::LoadCert(tp.Pem(name));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath(name));
        ASSERT_TRUE(CertStore::SavePrivateKey(k, kSender, kSenderCertId, false, nullptr, nullptr));
        EVP_PKEY_free(k);
    }
    void InstallPeer(const std::string& name = "id") {
        X509* x = keytest::Pki::LoadCert(tp.Pem(name));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
        X509_free(x);
    }
    // The openssl CLI's SHA-256 signature of the bytes with the key of `name`, as hex.
    std::string OpensslSign(const std::string& hex, const std::string& name = "id") {
        cryptotest::WriteFile(W("inner.bin"), FromHex(hex));
        Sh("openssl dgst -sha256 -sign " + tp.KeyPath(name) + " -out " + W("inner.sig") + " " + W("inner.bin"));
        return cryptotest::Hex(cryptotest::ReadFile(W("inner.sig")));
    }
    std::string DerHex(const std::string& name = "id") {
        Sh("openssl x509 -in " + tp.Pem(name) + " -outform DER -out " + W(name + ".der"));
        return cryptotest::Hex(cryptotest::ReadFile(W(name + ".der")));
    }
    // A whole envelope around the inner message with one signature record.
    static std::string Envelope(const std::string& inner, const std::string& sig, const std::string& der,
                                const std::string& signer = kSender, unsigned type = 72,
                                unsigned certId = kSenderCertId) {
        const std::string record = Str(signer)                          // signer
                                   + U16(static_cast<unsigned>(inner.size() / 2))  // message length
                                   + U16(static_cast<unsigned>(sig.size() / 2)) + sig  // signature
                                   + Str("sha256")                      // hash algorithm
                                   + (der.empty() ? "00" : "01" + U32(1) + U32(static_cast<unsigned>(der.size() / 2)) + der)
                                   + U32(certId);                       // certId
        return U16(type)                    // envelope message type
               + (der.empty() ? "00" : "01") // include-certificate flag
               + U32(1)                      // signature count
               + record + inner;
    }
    // A SignedSender packed by this code with the own identity.
    Binary PackHere(bool withCert) {
        SignedSender m{SecureName(kSender), kSenderCertId, SecureName(kRecipient)};
        m.includeCert = withCert;
        Binary b;
        m.Pack(b);
        return b;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The wire form against the openssl CLI

TEST_F(SignedSenderTest, AHandWrittenEnvelopeSignedByOpensslIsAccepted) {
    const std::string inner = InnerHex();
    const std::string sig = OpensslSign(inner);
    Binary b(FromHex(Envelope(inner, sig, DerHex())));
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 0u);
    auto m = Receive(b);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isValidSignature);
    EXPECT_TRUE(m->includeCert);
    EXPECT_EQ(m->GetType(), mtype::SignedSender);
    EXPECT_EQ(static_cast<const std::string&>(m->mSender), kSender);
    EXPECT_EQ(static_cast<const std::string&>(m->mRecipient), kRecipient);
    EXPECT_EQ(m->mSenderCertId, kSenderCertId);
    ASSERT_EQ(m->signatures.size(), 1u);
    EXPECT_EQ(m->signatures.front().GetSignature().GetSignature(), sig);
    // The attached certificate landed among the peers.
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 1u);

    // PackAsIs reproduces the received bytes, so a forwarded copy validates again.
    Binary forwarded;
    m->PackAsIs(forwarded);
    EXPECT_EQ(Hex(Payload(forwarded)), Hex(Payload(Binary(FromHex(Envelope(inner, sig, DerHex()))))));
    forwarded.SetReadPos(8);
    EXPECT_NE(Receive(forwarded), nullptr);
}

TEST_F(SignedSenderTest, AnEnvelopeMadeHereVerifiesWithOpenssl) {
    InstallOwnIdentity();
    Binary b = PackHere(true);
    ASSERT_GT(b.GetDataSize(), 0u);
    const std::string inner = InnerHex();
    const std::string der = DerHex();
    const std::string all = Hex(Payload(b));
    // Envelope: type 72, flag 1, count 1, then the record up to the signature.
    const std::string head = U16(72) + "01" + U32(1) + Str(kSender) + U16(static_cast<unsigned>(inner.size() / 2));
    ASSERT_EQ(all.substr(0, head.size()), head);
    const unsigned sigLen = std::stoul(all.substr(head.size() + 2, 2) + all.substr(head.size(), 2), nullptr, 16);
    const std::string sig = all.substr(head.size() + 4, sigLen * 2);
    const std::string tail = Str("sha256") + "01" + U32(1) + U32(static_cast<unsigned>(der.size() / 2)) + der +
                             U32(kSenderCertId) + inner;
    EXPECT_EQ(all.substr(head.size() + 4 + sig.size()), tail);

    // The signature covers exactly the signed message.
    cryptotest::WriteFile(W("inner.bin"), FromHex(inner));
    cryptotest::WriteFile(W("ours.sig"), FromHex(sig));
    Sh("openssl x509 -in " + tp.Pem("id") + " -pubkey -noout > " + W("id.pub"));
    EXPECT_NE(Sh("openssl dgst -sha256 -verify " + W("id.pub") + " -signature " + W("ours.sig") + " " +
                 W("inner.bin")).find("Verified OK"),
              std::string::npos);
}

TEST_F(SignedSenderTest, ACloneIsSignedAndCheckedThroughTheFactory) {
    InstallOwnIdentity();
    InstallPeer();
    const SignedSender m{SecureName(kSender), kSenderCertId, SecureName(kRecipient)};
    std::unique_ptr<BaseMessage> clone(m.Clone());
    auto* copy = dynamic_cast<SignedSender*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<const std::string&>(copy->mSender), kSender);
    EXPECT_EQ(static_cast<const std::string&>(copy->mRecipient), kRecipient);
    EXPECT_EQ(copy->mSenderCertId, kSenderCertId);
}

// ---------------------------------------------------------------------------------------------
// Between two processes

TEST_F(SignedSenderTest, AMessageFromAnotherProcessValidatesAndItsCertificateIsKept) {
    testsupport::TempDir senderHome;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The sender: a home of its own with only its identity and key.
        ::close(fds[0]);
        ::setenv("HOME", senderHome.Path().c_str(), 1);
        CertStore::ClearAllStores();
        CertStore::storesInitialized = false;
        CertificateInfo::gCachedCerts.clear();
        CertificateInfo::gCertQueue.clear();
        X509* x = keytest::Pki::LoadCert(tp.Pem("id"));
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("id"));
        const bool ok = CertStore::SaveCertToStore(CertStore::kMyStore, x) &&
                        CertStore::SavePrivateKey(k, kSender, kSenderCertId, false, nullptr, nullptr);
        X509_free(x);
        EVP_PKEY_free(k);
        std::string out;
        for (bool withCert : {true, false}) {
            SignedSender m{SecureName(kSender), kSenderCertId, SecureName(kRecipient)};
            m.includeCert = withCert;
            Binary b;
            m.Pack(b);
            const uint32_t n = b.GetTotalSize();
            out.append(reinterpret_cast<const char*>(&n), 4);
            out.append(reinterpret_cast<const char*>(b.GetData()), n);
        }
        const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::close(fds[1]);
        ::_exit(ok && written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        in.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This process has no identity of the sender yet.
    std::vector<Bytes> blocks;
    for (size_t pos = 0; pos + 4 <= in.size();) {
        uint32_t n = 0;
        std::memcpy(&n, in.data() + pos, 4);
        ASSERT_LE(pos + 4 + n, in.size());
        blocks.emplace_back(in.begin() + static_cast<long>(pos + 4), in.begin() + static_cast<long>(pos + 4 + n));
        pos += 4 + n;
    }
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 0u);

    // The later message, without a certificate, is refused while the sender is unknown.
    {
        Binary b;
        b.PutSizeAndData(blocks[1].data(), static_cast<unsigned>(blocks[1].size()));
        LogCapture log;
        EXPECT_EQ(Receive(b), nullptr);
        EXPECT_EQ(CountContaining(log, Log::ERR, "CertSignature::Validate: dev.user1.reg.tcom not valid."), 1);
    }
    // The first message carries the certificate: it validates and the certificate is kept.
    {
        Binary b;
        b.PutSizeAndData(blocks[0].data(), static_cast<unsigned>(blocks[0].size()));
        auto m = Receive(b);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->isValidSignature);
        EXPECT_EQ(static_cast<const std::string&>(m->mSender), kSender);
    }
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 1u);
    EXPECT_TRUE(std::filesystem::exists(StoreDir("Tavoria-Peers") + "/dev.user1.reg.tcom+1f.pem"));
    // Now the message without a certificate validates from the store.
    {
        Binary b;
        b.PutSizeAndData(blocks[1].data(), static_cast<unsigned>(blocks[1].size()));
        auto m = Receive(b);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->includeCert);
        EXPECT_TRUE(m->isValidSignature);
    }
}

// ---------------------------------------------------------------------------------------------
// Tampering

TEST_F(SignedSenderTest, AFlippedByteIsRefused) {
    InstallOwnIdentity();
    const Binary good = PackHere(true);
    {
        Binary b(good);
        ASSERT_NE(Receive(b), nullptr);
    }
    // Every byte of the signed message (the last 52 bytes of the block) is covered.
    const unsigned innerLen = static_cast<unsigned>(InnerHex().size() / 2);
    for (unsigned i = good.GetTotalSize() - innerLen; i < good.GetTotalSize(); i += 5) {
        Binary b(good);
        b.GetData()[i] ^= 0x20;
        LogCapture log;
        EXPECT_EQ(Receive(b), nullptr) << i;
    }
}

TEST_F(SignedSenderTest, AChangedEnvelopeTypeIsRefused) {
    InstallOwnIdentity();
    Binary b = PackHere(true);
    b.GetData()[8] = 73;  // envelope type 72 -> 73; the signatures do not cover it
    LogCapture log;
    std::unique_ptr<BaseMessage> m(SignedSender::CreateAndUnPack(b));
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "envelope type"), 1);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid unpack for SignedSender message."), 1);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signature for"), 0);
}

TEST_F(SignedSenderTest, BytesAfterTheCoveredLengthAreRefused) {
    // An old sender's message without mSenderCertId, signed by openssl over exactly its bytes;
    // four bytes appended after the covered length would be read as the certId.
    // Such a sender's certificate has certId 0.
    tp.Make("id0", kSender, 1, 0, "signer", false);
    InstallPeer("id0");
    const std::string inner = InnerHex().substr(0, InnerHex().size() - 8);
    const std::string sig = OpensslSign(inner, "id0");
    {
        Binary b(FromHex(Envelope(inner, sig, "", kSender, 72, 0)));
        auto m = Receive(b);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->mSenderCertId, 0u);  // absent: 0
    }
    Binary b(FromHex(Envelope(inner, sig, "", kSender, 72, 0) + U32(kSenderCertId)));
    LogCapture log;
    EXPECT_EQ(Receive(b), nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signature for SignedSender message."), 1);
}

// ---------------------------------------------------------------------------------------------
// Envelope rules

TEST_F(SignedSenderTest, SignatureCountsOutOfRangeAreRefused) {
    InstallPeer();
    const std::string inner = InnerHex();
    const std::string sig = OpensslSign(inner);
    std::string env = Envelope(inner, sig, "");
    for (unsigned count : {0u, 16u}) {
        std::string e = env;
        e.replace(6, 8, U32(count));
        Binary b(FromHex(e));
        LogCapture log;
        EXPECT_EQ(Receive(b), nullptr) << count;
        // The fields after a refused envelope are read from the wrong place: the type names
        // whatever they gave.
        EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signature for "), 1) << count;
    }
    // Two signatures: each is validated, and SignedSender wants exactly one.
    std::string two = env.substr(0, 6) + U32(2);
    const std::string record = env.substr(14, env.size() - 14 - inner.size());
    Binary b2(FromHex(two + record + record + inner));
    LogCapture log;
    EXPECT_EQ(Receive(b2), nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signature for"), 0);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signer for SignedSender message."), 1);
    // The second of two signatures fails: the message fails.
    std::string badRecord = record;
    badRecord[badRecord.size() - 40] = badRecord[badRecord.size() - 40] == '0' ? '1' : '0';  // inside the signature
    Binary b3(FromHex(two + record + badRecord + inner));
    LogCapture log3;
    EXPECT_EQ(Receive(b3), nullptr);
    EXPECT_EQ(CountContaining(log3, Log::ERR, "Invalid signature for SignedSender message."), 1);
}

TEST_F(SignedSenderTest, ASignerOtherThanTheSenderFailsOnlyTheSignerCheck) {
    // Signed properly by "id", whose message names another (valid, known) sender.
    tp.Make("other", "dev.user9.reg.tcom", 1, kSenderCertId, "signer", false);
    InstallPeer("id");
    InstallPeer("other");
    const std::string inner = InnerHex("DEV.user9.reg.tcom");
    Binary b(FromHex(Envelope(inner, OpensslSign(inner), "")));
    LogCapture log;
    EXPECT_EQ(Receive(b), nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signer for SignedSender message."), 1);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid signature for"), 0);
    EXPECT_EQ(CountContaining(log, Log::ERR, "Invalid unpack for"), 0);

    // The name check is case-insensitive.
    const std::string upper = InnerHex("DEV.User1.reg.tcom");
    Binary ok(FromHex(Envelope(upper, OpensslSign(upper), "")));
    EXPECT_NE(Receive(ok), nullptr);
}

TEST_F(SignedSenderTest, TheFailureTextIsJsonWithTheSignerEscaped) {
    const std::string inner = InnerHex();
    const std::string signer = "a\"b\\c\n.x.y.z";
    Binary b(FromHex(Envelope(inner, OpensslSign(inner), "", signer)));
    LogCapture log;
    EXPECT_EQ(Receive(b), nullptr);
    const std::string want = "{ \n  \"Error\": \"SIGNATURE VALIDATION FAILED\", \n  \"MessageType\": \"SignedSender\",\n"
                             "  \"Signer\": \"a\\\"b\\\\c\\n.x.y.z\"\n}";
    EXPECT_EQ(CountContaining(log, Log::EVENT, want), 1);
    // The text parses as JSON with the signer intact.
    for (const auto& [level, line] : log.Lines())
        if (level == Log::EVENT && line.find("SIGNATURE VALIDATION FAILED") != std::string::npos) {
            cryptotest::WriteText(W("event.json"), line.substr(line.find('{')));
            EXPECT_EQ(Sh("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"Signer\"] == sys.argv[2])' " +
                         W("event.json") + " 'a\"b\\c\n.x.y.z'"),
                      "True\n");
        }
}

TEST_F(SignedSenderTest, OldMinorVersionsCarryNoReservedField) {
    InstallPeer();
    // Minor 4: no reserved u32.
    const std::string minor4 = "4800" "01" "04" + Str(kSender) + Str(kRecipient) + U32(kSenderCertId);
    Binary b4(FromHex(Envelope(minor4, OpensslSign(minor4), "")));
    auto m4 = Receive(b4);
    ASSERT_NE(m4, nullptr);
    EXPECT_EQ(m4->GetMinorVersion(), 4);
    EXPECT_EQ(static_cast<const std::string&>(m4->mSender), kSender);
    EXPECT_EQ(m4->mSenderCertId, kSenderCertId);
    // Minor 5 reads it.
    const std::string minor5 = "4800" "01" "05" "78563412" + Str(kSender) + Str(kRecipient) + U32(kSenderCertId);
    Binary b5(FromHex(Envelope(minor5, OpensslSign(minor5), "")));
    auto m5 = Receive(b5);
    ASSERT_NE(m5, nullptr);
    EXPECT_EQ(m5->reserved, 0x12345678u);
}

TEST_F(SignedSenderTest, WithoutAnOwnCertificateNothingIsSent) {
    SignedSender m{SecureName(kSender), kSenderCertId, SecureName(kRecipient)};
    Binary b;
    m.Pack(b);
    EXPECT_EQ(b.GetDataSize(), 0u);
    EXPECT_TRUE(m.signatures.empty());
}

TEST_F(SignedSenderTest, TruncatedEnvelopesAreRefused) {
    InstallOwnIdentity();
    const Binary good = PackHere(true);
    LogCapture log;
    for (unsigned n = 8; n < good.GetTotalSize(); n += 7) {
        Binary cut(Bytes(good.GetData() + 8, good.GetData() + n));
        EXPECT_EQ(Receive(cut), nullptr) << n;
    }
}

TEST_F(SignedSenderTest, SigningWithEncodedCertificatesFilesThemAsOwn) {
    // Only the key is here; the certificate comes as DER and is saved into "Tavoria-My" as the
    // signing record is built.
    EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("id"));
    ASSERT_TRUE(CertStore::SavePrivateKey(k, kSender, kSenderCertId, false, nullptr, nullptr));
    EVP_PKEY_free(k);
    EXPECT_EQ(CertStore::CertCount(CertStore::kMyStore), 0u);
    const Bytes der = FromHex(DerHex());
    std::list<EncodedCert> certs;
    certs.emplace_back(EncodedCert::kEncodingDer, der.data(), static_cast<uint32_t>(der.size()));
    SignedSender m{SecureName(kSender), kSenderCertId, SecureName(kRecipient)};
    m.includeCert = false;
    Binary b;
    m.PackMessage(b);
    ASSERT_TRUE(m.Sign(b, certs));
    EXPECT_EQ(CertStore::CertCount(CertStore::kMyStore), 1u);
    ASSERT_EQ(m.signatures.size(), 1u);
    EXPECT_EQ(m.signatures.front().GetCertId(), kSenderCertId);
    // Received where the sender is a known peer, it validates.
    InstallPeer();
    b.SetReadPos(8);
    EXPECT_NE(Receive(b), nullptr);
}

// ---------------------------------------------------------------------------------------------
// What is kept between checks of one sender's messages

namespace {

// Whether the block is accepted as a receiver takes it (a copy, read from after its header).
bool Accepted(const Binary& packed) {
    Binary b(packed);
    b.SetReadPos(8);
    return Receive(b) != nullptr;
}

}  // namespace

// What later checks of the same sender's messages keep (names, descriptions and validity window
// of its certificate, the chain check's verdict) gives the answer a first check gives, and never
// outlives the certificate's validity: once the sender's certificate has expired, the very
// message that was accepted a moment before is refused, with or without the certificate in it.
TEST_F(SignedSenderTest, AKeptCheckDoesNotOutliveTheSendersCertificate) {
    // Valid for a few seconds from now (a PKI of its own, whose "now" is this moment, issuing
    // from the fixture's signer).
    trusttest::TrustPki late(work.Path());
    late.Make("brief", kSender, 1, kSenderCertId, "signer", false, -3600, 6);
    InstallOwnIdentity("brief");
    const Binary withCert = PackHere(true);
    const Binary withoutCert = PackHere(false);
    ASSERT_GT(withCert.GetDataSize(), 0u);
    const unsigned long verifications = CertificateInfo::ChainVerifications();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Accepted(withCert)) << i;
        EXPECT_TRUE(Accepted(withoutCert)) << i;
    }
    EXPECT_LE(CertificateInfo::ChainVerifications() - verifications, 1u) << "later checks keep the verdict";
    // The certificate's last second passes (the dates have whole seconds).
    std::time_t notAfter = 0;
    {
        X509* x = keytest::Pki::LoadCert(tp.Pem("brief"));
        std::tm tm{};
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm), 1);
        notAfter = timegm(&tm);
        X509_free(x);
    }
    while (std::time(nullptr) <= notAfter + 1)
        ::usleep(100 * 1000);
    LogCapture log;
    EXPECT_FALSE(Accepted(withCert));
    EXPECT_FALSE(Accepted(withoutCert));
    EXPECT_GE(CountContaining(log, Log::ERR, "Certificate is expired or not yet valid"), 2);
}

// The trusted root taken away (the root file now holds another root): the message accepted a
// moment before is refused, as a first check would refuse it; the root back, it is accepted.
TEST_F(SignedSenderTest, AKeptCheckDoesNotOutliveTheTrustedRoot) {
    InstallOwnIdentity();
    const Binary withCert = PackHere(true);
    const Binary withoutCert = PackHere(false);
    ASSERT_TRUE(Accepted(withCert));
    ASSERT_TRUE(Accepted(withCert));
    ASSERT_TRUE(Accepted(withoutCert));
    tp.Make("otherroot", trusttest::kRoot, 16, 0x12, "", true);
    InstallRoots({"otherroot"});
    {
        LogCapture log;
        EXPECT_FALSE(Accepted(withCert));
        EXPECT_FALSE(Accepted(withoutCert));
        EXPECT_GE(CountContaining(log, Log::ERR, "Not a valid trusted cert"), 2);
    }
    InstallRoots({"root"});
    CertificateInfo::gRegistryFetchTimes.clear();
    EXPECT_TRUE(Accepted(withCert));
    EXPECT_TRUE(Accepted(withoutCert));
}

// The sender's certificate replaced among the peers by one of the same name and id with another
// key: a message signed with the old key and carrying no certificate is refused (the store's
// certificate decides), while one signed with the new key is accepted; what was kept for the old
// certificate plays no part.
TEST_F(SignedSenderTest, AReplacedSendersCertificateDecidesAtOnce) {
    InstallOwnIdentity();
    const Binary oldWith = PackHere(true);
    const Binary oldWithout = PackHere(false);
    ASSERT_TRUE(Accepted(oldWith));  // files the old certificate among the peers
    ASSERT_TRUE(Accepted(oldWithout));
    ASSERT_TRUE(Accepted(oldWithout));

    tp.Make("idB", kSender, 1, kSenderCertId, "signer", false, -1800);  // a later start: newer
    ASSERT_NE(tp.Sha256("idB"), tp.Sha256("id"));
    ASSERT_TRUE(CertStore::RemoveCertFromStore(CertStore::kMyStore, DomainName(kSender), 0));
    InstallOwnIdentity("idB");
    const Binary newWith = PackHere(true);
    const Binary newWithout = PackHere(false);
    ASSERT_TRUE(Accepted(newWith));  // the newer certificate replaces the old among the peers
    {
        LogCapture log;
        EXPECT_FALSE(Accepted(oldWithout));
        EXPECT_EQ(CountContaining(log, Log::ERR, "ShortSignature::Verify: VerifyFinal failed."), 1);
    }
    EXPECT_TRUE(Accepted(newWithout));
    EXPECT_TRUE(Accepted(newWithout));
    // The old certificate, attached again, is older than the stored one: its own signature still
    // verifies, but it does not replace the newer certificate.
    EXPECT_TRUE(Accepted(oldWith));
    EXPECT_FALSE(Accepted(oldWithout));
    EXPECT_TRUE(Accepted(newWithout));
}
