// Client services' start-up: which personal certificates become identities, the settings that
// steer it, the loading status and the inactivity rule.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "ClientServicesHost.h"
#include "KeyFileStore.h"
#include "LogCapture.h"
#include "PkiStores.h"
#include "ServicesTestSupport.h"
#include "ThreadPool.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

namespace fs = std::filesystem;
using servicestest::IdentityTest;

constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";

testsupport::TempDir* gPki = nullptr;

std::string Pki(const std::string& file) { return gPki->Path() + "/" + file; }

class RecordingHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        mOpened.insert(name);
    }
    void RevokeSecureNames(const std::set<SecureName>& names) override {
        std::lock_guard<std::mutex> g(mMutex);
        mRevoked.push_back(names);
    }
    std::set<SecureName> Opened() {
        std::lock_guard<std::mutex> g(mMutex);
        return mOpened;
    }
    std::vector<std::set<SecureName>> Revoked() {
        std::lock_guard<std::mutex> g(mMutex);
        return mRevoked;
    }

private:
    std::mutex mMutex;
    std::set<SecureName> mOpened;
    std::vector<std::set<SecureName>> mRevoked;
};

// A fresh instance per test; it records the loading status seen during the certificate pass and
// when the active identity is chosen.
class TestServices : public pClientServices {
public:
    pIdentityInfo* NewIdentityInfo(const SecureName& name) override {
        mStatusInPass = mLoadingStatus;
        return pClientServices::NewIdentityInfo(name);
    }
    void SetActiveIdentity(const SecureName& name) override {
        mStatusAtActive = mLoadingStatus;
        pClientServices::SetActiveIdentity(name);
    }
    int mStatusInPass = -1;
    int mStatusAtActive = -1;
};

class ClientServicesStartup : public IdentityTest {
protected:
    // One PKI for the whole process: the trust and certificate caches are process-wide, so a
    // second PKI (another root) would not be trusted by them.
    static void SetUpTestSuite() {
        if (gPki != nullptr) return;
        static testsupport::TempDir pki;
        gPki = &pki;
        const std::string tb = TAV_TESTBED_DIR;
        testsupport::MustShell(tb + "/pki/make-pki '" + gPki->Path() + "' 2>&1");
        const std::string issue = tb + "/pki/make-cert --dir '" + gPki->Path() + "' --issuer signer ";
        testsupport::MustShell(issue + "--name tilde --cn '~tilde.alice.acme.tcom' --usage 129 2>&1");
        testsupport::MustShell(issue + "--name nouse --cn nouse.alice.acme.tcom --usage 128 2>&1");
        testsupport::MustShell(issue + "--name mismatch --cn mismatch.alice.acme.tcom --usage 129 2>&1");
        testsupport::MustShell(issue + "--name unreadable --cn unreadable.alice.acme.tcom --usage 129 2>&1");
    }

    void SetUp() override {
        IdentityTest::SetUp();
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(testbedpki::InstallStores(gPki->Path(), "id-alice-laptop", kLaptop, 0, error)) << error;
        ClientServicesHost::Set(&mRecorder);
    }
    void TearDown() override {
        ClientServicesHost::Set(nullptr);
        platform::KeyFileStore::SetDirectory("");
        IdentityTest::TearDown();
    }

    // The certificate `file`.pem into "Tavoria-My" with the key of `keyFile` under `name`.
    static void AddCert(const std::string& file, const std::string& name, const std::string& keyFile) {
        FILE* f = std::fopen(Pki(file + ".pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(x != nullptr && CertStore::SaveCertToStore(CertStore::kMyStore, x));
        X509_free(x);
        if (keyFile.empty()) return;
        f = std::fopen(Pki(keyFile + ".key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(key != nullptr && CertStore::SavePrivateKey(key, name, 0, false, nullptr, nullptr));
        EVP_PKEY_free(key);
    }

    static bool InStore(const std::string& name) {
        CertStore::CertList certs = CertStore::GetCertsFromStore(CertStore::kMyStore, DomainName(name), false);
        const bool found = !certs.empty();
        for (X509* x : certs) X509_free(x);
        return found;
    }

    static std::set<std::string> Names(const pClientServices& services) {
        std::set<SecureName> names;
        services.GetMyNames(names);
        return {names.begin(), names.end()};
    }

    // The multi-string (the settings store keeps an empty list as no value).
    static std::vector<std::string> Setting(const char* value) {
        std::vector<std::string> out;
        BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value,
                                            out, {});
        return out;
    }
    static std::string StringSetting(const char* value) {
        std::string out;
        BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value, out,
                                       "<missing>");
        return out;
    }
    static void Set(const char* value, unsigned int v) {
        BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value, v);
    }
    static void Set(const char* value, const std::string& v) {
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value, v);
    }

    RecordingHost mRecorder;
};

TEST_F(ClientServicesStartup, OnlyUsableCertificatesLoadAndOnlyAMismatchingKeyRemovesOne) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    AddCert("tilde", "~tilde.alice.acme.tcom", "tilde");
    AddCert("nouse", "nouse.alice.acme.tcom", "nouse");
    AddCert("mismatch", "mismatch.alice.acme.tcom", "id-bob-laptop");  // someone else's key
    AddCert("unreadable", "unreadable.alice.acme.tcom", "unreadable");
    // The key file of "unreadable" is damaged after it was stored.
    int damaged = 0;
    for (const auto& entry : fs::directory_iterator(CertStore::GetKeyStorePath(false))) {
        if (entry.path().filename().string().rfind("unreadable.alice.acme.tcom", 0) != 0) continue;
        std::ofstream(entry.path(), std::ios::trunc) << "not a key";
        ++damaged;
    }
    ASSERT_GT(damaged, 0);
    CertStore::ReloadStore(CertStore::kMyStore);  // forgets keys read before

    LogCapture log;
    TestServices services;
    services.LoadConfig(0);
    EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop, kPhone}));
    EXPECT_TRUE(InStore("~tilde.alice.acme.tcom"));
    EXPECT_TRUE(InStore("nouse.alice.acme.tcom"));
    EXPECT_FALSE(InStore("mismatch.alice.acme.tcom"));
    EXPECT_TRUE(InStore("unreadable.alice.acme.tcom"));
    EXPECT_EQ(log.Count(Log::ERR, "Cert mismatch.alice.acme.tcom failed key validation, removing certificate."), 1);
    EXPECT_EQ(log.Count(Log::ERR, ".*failed key validation.*"), 1);
    EXPECT_EQ(Setting("SecureNames"), (std::vector<std::string>{kLaptop, kPhone}));
    EXPECT_EQ(services.mStatusInPass, pClientServices::kRetrievingRegistrarCertificate);
    EXPECT_EQ(services.mStatusAtActive, pClientServices::kStartupInProcess);
    EXPECT_EQ(services.mLoadingStatus, pClientServices::kStartupInProcess);
}

TEST_F(ClientServicesStartup, SettingsSteerWhichIdentitiesLoadAndWhichIsActive) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    AddCert("id-bob-laptop", kBob, "id-bob-laptop");
    const std::set<std::string> all{kLaptop, kPhone, kBob};
    const struct Case {
        const char* what;
        std::function<void()> settings;
        std::set<std::string> identities;
        std::string active;  // empty: the first identity loaded, whichever the listing gives
        bool saved;
        unsigned int poolGrowth;
    } cases[] = {
        {"defaults", [] {}, all, "", false, 4},
        {"personal names: one listed",
         [] {
             Set("UsePersonalNames", 1u);
             BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                                 "SecureNames", {kPhone});
         },
         {kPhone}, kPhone, false, 1},
        {"personal names: none listed", [] { Set("UsePersonalNames", 1u); }, {}, "", false, 0},
        {"test domain is the identities' domain", [] { Set("TestDomain", std::string("acme.tcom")); }, {}, "", false,
         0},
        {"test domain elsewhere", [] { Set("TestDomain", std::string("other.tcom")); }, all, "", false, 4},
        {"active identity kept", [] { Set("ActiveIdentity", std::string(kBob)); }, all, kBob, false, 4},
        {"active identity in other letter case", [] { Set("ActiveIdentity", std::string("LAPTOP.bob.acme.tcom")); },
         all, kBob, false, 4},
        {"active identity gone", [] { Set("ActiveIdentity", std::string("gone.alice.acme.tcom")); }, all, "", false,
         4},
        {"config version 2", [] { Set("ConfigVersion", 2u); }, all, "", true, 4},
        {"config version 3", [] { Set("ConfigVersion", 3u); }, all, "", false, 4},
        {"config version 0xFFFF counts as -1", [] { Set("ConfigVersion", 0xFFFFu); }, all, "", true, 4},
    };
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BaseOsUtils::SetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey, "DeviceId", {"org1:stale"});
        for (const char* value : {"UsePersonalNames", "SecureNames", "TestDomain", "ActiveIdentity", "ConfigVersion",
                                  "MyDevice"})
            BaseOsUtils::DeleteRegistryValue(hive, BaseOsUtils::ConnectionSettingsKey, value);
        c.settings();
        ThreadPool* pool = ThreadPool::GetSingleton();
        const unsigned int before = pool->GetMaximumThreads();

        TestServices services;
        EXPECT_EQ(services.LoadConfig(0), c.saved);
        EXPECT_EQ(Names(services), c.identities);
        EXPECT_EQ(pool->GetMaximumThreads() - before, c.poolGrowth);
        pool->SetMaximumThreads(before);

        const std::string active = services.mActiveIdentity;
        if (c.identities.empty()) {
            EXPECT_EQ(active, "");
            EXPECT_EQ(Setting("DeviceId"), std::vector<std::string>{});
            EXPECT_EQ(Setting("SecureNames"), std::vector<std::string>{});
        } else if (!c.active.empty()) {
            EXPECT_EQ(active, c.active);
        } else {
            EXPECT_EQ(c.identities.count(active), 1u) << active;
        }
        if (!c.identities.empty()) {
            EXPECT_EQ(StringSetting("ActiveIdentity"), active);
        }
        const std::vector<std::string> names = Setting("SecureNames");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.identities);
        unsigned int version = 0;
        BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "ConfigVersion", version, 0);
        if (c.saved) {
            EXPECT_EQ(version, 4u);
        }
        EXPECT_FALSE(services.mMyDevice.empty());
        EXPECT_EQ(StringSetting("MyDevice"), services.mMyDevice);
    }
}

TEST_F(ClientServicesStartup, ConnectionsOpenOnceTheServiceIsReadyAndTheInactivityRuleRevokes) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const struct {
        unsigned int maxDays;
        long long age;
        bool revoked;
    } cases[] = {{0, 2 * 86400, true}, {30, 31 * 86400, true}, {30, 60, false}, {49711, 60, false},
                 {4294967295u, 60, false}};
    pPlatformService::gPlatformReady = true;  // stands in for the service host's start
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxDays);
        Set("LastSeenTimestamp", static_cast<unsigned int>(now - c.age));
        Set("LastSeenMaxDays", c.maxDays);
        RecordingHost host;
        ClientServicesHost::Set(&host);
        LogCapture log;
        TestServices services;
        services.Startup();
        ASSERT_TRUE(testsupport::WaitFor([&] { return services.mLoadingStatus == pClientServices::kStartupCompleted; },
                                         30000));
        EXPECT_FALSE(services.IsLoading());
        EXPECT_EQ(services.GetLoadingStatusStr(), "Startup Completed");
        EXPECT_EQ(host.Opened(), (std::set<SecureName>{SecureName(kLaptop), SecureName(kPhone)}));
        const auto revoked = host.Revoked();
        if (c.revoked) {
            ASSERT_EQ(revoked.size(), 1u);
            EXPECT_EQ(revoked[0], (std::set<SecureName>{SecureName(kLaptop), SecureName(kPhone)}));
        } else {
            EXPECT_TRUE(revoked.empty());
        }
        EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::Startup - Activation Required!.*"), c.revoked ? 1 : 0);
        ClientServicesHost::Set(&mRecorder);
    }
}

TEST_F(ClientServicesStartup, WithoutPersonalCertificateStartUpCompletesWithNoIdentity) {
    ASSERT_TRUE(CertStore::RemoveCertFromStore(CertStore::kMyStore, DomainName(kLaptop), 0));
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "DeviceId",
                                        {"org1:stale"});
    pPlatformService::gPlatformReady = true;  // stands in for the service host's start
    LogCapture log;
    TestServices services;
    services.Startup();
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return services.mLoadingStatus == pClientServices::kStartupCompleted; }, 30000));
    EXPECT_TRUE(Names(services).empty());
    EXPECT_FALSE(services.HasOneOrMoreIdentity());
    EXPECT_EQ(static_cast<const std::string&>(services.mActiveIdentity), "");
    EXPECT_EQ(Setting("DeviceId"), std::vector<std::string>{});
    EXPECT_TRUE(mRecorder.Opened().empty());
    EXPECT_EQ(services.mStatusAtActive, pClientServices::kRetrievingRegistrarCertificate);
    EXPECT_EQ(log.Count(Log::ERR, "Personal certs: 0, Known certs: \\d+\\s*"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::SetActiveIdentity\\(\\) activeIdentity: "), 1);
}

TEST_F(ClientServicesStartup, LookUpsByUserAndAddressAndTheVersionErrorOnce) {
    AddCert("id-bob-laptop", kBob, "id-bob-laptop");
    TestServices services;
    services.LoadConfig(0);
    SecureName found;
    bool isClient = true;
    EXPECT_TRUE(services.GetIdentity("BOB.acme.tcom", found, isClient));
    EXPECT_EQ(static_cast<const std::string&>(found), kBob);
    EXPECT_FALSE(services.GetIdentity("carol.acme.tcom", found, isClient));
    EXPECT_TRUE(isClient);  // untouched
    EXPECT_TRUE(services.HasIdentity("Alice@ACME.tcom"));
    EXPECT_FALSE(services.HasIdentity("carol@acme.tcom"));
    std::vector<std::string> texts{"kept"};
    services.GetIdentitiesAsStrings(texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"kept", kLaptop, kBob}));

    LogCapture log;
    services.BadSoftwareVersion();
    services.BadSoftwareVersion();
    EXPECT_FALSE(services.mVersionAccepted);
    EXPECT_EQ(log.Count(Log::ERR, "Software Upgrade Required!  Install new version from .+"), 1);
}

TEST(ClientServicesStatus, TextsOfTheLoadingStatus) {
    const struct {
        int status;
        const char* text;
    } cases[] = {{-1, "Startup In-process"}, {0, "Startup In-process"}, {1, "Retrieving Registry Certificate"},
                 {2, "Retrieving Registrar Certificate"}, {3, "Retrieving Personal Certificates"},
                 {4, "Contacting Connect Server"}, {5, "Startup Completed"}, {6, "Loading Failed"},
                 {7, "Startup In-process"}};
    for (const auto& c : cases) EXPECT_EQ(pClientServices::LoadingStatusText(c.status), c.text) << c.status;
}

}  // namespace
