// The server-product requests of the registry client against the registry double, a separate
// process in a service namespace, over veth with real TLS (the web CA written as "ca.pem"):
//
//   [device: this test's threads] 198.18.36.2 ---veth--- 198.18.36.1 [svc: registry double :443]
//
// Host names reach the double through the settings store's host overrides. One PKI and one
// double serve the suite; each test sets the control file it needs and has its own HOME.

#include "StoreFixture.h"

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "HttpClient.h"
#include "RegistryDouble.h"
#include "RegistryRequest.h"
#include "TestSupport.h"
#include "TopLevelNamesSource.h"
#include "TrustedRoots.h"

#include <cjson/cJSON.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace testsupport;

namespace {

const std::string kSvc = "198.18.36.1";
const std::string kRoot = "registry.tavoria.test";
const std::string kRegion = "us.tavoria.test";
const std::string kServer = "srv.alice.acme.tcom";

// Shared by the whole suite and owned by the two suite-level functions below. The tests reach the
// double and the device namespace through it.
RegistryWorld* gWorld = nullptr;
std::string gSetUpError;

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The request log's entries of a route, each one parsed.
std::vector<JsonPtr> RouteEntries(const std::string& requests, const std::string& route) {
    std::vector<JsonPtr> out;
    std::istringstream in(requests);
    for (std::string line; std::getline(in, line);) {
        // A line that is not valid JSON parses to null, finds no "route" and is skipped. The
        // holder frees the entries that are not moved into the result.
        JsonPtr entry(cJSON_Parse(line.c_str()), cJSON_Delete);
        const cJSON* r = cJSON_GetObjectItemCaseSensitive(entry.get(), "route");
        if (cJSON_IsString(r) && route == r->valuestring)
            out.push_back(std::move(entry));
    }
    return out;
}

// A missing member, a null object and a member that is not a string all give "". A number in the
// record therefore can't be checked through this helper.
std::string Member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Builds the namespaces and the double once for the suite, then puts the double's control file,
// the host overrides and the trust file into a known state before each test. Client calls belong
// inside Dev, because only its thread sees the device end of the link.
class SysRegistryResources : public keytest::StoreFixture {
public:
    // Without the right to use namespaces gWorld stays null, and SetUp skips each test on that.
    static void SetUpTestSuite() {
        if (!CanUseNamespaces())
            return;
        try {
            gWorld = new RegistryWorld(kSvc, "198.18.36.2");
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also holds for a suite that was skipped.
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        StoreFixture::SetUp();
        BaseOsUtils::SetDefaultHKey("");
        // The double outlives the single test, so the answers scripted by an earlier one are
        // cleared here.
        Reg().SetControl("{}");
        // The overrides live in the settings store, so this comes after the base fixture has set
        // the store up.
        PointAtRegistryDouble(*gWorld, kRoot);
        // The double presents a certificate of the suite's own PKI, so the client is pointed at
        // that PKI's roots for the test.
        TrustedRoots::SetTrustFile(gWorld->Pki("trusted-roots"));
    }
    // GoogleTest calls this even when SetUp skipped the test, hence the same null check: nothing
    // was set up that could be undone.
    void TearDown() override {
        if (gWorld == nullptr)
            return;
        TrustedRoots::SetTrustFile("");
        StoreFixture::TearDown();
        BaseOsUtils::SetDefaultHKey("");
    }

    // Dereferences gWorld, so it may be used only once SetUp has got past its null check.
    static RegistryDouble& Reg() { return *gWorld->registry; }
    // Runs fn on a thread inside the device namespace.
    static void Dev(const std::function<void()>& fn) { gWorld->dev.RunOnThread(fn); }

    // A fresh access token of alice.
    static std::string Login(RegistryRequest& request) {
        // The expectation does not stop the test: after a failed login the caller goes on with
        // whatever the token then holds, and its own checks fail as well.
        std::string token;
        TimeClass expiry;
        RegistryRequest::UserInfo user;
        EXPECT_EQ(request.RequestAuthenticate("4711", "alice", "alice-pass", "", "", token, expiry, user), 200);
        return token;
    }
};

}  // namespace

// Each row scripts the double's answer and gives what the client should make of it. Two names give
// 200 and one alone gives 301 with the other left empty. The object with the "Error" note gives
// 500 and no names although it holds both, and an array instead of an object gives 200 without
// touching the outputs.
TEST_F(SysRegistryResources, TheOwnerOfAServerAndTheAnswersThatAreNotUsable) {
    struct Case {
        const char* control;
        int result;
        const char* user;
        const char* available;
    } cases[] = {
        {"{}", 200, "alice", "server.alice.acme.tcom"},
        {R"({"serverOwner": {"userName": "alice"}})", 301, "alice", ""},
        {R"({"serverOwner": {"availableSdn": "srv.alice.acme.tcom"}})", 301, "", "srv.alice.acme.tcom"},
        {R"({"serverOwner": {"userName": "alice", "availableSdn": "x.y.z.tcom", "note": "Error"}})", 500, "", ""},
        {R"({"serverOwner": ["alice"]})", 200, "unchanged", "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Reg().SetControl(c.control);
        int result = 0;
        // For the array row both outputs start with a marker text, which shows that the call left
        // them alone. The other rows start empty, so a name found afterwards came from the reply.
        std::string user = c.user == std::string("unchanged") ? "unchanged" : "";
        std::string available = user;
        Dev([&] {
            // Each row logs in again with a client of its own, so no state of one row reaches the
            // next.
            RegistryRequest request(kRegion);
            const std::string token = Login(request);
            result = request.RequestVendraServerOwner("4711", token, user, available);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(available, c.available);
    }
    // A refused token: the double's "Unauthorized" object names no owner.
    int refused = 0;
    std::string user, available;
    Dev([&] {
        RegistryRequest request(kRegion);
        refused = request.RequestVendraServerOwner("4711", "bad-token", user, available);
    });
    EXPECT_EQ(refused, 301);

    const auto owners = RouteEntries(Reg().Requests(), "resource/server/owner");
    ASSERT_FALSE(owners.empty());
    // The first entry stems from the first row, which used a valid token.
    const cJSON* headers = cJSON_GetObjectItemCaseSensitive(owners.front().get(), "headers");
    EXPECT_EQ(Member(headers, "accept"), "application/json");
    EXPECT_EQ(Member(headers, "x-organization-id"), "4711");
    // rfind with position 0 matches only at the start, so this is a prefix test. The token itself
    // differs with each login and is not compared.
    EXPECT_EQ(Member(headers, "Authorization").rfind("Bearer ", 0), 0u);
}

// The create and both reads go through one client and one token. The second read asks for a name
// that was not created, so it shows the 404 path beside the working one.
TEST_F(SysRegistryResources, ACreatedServerRecordIsReadBackAndAnUnknownOneIsNotFound) {
    int created = 0, read = 0, unknown = 0;
    // The errors of the two calls that should succeed start as "stale", so the empty texts
    // expected below prove that success clears them.
    std::string createError = "stale", reply, readError = "stale", unknownReply, unknownError;
    Dev([&] {
        RegistryRequest request(kRegion);
        const std::string token = Login(request);
        // The call passes a single 1 and no time, yet the body checked below holds two flags of 1
        // and the time 02:00:00. The client therefore fills in the rest.
        created = request.CreateVendraServer("4711", token, kServer, "Office server", "The office's apps", 1,
                                             createError);
        read = request.GetVendraServerDetails(kServer, token, "4711", reply, readError);
        unknown = request.GetVendraServerDetails("none.alice.acme.tcom", token, "4711", unknownReply, unknownError);
    });
    EXPECT_EQ(created, 200);
    EXPECT_EQ(createError, "");
    EXPECT_EQ(read, 200);
    EXPECT_EQ(readError, "");
    JsonPtr list(cJSON_Parse(reply.c_str()), cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(list.get())) << reply;
    // The details come as an array even for a single server. An empty array gives null here, which
    // Member turns into "".
    const cJSON* record = cJSON_GetArrayItem(list.get(), 0);
    EXPECT_EQ(Member(record, "sdn"), kServer);
    EXPECT_EQ(Member(record, "friendlyName"), "Office server");
    EXPECT_EQ(Member(record, "TV1UpdateTime"), "02:00:00");
    EXPECT_EQ(unknown, 404);
    EXPECT_EQ(unknownError, "Server not found");

    // The body as the formatted writer prints it, members in order, written out by hand.
    const auto creates = RouteEntries(Reg().Requests(), "resource/server");
    // The last entry is taken because it belongs to the create just made.
    ASSERT_FALSE(creates.empty());
    // Compared as text and not as parsed JSON, so a new member, another order or another print
    // style breaks this check. A change to the client's body has to be repeated here.
    EXPECT_EQ(Member(creates.back().get(), "body"),
              "{\n\t\"sdn\":\t\"srv.alice.acme.tcom\",\n\t\"friendlyName\":\t\"Office server\",\n"
              "\t\"description\":\t\"The office's apps\",\n\t\"appsInstall\":\t1,\n\t\"TV1Update\":\t1,\n"
              "\t\"TV1UpdateTime\":\t\"02:00:00\"\n}");
    const cJSON* headers = cJSON_GetObjectItemCaseSensitive(creates.back().get(), "headers");
    EXPECT_EQ(Member(headers, "Content-Type"), "application/json");
    EXPECT_EQ(Member(headers, "x-organization-id"), "4711");
}

// Three fetches cover a name with two resources, a name with none and a refused token. The first
// one asks in mixed case for the name that the control file holds in lower case, and still gets
// its resources.
TEST_F(SysRegistryResources, TheResourcesOfASecureNameAreFetchedAndRead) {
    Reg().SetControl(R"({"resources": {"srv.alice.acme.tcom": [
        {"id": 7, "name": "web", "scheme": "vnc", "targetip": "10.0.0.5", "domain": "acme.tcom",
         "ports": [{"protocol": "tcp", "port": 443, "mappedPort": 444}], "acl": ["acme.tcom"], "cnames": []},
        {"id": 9, "name": "out", "scheme": "proxy", "targetip": "10.0.0.9", "ports": [], "acl": []}]}})");
    int fetched = 0, none = 0, refused = 0;
    std::string reply, error, noneReply, noneError, refusedReply, refusedError;
    Dev([&] {
        RegistryRequest request(kRegion);
        const std::string token = Login(request);
        fetched = request.FetchVendraServerApps("Srv.Alice.acme.tcom", token, "4711", reply, error);
        none = request.FetchVendraServerApps("other.alice.acme.tcom", token, "4711", noneReply, noneError);
        refused = request.FetchVendraServerApps(kServer, "bad-token", "4711", refusedReply, refusedError);
    });
    EXPECT_EQ(fetched, 200);
    EXPECT_EQ(error, "");
    JsonPtr list(cJSON_Parse(reply.c_str()), cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(list.get())) << reply;
    ASSERT_EQ(cJSON_GetArraySize(list.get()), 2);
    // The two ports differ (443 and 444), so reading the wrong member into mappedPort would show.
    RegistryRequest::ResourceData web, out;
    std::string webText, outText;
    EXPECT_TRUE(RegistryRequest::ParseResourceReply(SecureName(kServer), cJSON_GetArrayItem(list.get(), 0), webText, web));
    EXPECT_EQ(web.id, 7);
    ASSERT_EQ(web.ports.size(), 1u);
    EXPECT_EQ(web.ports[0].mappedPort, 444);
    // The second resource has no "cnames": it is read but reported as incomplete.
    EXPECT_FALSE(RegistryRequest::ParseResourceReply(SecureName(kServer), cJSON_GetArrayItem(list.get(), 1), outText, out));
    // The text collects the names of missing members, each followed by a blank. The empty "ports"
    // and "acl" arrays are not listed, so an empty array counts as present.
    EXPECT_EQ(outText, "cname ");
    EXPECT_EQ(none, 200);
    // A name without resources is no error: the reply is an empty array with 200.
    EXPECT_EQ(noneReply, "[]");
    EXPECT_EQ(refused, 401);
    const auto fetches = RouteEntries(Reg().Requests(), "resources/sdn");
    ASSERT_FALSE(fetches.empty());
    // The path keeps the spelling of the caller, so the match with the lower-case name is not made
    // by rewriting the request.
    EXPECT_EQ(Member(fetches.front().get(), "path"), "/api/v1/resources/sdn/Srv.Alice.acme.tcom");
}

// Both calls must end before a request is made. The first has the same keyless certificate as the
// second but reports that there is nothing to do, which shows that the flags are looked at before
// the signing.
TEST_F(SysRegistryResources, AnUpdateModeWithNothingToChangeOrNoKeySendsNothing) {
    // The double serves the whole suite, so the test compares with the count at its start and not
    // with 0.
    const int before = Reg().Count("resource/server/patch");
    CertificateInfo noKey;  // no certificate, so no key to sign with
    noKey.mOrgId = "4711";
    int nothing = 0, unsigned_ = 0;
    std::string nothingError, unsignedError;
    Dev([&] {
        RegistryRequest request(kRegion);
        nothing = request.ChangeVendraServerUpdateMode(kServer, "token", -1, -1, -1, noKey, nothingError);
        // A flag of 2 leaves its setting alone, but with another flag of 0 there is something to send.
        unsigned_ = request.ChangeVendraServerUpdateMode(kServer, "token", 2, 0, -1, noKey, unsignedError);
    });
    EXPECT_EQ(nothing, RegistryRequest::kUpdateModeNothingToDo);
    EXPECT_EQ(nothingError, "Nothing to do");
    EXPECT_EQ(unsigned_, RegistryRequest::kUpdateModeSigningFailed);
    EXPECT_EQ(unsignedError, "Error signing the request (appsInstallSignature)");
    EXPECT_EQ(Reg().Count("resource/server/patch"), before);
}
