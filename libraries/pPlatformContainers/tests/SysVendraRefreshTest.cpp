// The app refresh of a server product against the registry double, a separate process in a
// service namespace, over veth with real TLS (the web CA written as "ca.pem"):
//
//   [device: this test's threads] 198.18.38.2 ---veth--- 198.18.38.1 [svc: registry double :443]
//
// The registry client, the registry of gateway services and the resource groups are the real
// ones; the client services' side (registering services, reports to the connect server, the
// identity's certificate, sign-in and enrolment) are stand-ins that record what they are asked.

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "FakeResourceHost.h"
#include "GatewayService.h"
#include "HttpClient.h"
#include "MutexLocker.h"
#include "RecordTestSupport.h"
#include "RegistryDouble.h"
#include "RegistryRequest.h"
#include "TestSupport.h"
#include "TopLevelNamesSource.h"
#include "VendraRefreshHost.h"

#include <cjson/cJSON.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace testsupport;

namespace {

const std::string kSvc = "198.18.38.1";
// The domain part matters to the tests: resources in acme.tcom are served by this identity itself,
// while one in another domain, such as zoo.tcom, makes the refresh enrol srv.alice.zoo.tcom first.
const SecureName kServer("srv.alice.acme.tcom");

// Built once for the suite and shared by its tests, so whatever one test puts into the registry's
// control document is still there when the next one starts, until SetUp replaces it.
RegistryWorld* gWorld = nullptr;
std::string gSetUpError;

// Answers the refresh code's requests and keeps counts and lists, in call order, for the tests to
// compare. Sign-in really goes to the registry double, so the token it hands back is one the
// double issued; the other answers are made up locally.
class FakeRefreshHost : public VendraRefreshHost {
public:
    bool LoadIdentityCertificate(const SecureName& identity, CertificateInfo& out) override {
        // Only the server has a certificate here. Its org 4711 turns up again in the activation
        // records, which shows that further identities are enrolled with the server's own
        // certificate.
        if (identity != kServer)
            return false;
        out.mRegion = "us";
        out.mOrgId = "4711";
        out.mOrgShortName = "acme";
        return true;  // a record without a key: the apps-pending request cannot be signed
    }
    int AuthenticateSdn(const SecureName&, const std::string& host, std::string& token, std::string& reason) override {
        // Counted before the refusal below, so a sign-in that is turned away counts as well.
        ++signIns;
        if (!signInWorks)
            return 401;
        RegistryRequest request(host);
        TimeClass expiry;
        RegistryRequest::UserInfo user;
        // This is network traffic to the double, so the caller has to be on a thread in the device
        // namespace, which Refresh arranges.
        const int status = request.RequestAuthenticate("4711", "alice", "alice-pass", "", "", token, expiry, user);
        reason = status == 200 ? "" : "sign-in failed";
        return status;
    }
    // The attempt is recorded before its outcome is decided, so a failed enrolment appears in
    // activations too. The failure code 1 is the one a test later turns into text with
    // RegistryRequest::GetErrorStr(1).
    int ActivateName(const CertificateInfo& cert, const SecureName& name, const std::string& token) override {
        // The suffix appears only for an empty token. The expected strings do not have it, so
        // comparing them also checks that enrolment was given a token.
        activations.push_back(std::string(name) + " org " + cert.mOrgId + (token.empty() ? " no token" : ""));
        return failDomains.count(std::string(name.GetDomain())) != 0 ? 1 : 0;
    }
    void StartActivatedIdentity(const SecureName& name) override {
        started.push_back(name);
        // Keeps the two fakes in step: once an identity is started, the resource host lists it
        // among its identities as well.
        if (resources != nullptr)
            resources->identities.insert(name);
    }
    void SignalServerThread() override { ++signals; }

    // Borrowed, not owned: SetUp points it at the fixture's own resource host.
    FakeResourceHost* resources = nullptr;
    bool signInWorks = true;
    int signIns = 0;
    int signals = 0;
    // Holds domains, not full names: "lab.tcom" makes the enrolment of srv.alice.lab.tcom fail.
    std::set<std::string> failDomains;
    std::vector<std::string> activations;
    std::vector<std::string> started;
};

// Builds one resource record as JSON text. The arguments are pasted in without escaping, so they
// must not contain quotes, and ports must already be a JSON array. A test that alters a resource
// also passes a new modified value, as the rename does with "m2".
std::string Resource(const std::string& name, int id, const std::string& domain, const std::string& ports,
                     const std::string& modified = "m1") {
    return R"({"id": )" + std::to_string(id) + R"(, "name": ")" + name +
           R"(", "scheme": "vnc", "targetip": "10.0.0.7", "description": "The )" + name + R"(", "domain": ")" + domain +
           R"(", "modified": ")" + modified + R"(", "ports": )" + ports + R"(, "acl": ["acme.tcom"], "cnames": []})";
}

const std::string kWebPorts =
    R"([{"description": "https", "protocol": "tcp", "port": 443, "mappedPort": 444}, {"protocol": "udp", "port": 53}])";
const std::string kCamPorts = R"([{"protocol": "tcp", "port": 80, "mappedPort": 8080}])";

// Wraps the records into a control document that assigns them to the server under test. The
// separator goes before every record but the first, so an empty vector gives a valid empty array.
std::string Control(const std::vector<std::string>& resources) {
    std::string list;
    for (const std::string& r : resources)
        list += (list.empty() ? "" : ", ") + r;
    return R"({"resources": {"srv.alice.acme.tcom": [)" + list + "]}}";
}

std::string Text(const cJSON* json) {
    // The printed text is allocated by cJSON and must go back through cJSON_free once it is
    // copied. Printing can fail with null, which becomes an empty string here.
    char* text = cJSON_PrintUnformatted(json);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

// Services, hosts and refresh state live in statics of GatewayService, so they outlast a single
// test. SetUp and TearDown both clear them, which keeps the tests independent of their order.
class SysVendraRefresh : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces())
            return;
        try {
            gWorld = new RegistryWorld(kSvc, "198.18.38.2");
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        // The level is process-wide; the old one is kept so that TearDown can restore it for tests
        // outside this suite.
        mLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::ALL, false);
        BaseOsUtils::SetDefaultHKey("");
        gWorld->registry->SetControl("{}");
        PointAtRegistryDouble(*gWorld, "registry.tavoria.test");
        GatewayService::gGatewayServices.clear();
        GatewayService::ResetVendraRefresh();
        // The server's own identity counts as present from the start, so resources in acme.tcom
        // need no enrolment.
        resources.identities = {kServer};
        refresh.resources = &resources;
        GatewayService::SetResourceGroupHost(&resources);
        GatewayService::SetVendraRefreshHost(&refresh);
    }
    // GoogleTest calls TearDown even when SetUp skipped. Without the check, the log level would
    // then be set from mLevel although it was never saved.
    void TearDown() override {
        if (gWorld == nullptr)
            return;
        // Both hosts are members of this fixture object, which is destroyed after the test. They
        // are unregistered first so that no static pointer to them is left behind.
        GatewayService::SetVendraRefreshHost(nullptr);
        GatewayService::SetResourceGroupHost(nullptr);
        GatewayService::gGatewayServices.clear();
        GatewayService::ResetVendraRefresh();
        BaseOsUtils::SetDefaultHKey("");
        logger.SetLogLevel(mLevel, false);
    }

    // The result and the code say different things: result tells whether there were changes to
    // report, code how the run went. An up-to-date server gives false with 200, a partly failed
    // install true with 301.
    struct Outcome {
        bool result = false;
        int code = 0;
        std::string error;
        std::string changes;
    };
    // One refresh on a thread in the device namespace.
    static Outcome Refresh(const std::string& token, bool install, bool verify) {
        Outcome out;
        // A network namespace belongs to a thread, so the request has to start on one that is
        // inside the device's. The lambda fills out by reference, which relies on RunOnThread
        // returning only after it has finished.
        gWorld->dev.RunOnThread([&] {
            // The list is owned here. The refresh adds its change records to it, and they are
            // turned into text before the list is deleted.
            cJSON* list = cJSON_CreateArray();
            out.result = GatewayService::ProcessVendraRefresh(kServer, token, list, install, verify, out.error, out.code);
            out.changes = Text(list);
            cJSON_Delete(list);
        });
        return out;
    }
    // Collects the keys of the installed services. The expected values show their form as name, id
    // and target port: web with id 7 and port 443 gives "web-7-443", even though it is mapped to
    // 444.
    static std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& [name, service] : GatewayService::gGatewayServices)
            names.insert(name);
        return names;
    }

    TempHome home;
    FakeResourceHost resources;
    FakeRefreshHost refresh;
    Log::LOG_LEVEL mLevel = Log::INFO;
};

}  // namespace

TEST_F(SysVendraRefresh, TheFirstRefreshInstallsAllARenameIsOneUpdateAndThenAllIsUpToDate) {
    recordtest::LogCapture log;
    // web is put first on purpose or not, the expected report below has cams before it, so the
    // order of the changes does not follow the order of the control document.
    gWorld->registry->SetControl(
        Control({Resource("web", 7, "acme.tcom", kWebPorts), Resource("cams", 5, "acme.tcom", kCamPorts)}));
    const Outcome first = Refresh("", true, false);
    EXPECT_TRUE(first.result);
    EXPECT_EQ(first.code, 200);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(refresh.signIns, 1);
    // There is one service per port, so two resources with three ports give three entries.
    EXPECT_EQ(Names(), (std::set<std::string>{"cams-5-80", "web-7-443", "web-7-53"}));
    EXPECT_EQ(first.changes,
              R"([{"mode":"add","name":"cams","description":"The cams","port_1":"TCP 8080 -> 10.0.0.7:80"},)"
              R"({"mode":"add","name":"web","description":"The web","port_1":"TCP 444 -> 10.0.0.7:443 - https",)"
              R"("port_2":"UDP 53 -> 10.0.0.7:53"}])");
    // Verification is per resource group, not per port: web has two services and is reported once.
    EXPECT_EQ(resources.reports,
              (std::vector<std::string>{"srv.alice.acme.tcom VERIFY cams", "srv.alice.acme.tcom VERIFY web"}));
    EXPECT_TRUE(log.Has(Log::EVENT,
                        "ProcessVendraRefresh [srv.alice.acme.tcom] - Success! Refresh Complete. Installed latest app configuration."));
    // The apps-pending request needs the server's key, which the stand-in certificate lacks: logged, still installed.
    EXPECT_TRUE(log.Has(Log::ERR, "ProcessVendraRefresh [srv.alice.acme.tcom] - Update Vendra Server (AppsPending=0) "
                                  "Failed! [Error signing the request (appsInstallSignature)]"));

    // The registry renames cams to cameras, same id: one update, under the new name.
    resources.reports.clear();
    gWorld->registry->SetControl(
        Control({Resource("web", 7, "acme.tcom", kWebPorts), Resource("cameras", 5, "acme.tcom", kCamPorts, "m2")}));
    // The second refresh runs against the state the first one left, so it must find cams by its id
    // 5. Matching by name would give a removal and an addition instead of one update.
    const Outcome renamed = Refresh("", true, false);
    EXPECT_TRUE(renamed.result);
    EXPECT_EQ(renamed.code, 200);
    EXPECT_EQ(renamed.changes, R"([{"mode":"update","name":"cams --> cameras","description":"The cams --> The cameras",)"
                               R"("port_1":"TCP 8080 -> 10.0.0.7:80"}])");
    EXPECT_EQ(Names(), (std::set<std::string>{"cameras-5-80", "web-7-443", "web-7-53"}));
    // The old group has to go before the new one is verified. web is unchanged and is not touched
    // again.
    EXPECT_EQ(resources.reports,
              (std::vector<std::string>{"srv.alice.acme.tcom REMOVE cams", "srv.alice.acme.tcom VERIFY cameras"}));

    // Nothing changed since: nothing to do, and said so.
    resources.reports.clear();
    const Outcome same = Refresh("", true, false);
    // False does not mean failure here: the code is 200 and the error is empty, there was just
    // nothing to apply.
    EXPECT_FALSE(same.result);
    EXPECT_EQ(same.code, 200);
    EXPECT_EQ(same.error, "");
    EXPECT_EQ(same.changes, "[]");
    EXPECT_TRUE(resources.reports.empty());
    EXPECT_TRUE(log.Has(Log::EVENT,
                        "ProcessVendraRefresh [srv.alice.acme.tcom] - Success! Refresh Complete. Everything is up to date."));
}

TEST_F(SysVendraRefresh, APerDomainIdentityIsEnrolledAndOneFailedGroupFailsTheInstall) {
    recordtest::LogCapture log;
    // lab fails, web needs no enrolment and zoo succeeds. With the failing group first, the test
    // can show that the later ones are still handled.
    refresh.failDomains = {"lab.tcom"};
    gWorld->registry->SetControl(Control({Resource("lab", 3, "lab.tcom", kCamPorts),
                                          Resource("web", 7, "acme.tcom", kWebPorts),
                                          Resource("zoo", 9, "zoo.tcom", R"([{"protocol": "tcp", "port": 22}])")}));
    const Outcome out = Refresh("", true, true);
    // True because there were changes; that not all of them could be installed shows only in the
    // code and the error text.
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.code, 301);
    EXPECT_EQ(out.error, "Failed to install the latest updates.");
    // There is no entry for web, because its domain is the server's own and that identity already
    // exists.
    EXPECT_EQ(refresh.activations,
              (std::vector<std::string>{"srv.alice.lab.tcom org 4711", "srv.alice.zoo.tcom org 4711"}));
    // An identity is started only after its enrolment returned 0, so lab is not in this list.
    EXPECT_EQ(refresh.started, std::vector<std::string>{"srv.alice.zoo.tcom"});
    EXPECT_EQ(refresh.signals, 1);
    // The group after the failed one was installed all the same; the failure is not forgotten.
    EXPECT_EQ(Names(), (std::set<std::string>{"web-7-443", "web-7-53", "zoo-9-22"}));
    EXPECT_TRUE(log.Has(Log::ERR, "_ActivateIdentityForService failed. Error: [" + RegistryRequest::GetErrorStr(1) + "]"));
    // The apps-pending flag is cleared only after a full installation: no attempt was made.
    EXPECT_FALSE(log.Has(Log::ERR, "ProcessVendraRefresh [srv.alice.acme.tcom] - Update Vendra Server (AppsPending=0) "
                                   "Failed! [Error signing the request (appsInstallSignature)]"));
    EXPECT_TRUE(log.Has(Log::ERR, "ProcessVendraRefresh [srv.alice.acme.tcom] - Vendra Server refresh apps failed. "
                                  "Code: [301] Error: [Failed to install the latest updates.]"));
}

TEST_F(SysVendraRefresh, AReviewInstallsNothingAndAFailedSignInOrFetchIsReported) {
    gWorld->registry->SetControl(Control({Resource("web", 7, "acme.tcom", kWebPorts)}));
    // With install off, the refresh still works out and returns the changes but registers no
    // service.
    const Outcome review = Refresh("", false, false);
    EXPECT_TRUE(review.result);
    EXPECT_EQ(review.code, 200);
    EXPECT_NE(review.changes.find(R"("mode":"add","name":"web")"), std::string::npos) << review.changes;
    EXPECT_TRUE(Names().empty());

    // A token that is passed in goes to the registry as it is, and the double turns it down. Both
    // this case and the refused sign-in end in 401, so only the error text tells them apart.
    const Outcome badToken = Refresh("not-a-token", true, false);
    EXPECT_FALSE(badToken.result);
    EXPECT_EQ(badToken.code, 401);
    EXPECT_EQ(badToken.error, "Unable to fetch latest updates for this Vendra Server.");

    refresh.signInWorks = false;
    const Outcome refused = Refresh("", true, false);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.code, 401);
    EXPECT_EQ(refused.error, "Authentication failed. Only Vendra Servers can fetch & apply updates.");
    EXPECT_TRUE(Names().empty());
}

TEST_F(SysVendraRefresh, TheServerRecordSetsTheAutoUpdateSettingsWhenItChanges) {
    recordtest::LogCapture log;
    // Only the two values that the test varies are parameters; the rest of the record stays the
    // same, so a reported change can come from nothing else.
    auto control = [](const std::string& time, int pending) {
        return R"({"servers": {"srv.alice.acme.tcom": {"id": 12, "sdn": "srv.alice.acme.tcom", "appsPending": )" +
               std::to_string(pending) + R"(, "appsInstall": 1, "TV1Update": 1, "TV1Pending": 0, "TV1UpdateTime": ")" +
               time + R"("}}})";
    };
    gWorld->registry->SetControl(control("03:30:00", 0));
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    // noToken and unknown start as true, first, retimed and pending as false, each the opposite of
    // what is expected. A failed ASSERT_EQ leaves only the lambda, and these values then make the
    // checks after it fail too.
    bool first = false, same = false, retimed = false, pending = false, noToken = true, unknown = true;
    GatewayService::VendraServer server;
    gWorld->dev.RunOnThread([&] {
        RegistryRequest request("us.tavoria.test");
        TimeClass expiry;
        RegistryRequest::UserInfo user;
        std::string token;
        ASSERT_EQ(request.RequestAuthenticate("4711", "alice", "alice-pass", "", "", token, expiry, user), 200);
        // The calls build on each other, so their order matters: a new record counts as a change,
        // the same record again does not, the move from 03:30:00 to 04:00:00 does, and so does
        // appsPending going from 0 to 1.
        noToken = GatewayService::RefreshVendraServerDetails(kServer, "", server);
        first = GatewayService::RefreshVendraServerDetails(kServer, token, server);
        same = GatewayService::RefreshVendraServerDetails(kServer, token, server);
        gWorld->registry->SetControl(control("04:00:00", 0));
        retimed = GatewayService::RefreshVendraServerDetails(kServer, token, server);
        gWorld->registry->SetControl(control("04:00:00", 1));
        pending = GatewayService::RefreshVendraServerDetails(kServer, token, server);
        // A separate object, so that asking for an unknown server cannot disturb the fields of
        // server that are checked below.
        GatewayService::VendraServer other;
        unknown = GatewayService::RefreshVendraServerDetails(SecureName("srv.bob.acme.tcom"), token, other);
    });
    EXPECT_FALSE(noToken);
    EXPECT_TRUE(first);
    EXPECT_FALSE(same);
    EXPECT_TRUE(retimed);
    EXPECT_TRUE(pending);  // apps waiting count as a change each time
    EXPECT_FALSE(unknown);
    EXPECT_EQ(server.serverId, 12);
    EXPECT_EQ(server.appsInstall, 1);
    EXPECT_EQ(server.autoUpdateTime, "04:00:00");
    std::string time;
    BaseOsUtils::GetRegistryString(hive, BaseOsUtils::ServiceSettingsKey, "AutoUpdateAutoInstallTime", time, "");
    EXPECT_EQ(time, "04:00:00");
    // 9 is both the start value and the default, so reading 1 proves that the setting was really
    // stored.
    unsigned int autoInstall = 9;
    ASSERT_TRUE(BaseOsUtils::CheckRegistryValExists(hive, BaseOsUtils::ServiceSettingsKey, "AutoUpdateAutoInstall"));
    BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, "AutoUpdateAutoInstall", autoInstall, 9);
    EXPECT_EQ(autoInstall, 1u);
    // The time in this line is 03:30:00, so it comes from the first record and not from the later
    // change to 04:00:00.
    EXPECT_TRUE(log.Has(Log::EVENT, "RefreshVendraServerDetails - Setting AutoUpdate to [enabled]. When available, "
                                    "updates will be installed @ 03:30:00."));
    // gVendraServers is guarded by this mutex. The lock lasts to the end of the test body and is
    // therefore released before TearDown resets the refresh state.
    MutexLocker lock(&GatewayService::gVendraServersMutex);
    ASSERT_EQ(GatewayService::gVendraServers.count("srv.alice.acme.tcom"), 1u);
    EXPECT_EQ(GatewayService::gVendraServers.at("srv.alice.acme.tcom").appsPending, 1);
}

// Needs no network, so it does not use the fixture and also runs without root. The last argument
// carries the whole list back after each operation, while the return value answers the operation
// itself.
TEST(VendraServerNames, TheListInTheSettings) {
    TempHome home;
    BaseOsUtils::SetDefaultHKey("");
    // A leftover entry, to show that "get" replaces the contents of the vector instead of adding
    // to them.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("Srv.Alice.acme.tcom"), "get", names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(GatewayService::VendraServerNames(SecureName("srv.alice.acme.tcom"), "find", names));
    // Three additions give two entries: names are stored in lower case, so the second is a
    // duplicate of the first. It still returns true, as does the second "del" below for a name
    // that is already gone.
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("Srv.Alice.acme.tcom"), "add", names));
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("srv.alice.acme.tcom"), "add", names));
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("srv.bob.acme.tcom"), "add", names));
    EXPECT_EQ(names, (std::vector<std::string>{"srv.alice.acme.tcom", "srv.bob.acme.tcom"}));
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("SRV.alice.acme.tcom"), "find", names));
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("srv.alice.acme.tcom"), "del", names));
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("srv.alice.acme.tcom"), "del", names));
    EXPECT_EQ(names, std::vector<std::string>{"srv.bob.acme.tcom"});
    // An entry with capital letters is never found: the key is lower-cased first.
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                        "VendraSecureNames", {"Srv.Carol.acme.tcom"});
    EXPECT_FALSE(GatewayService::VendraServerNames(SecureName("Srv.Carol.acme.tcom"), "find", names));
    // "clear" empties the list whatever name it is given; this one was never in it.
    EXPECT_TRUE(GatewayService::VendraServerNames(SecureName("x.y.acme.tcom"), "clear", names));
    EXPECT_TRUE(names.empty());
    BaseOsUtils::SetDefaultHKey("");
}
