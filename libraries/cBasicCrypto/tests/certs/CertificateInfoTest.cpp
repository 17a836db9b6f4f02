// Certificate records, the four-level trust chain and the trusted roots, against a PKI made with
// the openssl CLI.

#include "TrustFixture.h"

#include "CertType.h"
#include "CertificateInfo.h"
#include "RegistryCalls.h"
#include "TrustedRoots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

using keytest::CountContaining;
using keytest::Sh;
using trusttest::TrustPki;
using trusttest::TrustTest;
using trusttest::ScopedTz;
using trusttest::kRoot;


// ---------------------------------------------------------------------------------------------
// The chain

TEST_F(TrustTest, AValidIdentityValidatesAndOpensslVerifyAgrees) {
    CertificateInfo id = Record("id");
    std::ostringstream chain;
    id.ShowSigningChain(chain);
    EXPECT_EQ(chain.str(), "dev.user1.reg.tcom; signer.reg.tcom; reg.tcom; tavoria.test; \n");
    EXPECT_EQ(id.mUsage, 1);
    EXPECT_EQ(id.mCertId, 0x1fu);
    EXPECT_EQ(id.mIssuerUsage, 64);
    EXPECT_EQ(id.mIssuerCertId, 0x41u);
    int err = -1;
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(id.GetCertType(), BasicCrypto::PeerTavoriaCert);
    EXPECT_EQ(id.GetRegistrar(), "reg.tcom");
    EXPECT_EQ(registry.loads, 0);
    const std::string out = Sh("openssl verify -CAfile " + tp.Pem("root") + " -untrusted " + tp.Pem("regroot") +
                               " -untrusted " + tp.Pem("signer") + " " + tp.Pem("id") + " 2>&1");
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;

    // The intermediate levels pass on their own, and the root passes its pin.
    EXPECT_TRUE(Valid("signer"));
    EXPECT_TRUE(Valid("regroot"));
    EXPECT_TRUE(Record("root", "root").IsTrustedTavoriaRoot());
    EXPECT_EQ(Record("root", "root").GetCertType(), BasicCrypto::RootTavoriaCert);
    EXPECT_EQ(Record("regroot", "Tavoria-Registrar").GetCertType(), BasicCrypto::RegistrarTavoriaCert);
}

TEST_F(TrustTest, ARootWithTheRightNameAndAnotherKeyFailsOnItsThumbprint) {
    tp.Make("fakeroot", kRoot, 16, 0x11, "", true);
    tp.Make("fakereg", "fake.tcom", 32, 0x22, "fakeroot", true);
    tp.Make("fakesigner", "signer.fake.tcom", 64, 0x42, "fakereg", true);
    tp.Make("fakeid", "dev.user2.fake.tcom", 1, 0x2f, "fakesigner", false);
    InstallRoots({"fakeroot"});  // someone put it in place of the real root file
    InstallRegistrar({"fakereg", "fakesigner"});
    LogCapture log;
    EXPECT_FALSE(Record("fakeroot", "root").IsTrustedTavoriaRoot());
    EXPECT_EQ(CountContaining(log, Log::ERR,
                              "Thumb print for Tavoria trusted root certificate and tavoria.test issuer's thumb print do not match."),
              1);
    // The chain check itself refuses it: a root the trust file does not pin is no anchor.
    EXPECT_FALSE(Valid("fakeid"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateInfo::IsValidTavoriaCert (dev.user2.fake.tcom-2f) Not a valid trusted cert"), 1);
    EXPECT_GE(CountContaining(log, Log::ERR, "TrustedRoots: tavoria.test in "), 1);
    // The chain itself is sound to the library: only the pin tells the roots apart.
    const std::string out = Sh("openssl verify -CAfile " + tp.Pem("fakeroot") + " -untrusted " + tp.Pem("fakereg") +
                               " -untrusted " + tp.Pem("fakesigner") + " " + tp.Pem("fakeid") + " 2>&1");
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
}

TEST_F(TrustTest, ARegistrarRootUnderAnUnpinnedRootFails) {
    tp.Make("otherroot", "other.root.test", 16, 0x12, "", true);
    tp.Make("roguereg", "rogue.tcom", 32, 0x23, "otherroot", true);
    tp.Make("roguesigner", "signer.rogue.tcom", 64, 0x43, "roguereg", true);
    tp.Make("rogueid", "dev.user3.rogue.tcom", 1, 0x3f, "roguesigner", false);
    InstallRoots({"root", "otherroot"});
    InstallRegistrar({"roguereg", "roguesigner"});
    LogCapture log;
    EXPECT_FALSE(Valid("rogueid"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateInfo::IsValidTavoriaCert (dev.user3.rogue.tcom-3f) Not a valid trusted cert"), 1);
    EXPECT_GE(CountContaining(log, Log::ERR, "TrustedRoots: other.root.test in "), 1);
    EXPECT_TRUE(Valid("id"));  // the pinned chain is unaffected
}

TEST_F(TrustTest, WrongUsagesFail) {
    // An identity whose issuer is a CA with an end-entity usage instead of a registrar's.
    tp.Make("userca", "userca.reg.tcom", 1, 0x51, "regroot", true);
    tp.Make("badid", "dev.user4.reg.tcom", 1, 0x4f, "userca", false);
    // An identity with no usage bit at all, issued by the real signer.
    tp.Make("nousage", "dev.user5.reg.tcom", 0, 0x5f, "signer", false);
    // A "signer" with the signer usage issued straight by the trusted root.
    tp.Make("rootsigner", "signer.direct.tcom", 64, 0x44, "root", true);
    InstallRegistrar({"userca", "rootsigner"});
    LogCapture log;
    EXPECT_FALSE(Valid("badid"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateInfo::IsValidTavoriaCert (dev.user4.reg.tcom) Issuer userca.reg.tcom not Registrar"), 1);
    EXPECT_FALSE(Valid("nousage"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateInfo::IsValidTavoriaCert: Cert dev.user5.reg.tcom NOT VALID"), 1);
    EXPECT_FALSE(Valid("rootsigner"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "RegistrarSigner signer.direct.tcom-44 not issued by a RegistrarRoot tavoria.test-11"), 1);
    // All three are sound X.509 chains: only the usages are wrong.
    for (const char* n : {"badid", "nousage"}) {
        const std::string out = Sh("openssl verify -CAfile " + tp.Pem("root") + " -untrusted " + tp.Pem("regroot") +
                                   " -untrusted " + tp.Pem("signer") + " -untrusted " + tp.Pem("userca") + " " +
                                   tp.Pem(n) + " 2>&1");
        EXPECT_NE(out.find(": OK"), std::string::npos) << out;
    }
}

TEST_F(TrustTest, AnExpiredIdentityFailsBeforeAnyRegistryUse) {
    tp.Make("expired", "dev.user6.reg.tcom", 1, 0x6f, "signer", false, -86400, -7200);
    LogCapture log;
    EXPECT_FALSE(Valid("expired"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "Certificate is expired or not yet valid: Start Date: "), 1);
    EXPECT_EQ(CountContaining(log, Log::ERR, "(dev.user6.reg.tcom-6f) Not a valid trusted cert"), 1);
    EXPECT_EQ(registry.loads, 0);
    EXPECT_EQ(Record("expired").GetCertType(), BasicCrypto::UntrustedCert);
    const std::string out = Sh("openssl verify -CAfile " + tp.Pem("root") + " -untrusted " + tp.Pem("regroot") +
                               " -untrusted " + tp.Pem("signer") + " " + tp.Pem("expired") + " 2>&1 || true");
    EXPECT_NE(out.find("expired"), std::string::npos) << out;
}

TEST_F(TrustTest, TheExpiryDecisionIsTheSameInEveryTimeZone) {
    // Two hours out of their time frame in UTC: read as local time, either would look valid
    // in a zone eight hours west (expired) or nine hours east (not yet valid) of Greenwich.
    tp.Make("expired", "dev.user6.reg.tcom", 1, 0x6f, "signer", false, -86400, -7200);
    tp.Make("early", "dev.user7.reg.tcom", 1, 0x7f, "signer", false, 7200, 86400);
    const bool haveZones = std::filesystem::exists("/usr/share/zoneinfo/America/Los_Angeles");
    const std::vector<std::string> zones = {
        "UTC", haveZones ? "America/Los_Angeles" : "PST8PDT,M3.2.0,M11.1.0", haveZones ? "Asia/Tokyo" : "JST-9"};
    for (const std::string& zone : zones) {
        SCOPED_TRACE(zone);
        ScopedTz tz(zone);
        EXPECT_FALSE(Record("expired").IsValidTimeFrame());
        EXPECT_FALSE(Record("early").IsValidTimeFrame());
        EXPECT_TRUE(Record("id").IsValidTimeFrame());
        EXPECT_FALSE(Valid("expired"));
        EXPECT_FALSE(Valid("early"));
        EXPECT_TRUE(Valid("id"));
    }
}

TEST_F(TrustTest, AMissingRegistrarFailsAsForAnUnreachableRegistryAndIsThrottled) {
    tp.Make("lonesigner", "signer.lone.tcom", 64, 0x45, "regroot", true);
    tp.Make("loneid", "dev.user8.lone.tcom", 1, 0x8f, "lonesigner", false);
    LogCapture log;
    CertificateInfo id = Record("loneid");
    EXPECT_EQ(CountContaining(log, Log::FATAL, "RegistryRequest failed to retrieve issuer certificate: signer.lone.tcom+45"), 1);
    const int afterLoad = registry.loads;
    EXPECT_GE(afterLoad, 1);
    EXPECT_EQ(id.GetRegistrar(), "lone.tcom");
    int err = -1;
    EXPECT_FALSE(id.IsValidTavoriaCert(err, true));
    EXPECT_EQ(err, -1);  // untouched when the chain check fails
    // A second issuer retrieval within the gate's minute asks nothing and logs nothing.
    CertificateInfo again = Record("loneid");
    EXPECT_EQ(CountContaining(log, Log::FATAL, "RegistryRequest failed to retrieve issuer certificate: signer.lone.tcom+45"), 1);
}

TEST_F(TrustTest, AChainOfCertificatesThatIssueEachOtherStopsLoading) {
    // Two CAs, each issued by the other's name: a loop no chain can close. "b0" only stands
    // in for loop-b.tcom (id 0x62) when loop-a.tcom is issued.
    tp.Make("b0", "loop-b.tcom", 1, 0x62, "", true);
    tp.Make("a", "loop-a.tcom", 1, 0x61, "b0", true);
    tp.Make("b", "loop-b.tcom", 1, 0x62, "a", true);
    InstallRegistrar({"a", "b"});
    LogCapture log;
    CertificateInfo a = Record("a");
    EXPECT_GE(CountContaining(log, Log::ERR, "longer than 8, not loaded"), 1);
}

// ---------------------------------------------------------------------------------------------
// Trusted roots

TEST_F(TrustTest, ATrustFileWritableByOthersIsRefused) {
    struct Case {
        const char* name;
        unsigned mode;
        bool trusted;
    } cases[] = {
        {"root-owned 0644", 0644, true},
        {"root-owned 0600", 0600, true},
        {"writable by others", 0646, false},
        {"writable by the group", 0664, false},
        {"writable by all", 0666, false},
    };
    const std::string line = kRoot + " " + tp.Sha256("root") + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTrust("# trusted roots\n\n" + line, c.mode);
        LogCapture log;
        EXPECT_EQ(Record("root", "root").IsTrustedTavoriaRoot(), c.trusted);
        EXPECT_EQ(TrustedRoots::IsRootName(kRoot), c.trusted);
        EXPECT_EQ(Valid("id"), c.trusted);
        EXPECT_EQ(CountContaining(log, Log::ERR, "refused") > 0, !c.trusted);
    }
}

TEST_F(TrustTest, TrustFilesThatAreNotPlainRootOwnedListsAreRefused) {
    const std::string good = kRoot + " " + tp.Sha256("root") + "\n";
    std::map<std::string, std::list<ThumbPrint>> roots;
    cryptotest::WriteText(trust, good);
    ASSERT_TRUE(TrustedRoots::ReadTrustFile(trust, roots));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[kRoot].front().GetStr(), tp.Sha256("root"));
    EXPECT_EQ(roots[kRoot].front().hashAlgorithm, "sha256");

    // Owned by another user.
    ASSERT_EQ(::chown(trust.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(TrustedRoots::ReadTrustFile(trust, roots));
    EXPECT_TRUE(roots.empty());
    ASSERT_EQ(::chown(trust.c_str(), 0, 0), 0);
    // A link to a good file.
    const std::string link = work.Path() + "/link";
    std::filesystem::create_symlink(trust, link);
    EXPECT_FALSE(TrustedRoots::ReadTrustFile(link, roots));
    // Missing, malformed lines, a thumbprint of another length or with a non-hex digit.
    EXPECT_FALSE(TrustedRoots::ReadTrustFile(work.Path() + "/missing", roots));
    for (const std::string& bad : {good + "stray\n", good + kRoot + " abcd\n",
                                   kRoot + " " + tp.Sha256("root").substr(0, 63) + "g\n",
                                   kRoot + " " + tp.Sha256("root") + " extra\n"}) {
        cryptotest::WriteText(trust, bad);
        EXPECT_FALSE(TrustedRoots::ReadTrustFile(trust, roots)) << bad;
        EXPECT_TRUE(roots.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// TLS

namespace {

// Accepts `count` TLS connections on 127.0.0.1 and records whether each handshake completed
// and whether its peer certificate passed the platform rules.
struct TlsServer {
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int port = 0;
    std::vector<int> accepted;
    std::vector<bool> peerValid;
    std::thread thread;

    explicit TlsServer(SSL_CTX* c) : ctx(c) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(listener, 4);
    }
    void Serve(int count) {
        thread = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                const int fd = ::accept(listener, nullptr, nullptr);
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                const int r = SSL_accept(ssl);
                accepted.push_back(r);
                bool valid = false;
                if (r == 1) {
                    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                        CertificateInfo info(peer, "Tavoria-Peers");
                        int err = 0;
                        valid = info.IsValidTavoriaCert(err, true);
                        X509_free(peer);
                    }
                    SSL_shutdown(ssl);
                }
                peerValid.push_back(valid);
                SSL_free(ssl);
                ::close(fd);
                ERR_clear_error();
            }
        });
    }
    ~TlsServer() {
        if (thread.joinable())
            thread.join();
        ::close(listener);
    }
};

}  // namespace

TEST_F(TrustTest, ATlsServerAcceptsAValidIdentityAndRefusesASelfSignedClient) {
    // The server's own identity, with its key in the key store.
    tp.Make("server", "relay1.reg.tcom", 2, 0x2a, "signer", false);
    {
        X509* x = keytest::Pki::LoadCert(tp.Pem("server"));
        ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-My", x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("server"));
        ASSERT_TRUE(CertStore::SavePrivateKey(k, "relay1.reg.tcom", 0x2a, false, nullptr, nullptr));
        EVP_PKEY_free(k);
    }
    CertificateInfo server("relay1.reg.tcom", 0x2a, "Tavoria-My", false, false);
    ASSERT_NE(server.GetX509(), nullptr);
    EXPECT_EQ(server.GetCertType(), BasicCrypto::PersonalTavoriaCert);

    Sh("openssl req -new -x509 -days 30 -key " + tp.KeyPath("id") + " -subj '/CN=dev.user1.reg.tcom/description=" +
       trusttest::Description(1, 0x1f) + "' -out " + tp.Pem("selfsigned") + " 2>&1");

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_TRUE(server.InitializeSslCtx(ctx));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, CertificateInfo::VerifyCertCallback);
    const std::string rootFile = CertificateInfo::GetRootPath() + "/root-certs.pem";
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, rootFile.c_str(), CertificateInfo::GetRegistrarPath().c_str()), 1);

    LogCapture log;
    {
        TlsServer srv(ctx);
        srv.Serve(2);
        const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(srv.port) +
                                    " -CAfile " + tp.Pem("root") + " -verify_return_error -servername relay1.reg.tcom";
        const std::string good = Sh("echo | timeout 20 " + connect + " -cert " + tp.Pem("id") + " -key " +
                                    tp.KeyPath("id") + " 2>&1 || true");
        Sh("echo | timeout 20 " + connect + " -cert " + tp.Pem("selfsigned") + " -key " + tp.KeyPath("id") +
           " 2>&1 || true");
        srv.thread.join();
        ASSERT_EQ(srv.accepted.size(), 2u);
        EXPECT_EQ(srv.accepted[0], 1) << good;
        EXPECT_TRUE(srv.peerValid[0]);
        EXPECT_NE(srv.accepted[1], 1);
        EXPECT_FALSE(srv.peerValid[1]);
        // The client checked the server's chain up to the root too.
        EXPECT_NE(good.find("Verification: OK"), std::string::npos) << good;
    }
    EXPECT_EQ(CountContaining(log, Log::ERR, "VerifyCertCallback: Cert dev.user1.reg.tcom invalid: self-signed certificate depth: 0"), 1);
    EXPECT_EQ(registry.loads, 0);  // nothing is fetched for a failure at depth 0
    SSL_CTX_free(ctx);
}

TEST_F(TrustTest, InitializeSslCtxRefusesAKeyOfAnotherCertificateAndUnloadsIt) {
    tp.Make("server", "relay2.reg.tcom", 2, 0x2b, "signer", false);
    X509* x = keytest::Pki::LoadCert(tp.Pem("server"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-My", x));
    X509_free(x);
    EVP_PKEY* other = keytest::Pki::LoadKey(tp.KeyPath("id"));
    ASSERT_TRUE(CertStore::SavePrivateKey(other, "relay2.reg.tcom", 0x2b, false, nullptr, nullptr));
    EVP_PKEY_free(other);
    CertificateInfo server("relay2.reg.tcom", 0x2b, "Tavoria-My", false, false);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    LogCapture log;
    EXPECT_FALSE(server.InitializeSslCtx(ctx));
    EXPECT_EQ(CountContaining(log, Log::ERR, "Private key does not match cert relay2.reg.tcom, sha256 thumbprint: " +
                                                 tp.Sha256("server")),
              1);
    EXPECT_FALSE(CertStore::myStores.at("Tavoria-My")->GetKeyCache().HasKey(server.GetCompositeCertName()));
    SSL_CTX_free(ctx);
}

// ---------------------------------------------------------------------------------------------
// Registrar certificates fetched on demand

TEST_F(TrustTest, AMissingRegistrarSignerIsFetchedOnDemandAndTheChainThenValidates) {
    tp.Make("lonesigner", "signer.lone.tcom", 64, 0x45, "regroot", true);
    tp.Make("loneid", "dev.user8.lone.tcom", 1, 0x8f, "lonesigner", false);
    struct Installing : trusttest::CountingRegistry {
        std::string pem;
        std::vector<std::string> asked;
        bool LoadRegistrarCerts(const std::string& name) override {
            ++loads;
            asked.push_back(name);
            X509* x = keytest::Pki::LoadCert(pem);
            const bool ok = CertStore::SaveCertToStore("Tavoria-Registrar", x);
            X509_free(x);
            return ok;
        }
    } installing;
    installing.pem = tp.Pem("lonesigner");
    RegistryCalls::Install(&installing);
    int err = -1;
    CertificateInfo id = Record("loneid");
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
    EXPECT_EQ(installing.asked, (std::vector<std::string>{"signer.lone.tcom"}));
    EXPECT_TRUE(std::filesystem::exists(StoreDir("Tavoria-Registrar") + "/signer.lone.tcom+45.pem"));
    RegistryCalls::Install(&registry);
}

TEST_F(TrustTest, ARegistryAskedLessThanFiveSecondsAgoIsNotAskedAgain) {
    struct Located : trusttest::CountingRegistry {
        std::string GetRegistrarRegistry(const std::string&) override { return "us.registry.test"; }
    } located;
    RegistryCalls::Install(&located);
    tp.Make("lonesigner", "signer.lone.tcom", 64, 0x45, "regroot", true);
    tp.Make("loneid", "dev.user8.lone.tcom", 1, 0x8f, "lonesigner", false);
    CertificateInfo id = Record("loneid");
    const int before = located.loads;
    LogCapture log;
    EXPECT_FALSE(id.GetMissingRegistrarCert(0));
    const int afterFirst = located.loads;
    EXPECT_GT(afterFirst, before);
    EXPECT_FALSE(id.GetMissingRegistrarCert(0));
    EXPECT_EQ(located.loads, afterFirst);
    EXPECT_EQ(CountContaining(log, Log::EVENT,
                              "GetMissingRegistrarCert Cert signer.lone.tcom, registry us.registry.test certs retrieval attempted 0 s ago"),
              1);
    RegistryCalls::Install(&registry);
}

TEST_F(TrustTest, AnIssuerRecordOfAnotherNameIsNotTakenForTheIssuer) {
    CertificateInfo id = Record("id");
    id.mIssuer = std::make_unique<CertificateInfo>(Record("regroot", "Tavoria-Registrar"));
    LogCapture log;
    int err = -1;
    EXPECT_FALSE(id.IsValidTavoriaCert(err, true));
    EXPECT_EQ(CountContaining(log, Log::ERR,
                              "issuer for dev.user1.reg.tcom not loaded, issuer: signer.reg.tcom issuerCertName: reg.tcom"),
              1);
    id.mIssuer.reset();
    EXPECT_FALSE(id.IsValidTavoriaCert(err, true));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertificateInfo::IsValidTavoriaCert: dev.user1.reg.tcom has no issuer"), 1);
    EXPECT_EQ(id.GetRegistrar(), "reg.tcom");  // from the issuer name, "signer." dropped
}

// ---------------------------------------------------------------------------------------------
// What is kept between checks

// A thumbprint is worked out once per certificate object and then taken from what was kept; it
// is always the digest of that certificate's own bytes, as the openssl CLI prints it.
TEST_F(TrustTest, AKeptThumbprintIsTheDigestOfTheCertificatesOwnBytes) {
    CertificateInfo id = Record("id");
    const unsigned long before = CertificateInfo::ThumbPrintsComputed();
    EXPECT_EQ(id.GetThumbPrint("sha256").GetStr(), tp.Sha256("id"));
    EXPECT_EQ(CertificateInfo::ThumbPrintsComputed() - before, 1u);
    CertificateInfo copy = id;  // shares the certificate object, and what was kept on it
    EXPECT_EQ(copy.GetThumbPrint("sha256").GetStr(), tp.Sha256("id"));
    EXPECT_EQ(id.GetThumbPrint("sha256").GetStr(), tp.Sha256("id"));
    EXPECT_EQ(CertificateInfo::ThumbPrintsComputed() - before, 1u);
    // The SHA-1 digest is kept apart from the SHA-256 one.
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1Length = 0;
    ASSERT_EQ(X509_digest(id.GetX509(), EVP_sha1(), sha1, &sha1Length), 1);
    EXPECT_EQ(id.GetThumbPrint("sha1"), ThumbPrint("sha1", sha1Length, sha1));
    EXPECT_EQ(id.GetThumbPrint("sha1"), ThumbPrint("sha1", sha1Length, sha1));
    EXPECT_EQ(CertificateInfo::ThumbPrintsComputed() - before, 2u);
    EXPECT_EQ(id.GetThumbPrint("sha256").GetStr(), tp.Sha256("id"));

    // The peer's certificate replaced in the store by one of the same name and id with another
    // key: the record read from the store now has the new certificate's thumbprint.
    X509* first = keytest::Pki::LoadCert(tp.Pem("id"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Peers", first));
    X509_free(first);
    CertificateInfo stored("dev.user1.reg.tcom", 0x1f, "Tavoria-Peers", false, false);
    EXPECT_EQ(stored.GetThumbPrint("sha256").GetStr(), tp.Sha256("id"));
    tp.Make("idB", "dev.user1.reg.tcom", 1, 0x1f, "signer", false);
    ASSERT_NE(tp.Sha256("idB"), tp.Sha256("id"));
    ASSERT_TRUE(CertStore::RemoveCertFromStore("Tavoria-Peers", DomainName("dev.user1.reg.tcom"), 0x1f));
    X509* second = keytest::Pki::LoadCert(tp.Pem("idB"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Peers", second));
    X509_free(second);
    CertificateInfo replaced("dev.user1.reg.tcom", 0x1f, "Tavoria-Peers", false, false);
    EXPECT_EQ(replaced.GetThumbPrint("sha256").GetStr(), tp.Sha256("idB"));
    EXPECT_EQ(stored.GetThumbPrint("sha256").GetStr(), tp.Sha256("id"));  // the old object is the old cert
}

// The chain check looks for the root file and the issuer's file before it verifies. Seen once,
// a file is known to be there until something changes in its folder or on the way to it; then
// the next check looks again and answers as the files now are: a missing file is fetched.
TEST_F(TrustTest, TheChainChecksFileLookupsSeeEveryChangeOfTheFiles) {
    const std::string signerFile = StoreDir("Tavoria-Registrar") + "/signer.reg.tcom+41.pem";
    const std::string rootFile = StoreDir("root") + "/root-certs.pem";
    ASSERT_TRUE(std::filesystem::exists(signerFile));
    CertificateInfo id = Record("id");
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    unsigned long before = CertificateInfo::TrustFileLookups();
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    EXPECT_EQ(CertificateInfo::TrustFileLookups() - before, 0u) << "known to be there";
    EXPECT_EQ(registry.loads, 0);

    // The issuer's file removed: looked for, missed and fetched, as a first check would.
    const std::string signerPem = cryptotest::ReadText(signerFile);
    ASSERT_EQ(::unlink(signerFile.c_str()), 0);
    before = CertificateInfo::TrustFileLookups();
    id.IsValidTrustedCert(8);
    EXPECT_GE(CertificateInfo::TrustFileLookups() - before, 2u);
    EXPECT_GE(registry.loads, 1);

    // Back as a link to a copy elsewhere: there as stat says, but looked at at every check.
    const std::string elsewhere = work.Path() + "/signer-elsewhere.pem";
    cryptotest::WriteText(elsewhere, signerPem);
    ASSERT_EQ(::symlink(elsewhere.c_str(), signerFile.c_str()), 0);
    int loads = registry.loads;
    id.IsValidTrustedCert(8);
    before = CertificateInfo::TrustFileLookups();
    id.IsValidTrustedCert(8);
    EXPECT_EQ(CertificateInfo::TrustFileLookups() - before, 1u) << "a link is looked at each time";
    EXPECT_EQ(registry.loads, loads) << "the link's file is there";
    // Its target removed (no change in the watched folders): seen missing at once.
    ASSERT_EQ(::unlink(elsewhere.c_str()), 0);
    id.IsValidTrustedCert(8);
    EXPECT_GT(registry.loads, loads);
    ASSERT_EQ(::unlink(signerFile.c_str()), 0);

    // The file back in place: found and known again.
    cryptotest::WriteText(signerFile, signerPem);
    CertificateInfo::gRegistryFetchTimes.clear();
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    loads = registry.loads;
    before = CertificateInfo::TrustFileLookups();
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    EXPECT_EQ(CertificateInfo::TrustFileLookups() - before, 0u);

    // The root file removed: the roots are fetched, as a first check would.
    ASSERT_EQ(::unlink(rootFile.c_str()), 0);
    EXPECT_FALSE(id.IsValidTrustedCert(8));
    EXPECT_GT(registry.loads, loads);

    // The registrar folder renamed away and made again with the file: looked for again.
    InstallRoots({"root"});
    const std::string dir = StoreDir("Tavoria-Registrar");
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    cryptotest::WriteText(signerFile, signerPem);
    before = CertificateInfo::TrustFileLookups();
    id.IsValidTrustedCert(8);
    EXPECT_GE(CertificateInfo::TrustFileLookups() - before, 1u);
}
