// Certificate requests: what the openssl CLI sees in a request made here (subject order, the
// description attribute, the key), fields read back from requests made by the CLI, the pending
// key becoming permanent once the CLI has signed the request, and local issuing.

#include "TrustFixture.h"

#include "CertStore.h"
#include "CertificateInfo.h"
#include "CertificateRequest.h"
#include "TimeClass.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

using keytest::CountContaining;
using keytest::Sh;
using trusttest::TrustTest;

namespace {

const std::string kCn = "dev.user1.reg.tcom";

// The verdict on the self-signature may go to the error stream, so 2>&1 brings it into the same
// text as the printed fields.
std::string ReqText(const std::string& path) { return Sh("openssl req -in " + path + " -noout -verify -text 2>&1"); }

std::string SubjectLine(const std::string& text) {
    const size_t at = text.find("Subject: ");
    // The label "Subject: " is 9 characters long. In "Subject: CN = a" the label starts at 0 and
    // the line ends at 15, so 15 - 0 - 9 = 6 characters are taken, "CN = a". The text has to
    // contain the label.
    return text.substr(at + 9, text.find('\n', at) - at - 9);
}

// Writes x as PEM and returns the same pointer. Nothing is read back and ownership does not move,
// so callers that already hold x ignore the result.
X509* WriteAndLoad(X509* x, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    return x;
}

class CertificateRequestTest : public TrustTest {
protected:
    // Returns the path of the file it wrote, so a request can be saved and passed to ReqText in
    // one expression.
    std::string Save(const std::string& pem, const std::string& name) {
        cryptotest::WriteText(W(name), pem);
        return W(name);
    }
};

}  // namespace

TEST(CertUsage, NamesInAlphabeticalOrder) {
    // 129 is 128 + 1, and Premium (128) comes before UserAuthentication (1): the names are sorted
    // as text, not by bit.
    EXPECT_EQ(BasicCrypto::GetCertUsageString(129), "Premium UserAuthentication");
    EXPECT_EQ(BasicCrypto::GetCertUsageString(0), "");
    EXPECT_EQ(BasicCrypto::GetCertUsageString(6), "ConnectionService RelayService");
    EXPECT_EQ(BasicCrypto::GetCertUsageString(0x1ff),
              "ConnectionService Premium RegistrarDataSigner RegistrarRoot RegistrarSigner RegistryRoot "
              "RelayManager RelayService UserAuthentication");
    // The nine bits of 0x1ff give nine names, and the next bit has none. Here an unknown usage
    // gives an empty string, where CertificateInfo::GetTavoriaUseStr says "Unknown".
    EXPECT_EQ(BasicCrypto::GetCertUsageString(0x200), "");
}

TEST_F(CertificateRequestTest, OpensslAcceptsTheRequestWithItsSubjectOrderAndDescription) {
    // The constructor takes region, organization and orgId in this order, but the description
    // stores orgId before organization: "7" comes out as 3700 ahead of "X" as 5800. One-letter
    // values make a swap easy to see.
    CertificateRequest r(1, "us", "X", "7", ECDSA_P256);
    EXPECT_EQ(r.certId, 0u);  // usage 1: no random id
    // Set before the request is built, because the id goes into the description that the signature
    // then covers.
    r.certId = 42;
    r.commonName = kCn;
    r.email = "a@b.example";
    r.company = "Acme";
    r.department = "Ops";
    r.city = "Town";
    r.state = "CA";
    r.country = "US";
    const std::string pem = r.GetBase64Request(true, nullptr, nullptr);
    ASSERT_FALSE(pem.empty());
    const std::string text = ReqText(Save(pem, "r.pem"));
    EXPECT_NE(text.find("self-signature verify OK"), std::string::npos) << text;
    // The description: length 0x17, flags 0, version 11, then version 1, usage 1, certId 42,
    // "us", "7" and "X" with their NULs.
    EXPECT_EQ(SubjectLine(text),
              "C = US, ST = CA, L = Town, O = Acme, OU = Ops, CN = dev.user1.reg.tcom, emailAddress = a@b.example, "
              "description = 00000017" "00000b00" "01000100" "2a000000" "757300" "3700" "5800");
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
    // The key waits in the pending directory under the secure name alone, where the pending-key
    // look-ups find it, and becomes permanent under the name with the certId.
    EXPECT_TRUE(std::filesystem::exists(Keys() + "pending/dev.user1.reg.tcom.epem"));
    EXPECT_TRUE(CertStore::MakePrivateKeyPermanent(CompositeCertName(DomainName(kCn), 42)));
    // The id is written in hex in the file name, so 42 becomes +2a.
    EXPECT_TRUE(std::filesystem::exists(Keys() + "dev.user1.reg.tcom+2a.epem"));
}

TEST_F(CertificateRequestTest, OnlyTheNameAndAddressGiveThreeEntries) {
    CertificateRequest r(1, "", "", "", ECDSA_P256);
    r.commonName = kCn;
    r.email = "a@b.example";
    const std::string text = ReqText(Save(r.GetBase64Request(false, nullptr, nullptr), "r.pem"));
    // Empty subject fields are left out, but the description keeps a NUL for each of its three
    // empty strings: 16 bytes up to the id plus 3 make 19, hence the length 00000013.
    EXPECT_EQ(SubjectLine(text), "CN = dev.user1.reg.tcom, emailAddress = a@b.example, description = "
                                 "00000013" "00000b00" "01000100" "00000000" "00" "00" "00");
}

TEST_F(CertificateRequestTest, EveryKeyTypeOfTheSystem) {
    const struct {
        CryptoKeyType type;
        const char* want;
    } cases[] = {
        {RSA_2048, "Public-Key: (2048 bit)"},
        {ECDSA_P256, "ASN1 OID: prime256v1"},
        {ECDSA_P384, "ASN1 OID: secp384r1"},
        {ECDSA_P521, "ASN1 OID: secp521r1"},
    };
    for (const auto& c : cases) {
        CertificateRequest r(1, "us", "acme", "org1", c.type);
        r.commonName = kCn;
        const std::string text = ReqText(Save(r.GetBase64Request(false, nullptr, nullptr), "r.pem"));
        EXPECT_NE(text.find("self-signature verify OK"), std::string::npos) << c.want;
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
        // OpenSSL prints the RSA signature as sha256WithRSAEncryption and the ECDSA ones as
        // ecdsa-with-SHA256, so both spellings are accepted. The hash stays SHA-256 for the larger
        // curves too.
        EXPECT_TRUE(text.find("sha256With") != std::string::npos || text.find("with-SHA256") != std::string::npos);
    }
    LogCapture log;
    // A number that is no known key type. The constructor takes it without complaint, and only
    // building the request fails: an empty string, no request object and one logged error.
    CertificateRequest bad(1, "", "", "", static_cast<CryptoKeyType>(5));
    bad.commonName = kCn;
    EXPECT_EQ(bad.GetBase64Request(false, nullptr, nullptr), "");
    EXPECT_EQ(bad.GetRequest(), nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateRequest::GetBase64Request: Unknown key type."), 1);
}

TEST_F(CertificateRequestTest, ServerRolesGetARandomCertId) {
    // The id is random, so a single draw would say little; twenty draws check that the three
    // excluded values do not turn up.
    for (int i = 0; i < 20; ++i) {
        CertificateRequest r(4, "", "", "", ECDSA_P256);
        EXPECT_NE(r.certId, 0u);
        EXPECT_NE(r.certId, 0xFFFFFFFFu);
        EXPECT_NE(r.certId, 0xFFFFFFFEu);
    }
    // 1 + 128 + 256 includes none of the server roles that draw an id, so the id stays 0.
    EXPECT_EQ(CertificateRequest(1 | 128 | 256, "", "", "", ECDSA_P256).certId, 0u);
}

TEST_F(CertificateRequestTest, FieldsAreReadBackFromRequestsOfTheOpensslCli) {
    // One key serves for all the requests below, since only their subjects differ.
    const std::string key = W("k.key");
    Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key);
    // Full description: version 1, usage 4, certId 0x11223344, "eu", "o9", "Org".
    Sh("openssl req -new -key " + key + " -subj '/C=us/ST=st/L=city/O=co/OU=dep/CN=" + kCn +
       "/emailAddress=e@x.example/description=" + trusttest::Description(4, 0x11223344, "eu", "o9", "Org") +
       "' -out " + W("full.pem"));
    // The loaders return an object that the caller has to delete, and null on failure.
    std::unique_ptr<CertificateRequest> full(CertificateRequest::LoadFromFile(W("full.pem")));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->commonName, kCn);
    EXPECT_EQ(full->country, "us");
    EXPECT_EQ(full->state, "st");
    EXPECT_EQ(full->city, "city");
    EXPECT_EQ(full->company, "co");
    EXPECT_EQ(full->department, "dep");
    EXPECT_EQ(full->email, "e@x.example");
    EXPECT_EQ(full->certVersion, 1);
    EXPECT_EQ(full->tavoriaCertUse, 4);
    // The id stands in the block as 44332211, lowest byte first. Four different bytes would show a
    // wrong byte order, which a value such as 0x11111111 would hide.
    EXPECT_EQ(full->certId, 0x11223344u);
    EXPECT_EQ(full->region, "eu");
    EXPECT_EQ(full->orgId, "o9");
    EXPECT_EQ(full->organization, "Org");
    EXPECT_TRUE(CertificateRequest::Verify(full->GetRequest()));
    std::string v;
    // Fields are looked up by their long OpenSSL name, so the short form "CN" finds nothing.
    EXPECT_FALSE(CertificateRequest::FindSubjectField("CN", v, full->GetRequest()));
    EXPECT_TRUE(CertificateRequest::FindSubjectField("commonName", v, full->GetRequest()));
    EXPECT_EQ(v, kCn);

    // Only version and usage: a random certId and empty organisation strings.
    Sh("openssl req -new -key " + key + " -subj '/CN=" + kCn + "/description=0000000c" "00000b00" "0100" "0400' -out " +
       W("short.pem"));
    const std::string shortPem = cryptotest::ReadText(W("short.pem"));
    std::unique_ptr<CertificateRequest> brief(CertificateRequest::LoadBase64(shortPem.c_str(), shortPem.size()));
    ASSERT_NE(brief, nullptr);
    EXPECT_EQ(brief->tavoriaCertUse, 4);
    EXPECT_EQ(brief->region, "");
    EXPECT_EQ(brief->organization, "");

    // No description: false, with the subject fields that were found.
    Sh("openssl req -new -key " + key + " -subj '/C=de/CN=" + kCn + "' -out " + W("none.pem"));
    // LoadFromFile gives no object at all when the description is absent. To see which fields had
    // been read by then, Init is called directly below on an object that outlives the failure.
    EXPECT_EQ(CertificateRequest::LoadFromFile(W("none.pem")), nullptr);
    CertificateRequest r(1, "", "", "", ECDSA_P256);
    X509_REQ* none = nullptr;
    {
        FILE* f = std::fopen(W("none.pem").c_str(), "r");
        none = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    EXPECT_FALSE(r.Init(none));
    EXPECT_EQ(r.country, "de");
    EXPECT_EQ(r.commonName, kCn);
    // Init does not take over the request passed to it, so the test frees it.
    X509_REQ_free(none);

    // A description that is not a block, a description that ends early, and no PEM at all.
    Sh("openssl req -new -key " + key + " -subj '/CN=" + kCn + "/description=zz' -out " + W("bad1.pem"));
    // The length 0x0a agrees with the ten bytes present: 4 + 2 + 2 + 2 for the version. The block
    // itself is well formed, but it ends before the usage, and a request needs both.
    Sh("openssl req -new -key " + key + " -subj '/CN=" + kCn + "/description=0000000a00000b000100' -out " +
       W("bad2.pem"));
    EXPECT_EQ(CertificateRequest::LoadFromFile(W("bad1.pem")), nullptr);
    EXPECT_EQ(CertificateRequest::LoadFromFile(W("bad2.pem")), nullptr);
    EXPECT_EQ(CertificateRequest::LoadBase64("not a request", 13), nullptr);
    EXPECT_EQ(CertificateRequest::LoadFromFile(W("missing.pem")), nullptr);

    // A request whose signature was changed fails Verify.
    Sh("openssl req -in " + W("full.pem") + " -outform DER -out " + W("full.der"));
    auto der = cryptotest::ReadFile(W("full.der"));
    // The signature is the last element of a request, so the fifth byte from the end lies inside
    // it. Changing one bit of its value leaves all lengths intact: the request still parses and
    // only the verification fails.
    der[der.size() - 5] ^= 0x01;
    // d2i_X509_REQ moves the pointer it is given past the data it has read, hence a separate one.
    const unsigned char* p = der.data();
    X509_REQ* tampered = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(tampered, nullptr);
    EXPECT_FALSE(CertificateRequest::Verify(tampered));
    X509_REQ_free(tampered);
    EXPECT_FALSE(CertificateRequest::Verify(nullptr));
}

TEST_F(CertificateRequestTest, SigningByOpensslAndSavingMakesThePendingKeyPermanent) {
    CertificateRequest r(1, "us", "acme", "org1", ECDSA_P256);
    r.commonName = kCn;
    // The folder does not exist, so writing fails. The same object can be saved again afterwards,
    // as the next call shows.
    ASSERT_FALSE(r.SaveToFile(W("nodir/x.pem")));
    ASSERT_TRUE(r.SaveToFile(W("req.pem")));
    EXPECT_NE(ReqText(W("req.pem")).find("self-signature verify OK"), std::string::npos);
    const std::string pending = Keys() + "pending/dev.user1.reg.tcom.epem";
    ASSERT_TRUE(std::filesystem::exists(pending));

    // The registry's part, played by the openssl CLI with the registrar signer.
    Sh("openssl x509 -req -days 30 -in " + W("req.pem") + " -CA " + tp.Pem("signer") + " -CAkey " +
       tp.KeyPath("signer") + " -CAcreateserial -out " + W("issued.pem") + " 2>&1");
    X509* x = keytest::Pki::LoadCert(W("issued.pem"));
    ASSERT_NE(x, nullptr);
    CertificateInfo own(x, CertStore::kMyStore);
    X509_free(x);
    // Usage 1 draws no id and the test sets none, so it stays 0. That is why the permanent key
    // file below has no "+id" part in its name.
    EXPECT_EQ(own.mCertId, 0u);
    EXPECT_EQ(own.mRegion, "us");
    // Saving the certificate into the own-identity store is what moves the key out of the pending
    // folder; no separate call to MakePrivateKeyPermanent is needed.
    ASSERT_TRUE(own.SaveToStore(false));
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_TRUE(std::filesystem::exists(Keys() + "dev.user1.reg.tcom.epem"));
    EXPECT_TRUE(CertStore::ValidateKeyPair(CertStore::kMyStore, own.GetCompositeCertName()));
}

TEST_F(CertificateRequestTest, IssuingWithAnIdentitysKeyGivesACertificateOpensslVerifies) {
    // The registrar signer as an identity of this device, its key in the key store.
    X509* sx = keytest::Pki::LoadCert(tp.Pem("signer"));
    ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, sx));
    X509_free(sx);
    EVP_PKEY* sk = keytest::Pki::LoadKey(tp.KeyPath("signer"));
    // Stored under the signer's id 0x41, the same name and id by which the issuer record is looked
    // up next. The key object itself is kept, as it is written to a PEM file further down.
    ASSERT_TRUE(CertStore::SavePrivateKey(sk, "signer.reg.tcom", 0x41, false, nullptr, nullptr));
    CertificateInfo issuer("signer.reg.tcom", 0x41, CertStore::kMyStore);
    ASSERT_NE(issuer.GetX509(), nullptr);

    CertificateRequest r(2, "us", "acme", "org1", RSA_2048);
    r.commonName = "relay1.reg.tcom";
    // The request with its key is built once, and the calls to IssueCert below all work from the
    // same r.
    ASSERT_FALSE(r.GetBase64Request(false, nullptr, nullptr).empty());
    // Times are seconds from now. Starting a minute in the past means the certificate is already
    // valid when it is verified right after being issued.
    TimeClass from(-60);
    TimeClass to(86400);
    std::unique_ptr<X509, decltype(&X509_free)> issued(r.IssueCert(issuer, from, to, nullptr, false), X509_free);
    ASSERT_NE(issued, nullptr);
    WriteAndLoad(issued.get(), W("relay.pem"));
    // Only the root is trusted; the two certificates between it and the relay are passed as
    // untrusted, so openssl has to check each signature on the way up.
    const std::string chain = " -CAfile " + tp.Pem("root") + " -untrusted " + tp.Pem("regroot") + " -untrusted " +
                              tp.Pem("signer") + " ";
    EXPECT_NE(Sh("openssl verify" + chain + W("relay.pem") + " 2>&1").find(": OK"), std::string::npos);
    const std::string text = Sh("openssl x509 -in " + W("relay.pem") + " -noout -text");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Issuer: CN = signer.reg.tcom"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
    // The last argument of IssueCert decides this: false gives an ordinary certificate, true one
    // marked CA:TRUE, as the loop below checks.
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
    // The platform's own validation accepts it as a relay.
    CertificateInfo relay(issued.get(), CertStore::kPeersStore);
    int err = -1;
    EXPECT_TRUE(relay.IsValidTavoriaCert(err, true));
    EXPECT_EQ(relay.mCertId, r.certId);

    // With a key directory: the issuer's PEM key file, read twice (the first read leaves it
    // encrypted in place).
    testsupport::TempDir keyDir;
    // In a key directory the issuer's key is found by file name: the name, '+', the id in hex and
    // ".pem".
    ASSERT_TRUE(CertStore::SavePrivateKeyToPEMFile(sk, keyDir.Path() + "/signer.reg.tcom+41.pem", nullptr));
    EVP_PKEY_free(sk);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<X509, decltype(&X509_free)> again(r.IssueCert(issuer, from, to, keyDir.Path().c_str(), true),
                                                          X509_free);
        ASSERT_NE(again, nullptr) << i;
        WriteAndLoad(again.get(), W("ca.pem"));
        EXPECT_NE(Sh("openssl verify" + chain + W("ca.pem") + " 2>&1").find(": OK"), std::string::npos);
        EXPECT_NE(Sh("openssl x509 -in " + W("ca.pem") + " -noout -text").find("CA:TRUE"), std::string::npos);
    }
    // No key: nothing issued.
    testsupport::TempDir empty;
    // The signer's key is still in the key store, yet nothing is issued: once a key directory is
    // given, only that directory is searched.
    EXPECT_EQ(r.IssueCert(issuer, from, to, empty.Path().c_str(), false), nullptr);
}

TEST_F(CertificateRequestTest, ASelfSignedAuthority) {
    CertificateInfo::OpenTavoriaStores();
    // The cast gives both list elements the type const char*; a bare nullptr next to a string
    // literal would not compile here.
    for (const char* passcode : {static_cast<const char*>(nullptr), "s3cret"}) {
        CertificateRequest r(16, "us", "acme", "org1", ECDSA_P384);
        r.commonName = "root.test.example";
        TimeClass from(-60);
        TimeClass to(86400);
        // No request is built beforehand: with an empty key directory IssueSelfCert provides the
        // key itself, with or without a passcode.
        std::unique_ptr<X509, decltype(&X509_free)> self(r.IssueSelfCert(from, to, passcode, ""), X509_free);
        ASSERT_NE(self, nullptr);
        WriteAndLoad(self.get(), W("self.pem"));
        // The certificate serves as its own trust anchor, so this checks the signature it made
        // over itself.
        EXPECT_NE(Sh("openssl verify -CAfile " + W("self.pem") + " " + W("self.pem") + " 2>&1").find(": OK"),
                  std::string::npos);
        const std::string text = Sh("openssl x509 -in " + W("self.pem") + " -noout -text");
        EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
        EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
        EXPECT_NE(text.find("Issuer: CN = root.test.example"), std::string::npos);
    }
    // A key directory without the key: nothing issued.
    CertificateRequest r(16, "", "", "", ECDSA_P256);
    r.commonName = "root2.test.example";
    TimeClass from(-60);
    TimeClass to(86400);
    LogCapture log;
    // Naming a key directory, here one that was never created, means the key has to be found
    // there. No new key is made in its place, and the call returns null with one error logged.
    EXPECT_EQ(r.IssueSelfCert(from, to, nullptr, W("nokeys")), nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateRequest::IssueSelf failed to retrieve private key"), 1);
}

TEST(CertificateRequestPrint, DebugPrintLines) {
    CertificateRequest r(129, "us", "Acme", "o1", ECDSA_P521);
    r.commonName = "a.b.c.d";
    r.certId = 0x2a;
    std::ostringstream os;
    r.DebugPrint(os, "> ");
    // The whole output is compared, so order, padding and spelling ("orgainization" included) are
    // fixed. The prefix stands before each line, empty fields keep their label, the usage is shown
    // as names and the id in hex.
    EXPECT_EQ(os.str(),
              "> <CertificateRequest>\n"
              "> commonName:      a.b.c.d\n"
              "> email:           \n"
              "> company:         \n"
              "> department:      \n"
              "> city:            \n"
              "> state:           \n"
              "> country:         \n"
              "> certVersion:     1\n"
              "> tavoriaCertUse:  Premium UserAuthentication\n"
              "> certId:          0x2a\n"
              "> keyType:         ECDSA-P521\n"
              "> region:          us\n"
              "> orgainization:   Acme\n"
              "> orgId:           o1\n");
}
