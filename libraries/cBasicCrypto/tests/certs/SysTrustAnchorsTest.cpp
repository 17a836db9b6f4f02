// What root trusts is not the user's to choose: two test PKIs with the same names, the second one
// swapped into the root file and the registrar store in place of the first. Only the roots the
// trust file pins, and what chains to them, are anchors; files of another owner or with a second
// name are refused. Needs root (files handed to another user).

#include "TrustFixture.h"

#include "CertStore.h"
#include "TestSupport.h"
#include "TrustedRoots.h"
#include "UserTree.h"

#include <openssl/x509_vfy.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

using keytest::CountContaining;
using namespace trusttest;

namespace {

constexpr uid_t kUserUid = 61926;

class SysTrustAnchors : public TrustTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        TrustTest::SetUp();
        // The second PKI: the same names and ids, other keys.
        tp.Make("root2", kRoot, 16, 0x11, "", true);
        tp.Make("regroot2", "reg.tcom", 32, 0x21, "root2", true);
        tp.Make("signer2", "signer.reg.tcom", 64, 0x41, "regroot2", true);
        tp.Make("id2", "dev.user1.reg.tcom", 1, 0x1f, "signer2", false);
    }
    // What a TLS handshake of a secure link trusts: the store the sockets are given.
    bool AnchorsAccept(const std::string& leaf, const std::vector<std::string>& chain) {
        X509_STORE* store = TrustedRoots::NewAnchorStore();
        EXPECT_NE(store, nullptr);
        X509* x = keytest::Pki::LoadCert(tp.Pem(leaf));
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (const auto& n : chain)
            sk_X509_push(untrusted, keytest::Pki::LoadCert(tp.Pem(n)));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        const bool ok = X509_STORE_CTX_init(ctx, store, x, untrusted) == 1 && X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(untrusted, X509_free);
        X509_free(x);
        X509_STORE_free(store);
        return ok;
    }
    bool TrustedChain(const std::string& name) { return Record(name).IsValidTrustedCert(8); }
    std::string RootFile() { return StoreDir("root") + "/root-certs.pem"; }
    std::string SignerFile() {
        for (const auto& e : std::filesystem::directory_iterator(StoreDir("Tavoria-Registrar")))
            if (e.path().filename().string().rfind("signer.reg.tcom", 0) == 0 && e.path().extension() == ".pem")
                return e.path().string();
        return {};
    }
    // Waits until the kernel's coarse clock has passed every stamp of the test's files, so that
    // what the next check reads is kept rather than read again (a file stamped in the current
    // tick could still change unseen within it, and is never kept).
    void LetFilesSettle() {
        timespec latest{};
        auto later = [&](const timespec& t) {
            if (t.tv_sec > latest.tv_sec || (t.tv_sec == latest.tv_sec && t.tv_nsec > latest.tv_nsec))
                latest = t;
        };
        auto stamp = [&](const std::string& path) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                later(st.st_mtim);
                later(st.st_ctim);
            }
        };
        stamp(trust);
        for (const auto& e : std::filesystem::recursive_directory_iterator(work.Path()))
            stamp(e.path().string());
        // The stores live in the test's home, which need not be under the work folder.
        for (const char* store : {"root", "Tavoria-Registrar"})
            for (const auto& e : std::filesystem::directory_iterator(StoreDir(store)))
                stamp(e.path().string());
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (now.tv_sec > latest.tv_sec || (now.tv_sec == latest.tv_sec && now.tv_nsec > latest.tv_nsec))
                return;
            ::usleep(1000);
        }
    }
    // The trust file's attributes set again as they are: a change as far as a watch can tell.
    void TouchTrustFile() { ASSERT_EQ(::chmod(trust.c_str(), 0644), 0); }
    // The file's content replaced in place: same inode, and here the same size too.
    static void Overwrite(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
    }
};

TEST_F(SysTrustAnchors, UnchangedFilesAreNotReadAgainAndGiveTheSameAnswers) {
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    const unsigned long parsed = TrustedRoots::FilesParsed();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(AnchorsAccept("id", {}));
        EXPECT_TRUE(TrustedChain("id"));
        EXPECT_TRUE(Valid("id"));
        EXPECT_FALSE(AnchorsAccept("id2", {"regroot2", "signer2"}));
    }
    EXPECT_EQ(TrustedRoots::FilesParsed(), parsed);
}

TEST_F(SysTrustAnchors, RegistrarChainsAreVerifiedOncePerStateOfTheFiles) {
    const std::string signerFile = SignerFile();
    ASSERT_FALSE(signerFile.empty());
    const std::string signer = cryptotest::ReadText(signerFile);
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    unsigned long checks = TrustedRoots::RegistrarChainChecks();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(AnchorsAccept("id", {}));
        EXPECT_TRUE(TrustedChain("id"));
        EXPECT_FALSE(AnchorsAccept("id2", {"regroot2", "signer2"}));
    }
    EXPECT_EQ(TrustedRoots::RegistrarChainChecks(), checks);
    // A registrar file rewritten with the other PKI's signer: verified again, and refused.
    cryptotest::WriteText(signerFile, cryptotest::ReadText(tp.Pem("signer2")));
    EXPECT_FALSE(AnchorsAccept("id", {}));
    EXPECT_GT(TrustedRoots::RegistrarChainChecks(), checks);
    LetFilesSettle();
    EXPECT_FALSE(AnchorsAccept("id", {}));
    checks = TrustedRoots::RegistrarChainChecks();
    EXPECT_FALSE(AnchorsAccept("id", {}));
    EXPECT_EQ(TrustedRoots::RegistrarChainChecks(), checks);
    // Put back by a rename over it: verified again, and trusted.
    const std::string fresh = signerFile + ".tmp";
    cryptotest::WriteText(fresh, signer);
    ASSERT_EQ(::rename(fresh.c_str(), signerFile.c_str()), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    EXPECT_GT(TrustedRoots::RegistrarChainChecks(), checks);
    // The root file holding the other PKI's root: nothing of the registrar store chains to it.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    checks = TrustedRoots::RegistrarChainChecks();
    const std::string root = cryptotest::ReadText(RootFile());
    cryptotest::WriteText(RootFile(), cryptotest::ReadText(tp.Pem("root2")) + root);
    EXPECT_FALSE(AnchorsAccept("id2", {"regroot2", "signer2"}));
    EXPECT_TRUE(AnchorsAccept("id", {}));
    EXPECT_GT(TrustedRoots::RegistrarChainChecks(), checks);
    // The trust file pinning the other root instead: the same root file gives other roots, so
    // the chains are verified again and none holds.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    checks = TrustedRoots::RegistrarChainChecks();
    const std::string pinsRoot2 = kRoot + " " + tp.Sha256("root2") + "\n";
    Overwrite(trust, pinsRoot2);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    EXPECT_GT(TrustedRoots::RegistrarChainChecks(), checks);
}

TEST_F(SysTrustAnchors, UnchangedRegistrarFilesAreNotOpenedAgain) {
    const std::string signerFile = SignerFile();
    ASSERT_FALSE(signerFile.empty());
    const std::string signer = cryptotest::ReadText(signerFile);
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    EXPECT_EQ(testsupport::OpensOf(signerFile, [&] {
                  EXPECT_TRUE(AnchorsAccept("id", {}));
                  EXPECT_TRUE(TrustedChain("id"));
              }),
              0);
    // Rewritten: opened, read and refused at the next check.
    cryptotest::WriteText(signerFile, cryptotest::ReadText(tp.Pem("signer2")));
    EXPECT_GT(testsupport::OpensOf(signerFile, [&] { EXPECT_FALSE(AnchorsAccept("id", {})); }), 0);
    cryptotest::WriteText(signerFile, signer);
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Given a second name: the open's own refusal, although the bytes did not change.
    const std::string second = work.Path() + "/second-name.pem";
    ASSERT_EQ(::link(signerFile.c_str(), second.c_str()), 0);
    EXPECT_GT(testsupport::OpensOf(signerFile, [&] { EXPECT_FALSE(AnchorsAccept("id", {})); }), 0);
    ASSERT_EQ(::unlink(second.c_str()), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Made writable by its group: refused in the same way.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chmod(signerFile.c_str(), 0664), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chmod(signerFile.c_str(), 0644), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
}

// One trust decision (a certificate, then each issuer above it by the usage rules) verifies the
// chain once: its issuers are the very certificates that verification took up to the root.
TEST_F(SysTrustAnchors, OneDecisionVerifiesItsChainOnce) {
    EXPECT_TRUE(Valid("id"));
    CertificateInfo id = Record("id");
    ASSERT_NE(id.mIssuer, nullptr);
    int err = -1;
    TouchTrustFile();  // what the check above kept goes
    unsigned long before = CertificateInfo::ChainVerifications();
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
    EXPECT_EQ(CertificateInfo::ChainVerifications() - before, 1u);
    EXPECT_EQ(err, 0);
    // The next decisions, and a check of each level on its own, are answered by what that one
    // kept while no file changes.
    before = CertificateInfo::ChainVerifications();
    const unsigned long kept = CertificateInfo::KeptTrustVerdicts();
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    EXPECT_TRUE(id.mIssuer->IsValidTrustedCert(8));
    EXPECT_EQ(CertificateInfo::ChainVerifications() - before, 0u);
    EXPECT_EQ(CertificateInfo::KeptTrustVerdicts() - kept, 3u);
    // As a kind, too: after a change, one verification for the whole classification.
    TouchTrustFile();
    before = CertificateInfo::ChainVerifications();
    EXPECT_EQ(id.GetCertType(), BasicCrypto::PeerTavoriaCert);
    EXPECT_EQ(CertificateInfo::ChainVerifications() - before, 1u);
}

// A verdict is kept only while nothing it was reached from can have changed: every change of
// the trusted files, of their folders or of a folder on the way to them makes the next check
// verify again, and it answers as the files now are.
TEST_F(SysTrustAnchors, KeptVerdictsGoWithEveryChangeOnTheWayToTheFiles) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool validAfter;
    };
    const Case cases[] = {
        {"trust file's mode set again", [this] { TouchTrustFile(); }, true},
        {"trust file pins another root",
         [this] { Overwrite(trust, kRoot + " " + tp.Sha256("root2") + "\n"); }, false},
        {"root file rewritten with another root",
         [this] { cryptotest::WriteText(RootFile(), cryptotest::ReadText(tp.Pem("root2"))); }, false},
        {"signer's file handed to the user",
         // The check refuses it, finds the signer in the store and writes it back as root's.
         [this] { ASSERT_EQ(::chown(SignerFile().c_str(), kUserUid, kUserUid), 0); }, true},
        {"registrar folder renamed and made again empty",
         [this] {
             const std::string dir = StoreDir("Tavoria-Registrar");
             ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         },
         false},
        {"certs folder renamed and made again",
         [this] {
             std::string certs = Certs();
             certs.pop_back();
             ASSERT_EQ(::rename(certs.c_str(), (certs + ".old").c_str()), 0);
             ASSERT_EQ(::mkdir(certs.c_str(), 0750), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CertificateInfo id = Record("id");
        EXPECT_TRUE(id.IsValidTrustedCert(8));
        unsigned long before = CertificateInfo::ChainVerifications();
        EXPECT_TRUE(id.IsValidTrustedCert(8));
        EXPECT_EQ(CertificateInfo::ChainVerifications() - before, 0u) << "kept";
        c.change();
        const unsigned long kept = CertificateInfo::KeptTrustVerdicts();
        EXPECT_EQ(id.IsValidTrustedCert(8), c.validAfter);
        EXPECT_EQ(CertificateInfo::KeptTrustVerdicts() - kept, 0u) << "checked again";
    }
}

// A failed check is never kept: each one runs again, with its log lines.
TEST_F(SysTrustAnchors, AFailedCheckIsNeverKept) {
    CertificateInfo id = Record("id");
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    Overwrite(trust, kRoot + " " + tp.Sha256("root2") + "\n");
    // Each check runs its verification (and its retry after a fetch) and says so.
    for (int i = 0; i < 3; ++i) {
        LogCapture log;
        const unsigned long before = CertificateInfo::ChainVerifications();
        EXPECT_FALSE(id.IsValidTrustedCert(8));
        EXPECT_GE(CertificateInfo::ChainVerifications() - before, 1u);
        EXPECT_GE(CountContaining(log, Log::ERR, "CertificateInfo::IsValidTrustedCert dev.user1.reg.tcom"), 1);
    }
    Overwrite(trust, kRoot + " " + tp.Sha256("root") + "\n");
    EXPECT_TRUE(id.IsValidTrustedCert(8));
}

// An issuer whose bytes differ from what the decision's chain check took (here a signer of the
// same name and id with a key of its own) is verified on its own.
TEST_F(SysTrustAnchors, AnIssuerOutsideTheVerifiedChainIsVerifiedOnItsOwn) {
    tp.Make("signerB", "signer.reg.tcom", 64, 0x41, "regroot", true);
    CertificateInfo id = Record("id");
    ASSERT_NE(id.mIssuer, nullptr);
    CertificateInfo other = Record("signerB", "Tavoria-Registrar");
    ASSERT_EQ(other.GetCommonName(), id.mIssuer->GetCommonName());
    id.mIssuer = std::make_unique<CertificateInfo>(other);
    int err = -1;
    const unsigned long before = CertificateInfo::ChainVerifications();
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
    // id's own chain (through the installed signer, up to the root), then signerB's.
    EXPECT_EQ(CertificateInfo::ChainVerifications() - before, 2u);
}

// What one decision verified is not kept past it: the trust file rewritten between two
// decisions of the same record to pin another root is seen by the second.
TEST_F(SysTrustAnchors, TheNextDecisionSeesAChangedTrustFile) {
    CertificateInfo id = Record("id");
    int err = -1;
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
    const std::string pinsRoot = kRoot + " " + tp.Sha256("root") + "\n";
    const std::string pinsRoot2 = kRoot + " " + tp.Sha256("root2") + "\n";
    Overwrite(trust, pinsRoot2);
    EXPECT_FALSE(id.IsValidTavoriaCert(err, true));
    Overwrite(trust, pinsRoot);
    EXPECT_TRUE(id.IsValidTavoriaCert(err, true));
}

TEST_F(SysTrustAnchors, EveryChangeOfTheTrustFileIsSeenAtTheNextCheck) {
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Rewritten in place with a line of the same length that pins another root.
    const std::string pinsRoot = kRoot + " " + tp.Sha256("root") + "\n";
    const std::string pinsRoot2 = kRoot + " " + tp.Sha256("root2") + "\n";
    ASSERT_EQ(pinsRoot.size(), pinsRoot2.size());
    Overwrite(trust, pinsRoot2);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    EXPECT_FALSE(TrustedChain("id"));
    LetFilesSettle();
    EXPECT_FALSE(AnchorsAccept("id", {}));
    Overwrite(trust, pinsRoot);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Made writable by others: refused as a whole at the next check.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chmod(trust.c_str(), 0666), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chmod(trust.c_str(), 0644), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
}

TEST_F(SysTrustAnchors, EveryChangeOfTheRootFileIsSeenAtTheNextCheck) {
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    const unsigned long parsed = TrustedRoots::FilesParsed();
    // Rewritten in place with the other PKI's root.
    const std::string root = cryptotest::ReadText(tp.Pem("root"));
    const std::string root2 = cryptotest::ReadText(tp.Pem("root2"));
    cryptotest::WriteText(RootFile(), root2);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    EXPECT_GT(TrustedRoots::FilesParsed(), parsed);
    // Replaced by another file (a rename over it) holding the right root again.
    LetFilesSettle();
    EXPECT_FALSE(AnchorsAccept("id", {}));
    const std::string fresh = RootFile() + ".new";
    cryptotest::WriteText(fresh, root);
    ASSERT_EQ(::rename(fresh.c_str(), RootFile().c_str()), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Removed: no root at all.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    ASSERT_EQ(::unlink(RootFile().c_str()), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    int roots = 0;
    X509_STORE_free(TrustedRoots::NewAnchorStore(&roots));
    EXPECT_EQ(roots, -1);
}

TEST_F(SysTrustAnchors, EveryChangeOfARegistrarFileIsSeenAtTheNextCheck) {
    const std::string signerFile = SignerFile();
    ASSERT_FALSE(signerFile.empty());
    const std::string signer = cryptotest::ReadText(signerFile);
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Removed: the chain lacks its signer.
    ASSERT_EQ(::unlink(signerFile.c_str()), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    // Added again.
    LetFilesSettle();
    EXPECT_FALSE(AnchorsAccept("id", {}));
    cryptotest::WriteText(signerFile, signer);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Rewritten in place with the other PKI's signer of the same name, which chains to nothing here.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    cryptotest::WriteText(signerFile, cryptotest::ReadText(tp.Pem("signer2")));
    EXPECT_FALSE(AnchorsAccept("id", {}));
    // Replaced by a rename over it, with the right signer again.
    LetFilesSettle();
    EXPECT_FALSE(AnchorsAccept("id", {}));
    const std::string fresh = signerFile + ".tmp";
    cryptotest::WriteText(fresh, signer);
    ASSERT_EQ(::rename(fresh.c_str(), signerFile.c_str()), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // Handed to the user: no longer counts, although its bytes did not change.
    LetFilesSettle();
    EXPECT_TRUE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chown(signerFile.c_str(), kUserUid, kUserUid), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chown(signerFile.c_str(), 0, 0), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
}

TEST_F(SysTrustAnchors, ASecondPkiOfTheSameNamesSwappedInIsRefused) {
    EXPECT_TRUE(TrustedChain("id"));
    EXPECT_TRUE(AnchorsAccept("id", {}));

    // The root file and the registrar files replaced by the second PKI's.
    InstallRoots({"root2"});
    InstallRegistrar({"regroot2", "signer2"});
    {
        LogCapture log;
        EXPECT_FALSE(TrustedChain("id2"));
        EXPECT_FALSE(Valid("id2"));
        EXPECT_GE(CountContaining(log, Log::ERR, "TrustedRoots: tavoria.test in " + RootFile() + " is not a pinned root"), 1);
    }
    EXPECT_FALSE(AnchorsAccept("id2", {}));
    EXPECT_FALSE(AnchorsAccept("id2", {"regroot2", "signer2"}));
    // Even with the second root offered as well as the first, and its registrar in the store.
    InstallRoots({"root", "root2"});
    EXPECT_FALSE(TrustedChain("id2"));
    EXPECT_FALSE(AnchorsAccept("id2", {"signer2", "regroot2"}));

    // The first PKI still works once its files are back.
    InstallRoots({"root"});
    InstallRegistrar({"regroot", "signer"});
    EXPECT_TRUE(TrustedChain("id"));
    EXPECT_TRUE(Valid("id"));
    EXPECT_TRUE(AnchorsAccept("id", {}));
}

TEST_F(SysTrustAnchors, FilesOfAnotherOwnerOrWithASecondNameAreRefused) {
    // A root file of the user's (even with the right roots in it) is refused with its line.
    ASSERT_EQ(::chown(RootFile().c_str(), kUserUid, kUserUid), 0);
    {
        LogCapture log;
        EXPECT_FALSE(TrustedChain("id"));
        EXPECT_GE(CountContaining(log, Log::ERR, "UserTree: refusing " + RootFile() + ", owned by uid 61926"), 1);
    }
    EXPECT_FALSE(AnchorsAccept("id", {}));
    ASSERT_EQ(::chown(RootFile().c_str(), 0, 0), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));

    // A registrar file of the user's does not count; the chain then lacks it.
    const std::string dir = StoreDir("Tavoria-Registrar");
    std::string signerFile;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("signer.reg.tcom", 0) == 0 && e.path().extension() == ".pem")
            signerFile = e.path().string();
    ASSERT_FALSE(signerFile.empty());
    ASSERT_EQ(::chown(signerFile.c_str(), kUserUid, kUserUid), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    // Root's file with a second name (a hard link made elsewhere) is refused too.
    ASSERT_EQ(::chown(signerFile.c_str(), 0, 0), 0);
    const std::string second = work.Path() + "/second-name";
    ASSERT_EQ(::link(signerFile.c_str(), second.c_str()), 0);
    {
        LogCapture log;
        EXPECT_FALSE(AnchorsAccept("id", {}));
        EXPECT_GE(CountContaining(log, Log::ERR, "which has other hard links"), 1);
    }
    ASSERT_EQ(::unlink(second.c_str()), 0);
    EXPECT_TRUE(AnchorsAccept("id", {}));
}

TEST_F(SysTrustAnchors, TheTrustedStoreFoldersAreRoots) {
    // A folder the user made (or was handed by an older version) is taken back for root.
    const std::string dir = StoreDir("Tavoria-Registrar");
    ASSERT_EQ(::chown(dir.c_str(), kUserUid, kUserUid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    CertStore::GetCertStorePath(CertStore::kRegistrarStore, true);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // New registrar files are root's.
    X509* x = keytest::Pki::LoadCert(tp.Pem("signer"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Registrar", x));
    X509_free(x);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << e.path();
    }
}

}  // namespace

// A chain check still takes back a store folder of the user's before it trusts what is in it,
// as it did when it asked for each folder by a walk of its own: the folder is judged on the
// descriptor its files are then read through.
TEST_F(SysTrustAnchors, AChainCheckTakesBackAStoreFolderOfTheUsers) {
    for (const char* store : {"root", "Tavoria-Registrar"}) {
        const std::string dir = StoreDir(store);
        ASSERT_EQ(::chown(dir.c_str(), kUserUid, kUserUid), 0) << dir;
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
        EXPECT_TRUE(TrustedChain("id")) << store;
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << dir;
        EXPECT_EQ(st.st_gid, 0u) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

// A chain check resolves each store folder once: the folder that is judged root's is the one its
// files are read through (no walk of its own before, none to the root file after).
TEST_F(SysTrustAnchors, AChainCheckResolvesEachStoreFolderOnce) {
    EXPECT_TRUE(TrustedChain("id"));
    CertificateInfo id = Record("id");
    TouchTrustFile();  // the check below reads the files again
    unsigned long before = UserTree::Resolutions();
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    EXPECT_EQ(UserTree::Resolutions() - before, 2u);
    // The next one is answered by what it kept: nothing is resolved.
    before = UserTree::Resolutions();
    EXPECT_TRUE(id.IsValidTrustedCert(8));
    EXPECT_EQ(UserTree::Resolutions() - before, 0u);
}

namespace {

// How many certificates the store holds.
int CertsIn(X509_STORE* store) {
    int n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509)
            ++n;
    return n;
}

// Waits (without a time limit of its own: the test's) until the certificate's validity edge
// has passed on the clock the chain check uses.
void WaitPast(const std::string& pem, bool end) {
    X509* x = keytest::Pki::LoadCert(pem);
    ASSERT_NE(x, nullptr);
    const ASN1_TIME* edge = end ? X509_get0_notAfter(x) : X509_get0_notBefore(x);
    while (X509_cmp_current_time(edge) >= 0)
        ::usleep(100 * 1000);
    X509_free(x);
}

}  // namespace

TEST_F(SysTrustAnchors, TheStoreIsSharedWhileItsFilesStayAsTheyWere) {
    X509_STORE* first = TrustedRoots::NewAnchorStore();
    ASSERT_NE(first, nullptr);
    const unsigned long hits = TrustedRoots::SharedStoreHits();
    X509_STORE* again = TrustedRoots::NewAnchorStore();
    EXPECT_EQ(again, first);
    EXPECT_EQ(TrustedRoots::SharedStoreHits(), hits + 1);
    X509_STORE_free(again);
    // A check made meanwhile leaves it as it was, and is answered from it.
    EXPECT_TRUE(AnchorsAccept("id", {}));
    EXPECT_TRUE(TrustedChain("id"));
    X509_STORE* third = TrustedRoots::NewAnchorStore();
    EXPECT_EQ(third, first);
    X509_STORE_free(third);
    X509_STORE_free(first);
}

TEST_F(SysTrustAnchors, ASharedStoreGoesWithAnyChangeOfItsFiles) {
    const std::string signerFile = SignerFile();
    ASSERT_FALSE(signerFile.empty());
    const std::string signer = cryptotest::ReadText(signerFile);
    X509_STORE* kept = TrustedRoots::NewAnchorStore();
    ASSERT_NE(kept, nullptr);
    const int certs = CertsIn(kept);
    EXPECT_EQ(certs, 3);  // root, registrar root, signer
    // The signer removed: the next store is another, without it, and a link's peer fails.
    ASSERT_EQ(::unlink(signerFile.c_str()), 0);
    X509_STORE* without = TrustedRoots::NewAnchorStore();
    EXPECT_NE(without, kept);
    EXPECT_EQ(CertsIn(without), certs - 1);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    // Back again.
    cryptotest::WriteText(signerFile, signer);
    X509_STORE* with = TrustedRoots::NewAnchorStore();
    EXPECT_NE(with, without);
    EXPECT_EQ(CertsIn(with), certs);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    // The trust file no longer pins the root: nothing is trusted.
    WriteTrust(kRoot + " " + tp.Sha256("root2") + "\n");
    int roots = -1;
    X509_STORE* unpinned = TrustedRoots::NewAnchorStore(&roots);
    EXPECT_EQ(roots, 0);
    EXPECT_EQ(CertsIn(unpinned), 0);
    EXPECT_FALSE(AnchorsAccept("id", {}));
    // Its attributes touched: built again, pinning nothing still.
    TouchTrustFile();
    X509_STORE* touched = TrustedRoots::NewAnchorStore(&roots);
    EXPECT_NE(touched, unpinned);
    EXPECT_EQ(roots, 0);
    for (X509_STORE* s : {kept, without, with, unpinned, touched})
        X509_STORE_free(s);
}

TEST_F(SysTrustAnchors, ASharedStoreGoesWhenOneOfItsCertificatesExpires) {
    // A second signer of the registrar that expires a few seconds from now.
    const long long soon = static_cast<long long>(std::time(nullptr) - tp.MadeAt()) + 8;
    tp.Make("short", "signer.reg.tcom", 64, 0x42, "regroot", true, -3600, soon);
    InstallRegistrar({"short"});
    X509_STORE* before = TrustedRoots::NewAnchorStore();
    if (std::time(nullptr) + 1 >= static_cast<std::time_t>(tp.MadeAt() + soon)) {
        X509_STORE_free(before);
        GTEST_SKIP() << "the certificate took too long to make";
    }
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(CertsIn(before), 4);
    X509_STORE* same = TrustedRoots::NewAnchorStore();
    EXPECT_EQ(same, before);
    X509_STORE_free(same);
    WaitPast(tp.Pem("short"), true);
    // Nothing changed on disk, but the expired signer no longer chains: not kept.
    const unsigned long hits = TrustedRoots::SharedStoreHits();
    X509_STORE* after = TrustedRoots::NewAnchorStore();
    EXPECT_EQ(TrustedRoots::SharedStoreHits(), hits);
    EXPECT_NE(after, before);
    EXPECT_EQ(CertsIn(after), 3);
    EXPECT_TRUE(AnchorsAccept("id", {}));
    X509_STORE_free(after);
    X509_STORE_free(before);
}

TEST_F(SysTrustAnchors, ACertificateNotYetValidIsInTheFirstStoreMadeAfterItsStart) {
    const long long soon = static_cast<long long>(std::time(nullptr) - tp.MadeAt()) + 8;
    tp.Make("later", "signer.reg.tcom", 64, 0x43, "regroot", true, soon, 30 * 86400);
    InstallRegistrar({"later"});
    X509_STORE* before = TrustedRoots::NewAnchorStore();
    if (std::time(nullptr) + 1 >= static_cast<std::time_t>(tp.MadeAt() + soon)) {
        X509_STORE_free(before);
        GTEST_SKIP() << "the certificate took too long to make";
    }
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(CertsIn(before), 3);  // not yet valid: it does not chain
    WaitPast(tp.Pem("later"), false);
    X509_STORE* after = TrustedRoots::NewAnchorStore();
    EXPECT_NE(after, before);
    EXPECT_EQ(CertsIn(after), 4);
    X509_STORE_free(after);
    X509_STORE_free(before);
}
