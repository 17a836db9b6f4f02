// Client services' start-up: which personal certificates become identities, the settings that
// steer it, the loading status and the inactivity rule.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "KeyFileStore.h"
#include "LogCapture.h"
#include "PkiStores.h"
#include "ServicesTestSupport.h"
#include "RegistryCalls.h"
#include "ThreadPool.h"
#include "UpdateMessage.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

namespace fs = std::filesystem;
using servicestest::IdentityTest;

// All three names lie under the registrar acme.tcom. The laptop and the phone share the user alice
// while the third belongs to bob, so tests can tell look-ups by user from look-ups by full name.
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";

std::string Pki(const std::string& file) { return testsupport::TestPki() + "/" + file; }

// A relay location whose state the test sets; it counts list requests and references.
class TestRelayLocation : public ClientServicesHost::RelayLocation {
public:
    bool Initialized() const override { return mInitialized; }
    SecureName Owner() const override { return mOwner; }
    void UpdateList(bool force) override {
        // The start and update paths tested here are expected to ask without force; a forced
        // request fails the test at this point.
        EXPECT_FALSE(force);
        ++mUpdates;
    }
    // Gives back the reference that RecordingHost::GetRelayServiceLocation counted. A balance of 0
    // after a call means that each reference taken was released; a positive one is a leak, a
    // negative one a release too many.
    void Release() override { --mReferences; }
    bool mInitialized = false;
    SecureName mOwner;
    int mUpdates = 0;
    int mReferences = 0;
};

// Stands in for the service host and notes what client services ask of it. The mutex guards opened
// connections, revoked names and removed relays; the other lists and plain counters have no lock,
// so read them only when no call into this host can be running.
class RecordingHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        mOpened.insert(name);
        // Keeps the status seen at the latest open, since each call overwrites the one before.
        if (mWatched != nullptr) mStatusAtOpen = mWatched->mLoadingStatus.load();
    }
    void RevokeSecureNames(const std::set<SecureName>& names) override {
        std::lock_guard<std::mutex> g(mMutex);
        mRevoked.push_back(names);
    }
    void StartWebService() override { ++mWebStarts; }
    void StopWebService() override { ++mWebStops; }
    RelayLocation* GetRelayServiceLocation(const std::string& registrar) override {
        // Noted before the null check, so that a look-up counts even when the test provides no
        // location.
        mRelayRegistrars.push_back(registrar);
        if (mLocation == nullptr) return nullptr;
        ++mLocation->mReferences;
        return mLocation;
    }
    void RemoveRelayServiceLocation(const std::string& registrar) override {
        std::lock_guard<std::mutex> g(mMutex);
        mRemovedRelays.push_back(registrar);
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads may
    // still add entries. Opened and Revoked work the same way.
    std::vector<std::string> RemovedRelays() {
        std::lock_guard<std::mutex> g(mMutex);
        return mRemovedRelays;
    }
    bool LoadRelaysFromCache(pIdentityInfo& identity, const std::string& registrar) override {
        mRelaysFromCache.push_back(static_cast<const std::string&>(identity.mLocalName) + " " + registrar);
        // Reports that no list came from the cache. The relay test expects the next identity to be
        // asked all the same.
        return false;
    }
    void InstallRelayListCallback() override { ++mRelayCallbacks; }
    void LoadLocalCNames() override { ++mCNameLoads; }
    void UpdatePeerStatus(pIdentityInfo& identity, bool force) override {
        EXPECT_FALSE(force);
        mPeerStatus.push_back(identity.mLocalName);
    }

    // Atomic, so that a count can be read without the mutex whichever thread made the call.
    std::atomic<int> mWebStarts{0}, mWebStops{0};
    int mRelayCallbacks = 0, mCNameLoads = 0;
    // "identity registrar" of every relay list loaded from its cache.
    std::vector<std::string> mRelaysFromCache;
    std::vector<std::string> mRelayRegistrars;
    std::vector<SecureName> mPeerStatus;
    std::vector<std::string> mRemovedRelays;
    TestRelayLocation* mLocation = nullptr;
    // The loading status of this instance when a connection is opened.
    const pClientServices* mWatched = nullptr;
    // -1 means that no connection was opened while an instance was watched; it is not one of the
    // loading states.
    std::atomic<int> mStatusAtOpen{-1};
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

// An identity record that counts the account updates it is given.
class CountingIdentity : public pIdentityInfo {
public:
    explicit CountingIdentity(const std::string& name) : pIdentityInfo(name) {}
    void ProcessUpdateMessage(const UpdateMessage& message) override { mUpdates.push_back(message.GetType()); }
    std::vector<int> mUpdates;
};

// A fresh instance per test; it records the loading status seen during the certificate pass and
// when the active identity is chosen, and counts the refresh hook.
class TestServices : public pClientServices {
public:
    // Makes each record a CountingIdentity. The account update test relies on this when it casts a
    // record back with static_cast, so a different type here would make that cast invalid. The
    // status is overwritten per record, leaving that of the last one created.
    pIdentityInfo* NewIdentityInfo(const SecureName& name) override {
        mStatusInPass = mLoadingStatus;
        const std::string& text = name;
        return new CountingIdentity(text);
    }
    // The hook is const in the base class, which is why the counter below has to be mutable.
    void UpdateGui() const override { ++mGuiUpdates; }
    mutable std::atomic<int> mGuiUpdates{0};
    void SetActiveIdentity(const SecureName& name) override {
        // Taken before the base method runs, so it shows the status in which the choice was made
        // and not one that the base might set.
        mStatusAtActive = mLoadingStatus;
        pClientServices::SetActiveIdentity(name);
    }
    int mStatusInPass = -1;
    int mStatusAtActive = -1;
};

// The host-name resolver of the server addresses: counts the look-ups and finds nothing, so that
// no test asks the machine's DNS.
std::atomic<int> gConnectLookups{0};
// Returns 1 and leaves the address list untouched for every name, but counts only the account's
// connect server. It is a free function because SetHostResolver is given its address, so its
// counter has to be global as well.
int CountingResolve(const std::string& name, std::vector<tav::IPAddr>&) {
    if (name == "connect.acme.tcom") ++gConnectLookups;
    return 1;
}

// Gives each test a home with the laptop identity installed, a recording host and the counting
// resolver. Tests add further certificates with AddCert and then build their own TestServices, so
// that the load sees the finished store.
class ClientServicesStartup : public IdentityTest {
protected:
    // The process's test PKI with the certificates these tests add.
    static void SetUpTestSuite() {
        const std::string tb = TAV_TESTBED_DIR;
        const std::string issue = tb + "/pki/make-cert --dir '" + testsupport::TestPki() + "' --issuer signer ";
        // The name is in single quotes because a shell would otherwise treat a leading ~ as a home
        // directory.
        testsupport::MustShell(issue + "--name tilde --cn '~tilde.alice.acme.tcom' --usage 129 2>&1");
        // Apart from its name, this certificate differs from the others in its usage value: 128
        // lacks the lowest bit that 129 has. The first test expects it to stay in the store
        // without becoming an identity.
        testsupport::MustShell(issue + "--name nouse --cn nouse.alice.acme.tcom --usage 128 2>&1");
        testsupport::MustShell(issue + "--name mismatch --cn mismatch.alice.acme.tcom --usage 129 2>&1");
        testsupport::MustShell(issue + "--name unreadable --cn unreadable.alice.acme.tcom --usage 129 2>&1");
    }

    // The base set-up runs first, and the key directory is moved under this test's home before the
    // stores are installed. If the installation fails, ASSERT leaves SetUp, and gtest skips the
    // test body but still runs TearDown.
    void SetUp() override {
        IdentityTest::SetUp();
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(testbedpki::InstallStores(testsupport::TestPki(), "id-alice-laptop", kLaptop, 0, error)) << error;
        ClientServicesHost::Set(&mRecorder);
        gConnectLookups = 0;
        pClientServices::SetHostResolver(&CountingResolve);
    }
    // The registered host is a member of this fixture, so it must be taken out before the fixture
    // is destroyed, or the global pointer would dangle. The base is torn down last, mirroring
    // SetUp.
    void TearDown() override {
        pClientServices::SetHostResolver(nullptr);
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
        // The test still owns its certificate after the store call and frees it here; the key
        // below is handled the same way.
        X509_free(x);
        if (keyFile.empty()) return;
        f = std::fopen(Pki(keyFile + ".key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(key != nullptr && CertStore::SavePrivateKey(key, name, 0, false, nullptr, nullptr));
        EVP_PKEY_free(key);
    }

    // The list returned holds references that belong to the caller, so each one is freed once the
    // emptiness has been noted.
    static bool InStore(const std::string& name) {
        CertStore::CertList certs = CertStore::GetCertsFromStore(CertStore::kMyStore, DomainName(name), false);
        const bool found = !certs.empty();
        for (X509* x : certs) X509_free(x);
        return found;
    }

    // Turns the names into plain strings, so that expected sets can be written with the constants
    // above and a difference in letter case shows.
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
    // The default text tells a value that does not exist from one that is stored as an empty
    // string.
    static std::string StringSetting(const char* value) {
        std::string out;
        BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value, out,
                                       "<missing>");
        return out;
    }
    // Both overloads write to the connection settings key from which Setting and StringSetting
    // read. Call them before LoadConfig or Startup, which take their settings from there.
    static void Set(const char* value, unsigned int v) {
        BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value, v);
    }
    static void Set(const char* value, const std::string& v) {
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, value, v);
    }

    // The host registered for every test by default. A test that registers a local host puts this
    // one back before the local one goes out of scope.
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
    // A key file's name begins with the name it was saved under; rfind with position 0 is a test
    // for that prefix. Truncating the file replaces the whole key with text that cannot be parsed.
    for (const auto& entry : fs::directory_iterator(CertStore::GetKeyStorePath(false))) {
        if (entry.path().filename().string().rfind("unreadable.alice.acme.tcom", 0) != 0) continue;
        std::ofstream(entry.path(), std::ios::trunc) << "not a key";
        ++damaged;
    }
    // Stops here if no file matched, for instance after a change of the file naming. Otherwise the
    // intact key would show up further down as an unexpected extra identity.
    ASSERT_GT(damaged, 0);
    CertStore::ReloadStore(CertStore::kMyStore);  // forgets keys read before

    LogCapture log;
    TestServices services;
    services.LoadConfig(0);
    // Of six certificates two become identities. The other four are refused for different reasons,
    // and the checks below show that only the one with the foreign key also leaves the store.
    EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop, kPhone}));
    EXPECT_TRUE(InStore("~tilde.alice.acme.tcom"));
    EXPECT_TRUE(InStore("nouse.alice.acme.tcom"));
    EXPECT_FALSE(InStore("mismatch.alice.acme.tcom"));
    EXPECT_TRUE(InStore("unreadable.alice.acme.tcom"));
    EXPECT_EQ(log.Count(Log::ERR, "Cert mismatch.alice.acme.tcom failed key validation, removing certificate."), 1);
    // The wider pattern must also count exactly one line: the unreadable key is not reported as a
    // mismatch, so a damaged key file does not cost the user the certificate.
    EXPECT_EQ(log.Count(Log::ERR, ".*failed key validation.*"), 1);
    EXPECT_EQ(Setting("SecureNames"), (std::vector<std::string>{kLaptop, kPhone}));
    // Records are created while the status still says that registrar certificates are being
    // retrieved. The load then returns to the start-up status before it chooses the active
    // identity, and it ends with that status.
    EXPECT_EQ(services.mStatusInPass, pClientServices::kRetrievingRegistrarCertificate);
    EXPECT_EQ(services.mStatusAtActive, pClientServices::kStartupInProcess);
    EXPECT_EQ(services.mLoadingStatus, pClientServices::kStartupInProcess);
}

TEST_F(ClientServicesStartup, SettingsSteerWhichIdentitiesLoadAndWhichIsActive) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    AddCert("id-bob-laptop", kBob, "id-bob-laptop");
    const std::set<std::string> all{kLaptop, kPhone, kBob};
    // Each row sets some values and gives the resulting identities, the active one, LoadConfig's
    // return value (saved) and the growth of the thread pool's maximum. In these rows three
    // identities raise the maximum by 4, one raises it by 1 and none leaves it alone.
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
        // A left-over device entry, planted so that the rows without an identity can show that the
        // load clears it.
        BaseOsUtils::SetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey, "DeviceId", {"org1:stale"});
        // LoadConfig writes names, active identity and device back to the settings. Without this
        // clean-up the result of one row would steer the next: a stored ActiveIdentity, for
        // example, would decide the choice in the defaults row.
        for (const char* value : {"UsePersonalNames", "SecureNames", "TestDomain", "ActiveIdentity", "ConfigVersion",
                                  "MyDevice"})
            BaseOsUtils::DeleteRegistryValue(hive, BaseOsUtils::ConnectionSettingsKey, value);
        c.settings();
        // The pool is shared by the whole process, so the growth is measured against the maximum
        // before the load, and that maximum is restored afterwards. Otherwise it would rise from
        // row to row.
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
            // An exact text comparison: the setting LAPTOP.bob.acme.tcom selects the identity, but
            // the active name then has the spelling of kBob.
            EXPECT_EQ(active, c.active);
        } else {
            EXPECT_EQ(c.identities.count(active), 1u) << active;
        }
        if (!c.identities.empty()) {
            // The choice is written back. With gone.alice.acme.tcom in the setting, the stored
            // name is replaced by that of an identity that did load.
            EXPECT_EQ(StringSetting("ActiveIdentity"), active);
        }
        const std::vector<std::string> names = Setting("SecureNames");
        // Compared as a set because the order in which the certificates are listed is not fixed.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.identities);
        unsigned int version = 0;
        BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "ConfigVersion", version, 0);
        if (c.saved) {
            // A load that reports a save has raised the stored version to 4, from 2 as well as
            // from 0xFFFF.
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
    // Each row gives the permitted days, the seconds since the account was last seen and the
    // outcome. A limit of 0 does not switch the rule off: two days' absence revokes. 31 days are
    // 2678400 seconds, beyond the 2592000 of 30 days. 49711 days are 4295030400 seconds, more than
    // 32 bits hold (4294967295), yet an account seen a minute ago must stay.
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
        // Declared before the services, so it is destroyed after them and outlives their calls. A
        // new host per row also keeps the revocations of one row out of the next.
        RecordingHost host;
        ClientServicesHost::Set(&host);
        LogCapture log;
        TestServices services;
        // Set before Startup, because connections may be opened from another thread as soon as the
        // start is under way.
        host.mWatched = &services;
        services.Startup();
        // Startup's work may go on after the call returns, so the test polls the status before it
        // looks at any result.
        ASSERT_TRUE(testsupport::WaitFor([&] { return services.mLoadingStatus == pClientServices::kStartupCompleted; },
                                         30000));
        EXPECT_EQ(host.mStatusAtOpen, pClientServices::kContactingConnectServer);
        EXPECT_FALSE(services.IsLoading());
        EXPECT_EQ(services.GetLoadingStatusStr(), "Startup Completed");
        EXPECT_EQ(host.Opened(), (std::set<SecureName>{SecureName(kLaptop), SecureName(kPhone)}));
        const auto revoked = host.Revoked();
        if (c.revoked) {
            // One call carries both names; the identities are not revoked one by one.
            ASSERT_EQ(revoked.size(), 1u);
            EXPECT_EQ(revoked[0], (std::set<SecureName>{SecureName(kLaptop), SecureName(kPhone)}));
        } else {
            EXPECT_TRUE(revoked.empty());
        }
        EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::Startup - Activation Required!.*"), c.revoked ? 1 : 0);
        // The start resolves the account's connect server once (it is not found: asked again
        // at the next call).
        EXPECT_EQ(gConnectLookups.exchange(0), 1);
        ClientServicesHost::Set(&mRecorder);
    }
}

TEST_F(ClientServicesStartup, WithoutPersonalCertificateStartUpCompletesWithNoIdentity) {
    // SetUp installed the laptop certificate, the only personal one, so removing it leaves the
    // store with nothing to load.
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
    // With no identity the active name is set to empty while the status is still that of the
    // registrar step, unlike a load that finds identities, where it is back at the start-up status
    // by then.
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
    // The argument is a user without a device, and letter case does not matter. The result is the
    // full name of the identity found, including its device.
    EXPECT_TRUE(services.GetIdentity("BOB.acme.tcom", found, isClient));
    EXPECT_EQ(static_cast<const std::string&>(found), kBob);
    EXPECT_FALSE(services.GetIdentity("carol.acme.tcom", found, isClient));
    EXPECT_TRUE(isClient);  // untouched
    EXPECT_TRUE(services.HasIdentity("Alice@ACME.tcom"));
    EXPECT_FALSE(services.HasIdentity("carol@acme.tcom"));
    std::vector<std::string> texts{"kept"};
    services.GetIdentitiesAsStrings(texts);
    // The names are appended; what the caller already had in the list stays in front.
    EXPECT_EQ(texts, (std::vector<std::string>{"kept", kLaptop, kBob}));

    LogCapture log;
    // The second call must add no log line. The flag stays false, so the rejection is remembered
    // although it is reported once.
    services.BadSoftwareVersion();
    services.BadSoftwareVersion();
    EXPECT_FALSE(services.mVersionAccepted);
    EXPECT_EQ(log.Count(Log::ERR, "Software Upgrade Required!  Install new version from .+"), 1);
}

TEST(ClientServicesStatus, TextsOfTheLoadingStatus) {
    // Values on both sides of the known range, -1 and 7, get the same text as status 0, so an
    // unexpected status still yields something to show.
    const struct {
        int status;
        const char* text;
    } cases[] = {{-1, "Startup In-process"}, {0, "Startup In-process"}, {1, "Retrieving Registry Certificate"},
                 {2, "Retrieving Registrar Certificate"}, {3, "Retrieving Personal Certificates"},
                 {4, "Contacting Connect Server"}, {5, "Startup Completed"}, {6, "Loading Failed"},
                 {7, "Startup In-process"}};
    for (const auto& c : cases) EXPECT_EQ(pClientServices::LoadingStatusText(c.status), c.text) << c.status;
}


TEST_F(ClientServicesStartup, AccountUpdatesReachTheIdentityAndAFirstAccountUpdateAsksForTheRegistrarsRelays) {
    TestServices services;
    services.LoadConfig(0);
    const SecureName laptop(kLaptop);
    // Each row addresses an update to a name and describes the relay location the host offers. A
    // look-up happens for an account update to a known identity; a list request also needs a
    // location that exists, is not yet initialized and is owned by that identity. Change one of
    // these, as the later rows do, and the request count drops from 1 to 0.
    const struct {
        const char* what;
        const char* name;
        mtype::MessageType type;
        bool haveLocation;
        bool initialized;
        const char* owner;
        int applied;  // updates the identity was given
        int gui;      // refresh hook calls
        int lookups;  // relay locations looked up
        int listRequests;
    } cases[] = {
        {"not an identity", "gone.alice.acme.tcom", mtype::UpdateAccountInfo, true, false, kLaptop, 0, 0, 0, 0},
        {"another update", kLaptop, mtype::PeerUpdate, true, false, kLaptop, 1, 2, 0, 0},
        {"account update, no relay location", kLaptop, mtype::UpdateAccountInfo, false, false, kLaptop, 1, 2, 1, 0},
        {"account update, relays never asked for", kLaptop, mtype::UpdateAccountInfo, true, false, kLaptop, 1, 2, 1,
         1},
        {"account update, relays asked for before", kLaptop, mtype::UpdateAccountInfo, true, true, kLaptop, 1, 2, 1,
         0},
        {"account update, location of another identity", kLaptop, mtype::UpdateAccountInfo, true, false, kBob, 1, 2, 1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestRelayLocation location;
        location.mInitialized = c.initialized;
        location.mOwner = SecureName(c.owner);
        RecordingHost host;
        host.mLocation = c.haveLocation ? &location : nullptr;
        ClientServicesHost::Set(&host);
        // The load and the earlier rows have already called the hook, so the count starts again
        // for this row.
        services.mGuiUpdates = 0;
        pIdentityInfo::IdentityDeleteLocker locker;
        // The locker pins the record, so the pointer stays valid while the update is processed.
        // The laptop's record is examined in every row, including the one addressed to an unknown
        // name, where it must receive nothing.
        auto* identity = static_cast<CountingIdentity*>(services.GetLockedIdentity(laptop, locker));
        ASSERT_NE(identity, nullptr);
        identity->mUpdates.clear();
        LogCapture log;

        services.ProcessUpdateMessage(SecureName(c.name), UpdateMessage(c.type, DomainName("connect.acme.tcom")));
        EXPECT_EQ(static_cast<int>(identity->mUpdates.size()), c.applied);
        EXPECT_EQ(services.mGuiUpdates, c.gui);
        EXPECT_EQ(static_cast<int>(host.mRelayRegistrars.size()), c.lookups);
        if (c.lookups > 0) {
            // The registrar comes from the identity's own name: the message carries
            // connect.acme.tcom, yet the location of acme.tcom is looked up.
            EXPECT_EQ(host.mRelayRegistrars[0], "acme.tcom");
            EXPECT_EQ(log.Count(Log::INFO, std::string("RelayServiceLocation: ") + kLaptop + " .+"), 1);
        }
        EXPECT_EQ(location.mUpdates, c.listRequests);
        // The reference taken by the look-up has to be given back on every path, including those
        // that decide against a list request.
        EXPECT_EQ(location.mReferences, 0);
        EXPECT_EQ(pIdentityInfo::DeleteLockCount(identity), 1u);  // only this test's pin
        ClientServicesHost::Set(&mRecorder);
    }
}

TEST_F(ClientServicesStartup, IdentityUsersAreFoundAndTheIdentitiesWalkedPastRefreshTheirPeerStatus) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    AddCert("id-bob-laptop", kBob, "id-bob-laptop");
    TestServices services;
    services.LoadConfig(0);
    std::set<SecureName> names;
    services.GetMyNames(names);
    ASSERT_EQ(names.size(), 3u);

    EXPECT_FALSE(services.IsAnIdentityUser(DomainName("carol.acme.tcom")));
    // No identity matches carol, so the walk passes all three and refreshes each once, in the
    // order of the name set.
    EXPECT_EQ(mRecorder.mPeerStatus, std::vector<SecureName>(names.begin(), names.end()));

    mRecorder.mPeerStatus.clear();
    // The first identity in that order matches at once. Nothing was walked past, so no peer status
    // is refreshed, not even that of the match itself.
    EXPECT_TRUE(services.IsAnIdentityUser(names.begin()->GetFullUserName()));
    EXPECT_TRUE(mRecorder.mPeerStatus.empty());
    EXPECT_TRUE(services.IsAnIdentityUser(DomainName("BOB.acme.tcom")));

    std::vector<pIdentityInfo*> all;
    // Each record comes back with one pin, which the caller must release through UnlockIdentities;
    // that happens here before the services are destroyed.
    services.GetLockedIdentities(all);
    for (pIdentityInfo* identity : all) EXPECT_EQ(pIdentityInfo::DeleteLockCount(identity), 1u);
    pClientServices::UnlockIdentities(all);
}

// Answers every fingerprint check; while the watched instance checks the registrars of its
// identities (loading status 2), the registrar's own certificate counts as revoked when asked
// to. Fetches nothing, records what it was asked to fetch and the loading statuses it saw.
class RegistrarRevokingRegistry : public RegistryCalls {
public:
    int CheckFingerPrint(const CertificateInfo& cert, int) override {
        const pClientServices* watched = mWatched.load();
        // With nothing watched each certificate passes and no status is recorded. That covers
        // checks made before the load and those of preloads that run after it.
        if (watched == nullptr) return 1;
        const int status = watched->mLoadingStatus;
        {
            std::lock_guard<std::mutex> g(mMutex);
            mStatuses.insert(status);
        }
        // 0 marks a certificate as revoked and 1 accepts it. The status condition limits the
        // refusal to the registrar step, so the same certificate passes when it is checked at
        // another time.
        return mRevokeRegistrar && status == pClientServices::kRetrievingRegistrarCertificate &&
                       cert.GetCommonName() == "acme.tcom"
                   ? 0
                   : 1;
    }
    bool LoadRegistrarCerts(const std::string& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        mLoads.push_back(name);
        return false;
    }
    std::vector<std::string> Loads() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLoads;
    }
    std::set<int> Statuses() {
        std::lock_guard<std::mutex> g(mMutex);
        return mStatuses;
    }
    bool mRevokeRegistrar = false;
    // Atomic because the test changes it while checks may run on other threads.
    std::atomic<const pClientServices*> mWatched{nullptr};

private:
    std::mutex mMutex;
    std::vector<std::string> mLoads;
    std::set<int> mStatuses;
};

TEST_F(ClientServicesStartup, AnInvalidRegistrarCertificateIsFetchedAndPreloadedForEveryIdentityThatStillLoads) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    AddCert("id-bob-laptop", kBob, "id-bob-laptop");
    for (const bool revoked : {false, true}) {
        SCOPED_TRACE(revoked);
        RegistrarRevokingRegistry registry;
        // Set before the registry is installed, because this flag has no lock and checks can start
        // from then on.
        registry.mRevokeRegistrar = revoked;
        RegistryCalls::Install(&registry);
        LogCapture log;
        {
            TestServices services;
            registry.mWatched = &services;
            services.LoadConfig(0);
            // Cleared while the services still exist, so that a later check does not read the
            // status of a destroyed object.
            registry.mWatched = nullptr;
            // The expected set is the same in both passes: a revoked registrar certificate
            // triggers a fetch but does not keep an identity from loading.
            EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop, kPhone, kBob}));
        }
        // The certificates are listed (and so checked) at status 3, the registrars at status 2.
        const std::set<int> statuses = registry.Statuses();
        EXPECT_EQ(statuses.count(pClientServices::kRetrievingPersonalCertificates), 1u);
        EXPECT_EQ(statuses.count(pClientServices::kRetrievingRegistrarCertificate), 1u);
        const int expected = revoked ? 3 : 0;
        // Three identities of one registrar: each fetches and preloads on its own.
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                // The preloads can finish after LoadConfig has returned, so their log lines are
                // awaited. This must come before the registry is uninstalled and destroyed, as
                // they still use it.
                return log.Count(Log::EVENT,
                                 "pClientServices::PreloadFingerPrint\\(\\) acme.tcom: \\d+ certificates checked") ==
                       expected;
            },
            30000));
        EXPECT_EQ(log.Count(Log::EVENT, "Loading acme.tcom"), expected);
        // Three equal entries when revoked and an empty list otherwise: the fetches are not
        // merged, although they ask for the same registrar.
        EXPECT_EQ(registry.Loads(), std::vector<std::string>(expected, "acme.tcom"));
        RegistryCalls::Install(nullptr);
    }
}

TEST_F(ClientServicesStartup, RelaysAndCNamesLoadOnANormalStartAndOnlyRelaysOnAnActivationRun) {
    AddCert("id-alice-phone", kPhone, "id-alice-phone");
    // 0 is the normal start and 1 the activation run. The relay steps are expected in both, the
    // local CNames only with 0.
    for (const int cap : {0, 1}) {
        SCOPED_TRACE(cap);
        RecordingHost host;
        ClientServicesHost::Set(&host);
        TestServices services;
        services.LoadConfig(cap);
        // Every identity loads its registrar's list from the cache, in map order.
        EXPECT_EQ(host.mRelaysFromCache,
                  (std::vector<std::string>{std::string(kLaptop) + " acme.tcom", std::string(kPhone) + " acme.tcom"}));
        EXPECT_EQ(host.mRelayCallbacks, 1);
        EXPECT_EQ(host.mCNameLoads, cap == 0 ? 1 : 0);
        // The whole load refreshes the view once, however many identities it brings in.
        EXPECT_EQ(services.mGuiUpdates, 1);
        ClientServicesHost::Set(&mRecorder);
    }
}

TEST_F(ClientServicesStartup, ARecordThatEndsDropsItsRegistrarsRelaysWhenNoIdentityOfItsAccountRemains) {
    AddCert("id-bob-laptop", kBob, "id-bob-laptop");
    // The record is made directly and no services instance exists in this test, so no other
    // identity of the account is loaded when it is deleted. Ending the record is then what makes
    // the host drop the registrar's relays.
    pIdentityInfo* record = new pIdentityInfo(kBob);
    EXPECT_EQ(record->GetRegistrar(), "acme.tcom");
    delete record;
    EXPECT_EQ(mRecorder.RemovedRelays(), std::vector<std::string>{"acme.tcom"});
}

TEST_F(ClientServicesStartup, TheServiceHostsHooksReachTheWebServiceAndTheConnectionsAndTheRestDoNothing) {
    RecordingHost host;
    ClientServicesHost::Set(&host);
    {
        // The inner scope ends the services while their host is still registered and alive; the
        // second half then starts with a new instance.
        TestServices services;
        LogCapture log;
        services.StartPreTavSvcs();
        services.StopServices();
        services.HaltCSConnections();
        EXPECT_EQ(host.mWebStarts, 1);
        EXPECT_EQ(host.mWebStops, 1);
        EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::StopServices\\(\\)"), 1);

        BaseMessage message(mtype::InitiateOK);
        // The push type is simply the message's own type; the calls that follow decline or have no
        // effect that the host or the hook would show.
        EXPECT_EQ(services.GetPushMsgType(&message), mtype::InitiateOK);
        EXPECT_FALSE(services.ShouldDelaySleep());
        EXPECT_FALSE(services.HandlePushWithTagalong(&message, nullptr, SecureName(kLaptop), 0));
        services.SendAppMessage(SecureName(kLaptop), message);
        // Only the closing of the connections refreshed the user's view.
        EXPECT_EQ(services.mGuiUpdates, 1);
    }
    // Without a registered host the three hooks must return quietly. The test passes if none of
    // them follows the null pointer.
    ClientServicesHost::Set(nullptr);
    TestServices services;
    services.StartPreTavSvcs();  // nothing registered: nothing happens
    services.StopServices();
    services.HaltCSConnections();
}

}  // namespace
