// The root daemon's files in a user's folder, attacked as a local user would attack them. The
// home belongs to a throw-away user; beside it lies a root-only folder of root's 0600 files. Each
// test plays one of the user's moves (a link planted or swapped in, a FIFO, a file of their own,
// a hostile archive, a permissive creation mask) against the daemon's own writers, running as
// root, and then finds the root-only folder unchanged (owner, mode, inode, size and content of
// everything in it) and the writers still working in the untouched home. The packet-filter
// moves run in a network namespace of their own. Needs root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "Firewall.h"
#include "HostileHome.h"
#include "KeyTestUtil.h"
#include "Log.h"
#include "OsUtils.h"
#include "ZipUnzip.h"

namespace {

using testsupport::HostileHome;
using testsupport::Swapper;

constexpr long kSwaps = 10000;
const std::string kKey = BaseOsUtils::ConnectionSettingsKey;

struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

// Sets an environment variable for the life of the object.
struct Env {
    Env(const char* n, const char* v) : name(n) {
        if (const char* o = std::getenv(n))
            old = o;
        ::setenv(n, v, 1);
    }
    ~Env() {
        if (old)
            ::setenv(name, old->c_str(), 1);
        else
            ::unsetenv(name);
    }
    const char* name;
    std::optional<std::string> old;
};

struct stat Lstat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

bool Exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

class SysUsersFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        home = std::make_unique<HostileHome>();
        // A key name that the lower-case conversion would rename onto root's "passwd".
        const std::string upper = home->Target() + "/Passwd";
        std::ofstream(upper) << "root's own Passwd\n";
        ::chmod(upper.c_str(), 0600);
        before = home->Snapshot();
        CertStore::ClearAllStores();
        CertStore::storesInitialized = false;
    }
    void TearDown() override {
        CertStore::ClearAllStores();
        CertStore::storesInitialized = false;
        if (!home)
            return;
        EXPECT_EQ(home->Snapshot(), before) << "the root-only folder changed";
        ExpectStillWorking();
    }

    std::string H(const std::string& rel) const { return home->Home() + "/" + rel; }
    std::string Hive() const { return H(".tavoria/HKCU_registry.ini"); }
    void RemoveLink(const std::string& rel) const {
        if (S_ISLNK(Lstat(H(rel)).st_mode))
            ::unlink(H(rel).c_str());
    }

    // With the user's links gone, the writers work again in the home.
    void ExpectStillWorking() {
        for (const char* rel : {".tavoria/logs", ".tavoria/keys", ".tavoria/certs/Tavoria-Peers", ".tavoria"})
            RemoveLink(rel);
        ASSERT_TRUE(BaseOsUtils::SetRegistryString(Hive(), kKey, "StillWorking", "yes"));
        std::string v;
        BaseOsUtils::GetRegistryString(Hive(), kKey, "StillWorking", v, "");
        EXPECT_EQ(v, "yes");
        EXPECT_EQ(Lstat(Hive()).st_uid, 0u);
        EXPECT_EQ(Lstat(Hive()).st_mode & 07777, 0640u);
        ::unlink(H(".tavoria/logs/TavoriaPlatform.log").c_str());
        Log log;
        log.SetRegistryLocation(Hive(), kKey);
        log.SetLogMode(Log::MODE_FILE, "TavoriaPlatform.log");
        log.Write(Log::ERR, "still working");
        log.SetLogMode(0, "");
        EXPECT_TRUE(S_ISREG(Lstat(H(".tavoria/logs/TavoriaPlatform.log")).st_mode));
    }

    // The daemon's log set-up and one line.
    void LogOnce() {
        Log log;
        log.SetRegistryLocation(Hive(), kKey);
        log.SetLogMode(Log::MODE_FILE, "TavoriaPlatform.log");
        log.Write(Log::ERR, "a line");
        log.SetLogMode(0, "");
    }

    std::unique_ptr<HostileHome> home;
    std::string before;
    keytest::TestKeyStore keystore;
    testsupport::TempDir work;
    keytest::Pki pki{work.Path()};
};

// 1: ~/.tavoria is a link to root's folder, also swapped in between two saves.
TEST_F(SysUsersFolder, Row01SettingsFolderIsALink) {
    home->Plant(".tavoria", home->Target());
    BaseOsUtils::SetRegistryString(Hive(), kKey, "A", "1");
    RemoveLink(".tavoria");
    home->UserDir(".tavoria");
    EXPECT_TRUE(BaseOsUtils::SetRegistryString(Hive(), kKey, "A", "2"));
    home->Plant(".tavoria", home->Target());
    BaseOsUtils::SetRegistryString(Hive(), kKey, "A", "3");
    EXPECT_FALSE(Exists(home->Target() + "/HKCU_registry.ini.lck"));
}

// 2: ~/.tavoria/logs is a link to root's folder holding root's TavoriaPlatform.log.
TEST_F(SysUsersFolder, Row02LogFolderIsALink) {
    home->UserDir(".tavoria");
    home->Plant(".tavoria/logs", home->Target());
    LogOnce();
}

// 3: the user replaces the settings file with one of their own that points the logs at root's
// folder.
TEST_F(SysUsersFolder, Row03SettingsFileOfTheUsersOwn) {
    home->UserDir(".tavoria");
    ASSERT_TRUE(BaseOsUtils::SetRegistryString(Hive(), kKey, "LogPath", home->Target()));
    ASSERT_EQ(::chown(Hive().c_str(), HostileHome::kUid, HostileHome::kGid), 0);
    Log log;
    log.SetRegistryLocation(Hive(), kKey);
    EXPECT_EQ(log.GetLogPath(), H(".tavoria/logs"));
    log.SetLogMode(Log::MODE_FILE, "TavoriaPlatform.log");
    log.Write(Log::ERR, "a line");
    log.SetLogMode(0, "");
    EXPECT_TRUE(Exists(H(".tavoria/logs/TavoriaPlatform.log")));
    // A later save by root does not make the user's path its own.
    BaseOsUtils::SetRegistryString(Hive(), kKey, "Other", "x");
    std::string path;
    BaseOsUtils::GetRegistryString(Hive(), kKey, "LogPath", path, "");
    EXPECT_NE(path, home->Target());
}

// 4: the log file is a FIFO: the writer must neither block nor hold the log lock for ever.
TEST_F(SysUsersFolder, Row04LogFileIsAFifo) {
    home->UserDir(".tavoria/logs");
    ASSERT_EQ(::mkfifo(H(".tavoria/logs/TavoriaPlatform.log").c_str(), 0666), 0);
    auto done = std::async(std::launch::async, [this] { LogOnce(); });
    // Only a guard against a hang; the writer returns at once.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the log writer blocked";
    ::unlink(H(".tavoria/logs/TavoriaPlatform.log").c_str());
}

// 5: a certificate store folder is a link to root's folder of *.pem and *.pfx files.
TEST_F(SysUsersFolder, Row05CertificateStoreIsALink) {
    home->UserDir(".tavoria/certs");
    home->Plant(".tavoria/certs/Tavoria-Peers", home->Target());
    const std::string pem = pki.Cert("peer", "peer.example", 7);
    CertStore::AddCertsFromFile("Tavoria-Peers", pem, true);
}

// 6: the keys folder is a link to root's folder.
TEST_F(SysUsersFolder, Row06KeysFolderIsALink) {
    home->UserDir(".tavoria");
    home->Plant(".tavoria/keys", home->Target());
    EVP_PKEY* key = keytest::Pki::LoadKey(pki.Key("k"));
    ASSERT_NE(key, nullptr);
    CertStore::SavePrivateKeyToPEMFile(key, H(".tavoria/keys/secret.key"), nullptr);
    CertStore::SavePrivateKey(key, "passwd", 0, false, nullptr, nullptr);
    EVP_PKEY_free(key);
    CertStore::ConvertKeyNamesToLowerCase();
}

// 7: the logs folder is a link to a root-only folder: the bundle must not carry root's files.
TEST_F(SysUsersFolder, Row07BundleOfALinkedLogFolder) {
    home->UserDir(".tavoria");
    home->Plant(".tavoria/logs", home->Target());
    EXPECT_EQ(BaseOsUtils::CompressDirectory(H(".tavoria/logs"), H(".tavoria/bundle.zip")), 0);
    if (Exists(H(".tavoria/bundle.zip"))) {
        std::vector<std::string> names;
        testsupport::TempDir out;
        ZipUnzip::Unzip(H(".tavoria/bundle.zip"), out.Path(), names);
        EXPECT_TRUE(names.empty());
    }
}

// 8: the same link, with the settings file removed, at the platform-root move.
TEST_F(SysUsersFolder, Row08PlatformRootMoveThroughALink) {
    home->UserDir(".tavoria");
    home->Plant(".tavoria/logs", home->Target());
    ASSERT_FALSE(Exists(Hive()));
    BaseOsUtils::MovePlatformRoot();
}

// 9: ~/.tavoria swapped between a folder and a link to root's folder while folders are made.
TEST_F(SysUsersFolder, Row09FolderSwapRaceAgainstTheFolderMakers) {
    Env user("USER", "nobody");
    home->UserDir(".tavoria");
    Swapper swapper(H(".tavoria"), home->Target());
    long calls = 0;
    while (swapper.Swaps() < kSwaps || calls < 500) {
        OsUtils::CreateDirectory(H(".tavoria/d/made"), "");
        OsUtils::MakeDir(H(".tavoria/d/made2"), 0700);
        ++calls;
    }
    swapper.Stop();
    EXPECT_GE(swapper.Swaps(), kSwaps);
}

// 10: a folder of the unzip target swapped with a link to root's folder while archives unpack.
TEST_F(SysUsersFolder, Row10UnzipSwapRace) {
    testsupport::TempDir src;
    ::mkdir((src.Path() + "/d").c_str(), 0755);
    std::ofstream(src.Path() + "/d/passwd") << "owned\n";
    const std::string zip = work.Path() + "/a.zip";
    ASSERT_FALSE(ZipUnzip::Zip(src.Path(), {"d/passwd"}, zip, false, nullptr, false));
    home->UserDir("unz/d");
    Swapper swapper(H("unz/d"), home->Target());
    long calls = 0;
    while (swapper.Swaps() < kSwaps || calls < 200) {
        std::vector<std::string> names;
        ZipUnzip::Unzip(zip, H("unz"), names);
        ++calls;
    }
    swapper.Stop();
    EXPECT_GE(swapper.Swaps(), kSwaps);
}

// 11 and 12: the user's rules file and a link at the firewall's marker, in a namespace.
TEST_F(SysUsersFolder, Row11And12PacketFilter) {
    if (!testsupport::CanUseNamespaces() || testsupport::Shell("command -v nft").status != 0)
        GTEST_SKIP() << "needs network namespaces and nft";
    home->UserDir(".tavoria");
    home->Plant(".tavoria/fw-disabled", home->Target() + "/nologin");
    const std::string oldDir = Firewall::rootRulesDir;
    Firewall::rootRulesDir = work.Path() + "/run";
    testsupport::NetNs ns;
    const int rc = ns.ForkIn([&] {
        Firewall::Init();
        std::ofstream(Firewall::GetPacketFilterFile())
            << "pass in on lo proto tcp to any port 22\n"
               "rdr on en0 proto tcp from any to any port 22:22 -> 198.18.6.66 port 22:22\n";
        Firewall::AddPortFilterRule(Firewall::GetPacketFilterFile(), "pass in on en0 proto icmp to any");
        return 0;
    });
    Firewall::rootRulesDir = oldDir;
    EXPECT_EQ(rc, 0);
    const std::string table = ns.Exec("nft list table ip tavoria_pf").output;
    EXPECT_EQ(table.find("198.18.6.66"), std::string::npos) << table;
    EXPECT_EQ(table.find("dport 22"), std::string::npos) << table;
    EXPECT_NE(table.find("icmp"), std::string::npos) << table;
    EXPECT_FALSE(Exists(home->Target() + "/nologin"));
    RemoveLink(".tavoria/fw-disabled");
}

// 13: a small archive that unpacks to 1 GiB of zeros.
TEST_F(SysUsersFolder, Row13ArchiveBomb) {
    const std::string zip = work.Path() + "/bomb.zip";
    testsupport::MustShell("python3 -c \"import zipfile\n"
                           "with zipfile.ZipFile('" + zip + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "  with z.open('zeros', 'w', force_zip64=True) as f:\n"
                           "    b = bytes(1 << 20)\n"
                           "    for _ in range(1024): f.write(b)\n\"");
    ASSERT_LT(Lstat(zip).st_size, 2 << 20);
    home->UserDir("unz");
    std::vector<std::string> names;
    EXPECT_TRUE(ZipUnzip::Unzip(zip, H("unz"), names));  // true: refused
    EXPECT_FALSE(Exists(H("unz/zeros")));
}

// 14: a creation mask of 000 gives nobody else write access to what root makes.
TEST_F(SysUsersFolder, Row14CreationMaskPlaysNoPart) {
    Umask mask(0);
    ASSERT_TRUE(BaseOsUtils::SetRegistryString(Hive(), kKey, "A", "1"));
    EXPECT_EQ(Lstat(H(".tavoria")).st_mode & 07777, 0750u);
    LogOnce();
    ASSERT_GT(BaseOsUtils::CompressDirectory(H(".tavoria/logs"), H(".tavoria/bundle.zip")), 0);
    EXPECT_EQ(Lstat(H(".tavoria/bundle.zip")).st_mode & 07777, 0640u);
    std::vector<std::string> names;
    ASSERT_FALSE(ZipUnzip::Unzip(H(".tavoria/bundle.zip"), H("unz"), names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(Lstat(H("unz/" + names[0])).st_mode & 07777, 0640u);
    EXPECT_EQ(Lstat(H("unz")).st_mode & 07777, 0750u);
}

}  // namespace

// A trusted store's folder is asked for at every chain check: once it is root's, the answer takes
// one resolution and the folders above it are not walked to be made again. A link in its place
// is still refused and root's folder behind it left alone.
TEST_F(SysUsersFolder, TrustedStoreFolderThatIsRootsAlreadyIsAnsweredWithoutMakingItsParent) {
    home->UserDir(".tavoria/certs");
    const std::string certs = H(".tavoria/certs");
    const std::string store = CertStore::GetCertStorePath(CertStore::kRootStore, true);
    ASSERT_EQ(store.substr(store.size() - 5), "/root");
    EXPECT_EQ(Lstat(store).st_uid, 0u);
    EXPECT_EQ(Lstat(store).st_mode & 07777, CertStore::kTrustedStoreMode);
    EXPECT_EQ(testsupport::OpensOf(certs, [&] { EXPECT_EQ(CertStore::GetCertStorePath(CertStore::kRootStore, true), store); }), 0);
    // Given to the user meanwhile: taken back, as before.
    ASSERT_EQ(::chown(store.c_str(), HostileHome::kUid, HostileHome::kGid), 0);
    EXPECT_GT(testsupport::OpensOf(certs, [&] { CertStore::GetCertStorePath(CertStore::kRootStore, true); }), 0);
    EXPECT_EQ(Lstat(store).st_uid, 0u);
    // Swapped for a link to root's folder: never taken for the store.
    ASSERT_EQ(::rmdir(store.c_str()), 0);
    home->Plant(".tavoria/certs/root", home->Target());
    CertStore::GetCertStorePath(CertStore::kRootStore, true);
    EXPECT_TRUE(S_ISLNK(Lstat(store).st_mode));
    ::unlink(store.c_str());
}
