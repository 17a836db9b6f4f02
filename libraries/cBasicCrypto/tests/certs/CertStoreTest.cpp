/*
 * Drives CertStore's registry of named stores against real directories and checks that memory and
 * disk agree. Certificates made with the openssl CLI get in by two routes: Save hands them to the
 * registry, which writes a file and a hash link, while Copy and Sh put files straight into a
 * store's directory for a later load to read. A first lookup loads what the directories hold, so
 * in several tests the files must be in place before the first Count or Save. The last test leaves
 * the stores and checks how KeyStore shares private keys.
 */
#include "StoreFixture.h"

#include <algorithm>
#include <fstream>

using keytest::CountContaining;
using keytest::Pki;
using keytest::Sh;
namespace fs = std::filesystem;

namespace {

// Count and CountAll reduce the returned lists to numbers, so that tests can compare sizes without
// having to free certificates themselves.
class CertStoreTest : public keytest::StoreFixture {
protected:
    // Saves the certificate file into the store through the registry.
    bool Save(const std::string& store, const std::string& pem) {
        // Saving does not take over the caller's reference. The certificate is freed here right
        // after the call, and later lookups still find it in the store.
        X509* x = Pki::LoadCert(pem);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns bool.
        EXPECT_NE(x, nullptr) << pem;
        const bool ok = CertStore::SaveCertToStore(store, x);
        X509_free(x);
        return ok;
    }
    size_t Count(const std::string& store, const std::string& name) {
        // The false turns off the registrar fetch, so the count shows just what the store already
        // holds.
        CertStore::CertList l = CertStore::GetCertsFromStore(store, DomainName(name), false);
        const size_t n = l.size();
        // The list carries references that belong to the caller, so they are released once the
        // size has been taken.
        for (X509* x : l) X509_free(x);
        return n;
    }
    size_t CountAll(const std::string& store) {
        CertStore::CertList l = CertStore::GetCertsFromStore(store);
        const size_t n = l.size();
        for (X509* x : l) X509_free(x);
        return n;
    }
    // Bypasses the registry: the file lands on disk while memory knows nothing of it. Parent
    // directories are created first, so a store directory need not exist yet.
    void Copy(const std::string& from, const std::string& to) {
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
};

}  // namespace

TEST_F(CertStoreTest, HashLinksAreOpensslSubjectHashesAndTheStoreServesAsCaPath) {
    pki.Ca("ca", "registrar.acme.tcom");
    const std::string leaf = pki.Cert("leaf", "dev.user1.acme.tcom", 0x1f, "ca");
    ASSERT_TRUE(Save("Tavoria-Registrar", W("ca.pem")));

    const std::string dir = StoreDir("Tavoria-Registrar");
    // OpenSSL looks up an issuer in a CApath directory by the hash of its subject name, with a
    // number after the dot to tell colliding hashes apart. Under any other name the verify tool
    // would not find the certificate.
    const std::string link = dir + "/" + SubjectHash(W("ca.pem")) + ".0";
    ASSERT_TRUE(IsLink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link).string(), dir + "/registrar.acme.tcom.pem");
    EXPECT_EQ(Mode(dir), 0700u);
    // The verify tool finds the issuer through the link.
    const std::string out = Sh("openssl verify -CApath " + dir + " " + leaf + " 2>&1");
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
    // And the leaf is refused without the store.
    testsupport::TempDir empty;
    // The two "no" options shut out the default trust locations, so the empty directory is the
    // only place an issuer could come from and the failure proves that the link above did the
    // work.
    EXPECT_NE(testsupport::Shell("openssl verify -no-CApath -no-CAfile -CApath " + empty.Path() + " " + leaf).status, 0);
}

// The certificate id becomes a hex suffix after a plus sign: 0x1f gives "+1f", and id 0 gives no
// suffix at all.
TEST_F(CertStoreTest, FileNamesAreLowerCaseCompositeNames) {
    pki.Cert("a", "Dev.User1.Acme.Tcom", 0x1f);
    pki.Cert("b", "Dev.User1.Acme.Tcom", 0);
    ASSERT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    ASSERT_TRUE(Save("Tavoria-Peers", W("b.pem")));
    const std::string dir = StoreDir("Tavoria-Peers");
    EXPECT_TRUE(IsFile(dir + "/dev.user1.acme.tcom+1f.pem"));
    EXPECT_TRUE(IsFile(dir + "/dev.user1.acme.tcom.pem"));
    // CertCount counts distinct names, while a lookup by name returns the certificates under it,
    // hence 1 here and 2 on the next line.
    EXPECT_EQ(CertStore::CertCount("Tavoria-Peers"), 1u);  // one name, two certificates
    // Lookup ignores case. Removal does not, as the RemoveCert test shows.
    EXPECT_EQ(Count("Tavoria-Peers", "DEV.user1.acme.tcom"), 2u);
    // The file holds the certificate itself.
    EXPECT_EQ(Sh("openssl x509 -noout -fingerprint -in " + dir + "/dev.user1.acme.tcom+1f.pem"),
              Sh("openssl x509 -noout -fingerprint -in " + W("a.pem")));
}

TEST_F(CertStoreTest, SavingTwiceKeepsOneFileOneLinkOneCopyAndANewIdAddsAFile) {
    pki.Cert("a", "peer.acme.tcom", 7);
    ASSERT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    ASSERT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    const std::string dir = StoreDir("Tavoria-Peers");
    const std::string hash = SubjectHash(W("a.pem"));
    // The whole directory is compared, so a second link such as ".1" for the same certificate
    // would fail too. The hash is hex digits and therefore sorts before "peer".
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{hash + ".0", "peer.acme.tcom+7.pem"}));
    EXPECT_EQ(Count("Tavoria-Peers", "peer.acme.tcom"), 1u);

    // The same name under another id is a further certificate and not a replacement: the count
    // goes from 1 to 2 and both files stay.
    pki.Cert("b", "peer.acme.tcom", 8);
    ASSERT_TRUE(Save("Tavoria-Peers", W("b.pem")));
    EXPECT_EQ(Count("Tavoria-Peers", "peer.acme.tcom"), 2u);
    EXPECT_TRUE(IsFile(dir + "/peer.acme.tcom+8.pem"));
}

TEST_F(CertStoreTest, ACapitalisedNameReplacesAnOlderFileThatDiffersOnlyInCase) {
    pki.Cert("a", "Peer.Acme.Tcom", 9);
    const std::string dir = StoreDir("Tavoria-Peers");
    // The mixed-case file is planted before the registry is used. On a case-sensitive file system
    // it could live on beside the lower-case one, leaving two files for one certificate.
    fs::create_directories(dir);
    Copy(W("a.pem"), dir + "/Peer.Acme.Tcom+9.pem");
    ASSERT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    EXPECT_FALSE(fs::exists(dir + "/Peer.Acme.Tcom+9.pem"));
    EXPECT_TRUE(IsFile(dir + "/peer.acme.tcom+9.pem"));
}

TEST_F(CertStoreTest, LoadingReadsPemFilesWithSeveralCertsButLinksOnlySingleOnes) {
    pki.Cert("c1", "one.acme.tcom", 1);
    pki.Cert("c2", "two.acme.tcom", 2);
    pki.Cert("c3", "three.acme.tcom", 3);
    pki.Cert("c4", "four.acme.tcom", 4);
    const std::string dir = StoreDir("Tavoria-Peers");
    fs::create_directories(dir);
    // A hash link stands for one subject, so this file of three certificates gets none, while
    // b.pem with its single certificate does.
    Sh("cat " + W("c1.pem") + " " + W("c2.pem") + " " + W("c3.pem") + " > " + dir + "/a.pem");
    Copy(W("c4.pem"), dir + "/b.pem");
    // Never read: a CA bundle, anything whose path has "ca.pem", and links named "*.0".
    pki.Cert("x", "hidden.acme.tcom", 5);
    Copy(W("x.pem"), dir + "/ca.pem");
    // Here "ca.pem" sits in the middle of the name, which shows that the match is on a substring
    // and not on the whole file name.
    Copy(W("x.pem"), dir + "/myca.pem.bak.pem");
    fs::create_symlink(W("x.pem"), dir + "/12345678.0");

    CertStore::LoadAllStores();
    CertStore::storesInitialized = true;
    // Three from a.pem and one from b.pem. The hidden certificate lies in the directory under
    // three names and adds nothing.
    EXPECT_EQ(CountAll("Tavoria-Peers"), 4u);
    EXPECT_EQ(Count("Tavoria-Peers", "hidden.acme.tcom"), 0u);
    EXPECT_TRUE(IsLink(dir + "/" + SubjectHash(W("c4.pem")) + ".0"));
    for (const char* c : {"c1.pem", "c2.pem", "c3.pem"})
        EXPECT_FALSE(fs::exists(dir + "/" + SubjectHash(W(c)) + ".0")) << c;
}

TEST_F(CertStoreTest, OfTwoFilesWithTheSameNameAndIdTheOneReadLastStays) {
    pki.Cert("a", "same.acme.tcom", 3);
    pki.Cert("b", "same.acme.tcom", 3);
    const std::string dir = StoreDir("Tavoria-Peers");
    Copy(W("a.pem"), dir + "/x.pem");
    Copy(W("b.pem"), dir + "/y.pem");
    // Name and id together identify a certificate in memory, so the second file replaces the first
    // instead of adding to it. Ids 7 and 8 of one name, in an earlier test, count as two.
    EXPECT_EQ(Count("Tavoria-Peers", "same.acme.tcom"), 1u);
}

TEST_F(CertStoreTest, SaveStoreWritesFirstThenRemovesOnlyStaleFilesAndKeepsRootFiles) {
    pki.Cert("r1", "root1.tavoria", 0);
    pki.Cert("r2", "root2.tavoria", 0);
    const std::string dir = StoreDir("root");
    fs::create_directories(dir);
    Sh("cat " + W("r1.pem") + " " + W("r2.pem") + " > " + dir + "/root-certs.pem");
    Copy(W("r1.pem"), dir + "/ca.pem");
    { std::ofstream(dir + "/notes.txt") << "not a certificate"; }
    // This lookup loads the store, so it has to come before the stale files are planted. Loaded
    // along with the others, the old certificate would be in memory and no longer stale. ca.pem
    // repeats the first root and does not raise the count.
    ASSERT_EQ(CountAll("root"), 2u);

    // A stale certificate file and link of a certificate no longer in memory.
    pki.Cert("old", "old.tavoria", 0);
    Copy(W("old.pem"), dir + "/old.tavoria.pem");
    fs::create_symlink(dir + "/old.tavoria.pem", dir + "/" + SubjectHash(W("old.pem")) + ".0");

    // Works from memory: the two roots get a file and a link of their own, and the old
    // certificate's file and link go. The bundle, ca.pem and the text file stay.
    CertStore::myStores.at("root")->SaveStore();
    const std::vector<std::string> expected = [&] {
        std::vector<std::string> v = {"ca.pem", "notes.txt", "root-certs.pem", "root1.tavoria.pem",
                                      "root2.tavoria.pem", SubjectHash(W("r1.pem")) + ".0",
                                      SubjectHash(W("r2.pem")) + ".0"};
        // Entries returns names in sorted order, and where the two hashes fall among the others is
        // known only at run time.
        std::sort(v.begin(), v.end());
        return v;
    }();
    EXPECT_EQ(Entries(dir), expected);
}

TEST_F(CertStoreTest, RemoveCertIsCaseSensitiveAndIdZeroRemovesAllOfTheName) {
    pki.Cert("a", "peer.acme.tcom", 1);
    pki.Cert("b", "peer.acme.tcom", 2);
    pki.Cert("c", "other.acme.tcom", 1);
    for (const char* f : {"a.pem", "b.pem", "c.pem"}) ASSERT_TRUE(Save("Tavoria-Peers", W(f)));
    // The capital P is enough to miss. The call returns false and both certificates stay.
    EXPECT_FALSE(CertStore::RemoveCertFromStore("Tavoria-Peers", DomainName("Peer.acme.tcom"), 0));
    EXPECT_EQ(Count("Tavoria-Peers", "peer.acme.tcom"), 2u);
    EXPECT_TRUE(CertStore::RemoveCertFromStore("Tavoria-Peers", DomainName("peer.acme.tcom"), 2));
    EXPECT_EQ(Count("Tavoria-Peers", "peer.acme.tcom"), 1u);
    // Id 0 acts as a wildcard here, although on saving it is an ordinary id whose file has no
    // suffix. Only id 1 is left by now, and it goes.
    EXPECT_TRUE(CertStore::RemoveCertFromStore("Tavoria-Peers", DomainName("peer.acme.tcom"), 0));
    EXPECT_EQ(Count("Tavoria-Peers", "peer.acme.tcom"), 0u);
    const std::string dir = StoreDir("Tavoria-Peers");
    // Removal takes the file and the link with it, so only the pair of the other name is left.
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{SubjectHash(W("c.pem")) + ".0", "other.acme.tcom+1.pem"}));
    EXPECT_FALSE(CertStore::RemoveCertFromStore("no-such-store", DomainName("x"), 0));
}

TEST_F(CertStoreTest, APasswordlessPfxLoadsTheLeafAndItsChain) {
    pki.Ca("ca", "registrar.acme.tcom");
    pki.Cert("leaf", "dev.user1.acme.tcom", 0x2a, "ca");
    const std::string dir = StoreDir("Tavoria-My");
    fs::create_directories(dir);
    Sh("openssl pkcs12 -export -in " + W("leaf.pem") + " -inkey " + W("leaf.key") + " -certfile " +
       W("ca.pem") + " -passout pass: -out " + dir + "/import.pfx 2>&1");
    // The lookup loads the store and reads the .pfx beside any .pem files. The chain's CA becomes
    // an entry in the same store as the leaf.
    EXPECT_EQ(Count("Tavoria-My", "dev.user1.acme.tcom"), 1u);
    EXPECT_EQ(Count("Tavoria-My", "registrar.acme.tcom"), 1u);
    CertStore::CertList l = CertStore::CertStore::GetCertsFromPFX(dir + "/import.pfx");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(std::string(CertStore::GetCommonName(l.front())), "dev.user1.acme.tcom");  // leaf first
    EXPECT_EQ(CertStore::GetCertId(l.front()), 0x2au);
    for (X509* x : l) X509_free(x);
}

TEST_F(CertStoreTest, APfxWithAPassPhraseYieldsNothingAndLogsTheParseFailure) {
    pki.Cert("leaf", "dev.user1.acme.tcom", 1);
    Sh("openssl pkcs12 -export -in " + W("leaf.pem") + " -inkey " + W("leaf.key") +
       " -passout pass:secret -out " + W("p.pfx") + " 2>&1");
    LogCapture log;
    // Failure shows as an empty list and a log line, not as an exception. The log tells the causes
    // apart: "parse" for a well-formed file that the pass phrase keeps shut, "open" for one that
    // is not PKCS#12 at all.
    EXPECT_TRUE(CertStore::GetCertsFromPFX(W("p.pfx")).empty());
    EXPECT_EQ(CountContaining(log, Log::ERR, "Failed to parse PKCS12 file " + W("p.pfx")), 1);
    // Not a PKCS#12 file at all, and a truncated one.
    cryptotest::WriteText(W("junk.pfx"), "not der");
    EXPECT_TRUE(CertStore::GetCertsFromPFX(W("junk.pfx")).empty());
    EXPECT_EQ(CountContaining(log, Log::ERR, "Failed to open PKCS12 file " + W("junk.pfx")), 1);
    std::string der = cryptotest::ReadText(W("p.pfx"));
    cryptotest::WriteText(W("cut.pfx"), der.substr(0, der.size() / 2));
    EXPECT_TRUE(CertStore::GetCertsFromPFX(W("cut.pfx")).empty());
}

TEST_F(CertStoreTest, TruncatedPemFilesYieldTheWholeCertificatesBeforeTheCut) {
    pki.Cert("a", "one.acme.tcom", 1);
    pki.Cert("b", "two.acme.tcom", 2);
    const std::string both = cryptotest::ReadText(W("a.pem")) + cryptotest::ReadText(W("b.pem"));
    const size_t firstEnd = cryptotest::ReadText(W("a.pem")).size();
    // The cuts fall at nothing, in the first header, inside the first END line, inside the second
    // certificate, and 30 bytes before the end, which takes away the whole 26-byte second END
    // line.
    for (size_t cut : {size_t{0}, size_t{10}, firstEnd - 5, firstEnd + 40, both.size() - 30}) {
        cryptotest::WriteText(W("t.pem"), both.substr(0, cut));
        CertStore::CertList l = CertStore::GetCertsFromPEM(W("t.pem"));
        // A certificate counts only with its END line complete. The last two cuts lie past
        // firstEnd and give 1, the first three give 0.
        EXPECT_EQ(l.size(), cut >= firstEnd ? 1u : 0u) << cut;
        for (X509* x : l) X509_free(x);
    }
}

TEST_F(CertStoreTest, TheIssuerFilterDropsCertificatesReadFromPem) {
    // Kept: issued by a CA whose description carries a usage and id. Dropped: issued by a
    // registry root (usage 16) with certificate id 0, and issued by a CA without a description.
    pki.Ca("ca", "registrar.acme.tcom");
    pki.Cert("a", "kept.acme.tcom", 1, "ca");
    // Self-signed, so this description belongs to the subject that then issues the second
    // certificate, and the filter judges that certificate by its issuer.
    Sh("openssl req -new -x509 -days 30 -key " + pki.Key("badroot") + " -subj '/CN=root.acme.tcom/description=" +
       std::string("00000013") + "0000" + "0b00" + "0100" + "1000" + "00000000" + "000000" +
       "' -addext basicConstraints=critical,CA:TRUE -out " + W("badroot.pem") + " 2>&1");
    pki.Cert("b", "dropped.acme.tcom", 2, "badroot");
    Sh("openssl req -new -x509 -days 30 -key " + pki.Key("plain") + " -subj '/CN=plain.acme.tcom' -out " +
       W("plain.pem") + " 2>&1");
    pki.Cert("c", "alsodropped.acme.tcom", 3, "plain");
    // The kept certificate and the two to be dropped share one file, so the filter has to work on
    // single certificates and not on the file as a whole.
    Sh("cat " + W("a.pem") + " " + W("b.pem") + " " + W("c.pem") + " > " + W("ab.pem"));
    CertStore::CertList l = CertStore::GetCertsFromPEM(W("ab.pem"));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(std::string(CertStore::GetCommonName(l.front())), "kept.acme.tcom");
    for (X509* x : l) X509_free(x);
}

TEST_F(CertStoreTest, UnsafeCommonNamesNeverBecomeFileNames) {
    // Certificates whose common names hold exactly these bytes (the CLI cannot write some).
    auto make = [](const std::string& cn) {
        X509* x = X509_new();
        EVP_PKEY* k = EVP_EC_gen("P-256");
        X509_NAME* n = X509_get_subject_name(x);
        // The length is passed explicitly, so the bytes go in as they are, control characters
        // included.
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0);
        X509_set_issuer_name(x, n);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, k);
        // Signing comes last because the signature covers the names, dates and key set above.
        X509_sign(x, k, EVP_sha256());
        EVP_PKEY_free(k);
        return x;
    };
    for (const std::string& cn : {std::string(".."), std::string("."), std::string("a/b"),
                                 std::string("../../escape"), std::string("x\x01y"),
                                 std::string("line\nbreak")}) {
        SCOPED_TRACE(cn);
        X509* x = make(cn);
        LogCapture log;
        EXPECT_FALSE(CertStore::SaveCertToStore("Tavoria-Peers", x));
        // One refusal gives one log line, and the certificate still belongs to the caller, who
        // frees it below.
        EXPECT_EQ(CountContaining(log, Log::ERR, "not a safe file name"), 1);
        X509_free(x);
    }
    EXPECT_TRUE(Entries(StoreDir("Tavoria-Peers")).empty());
    // The directories above the store are checked as well, since "../../escape" with ".pem" added
    // would land outside it.
    EXPECT_FALSE(fs::exists(Certs() + "escape.pem"));
    EXPECT_FALSE(fs::exists(home.Path() + "/.tavoria/escape.pem"));
    EXPECT_FALSE(CertStore::IsSafeFileName(""));
    // The explicit length 3 keeps the NUL inside the string. Built from the literal alone it would
    // end at "a" and pass as an ordinary name.
    EXPECT_FALSE(CertStore::IsSafeFileName(std::string("a\0b", 3)));
    EXPECT_FALSE(CertStore::IsSafeFileName("tab\there"));
    EXPECT_TRUE(CertStore::IsSafeFileName("dev.user1.acme.tcom+1f"));
}

TEST_F(CertStoreTest, ALinkPlantedAtACertificateFileIsNotWrittenThrough) {
    pki.Cert("a", "peer.acme.tcom", 7);
    const std::string dir = StoreDir("Tavoria-Peers");
    fs::create_directories(dir);
    cryptotest::WriteText(W("target"), "untouched");
    // The link sits at exactly the path the save will use, so opening that path for writing
    // without removing it first would overwrite the target.
    fs::create_symlink(W("target"), dir + "/peer.acme.tcom+7.pem");
    LogCapture log;
    // The lower-case name matches, so the older entry (the link itself) is removed first, and
    // the new file is created afresh: the link's target is never written.
    EXPECT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    EXPECT_EQ(cryptotest::ReadText(W("target")), "untouched");
    EXPECT_TRUE(IsFile(dir + "/peer.acme.tcom+7.pem"));
}

TEST_F(CertStoreTest, RegistrarFetchHappensOnceForAMissingNameAndNeverForAnUnknownStore) {
    int fetches = 0;
    pki.Ca("ca", "registrar.acme.tcom");
    // Stands in for the registry service: it counts the calls and supplies the CA. It saves into
    // the registry from inside a running lookup, so GetCertsFromStore has to bear being re-entered
    // and must look again after the callback returns.
    struct Fetcher : RegistryCalls {
        int& fetches;
        std::string ca;
        Fetcher(int& f, std::string p) : fetches(f), ca(std::move(p)) {}
        bool LoadRegistrarCerts(const std::string& name) override {
            ++fetches;
            EXPECT_EQ(name, "registrar.acme.tcom");
            X509* x = Pki::LoadCert(ca);
            const bool ok = CertStore::SaveCertToStore("Tavoria-Registrar", x);
            X509_free(x);
            return ok;
        }
    } fetcher(fetches, W("ca.pem"));
    RegistryCalls::Install(&fetcher);
    // The store has to exist, though empty, for the fetch to happen. The unknown store further
    // down returns an empty list without one.
    CertStore::CreateStore("Tavoria-Registrar");
    CertStore::CertList l =
        CertStore::GetCertsFromStore("Tavoria-Registrar", DomainName("registrar.acme.tcom"), true);
    EXPECT_EQ(fetches, 1);
    // The same call that triggered the fetch already returns the fetched certificate.
    EXPECT_EQ(l.size(), 1u);
    for (X509* x : l) X509_free(x);
    EXPECT_TRUE(CertStore::GetCertsFromStore("unknown", DomainName("registrar.acme.tcom"), true).empty());
    EXPECT_TRUE(CertStore::GetCertsFromStore("Tavoria-Peers", DomainName("x"), true).empty());
    EXPECT_EQ(fetches, 1);
}

TEST_F(CertStoreTest, ClearingTheRegistryKeepsItEmptyUntilTheNextLoad) {
    pki.Cert("a", "peer.acme.tcom", 7);
    ASSERT_TRUE(Save("Tavoria-My", W("a.pem")));
    EXPECT_TRUE(CertStore::StoreExists("Tavoria-My"));
    // Clears memory only. The files stay on disk, which is why the next load brings the store
    // back.
    CertStore::ClearAllStores();
    EXPECT_FALSE(CertStore::StoreExists("Tavoria-My"));
    CertStore::LoadAllStores();
    EXPECT_TRUE(CertStore::StoreExists("Tavoria-My"));
    EXPECT_EQ(CertStore::GetStores(), (std::list<std::string>{"Tavoria-My"}));
    // Unlike clearing, this removes the store's directory too, so a later load could not restore
    // it.
    CertStore::DeleteCertStore("Tavoria-My");
    EXPECT_FALSE(CertStore::StoreExists("Tavoria-My"));
    EXPECT_FALSE(fs::exists(StoreDir("Tavoria-My")));
}

TEST_F(CertStoreTest, RemoveCertificateFileDeletesFileAndLinkInEveryStore) {
    pki.Cert("a", "Peer.Acme.Tcom", 0x10);
    ASSERT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    ASSERT_TRUE(Save("Tavoria-Registrar", W("a.pem")));
    X509* x = Pki::LoadCert(W("a.pem"));
    LogCapture log;
    // The mixed-case name still leads to the lower-case file. The link is named by the subject
    // hash, which the caller has to supply because the name and id do not yield it.
    CertStore::RemoveCertificateFile("Peer.Acme.Tcom", 0x10, X509_subject_name_hash(x));
    X509_free(x);
    EXPECT_TRUE(Entries(StoreDir("Tavoria-Peers")).empty());
    EXPECT_TRUE(Entries(StoreDir("Tavoria-Registrar")).empty());
    // Two stores lose their files, but a single event is logged for the call.
    EXPECT_EQ(CountContaining(log, Log::EVENT, "RemoveCertificateFile: "), 1);
    EXPECT_EQ(Count("Tavoria-Peers", "peer.acme.tcom"), 1u);  // memory unchanged
}

TEST_F(CertStoreTest, PrintShowsTheStoreAndCertificateBlocks) {
    pki.Cert("a", "peer.acme.tcom", 0x1f);
    ASSERT_TRUE(Save("Tavoria-Peers", W("a.pem")));
    std::ostringstream out;
    CertStore::PrintStore(out, "Tavoria-Peers");
    const std::string s = out.str();
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(s.rfind("[CERT STORE]\n    Name = Tavoria-Peers\n    # certs = 1\n[CERTIFICATE]\n", 0), 0u) << s;
    // The id is printed in hex after the slash, 0x1f as "1f". The issuer line repeats the subject
    // because the certificate was made without a CA and is self-signed.
    EXPECT_NE(s.find("subject: peer.acme.tcom/1f\n"), std::string::npos) << s;
    EXPECT_NE(s.find("issuer: peer.acme.tcom/1f\n"), std::string::npos) << s;
    const std::string serial = Sh("openssl x509 -noout -serial -in " + W("a.pem"));  // hex
    EXPECT_NE(s.find("serial #: "), std::string::npos);
    EXPECT_NE(s.find("public key: \n"), std::string::npos);
    (void)serial;
}

TEST_F(CertStoreTest, KeyCacheHandsOutCountedReferencesThatOutliveTheirEntry) {
    KeyStore cache;
    EVP_PKEY* k1 = Pki::LoadKey(pki.Key("k1"));
    EVP_PKEY* k2 = Pki::LoadKey(pki.Key("k2"));
    const CompositeCertName name(DomainName("a.b"), 1);
    cache.AddKey(name, k1);
    EVP_PKEY* g1 = cache.GetKey(name);
    EVP_PKEY* g2 = cache.GetKey(name);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(g1, g2);  // the one parsed key, not a new parse per request
    EXPECT_NE(g1, k1);  // but not the caller's own object
    EXPECT_EQ(EVP_PKEY_eq(g1, k1), 1);
    // Adding under a name already in use replaces the entry. Only the cache's hold on the first
    // key ends; g1 and g2 keep theirs.
    cache.AddKey(name, k2);
    EVP_PKEY* g3 = cache.GetKey(name);
    EXPECT_EQ(EVP_PKEY_eq(g3, k2), 1);
    // The replaced entry's key is still whole for its holders, and still signs.
    EXPECT_EQ(EVP_PKEY_eq(g1, k1), 1);
    {
        const unsigned char msg[] = "held across a replace";
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t sigLen = 0;
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, g1), 1);
        // With a null signature buffer the call reports the room a signature needs, through
        // sigLen.
        EXPECT_EQ(EVP_DigestSign(md, nullptr, &sigLen, msg, sizeof msg), 1);
        EXPECT_GT(sigLen, 0u);
        EVP_MD_CTX_free(md);
    }
    cache.DeleteKey(name);
    EXPECT_EQ(cache.GetKey(name), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(g3, k2), 1);
    cache.AddKey(name, k1);
    // Called on the class and not on the object, yet the local cache is emptied as well.
    KeyStore::ClearAllStores();
    EXPECT_EQ(cache.GetKey(name), nullptr);
    // g1 and g2 are the same pointer but two counted references, so freeing both is right and not
    // a double free.
    for (EVP_PKEY* k : {k1, k2, g1, g2, g3}) EVP_PKEY_free(k);
}
