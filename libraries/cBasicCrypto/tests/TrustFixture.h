/*
 * Builds a four-link chain, root to regroot to signer to id, in the work directory and spreads it
 * over the places a validation reads. The root's fingerprint goes into the trust file, the root
 * certificate into the root store and the two middle ones into the registrar store, while id stays
 * a plain file that Record() turns into a CertificateInfo. Static state of CertificateInfo and
 * TrustedRoots outlives a test, so it is reset before the chain is made. ScopedTz stands apart and
 * changes the process time zone for one scope.
 */
#pragma once
// The fixture of the trust tests: a temporary HOME and key store, a trust file pinning the test
// root, and the four levels installed (root file, registrar store); the registry is a counting
// stand-in that cannot fetch anything.

#include "TrustPki.h"

#include "CertType.h"
#include "CertificateInfo.h"
#include "RegistryCalls.h"
#include "TrustedRoots.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace trusttest {

inline const std::string kRoot = "tavoria.test";

// Counts the registry calls; answers as a registry that cannot be reached.
struct CountingRegistry : RegistryCalls {
    int loads = 0;
    int reactivations = 0;
    // A test can set this to choose what ReactivateName() answers.
    int reactivateAnswer = RegistryCalls::RegistryNotFound;
    std::string reactivatedKey;
    bool LoadRegistrarCerts(const std::string&) override {
        ++loads;
        return false;
    }
    int ReactivateName(const std::string&, const std::string&, const std::string& keyPath) override {
        ++reactivations;
        reactivatedKey = keyPath;
        return reactivateAnswer;
    }
};

class TrustTest : public keytest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        trust = work.Path() + "/trusted-roots";
        // Needs trust to be set already, because it passes that path to TrustedRoots.
        ResetStatics();
        // Issuers come first: each later certificate is signed with the files of the one named as
        // its issuer.
        tp.Make("root", kRoot, 16, 0x11, "", true);
        tp.Make("regroot", "reg.tcom", 32, 0x21, "root", true);
        tp.Make("signer", "signer.reg.tcom", 64, 0x41, "regroot", true);
        tp.Make("id", "dev.user1.reg.tcom", 1, 0x1f, "signer", false);
        // One line of the trust file is the root's name, a space and its SHA-256 as lower-case hex
        // without colons.
        WriteTrust(kRoot + " " + tp.Sha256("root") + "\n");
        InstallRoots({"root"});
        InstallRegistrar({"regroot", "signer"});
        RegistryCalls::Install(&registry);
    }
    void TearDown() override {
        RegistryCalls::Install(nullptr);
        TrustedRoots::SetTrustFile("");
        ResetStatics();
        StoreFixture::TearDown();
    }
    void ResetStatics() {
        CertificateInfo::gCachedCerts.clear();
        CertificateInfo::gCertQueue.clear();
        CertificateInfo::gIssuerRetrievalGate = 0;
        CertificateInfo::gCallbackGate = 0;
        CertificateInfo::gRegistryFetchTimes.clear();
        TrustedRoots::SetTrustFile(trust);
    }
    void WriteTrust(const std::string& text, unsigned mode = 0644) {
        cryptotest::WriteText(trust, text);
        std::filesystem::permissions(trust, static_cast<std::filesystem::perms>(mode));
        TrustedRoots::SetTrustFile(trust);
    }
    // The root file of the root store holds exactly these certificates.
    void InstallRoots(const std::vector<std::string>& names) {
        std::string all;
        for (const auto& n : names)
            all += cryptotest::ReadText(tp.Pem(n));
        std::filesystem::create_directories(StoreDir("root"));
        cryptotest::WriteText(StoreDir("root") + "/root-certs.pem", all);
        // Loads only after the root file is written, so that the load can find it.
        CertStore::LoadAllStores();
    }
    void InstallRegistrar(const std::vector<std::string>& names) {
        for (const auto& n : names) {
            X509* x = keytest::Pki::LoadCert(tp.Pem(n));
            // A failed ASSERT leaves this helper only; the calling SetUp() carries on.
            ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Registrar", x)) << n;
            X509_free(x);
        }
    }
    CertificateInfo Record(const std::string& name, const std::string& store = "Tavoria-Peers") {
        X509* x = keytest::Pki::LoadCert(tp.Pem(name));
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_NE(x, nullptr) << name;
        CertificateInfo c(x, store);
        X509_free(x);
        return c;
    }
    bool Valid(const std::string& name) {
        int err = -1;
        // Builds a new record for each call and drops the error code; call Record() directly to
        // examine it.
        return Record(name).IsValidTavoriaCert(err, true);
    }

    std::string trust;
    TrustPki tp{work.Path()};
    CountingRegistry registry;
};

// Sets TZ for the life of the object.
class ScopedTz {
public:
    explicit ScopedTz(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) {
            // Remembers that TZ existed, because an empty TZ and an unset one mean different
            // zones.
            mHad = true;
            mOld = old;
        }
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ScopedTz() {
        if (mHad)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool mHad = false;
    std::string mOld;
};

}  // namespace trusttest
