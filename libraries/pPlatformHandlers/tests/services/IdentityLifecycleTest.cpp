// An identity's life in client services: taken into service after an enrolment, renewed when its
// certificate is due, revoked, its device deleted; the device ids per organisation and which
// identities get the device metadata. Certificates are the test PKI's (testbed/pki), the registry
// is a recording stand-in behind the registry client's seam.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "AccountInfo.h"
#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "GatewayService.h"
#include "ClientServicesHost.h"
#include "DeviceInfo.h"
#include "EnrolmentServices.h"
#include "KeyFileStore.h"
#include "LogCapture.h"
#include "PkiStores.h"
#include "RegistryCalls.h"
#include "ServicesTestSupport.h"
#include "ThreadPool.h"
#include "UpdateDeviceInfo.h"
#include "pClientServices.h"

namespace {

namespace fs = std::filesystem;
using servicestest::IdentityTest;

constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";
constexpr long long kDay = 86400;

std::string Pki(const std::string& file) { return testsupport::TestPki() + "/" + file; }

// Returns nullptr when the file cannot be opened or holds no readable certificate. Otherwise the
// caller owns the result and has to free it.
X509* ReadCert(const std::string& file) {
    FILE* f = std::fopen(Pki(file + ".pem").c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
}

// The registry as the renewal pass meets it: a verdict per name and the renewals asked for.
class FakeRegistry : public RegistryCalls {
public:
    // A name without an entry counts as valid, 1. Tests enter only the exceptions, with 0 for
    // revoked.
    int CheckFingerPrint(const CertificateInfo& cert, int) override {
        std::lock_guard<std::mutex> g(mMutex);
        auto it = mVerdicts.find(cert.GetCommonName());
        return it == mVerdicts.end() ? 1 : it->second;
    }
    // Every request is noted, whether or not it succeeds. The default is a failure with
    // AvailabilityError, as in an outage, so a test sees what happens after a renewal that did not
    // work.
    int ReactivateName(const std::string& region, const std::string& name, const std::string& keyPath) override {
        std::lock_guard<std::mutex> g(mMutex);
        EXPECT_EQ(region, "us");
        EXPECT_EQ(keyPath, "");
        mRenewed.push_back(name);
        return mRenewalWorks ? NoError : AvailabilityError;
    }
    // Guards the verdicts and the list of renewals inside the two calls.
    std::mutex mMutex;
    std::map<std::string, int> mVerdicts;
    std::vector<std::string> mRenewed;
    bool mRenewalWorks = false;
};

// Counts what revocation reloads.
class ReloadHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    void LoadLocalCNames() override { ++mCNameLoads; }
    void ClearRefused() override { ++mRefusedCleared; }
    void ClearCNameMap() override {}
    void AddCNamesToMap(const std::map<DomainName, std::vector<SecureName>>&) override {}
    void AddLocalCNamesToMap() override {}
    void GetRegisteredCNameMap() override {}
    void DisconnectVpn(const SecureName& peer) override { mDisconnected.push_back(peer); }
    int mCNameLoads = 0;
    int mRefusedCleared = 0;
    std::vector<SecureName> mDisconnected;
};

class TestServices : public pClientServices {};

class IdentityLifecycle : public IdentityTest {
protected:
    // Runs once for the whole suite, so the certificates are issued only once, by a shell command
    // each.
    static void SetUpTestSuite() {
        // A revocation starts the debounced gateway reload; short, so that it ends within the test.
        pClientServices::gLoadGatewayDelayMs = 50;
        const std::string issue =
            std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir '" + testsupport::TestPki() + "' --issuer signer ";
        struct Cert {
            const char* name;
            std::string options;
        };
        // Added to the end dates so that the number of whole days left holds while the suite runs.
        // An end of exactly 21 days would be 20 days and some hours a moment later, and left21
        // would wrongly count as due.
        const long long hour = 3600;
        const std::vector<Cert> certs = {
            {"left21", "--end " + std::to_string(21 * kDay + hour)},
            {"left20", "--end " + std::to_string(20 * kDay + hour)},
            {"gone", "--start " + std::to_string(-10 * kDay) + " --end " + std::to_string(-kDay)},
            {"authority", "--ca --end " + std::to_string(300 * kDay)},
            {"stage362", "--region stage --org-id 1 --end " + std::to_string(362 * kDay + hour)},
            {"us362", "--region us --org-id 1 --end " + std::to_string(362 * kDay + hour)},
            {"test363", "--region test --org-id 1 --end " + std::to_string(363 * kDay + hour)},
            {"stage362org2", "--region stage --org-id 2 --end " + std::to_string(362 * kDay + hour)},
        };
        // Each certificate gets the common name of its file plus .alice.acme.tcom, so "gone"
        // becomes gone.alice.acme.tcom. A later test asks for that name.
        for (const Cert& c : certs)
            testsupport::MustShell(issue + "--name " + c.name + " --cn " + c.name + ".alice.acme.tcom --usage 129 " +
                                   c.options + " 2>&1");
    }

    void SetUp() override {
        IdentityTest::SetUp();
        // The key directory is moved into the test's home before the stores are filled, so the
        // keys installed next end up there.
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        // Three own certificates are put in the store, but no identity is in service yet: each
        // test takes in the ones it needs with AddNewIdentity.
        ASSERT_TRUE(testbedpki::InstallStores(testsupport::TestPki(), "id-alice-laptop", kLaptop, 0, error)) << error;
        ASSERT_TRUE(testbedpki::AddOwnCertificate(testsupport::TestPki(), "id-alice-phone", kPhone, 0, error)) << error;
        ASSERT_TRUE(testbedpki::AddOwnCertificate(testsupport::TestPki(), "id-bob-laptop", kBob, 0, error)) << error;
        ClientServicesHost::Set(&mReloads);
        RegistryCalls::Install(&mRegistry);
    }
    void TearDown() override {
        // The process's instance gives back what a test gave it.
        std::set<SecureName> held;
        // Only tests that used GetSingleton leave names here. That instance outlives the test,
        // whereas a local TestServices goes with its test.
        pClientServices::GetSingleton()->GetMyNames(held);
        pClientServices::GetSingleton()->RevokeSecureNames(held);
        // The reloads the revocations started run on the pool: let them end while the test's
        // home and hosts are still in place.
        ThreadPool::GetSingleton()->WaitUntilIdle(5000);
        // Registry and host are pointers to fixture members and must be taken out before the
        // fixture is destroyed.
        RegistryCalls::Install(nullptr);
        ClientServicesHost::Set(nullptr);
        // The certificate cache is static and would otherwise carry entries over into the next
        // test.
        CertificateInfo::gCachedCerts.clear();
        platform::KeyFileStore::SetDirectory("");
        IdentityTest::TearDown();
    }

    static std::set<std::string> Names(const pClientServices& services) {
        std::set<SecureName> names;
        services.GetMyNames(names);
        return {names.begin(), names.end()};
    }
    static std::vector<std::string> SecureNamesSetting() {
        std::vector<std::string> out;
        BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                            "SecureNames", out, {});
        return out;
    }
    // The list holds certificates the caller has to free, so each one is released after the check
    // for an empty list.
    static bool InStore(const std::string& name) {
        CertStore::CertList certs = CertStore::GetCertsFromStore(CertStore::kMyStore, DomainName(name), false);
        const bool found = !certs.empty();
        for (X509* x : certs) X509_free(x);
        return found;
    }
    // 99 is both the start value and the default, so a result of 99 means that the setting is
    // missing. It cannot be mistaken for 0 or 1.
    static unsigned int ForceRenewal() {
        unsigned int value = 99;
        BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "ForceRenewal",
                                      value, 99);
        return value;
    }

    ReloadHost mReloads;
    FakeRegistry mRegistry;
};

TEST_F(IdentityLifecycle, RenewalRuleOverCertificatesOfChosenEndDates) {
    struct Case {
        const char* what;
        const char* file;
        bool force;
        bool due;
    };
    // 21 whole days left are not due, 20 are. Past its end, with the CA flag or with the force
    // flag a certificate is due whatever time is left. The rows with 362 days show that a
    // certificate of organisation 1 in stage is due that early: changing only the region to us or
    // only the organisation to 2 makes it not due.
    const Case cases[] = {
        {"21 days left", "left21", false, false},
        {"20 days left", "left20", false, true},
        {"expired", "gone", false, true},
        {"CA flag, far from its end", "authority", false, true},
        {"org 1 in stage, 362 days left", "stage362", false, true},
        {"org 1 in us, 362 days left", "us362", false, false},
        {"org 1 in test, 363 days left", "test363", false, false},
        {"org 2 in stage, 362 days left", "stage362org2", false, false},
        {"21 days left, ForceRenewal", "left21", true, true},
    };
    // Taken once, so that all rows are judged against the same moment.
    const long long now = TimeClass(0).mSeconds;
    for (const Case& c : cases) {
        X509* x = ReadCert(c.file);
        ASSERT_NE(x, nullptr) << c.what;
        CertificateInfo cert(x, CertStore::kMyStore);
        // Gives back the test's own reference from ReadCert; from here on only cert is used.
        X509_free(x);
        cert.ExtractDescriptionInfo();
        EXPECT_EQ(pClientServices::IsRenewalDue(cert, c.force, now), c.due) << c.what;
    }
    // No certificate at all (never parsed end time): renewed as an expired one.
    EXPECT_TRUE(pClientServices::IsRenewalDue(CertificateInfo(), false, now));
}

TEST_F(IdentityLifecycle, TheFirstEnrolledIdentityBecomesActiveAndAKnownNameChangesNoIdentity) {
    TestServices services;
    // The second argument says whether a certificate that is currently valid is required; the case
    // with the expired one below passes true.
    EXPECT_TRUE(services.AddNewIdentity(SecureName(kLaptop), false));
    // Compared as plain strings, so the exact spelling counts.
    EXPECT_EQ(static_cast<const std::string&>(services.mActiveIdentity), kLaptop);
    EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop}));
    EXPECT_EQ(SecureNamesSetting(), (std::vector<std::string>{kLaptop}));
    // Taking an identity into service must not remove a connect-server socket.
    EXPECT_EQ(mHost.Removed(kLaptop), 0);

    EXPECT_TRUE(services.AddNewIdentity(SecureName(kBob), false));
    // A further identity joins the list but does not take over the active role.
    EXPECT_EQ(static_cast<const std::string&>(services.mActiveIdentity), kLaptop);
    EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop, kBob}));

    // The same name in other letter case: no new record, the reloads still run.
    const int cleared = mReloads.mRefusedCleared;
    EXPECT_TRUE(services.AddNewIdentity(SecureName("LAPTOP.Alice.acme.tcom"), false));
    EXPECT_EQ(Names(services).size(), 2u);
    EXPECT_EQ(static_cast<const std::string&>(services.mActiveIdentity), kLaptop);
    EXPECT_EQ(mReloads.mRefusedCleared, cleared + 1);

    // An expired certificate is refused when a valid one is required, and nothing changes.
    std::string error;
    // The certificate ended a day ago. It is put in the store so that the refusal comes from its
    // dates and not from its absence.
    ASSERT_TRUE(testbedpki::AddOwnCertificate(testsupport::TestPki(), "gone", "gone.alice.acme.tcom", 0, error)) << error;
    EXPECT_FALSE(services.AddNewIdentity(SecureName("gone.alice.acme.tcom"), true));
    EXPECT_EQ(Names(services).size(), 2u);
    // The SecureNames setting is checked besides the map: a refused name must not come back from
    // the settings either.
    EXPECT_EQ(SecureNamesSetting().size(), 2u);
    EXPECT_FALSE(services.ChangePassword(SecureName(kLaptop), "new", error));
}

TEST_F(IdentityLifecycle, RevokingTheActiveIdentityActivatesTheFirstRemainingAndTheLastLeavesNone) {
    TestServices services;
    for (const char* name : {kLaptop, kPhone, kBob}) ASSERT_TRUE(services.AddNewIdentity(SecureName(name), false));
    // kLaptop became active as the first one enrolled; the role is moved to kPhone so that the
    // revocation hits the active identity.
    services.SetActiveIdentity(SecureName(kPhone));
    const int loads = mReloads.mCNameLoads;

    services.RevokeSecureNames({SecureName(kPhone)});
    EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop, kBob}));
    // Stops the test before begin() of an empty map would be dereferenced below.
    ASSERT_FALSE(services.mIdentities.empty());
    EXPECT_EQ(services.mActiveIdentity, services.mIdentities.begin()->first);  // the first in map order
    // Revocation reaches beyond the map: certificate, SecureNames setting and socket of the name
    // go as well, while the other identities keep theirs.
    EXPECT_FALSE(InStore(kPhone));
    EXPECT_TRUE(InStore(kLaptop));
    EXPECT_EQ(SecureNamesSetting(), (std::vector<std::string>{kLaptop, kBob}));
    // At least one removal is required, and more than one is allowed.
    EXPECT_GE(mHost.Removed(kPhone), 1);
    // The local CNAMEs are loaded once for this revocation.
    EXPECT_EQ(mReloads.mCNameLoads, loads + 1);

    // Several names go in one call. With nobody left to take over, the active identity becomes
    // empty instead of keeping a revoked name.
    services.RevokeSecureNames({SecureName(kLaptop), SecureName(kBob)});
    EXPECT_TRUE(Names(services).empty());
    EXPECT_TRUE(services.mActiveIdentity.empty());
    EXPECT_FALSE(InStore(kLaptop));
    EXPECT_FALSE(InStore(kBob));
}

// A revoked identity's gateway services go with it; a service another identity also publishes
// stays, published by that one.
TEST_F(IdentityLifecycle, ARevokedIdentitysGatewayServicesGoWithIt) {
    TestServices services;
    for (const char* name : {kLaptop, kPhone}) ASSERT_TRUE(services.AddNewIdentity(SecureName(name), false));
    // Builds a service that differs only in name and owners. Port 8080 is mapped to port 80 of the
    // target.
    const auto proxy = [](const std::string& name, std::set<SecureName> owners) {
        GatewayService s;
        s.mServiceName = name;
        s.mServiceType = "proxy";  // no packet-filter rule: nothing outside the test changes
        s.mTargetIp = "192.168.1.9";
        s.mMappedTcpPorts = {{8080, 8080}};
        s.mTargetTcpPorts = {{80, 80}};
        s.mOwners = std::move(owners);
        return s;
    };
    // Both services are added by kLaptop. The first has it as its only owner, the second lists
    // kPhone as well.
    ASSERT_TRUE(pClientServices::AddGatewayService(proxy("own", {SecureName(kLaptop)}), SecureName(kLaptop)));
    ASSERT_TRUE(pClientServices::AddGatewayService(proxy("shared", {SecureName(kLaptop), SecureName(kPhone)}),
                                                   SecureName(kLaptop)));

    services.RevokeSecureNames({SecureName(kLaptop)});
    std::map<std::string, GatewayService> left;
    GatewayService::GetAllServices(left);
    // With kLaptop gone, "own" has no owner left and disappears, while "shared" only loses one of
    // its two owners.
    EXPECT_EQ(left.count("own"), 0u);
    ASSERT_EQ(left.count("shared"), 1u);
    // operator[] is used only after the ASSERT above has shown that the entry exists.
    EXPECT_EQ(left["shared"].mOwners, std::set<SecureName>{SecureName(kPhone)});
    services.RevokeSecureNames({SecureName(kPhone)});
    // Emptied first, so that entries of the earlier query cannot show up in the result.
    left.clear();
    GatewayService::GetAllServices(left);
    EXPECT_TRUE(left.empty());
}

TEST_F(IdentityLifecycle, AServersRevocationOfNamesThatAreNotOursTouchesNoCacheFolder) {
    // ProcessRevokeSecureNames is static and works on the process's own instance, so a local
    // TestServices would not show its effect.
    pClientServices* services = pClientServices::GetSingleton();
    ASSERT_TRUE(services->AddNewIdentity(SecureName(kLaptop), false));
    // Cache folders of an account we do not hold and of the account we do.
    const std::string bobFolder = AccountInfo::AccountFolder(DomainName("bob.acme.tcom"));
    const std::string aliceFolder = AccountInfo::AccountFolder(DomainName("alice.acme.tcom"));
    // An empty folder name would turn the marker's path below into /marker, in the root of the
    // file system.
    ASSERT_FALSE(bobFolder.empty());
    for (const std::string& folder : {bobFolder, aliceFolder}) {
        fs::create_directories(folder);
        std::ofstream(folder + "/marker") << "kept";
    }
    // The directory a name such as ../x would reach if it were joined to a folder directly below
    // .tavoria.
    const std::string outside = mHome.Path() + "/.tavoria/x";
    fs::create_directories(outside);

    // Neither name is held here: one is a well-formed name of another account, the other a
    // relative path. Alice's folder is checked too, since a list without her name must not cost
    // her the cache.
    pClientServices::ProcessRevokeSecureNames({SecureName(kBob), SecureName("../x")});
    EXPECT_TRUE(fs::exists(bobFolder + "/marker"));
    EXPECT_TRUE(fs::exists(aliceFolder + "/marker"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Names(*services), (std::set<std::string>{kLaptop}));

    // Our own name goes, with its account's cache.
    pClientServices::ProcessRevokeSecureNames({SecureName(kLaptop)});
    EXPECT_TRUE(Names(*services).empty());
    // The whole folder goes, not just the marker.
    EXPECT_FALSE(fs::exists(aliceFolder));
}

TEST_F(IdentityLifecycle, TheRenewalPassRenewsWhatIsDueClearsForceRenewalAndRevokesOnlyOnARefusal) {
    pClientServices* services = pClientServices::GetSingleton();
    // The renewal pass is static and works on the process's instance, so the three identities are
    // added there.
    for (const char* name : {kLaptop, kPhone, kBob}) ASSERT_TRUE(services->AddNewIdentity(SecureName(name), false));

    // 30 days left each: nothing is due.
    pClientServices::CheckForAutoCertRenewals();
    EXPECT_TRUE(mRegistry.mRenewed.empty());
    // 0 and not the helper's 99: after a pass the setting exists and is off.
    EXPECT_EQ(ForceRenewal(), 0u);

    // Forced: every identity the registry does not call revoked is renewed; the renewals fail and
    // the registry has no answer (an outage): nothing is revoked, and the request is consumed.
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "ForceRenewal", 1);
    mRegistry.mVerdicts[kPhone] = 0;  // revoked: left to its connect server (none here)
    LogCapture log;
    pClientServices::CheckForAutoCertRenewals();
    // Compared as sets, because the order in which the names are renewed does not matter. kPhone
    // is missing because its verdict is 0.
    EXPECT_EQ(std::set<std::string>(mRegistry.mRenewed.begin(), mRegistry.mRenewed.end()),
              (std::set<std::string>{kBob, kLaptop}));
    EXPECT_EQ(ForceRenewal(), 0u);
    // All 3 names are counted, including the revoked one that is then left out. The text is a
    // pattern, hence the escaped parentheses.
    EXPECT_EQ(log.Count(Log::EVENT, "CheckForAutoCertRenewals Checking 3 names \\(force ReactivateName=true\\)"), 1);
    EXPECT_EQ(Names(*services), (std::set<std::string>{kLaptop, kPhone, kBob}));

    // The renewal fails and the registry then refuses the certificate: that name is revoked.
    mRegistry.mVerdicts.clear();
    // The earlier pass consumed the force request and left two renewals noted; both are reset so
    // that this pass starts afresh.
    mRegistry.mRenewed.clear();
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "ForceRenewal", 1);
    // First look without the cache: valid; the check after the failed renewal: revoked.
    class Refusing : public FakeRegistry {
    public:
        int CheckFingerPrint(const CertificateInfo& cert, int useType) override {
            // Only questions about kBob that go to the registry itself are counted, because the
            // conditions before the increment end the test early otherwise. The first is answered
            // 1, so the renewal is tried; it fails, and the second is answered 0, which leads to
            // the revocation.
            if (cert.GetCommonName() == kBob && useType == kAskRegistry && ++mBobAsks > 1) return 0;
            return 1;
        }
        int mBobAsks = 0;
    } refusing;
    RegistryCalls::Install(&refusing);
    pClientServices::CheckForAutoCertRenewals();
    // refusing is local to this test, so the fixture's registry is put back before it goes out of
    // scope.
    RegistryCalls::Install(&mRegistry);
    // All three were tried this time: this registry reports every name as valid at first, and its
    // own list started empty.
    EXPECT_EQ(refusing.mRenewed.size(), 3u);
    // The other two failed to renew as well but stay, because the registry still accepts their
    // certificates. A failed renewal alone revokes nothing.
    EXPECT_EQ(Names(*services), (std::set<std::string>{kLaptop, kPhone}));
    EXPECT_FALSE(InStore(kBob));
    EXPECT_EQ(ForceRenewal(), 0u);
}

TEST_F(IdentityLifecycle, DeleteDeviceSendsTheRemovalThenRevokesAndKeepsTheIdentityWhenItCannotSend) {
    servicestest::TokenSocketHost<UpdateDeviceInfo> sockets;
    // Takes the place of the base fixture's host. It is a local object, so the last line of the
    // test puts mHost back.
    IdentityConnectHost::Set(&sockets);
    TestServices services;
    ASSERT_TRUE(services.AddNewIdentity(SecureName(kLaptop), false));

    // A device label is one single part of a name: one with a dot, an empty one and a path are
    // refused before a message is built.
    for (const char* label : {"host.x", "", "../x"}) {
        EXPECT_FALSE(services.DeleteDevice(SecureName(kLaptop), label)) << label;
    }
    EXPECT_TRUE(sockets.mSent.empty());
    // The certificate of kPhone is in the store, yet the name was not taken into service here, and
    // only that counts.
    EXPECT_FALSE(services.DeleteDevice(SecureName(kPhone), "phone"));  // not an identity

    // The connect server cannot be reached: sent twice, 2000 ms apart, nothing revoked.
    sockets.mHasSocket = false;
    // The steady clock is used because changes of the system time cannot affect it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(services.DeleteDevice(SecureName(kLaptop), "phone"));
    // The call blocks for the pause between its two attempts. Only a lower bound is checked, as a
    // busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(pClientServices::kDeleteDeviceRetryMs));
    // The identity may go only after the removal has been sent; otherwise it would be lost here
    // while the server still lists the device.
    EXPECT_EQ(Names(services), (std::set<std::string>{kLaptop}));

    sockets.mHasSocket = true;
    EXPECT_TRUE(services.DeleteDevice(SecureName(kLaptop), "phone"));
    // One message in all: the attempts without a socket and the refused labels left none.
    ASSERT_EQ(sockets.mSent.size(), 1u);
    EXPECT_EQ(sockets.mSent[0]->DeviceName, "phone");
    EXPECT_EQ(sockets.mSent[0]->UpdateType, UpdateMessage::REMOVE);
    // What is revoked is the identity named in the call, kLaptop. The label "phone" only goes into
    // the message.
    EXPECT_TRUE(Names(services).empty());
    EXPECT_EQ(sockets.mReferences, 0);
    // Done before sockets goes out of scope, so that TearDown does not meet a pointer to a
    // destroyed host.
    IdentityConnectHost::Set(&mHost);
}

TEST_F(IdentityLifecycle, AutomaticActivationGivesUpWhileTheActivationLockIsHeldAndSkipsHeldUsers) {
    pClientServices* services = pClientServices::GetSingleton();
    ASSERT_TRUE(services->AddNewIdentity(SecureName(kLaptop), false));
    LogCapture log;

    // Only users held already: no task.
    services->CheckAvailableIdentities(SecureName(kLaptop), {DomainName("alice.acme.tcom")});
    // alice.acme.tcom is already held through laptop.alice.acme.tcom, so the list has no user left
    // to activate.
    EXPECT_EQ(log.Count(Log::INFO, ".*Needs to be activated"), 0);

    // Another thread holds the lock: the job is dropped.
    std::mutex m;
    // Two flags guarded by m steer the threads: held tells the test that the activation lock is
    // taken, release tells the holder to give it back.
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        pClientServices::gActivateMutex.Lock();
        {
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            // Waiting gives up m but keeps gActivateMutex. The condition is checked each time, so
            // neither a spurious wake-up nor an early notification does harm.
            cv.wait(l, [&] { return release; });
        }
        pClientServices::gActivateMutex.Unlock();
    });
    {
        // Without this wait the job could run before the holder has the lock, and the test would
        // depend on timing.
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return held; });
    }
    // The job is passed as a char pointer and the test does not touch it again; the second call
    // gets a new one.
    auto* job = new pClientServices::AccountActivationJob{SecureName(kLaptop), {DomainName("bob.acme.tcom")}};
    pClientServices::ActivateAccounts(reinterpret_cast<char*>(job));
    // The pattern has to follow the message as it is logged, with a different spelling from the
    // one expected further down.
    EXPECT_EQ(log.Count(Log::ERR, "pClientServices::ActivateAcconts: Failed to get gActivateMutex lock"), 1);
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    // After the join the activation lock is free again, and the thread no longer uses m, cv and
    // the flags, which are local to this test.
    holder.join();

    // Free again, but the user became an identity meanwhile: nothing to enrol.
    ASSERT_TRUE(services->AddNewIdentity(SecureName(kBob), false));
    // The same user as before, but now held through kBob: the list is checked again when the job
    // runs, not only when it is made.
    job = new pClientServices::AccountActivationJob{SecureName(kLaptop), {DomainName("bob.acme.tcom")}};
    pClientServices::ActivateAccounts(reinterpret_cast<char*>(job));
    EXPECT_EQ(log.Count(Log::ERR, "pClientServices::ActivateAccounts: No missing identities to activate."), 1);
}

TEST_F(IdentityLifecycle, DeviceIdsPerOrganisationAreMadeOnceStoredAndReplacedOnRequest) {
    pClientServices* services = pClientServices::GetSingleton();
    // The first request for an organisation creates the id; the second one below has to return the
    // same.
    const std::string first = services->GetDeviceId("org9");
    EXPECT_TRUE(DeviceInfo::IsValidDeviceId(first)) << first;
    EXPECT_EQ(services->GetDeviceId("org9"), first);
    // What a restart reads from the settings.
    DeviceInfo stored;
    // A separate object that knows only what is in the settings, so a match shows that the id was
    // stored and not just kept in memory.
    stored.LoadDeviceIds();
    EXPECT_EQ(stored.GetDeviceId("org9"), first);
    const std::string other = services->GetDeviceId("org8");
    EXPECT_NE(other, first);

    // Replaces the id of this one organisation; the check of org8 below shows that others keep
    // theirs.
    pClientServices::CreateNewDeviceId("org9");
    const std::string replaced = services->GetDeviceId("org9");
    EXPECT_TRUE(DeviceInfo::IsValidDeviceId(replaced));
    EXPECT_NE(replaced, first);
    EXPECT_EQ(services->GetDeviceId("org8"), other);
    // The registry client's enrolment asks client services.
    EXPECT_EQ(EnrolmentServices::Current().GetDeviceId("org8"), other);
}

TEST_F(IdentityLifecycle, WhichIdentitiesGetTheDeviceMetadata) {
    struct Case {
        const char* orgId;
        const char* region;
        const char* name;
        bool eligible;
    };
    // One reason is enough. In us, 4711 and 1 qualify by their organisation and 2 does not. The
    // same 2 qualifies in dev, test and stage through the region, and in the last row, again in
    // us, through the name alone.
    const Case cases[] = {
        {"4711", "us", "laptop.alice.acme.tcom", true},
        {"1", "us", "laptop.alice.acme.tcom", true},
        {"2", "us", "laptop.alice.acme.tcom", false},
        {"2", "dev", "laptop.alice.acme.tcom", true},
        {"2", "test", "laptop.alice.acme.tcom", true},
        {"2", "stage", "laptop.alice.acme.tcom", true},
        {"2", "us", "box.servers.olvesta.tcom", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pClientServices::IsMetadataEligible(c.orgId, c.region, SecureName(c.name)), c.eligible)
            << c.orgId << " " << c.region << " " << c.name;
}

TEST_F(IdentityLifecycle, OrganizationsAndCertificateDetails) {
    TestServices services;
    ASSERT_TRUE(services.AddNewIdentity(SecureName(kLaptop), false));
    std::set<std::string> organisations;
    services.GetOrganizations(organisations);
    EXPECT_EQ(organisations, (std::set<std::string>{"us"}));

    CertificateInfo own;
    EXPECT_TRUE(services.GetCertificateInfo(SecureName(kLaptop), own));
    EXPECT_EQ(own.GetCommonName(), kLaptop);
    CertificateInfo stranger;
    EXPECT_FALSE(services.GetCertificateInfo(SecureName("nobody.alice.acme.tcom"), stranger));
    // A failed lookup leaves the caller's object without a certificate.
    EXPECT_EQ(stranger.GetX509(), nullptr);
}

}  // namespace
