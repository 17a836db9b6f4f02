#include "StoreFixture.h"

#include "MacKeyStore.h"
#include "EncryptedData.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using cryptotest::Bytes;
using cryptotest::Hex;
using keytest::CountContaining;
using keytest::Pki;
using keytest::Sh;
namespace fs = std::filesystem;

namespace {

class KeyFilesTest : public keytest::StoreFixture {
protected:
    // An identity in "Tavoria-My": certificate and its key file <name>.key in the work dir.
    void Identity(const std::string& file, const std::string& cn, unsigned certId) {
        pki.Cert(file, cn, certId);
        X509* x = Pki::LoadCert(W(file + ".pem"));
        ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-My", x));
        X509_free(x);
    }
    EVP_PKEY* Key(const std::string& file) { return Pki::LoadKey(W(file + ".key")); }
    // Writes a plain key file in the keys directory with the given mode.
    std::string PlainKey(const std::string& file, const std::string& stem, unsigned mode,
                         const std::string& pass = "") {
        fs::create_directories(Keys());
        const std::string path = Keys() + stem + ".pem";
        if (pass.empty())
            fs::copy_file(W(file + ".key"), path, fs::copy_options::overwrite_existing);
        else
            Sh("openssl pkey -in " + W(file + ".key") + " -aes256 -passout pass:" + pass + " -out " + path);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The clear text of an ".epem" file, decrypted with the openssl CLI and the data key.
    std::string OpensslDecrypt(const std::string& epem) {
        const std::string text = cryptotest::ReadText(epem);
        const Bytes block = cryptotest::FromHex(text.substr(8));
        size_t at = 4;
        while (block.at(at) != 0) ++at;
        at += 1 + 4;                                                  // NUL, key bits
        const size_t f = block[at] | block[at + 1] << 8;               // front pad
        const size_t b = block[at + 2] | block[at + 3] << 8;           // back pad
        const size_t m = block[at + 4] | block[at + 5] << 8 | block[at + 6] << 16 |
                         static_cast<size_t>(block[at + 7]) << 24;     // M
        at += 8;
        cryptotest::WriteFile(W("c.bin"), Bytes(block.begin() + static_cast<long>(at),
                                                block.begin() + static_cast<long>(at + f + b + m)));
        const Bytes key = cryptotest::ReadFile(keystore.ItemPath("Tavoria-DataKey"));
        Sh("openssl enc -d -aes-256-cbc -K " + Hex(key) + " -iv 0 -in " + W("c.bin") + " -out " +
           W("p.bin") + " 2>/dev/null");
        const std::string plain = cryptotest::ReadText(W("p.bin"));
        return plain.substr(f, plain.size() - f - b);
    }
};

const CompositeCertName kName(DomainName("dev.user1.acme.tcom"), 0x1f);

}  // namespace

TEST_F(KeyFilesTest, AnEpemFileDecryptsWithOpensslToAPkcs8KeyThatOpensslReads) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    ASSERT_TRUE(CertStore::SavePrivateKey(k, "Dev.User1.Acme.Tcom", 0x1f, false, nullptr, nullptr));
    const std::string epem = Keys() + "dev.user1.acme.tcom+1f.epem";
    ASSERT_TRUE(IsFile(epem));
    EXPECT_EQ(Mode(epem), 0600u);
    const std::string pem = OpensslDecrypt(epem);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;  // PKCS#8, no cipher
    cryptotest::WriteText(W("out.pem"), pem);
    EXPECT_EQ(Sh("openssl pkey -in " + W("out.pem") + " -pubout"),
              Sh("openssl pkey -in " + W("k.key") + " -pubout"));
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, AnEmptyPassPhraseSavesWhatNoPassPhraseSaves) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    ASSERT_TRUE(CertStore::EncryptAndSavePrivateKey(k, W("a.epem"), nullptr));
    ASSERT_TRUE(CertStore::EncryptAndSavePrivateKey(k, W("b.epem"), ""));
    EXPECT_EQ(OpensslDecrypt(W("a.epem")), OpensslDecrypt(W("b.epem")));
    // With a pass phrase the clear text is an encrypted PKCS#8 key.
    ASSERT_TRUE(CertStore::EncryptAndSavePrivateKey(k, W("c.epem"), "pw"));
    EXPECT_EQ(OpensslDecrypt(W("c.epem")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EVP_PKEY* back = nullptr;
    EXPECT_TRUE(CertStore::GetAndDecryptPrivateKey(&back, W("c.epem"), "pw"));
    EXPECT_EQ(EVP_PKEY_eq(back, k), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, KeysAreReadByCompositeName) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    Identity("b", "dev.user1.acme.tcom", 0);
    EVP_PKEY* ka = Key("a");
    EVP_PKEY* kb = Key("b");
    ASSERT_TRUE(CertStore::SavePrivateKey(ka, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    ASSERT_TRUE(CertStore::SavePrivateKey(kb, "dev.user1.acme.tcom", 0, false, nullptr, nullptr));
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom.epem"));
    EVP_PKEY* got = nullptr;
    ASSERT_TRUE(CertStore::GetPrivateKey("Tavoria-My", kName, &got, nullptr));
    EXPECT_EQ(EVP_PKEY_eq(got, ka), 1);
    EVP_PKEY_free(got);
    got = nullptr;
    ASSERT_TRUE(CertStore::GetPrivateKey("Tavoria-My", CompositeCertName(DomainName("dev.user1.acme.tcom"), 0), &got, nullptr));
    EXPECT_EQ(EVP_PKEY_eq(got, kb), 1);
    EVP_PKEY_free(got);
    EXPECT_TRUE(CertStore::ValidateKeyPair("Tavoria-My", kName));
    EVP_PKEY_free(ka);
    EVP_PKEY_free(kb);
}

TEST_F(KeyFilesTest, APlainKeyWithGroupAccessIsRefusedAnd0600BecomesEpem) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    const std::string plain = PlainKey("a", "dev.user1.acme.tcom+1f", 0640);
    {
        LogCapture log;
        EVP_PKEY* k = nullptr;
        EXPECT_FALSE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(CountContaining(log, Log::ERR, "dev.user1.acme.tcom+1f.pem allow group or world access"), 1);
        EXPECT_TRUE(IsFile(plain));
        EXPECT_FALSE(fs::exists(Keys() + "dev.user1.acme.tcom+1f.epem"));
    }
    ::chmod(plain.c_str(), 0600);
    EVP_PKEY* k = nullptr;
    ASSERT_TRUE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
    EVP_PKEY* expected = Key("a");
    EXPECT_EQ(EVP_PKEY_eq(k, expected), 1);
    EXPECT_FALSE(fs::exists(plain));
    const std::string epem = Keys() + "dev.user1.acme.tcom+1f.epem";
    ASSERT_TRUE(IsFile(epem));
    EXPECT_EQ(Mode(epem), 0600u);
    EXPECT_TRUE(CertStore::HasLocalPrivateKey(kName));
    // The converted file reads back after the cache is dropped.
    CertStore::UnloadPrivateKey("Tavoria-My", kName);
    EVP_PKEY* again = nullptr;
    ASSERT_TRUE(CertStore::GetPrivateKey("Tavoria-My", kName, &again, nullptr));
    EXPECT_EQ(EVP_PKEY_eq(again, expected), 1);
    for (EVP_PKEY* p : {k, expected, again}) EVP_PKEY_free(p);
}

TEST_F(KeyFilesTest, APlainKeyThatIsALinkIsRefused) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    fs::create_directories(Keys());
    ::chmod(W("a.key").c_str(), 0600);
    fs::create_symlink(W("a.key"), Keys() + "dev.user1.acme.tcom+1f.pem");
    LogCapture log;
    EVP_PKEY* k = nullptr;
    EXPECT_FALSE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
    EXPECT_FALSE(fs::exists(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "is not a regular file"), 1);
}

TEST_F(KeyFilesTest, PassPhrasesOfPlainKeyFiles) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    PlainKey("a", "dev.user1.acme.tcom+1f", 0600, "right");
    LogCapture log;
    EVP_PKEY* k = nullptr;
    EXPECT_FALSE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
    EXPECT_EQ(CountContaining(log, Log::ERR, "Failed to retrieve private key, is passcode required?"), 1);
    EXPECT_FALSE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, "wrong"));
    EXPECT_EQ(CountContaining(log, Log::ERR, "Failed to retrieve private key, check your passcode."), 1);
    ASSERT_TRUE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, "right"));
    EVP_PKEY_free(k);
    // Converted with the same pass phrase: the encrypted file holds an encrypted PKCS#8 key.
    EXPECT_EQ(OpensslDecrypt(Keys() + "dev.user1.acme.tcom+1f.epem").rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
}

TEST_F(KeyFilesTest, AKeyIsDecryptedOncePerStoreUntilUnloaded) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    EVP_PKEY* ka = Key("a");
    ASSERT_TRUE(CertStore::SavePrivateKey(ka, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    EXPECT_TRUE(CertStore::LoadPrivateKey("Tavoria-My", kName, nullptr));
    EXPECT_TRUE(CertStore::myStores.at("Tavoria-My")->GetKeyCache().HasKey(kName));
    // Served from the cache even with its file gone.
    fs::rename(Keys() + "dev.user1.acme.tcom+1f.epem", W("saved.epem"));
    EVP_PKEY* k = nullptr;
    ASSERT_TRUE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
    EXPECT_EQ(EVP_PKEY_eq(k, ka), 1);
    EVP_PKEY_free(k);
    k = nullptr;
    CertStore::UnloadPrivateKey("Tavoria-My", kName);
    EXPECT_FALSE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
    fs::rename(W("saved.epem"), Keys() + "dev.user1.acme.tcom+1f.epem");
    EXPECT_TRUE(CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr));
    EVP_PKEY_free(k);
    EVP_PKEY_free(ka);
}

TEST_F(KeyFilesTest, GetKeysRemovesAnOwnCertificateOnlyWhenNoKeyFileExists) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    {
        LogCapture log;
        EXPECT_FALSE(CertStore::GetKeys("Tavoria-My", kName, &pub, &priv, true));
        EXPECT_EQ(CountContaining(log, Log::INFO, "PrivateKey not found, removing dev.user1.acme.tcom+1f"), 1);
    }
    EXPECT_EQ(pub, nullptr);
    EXPECT_EQ(priv, nullptr);
    EXPECT_EQ(CertStore::CertCount("Tavoria-My"), 0u);
    EXPECT_FALSE(fs::exists(StoreDir("Tavoria-My") + "/dev.user1.acme.tcom+1f.pem"));

    // In another store nothing is removed.
    pki.Cert("p", "peer.acme.tcom", 3);
    X509* x = Pki::LoadCert(W("p.pem"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Peers", x));
    X509_free(x);
    const CompositeCertName peer(DomainName("peer.acme.tcom"), 3);
    EXPECT_FALSE(CertStore::GetKeys("Tavoria-Peers", peer, &pub, &priv, false));
    EXPECT_EQ(CertStore::CertCount("Tavoria-Peers"), 1u);
    // Only the public key: no key file is looked at, and the answer is the certificate's key.
    EXPECT_TRUE(CertStore::GetKeys("Tavoria-Peers", peer, &pub, nullptr, false));
    EVP_PKEY* expected = Key("p");
    EXPECT_EQ(EVP_PKEY_eq(pub, expected), 1);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(expected);
}

TEST_F(KeyFilesTest, AnExistingButUnreadableKeyKeepsItsCertificateAndFile) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    EVP_PKEY* ka = Key("a");
    ASSERT_TRUE(CertStore::SavePrivateKey(ka, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    EVP_PKEY_free(ka);
    // The data key is gone (a new computer, a damaged key store): the file cannot be decrypted.
    std::string err;
    ASSERT_TRUE(MacKeyStore::DeleteKey("Tavoria-DataKey", err));
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    LogCapture log;
    EXPECT_FALSE(CertStore::GetKeys("Tavoria-My", kName, &pub, &priv, true));
    EXPECT_EQ(CountContaining(log, Log::ERR, "PrivateKey dev.user1.acme.tcom+1f exists but cannot be read"), 1);
    EXPECT_EQ(CountContaining(log, Log::INFO, "PrivateKey not found, removing"), 0);
    EXPECT_EQ(CertStore::CertCount("Tavoria-My"), 1u);
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EXPECT_TRUE(IsFile(StoreDir("Tavoria-My") + "/dev.user1.acme.tcom+1f.pem"));
    // A damaged key file is kept the same way.
    cryptotest::WriteText(Keys() + "dev.user1.acme.tcom+1f.epem", "00000010damaged");
    EXPECT_FALSE(CertStore::GetKeys("Tavoria-My", kName, &pub, &priv, true));
    EXPECT_EQ(CertStore::CertCount("Tavoria-My"), 1u);
}

TEST_F(KeyFilesTest, GetKeysWithAKeyOfAnotherCertificateFailsTheMatch) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    pki.Key("other");
    EVP_PKEY* other = Key("other");
    ASSERT_TRUE(CertStore::SavePrivateKey(other, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    LogCapture log;
    EXPECT_FALSE(CertStore::GetKeys("Tavoria-My", kName, &pub, &priv, true));
    EXPECT_EQ(pub, nullptr);
    EXPECT_EQ(priv, nullptr);
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertStore::ValidateKeysMatch: Match FAILED."), 1);
    EXPECT_TRUE(CertStore::GetKeys("Tavoria-My", kName, &pub, &priv, false));
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    EVP_PKEY_free(other);
}

TEST_F(KeyFilesTest, RemovingAnOwnCertificateDeletesItsEpemAndCachedKeyButPeersTouchNoKey) {
    Identity("a", "dev.user1.acme.tcom", 0x1f);
    EVP_PKEY* ka = Key("a");
    ASSERT_TRUE(CertStore::SavePrivateKey(ka, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    ASSERT_TRUE(CertStore::LoadPrivateKey("Tavoria-My", kName, nullptr));
    PlainKey("a", "dev.user1.acme.tcom+1f", 0600);  // a plain file is not touched
    X509* x = Pki::LoadCert(W("a.pem"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Peers", x));
    X509_free(x);
    ASSERT_TRUE(CertStore::RemoveCertFromStore("Tavoria-Peers", DomainName("dev.user1.acme.tcom"), 0x1f));
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom+1f.epem"));
    ASSERT_TRUE(CertStore::RemoveCertFromStore("Tavoria-My", DomainName("dev.user1.acme.tcom"), 0x1f));
    EXPECT_FALSE(fs::exists(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom+1f.pem"));
    EXPECT_FALSE(CertStore::myStores.at("Tavoria-My")->GetKeyCache().HasKey(kName));
    EVP_PKEY_free(ka);
}

TEST_F(KeyFilesTest, APendingKeyBecomesThePermanentPlusCertIdFile) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    ASSERT_TRUE(CertStore::SavePrivateKey(k, "dev.user1.acme.tcom", 0, true, nullptr, nullptr));
    const std::string pending = Keys() + "/pending/dev.user1.acme.tcom.epem";
    ASSERT_TRUE(IsFile(pending));
    EXPECT_EQ(Mode(Keys() + "pending"), 0750u);
    std::string path;
    EXPECT_TRUE(CertStore::HasPendingKey(kName, path));
    EXPECT_EQ(path, pending);
    EXPECT_FALSE(CertStore::HasLocalPrivateKey(kName));
    ASSERT_TRUE(CertStore::MakePrivateKeyPermanent(kName));
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EXPECT_TRUE(Entries(Keys() + "pending").empty());
    EXPECT_TRUE(CertStore::HasLocalPrivateKey(kName));
    EXPECT_FALSE(CertStore::HasPendingKey(kName, path));
    EXPECT_TRUE(path.empty());
    CertStore::DeletePendingKey(CompositeCertName(DomainName("dev.user1.acme.tcom"), 0));  // nothing left
    EVP_PKEY* back = nullptr;
    ASSERT_TRUE(CertStore::GetAndDecryptPrivateKey(&back, Keys() + "dev.user1.acme.tcom+1f.epem", nullptr));
    EXPECT_EQ(EVP_PKEY_eq(back, k), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, WithoutAPendingKeyAnExistingPermanentFileIsLeftAlone) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    ASSERT_TRUE(CertStore::SavePrivateKey(k, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    const std::string before = cryptotest::ReadText(Keys() + "dev.user1.acme.tcom+1f.epem");
    LogCapture log;
    EXPECT_FALSE(CertStore::MakePrivateKeyPermanent(kName));
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertStore::MakePrivateKeyPermanent PrivateKey dev.user1.acme.tcom+1f not pending"), 1);
    EXPECT_EQ(cryptotest::ReadText(Keys() + "dev.user1.acme.tcom+1f.epem"), before);
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, HasLocalPrivateKeyIgnoresPlainFilesAndNamesAreLowerCased) {
    pki.Key("k");
    PlainKey("k", "dev.user1.acme.tcom+1f", 0600);
    EXPECT_FALSE(CertStore::HasLocalPrivateKey(kName));
    cryptotest::WriteText(Keys() + "Dev.User1.Acme.Tcom.epem", "x");
    cryptotest::WriteText(Keys() + "lower.epem", "y");
    CertStore::ConvertKeyNamesToLowerCase();
    EXPECT_TRUE(IsFile(Keys() + "dev.user1.acme.tcom.epem"));
    EXPECT_FALSE(fs::exists(Keys() + "Dev.User1.Acme.Tcom.epem"));
    EXPECT_EQ(cryptotest::ReadText(Keys() + "lower.epem"), "y");
}

TEST_F(KeyFilesTest, UnsafeKeyNamesAreRefused) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    LogCapture log;
    for (const char* name : {"", "..", "../../evil", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CertStore::SavePrivateKey(k, name, 0, false, nullptr, nullptr));
        EXPECT_FALSE(CertStore::SavePrivateKey(k, name, 0, true, nullptr, nullptr));
        EXPECT_FALSE(CertStore::MakePrivateKeyPermanent(CompositeCertName(DomainName(name), 0)));
    }
    EXPECT_FALSE(fs::exists(home.Path() + "/.tavoria/evil.epem"));
    EXPECT_FALSE(fs::exists(home.Path() + "/evil.epem"));
    EXPECT_FALSE(fs::exists(Keys() + "a"));
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, ALinkPlantedWhereAKeyFileIsWrittenIsRefused) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    fs::create_directories(Keys());
    cryptotest::WriteText(W("victim"), "untouched");
    fs::create_symlink(W("victim"), Keys() + "dev.user1.acme.tcom+1f.epem");
    fs::create_symlink(W("victim"), Keys() + "plain.pem");
    EXPECT_FALSE(CertStore::SavePrivateKey(k, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    EXPECT_FALSE(CertStore::SavePrivateKeyToPEMFile(k, Keys() + "plain.pem", nullptr));
    EXPECT_EQ(cryptotest::ReadText(W("victim")), "untouched");
    EXPECT_TRUE(IsLink(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, PlainKeyFilesAreWritten0600AndReadBack) {
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    ::umask(0);
    ASSERT_TRUE(CertStore::SavePrivateKeyToPEMFile(k, W("plain.pem"), "pw"));
    ::umask(022);
    EXPECT_EQ(Mode(W("plain.pem")), 0600u);
    EXPECT_NE(cryptotest::ReadText(W("plain.pem")).find("ENCRYPTED"), std::string::npos);
    EVP_PKEY* back = nullptr;
    ASSERT_TRUE(CertStore::GetPrivateKeyFromPEMFile(&back, W("plain.pem"), "pw"));
    EXPECT_EQ(EVP_PKEY_eq(back, k), 1);
    EXPECT_FALSE(fs::exists(W("plain.pem")));  // converted
    EXPECT_TRUE(IsFile(W("plain.epem")));
    EVP_PKEY_free(back);
    EVP_PKEY_free(k);
}

// Owners can only be changed by root.
class SysKeyFiles : public KeyFilesTest {};

TEST_F(SysKeyFiles, AKeyStoreOwnedByAnotherUserIsRefusedAndNothingIsWritten) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    fs::create_directories(keystore.Dir());
    ::chmod(keystore.Dir().c_str(), 0700);
    ASSERT_EQ(::chown(keystore.Dir().c_str(), 65534, 65534), 0);
    pki.Key("k");
    EVP_PKEY* k = Key("k");
    LogCapture log;
    EXPECT_FALSE(CertStore::SavePrivateKey(k, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    EXPECT_GE(CountContaining(log, Log::ERR, "owned by uid 65534"), 1);
    EXPECT_EQ(CountContaining(log, Log::ERR, "CertStore::EncryptAndSavePrivateKey EncryptedData failed to load encryption key."), 1);
    EXPECT_TRUE(Entries(keystore.Dir()).empty());
    EXPECT_FALSE(fs::exists(Keys() + "dev.user1.acme.tcom+1f.epem"));
    EVP_PKEY_free(k);
}

TEST_F(KeyFilesTest, ConcurrentUsersShareOneLoadAndSeeEveryCertificate) {
    for (int i = 0; i < 4; ++i) pki.Cert("c" + std::to_string(i), "peer" + std::to_string(i) + ".acme.tcom", i + 1);
    pki.Key("k");
    EVP_PKEY* key = Key("k");
    ASSERT_TRUE(CertStore::SavePrivateKey(key, "dev.user1.acme.tcom", 0x1f, false, nullptr, nullptr));
    Identity("own", "dev.user1.acme.tcom", 0x1f);
    Reset();  // the next users load the registry from disk, all at once
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                X509* x = Pki::LoadCert(W("c" + std::to_string(i) + ".pem"));
                if (!CertStore::SaveCertToStore("Tavoria-Peers", x)) ++failures;
                X509_free(x);
                EVP_PKEY* k = nullptr;
                if (!CertStore::GetPrivateKey("Tavoria-My", kName, &k, nullptr)) ++failures;
                EVP_PKEY_free(k);
                CertStore::CertList l = CertStore::GetCertsFromStore("Tavoria-Peers");
                for (X509* c : l) X509_free(c);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CertStore::CertCount("Tavoria-Peers"), 4u);
    EXPECT_EQ(Entries(StoreDir("Tavoria-Peers")).size(), 8u);  // four files, four links
    EVP_PKEY_free(key);
}

// A process without the right to lock memory still caches keys; the failure is logged.
TEST_F(SysKeyFiles, AFailedMlockIsLoggedAndTheKeyIsStillCached) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op that always succeeds";
#endif
    pki.Key("k");
    EVP_PKEY* key = Key("k");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(10);
        LogCapture log;
        KeyStore cache;
        const CompositeCertName name(DomainName("a.b"), 0);
        cache.AddKey(name, key);
        EVP_PKEY* got = cache.GetKey(name);
        const bool cached = got != nullptr && EVP_PKEY_eq(got, key) == 1;
        const bool logged = CountContaining(log, Log::ERR, "KeyStore::AddKey: mlock failed") == 1;
        _exit(cached && logged ? 0 : (cached ? 11 : 12));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EVP_PKEY_free(key);
}
