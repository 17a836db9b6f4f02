// The registry's resource records as the client reads them, and the update-mode request body.

#include "RegistryRequest.h"

#include <cjson/cJSON.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The pointer owns the whole tree, so items taken from it must not outlive it. Text that does not
// parse gives a null pointer, which the tests check before they use it.
JsonPtr Json(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// A full record with a few elements of the wrong type mixed in: a text among the ports, a number
// in "acl", and a "default" of 1 where true is needed. The second and third port leave out
// members, to show what a missing one reads as.
const char* const kWeb = R"({
  "id": 7, "name": "web", "scheme": "vnc", "targetip": "10.0.0.5", "description": "Web cams",
  "iconUrl": "https://icons.test/1.png", "domain": "acme.tcom", "modified": "2026-12-01 10:00:00",
  "iconId": 12,
  "ports": [
    {"description": "https", "protocol": "tcp", "port": 443, "mappedPort": 444, "default": true},
    {"protocol": "udp", "port": 53},
    "not an object",
    {"port": 8080, "default": 1}
  ],
  "acl": ["tv", "acme.tv", 5, "alice.acme.tv"],
  "cnames": ["cams.acme.tcom"]
})";

// Sets the process-wide source of the active identity for one scope. The destructor removes it, so
// that a later test which counts on having no identity is not affected; copying is off because a
// second owner would remove it too early.
class ActiveIdentity {
public:
    explicit ActiveIdentity(const std::string& name) {
        // The name is captured by value, because the source is called after the constructor's
        // argument may be gone.
        RegistryRequest::SetActiveIdentitySource([name] { return SecureName(name); });
    }
    ~ActiveIdentity() { RegistryRequest::SetActiveIdentitySource(nullptr); }
    ActiveIdentity(const ActiveIdentity&) = delete;
    ActiveIdentity& operator=(const ActiveIdentity&) = delete;
};

}  // namespace

// On success the reader leaves the text alone, which is why "start: " is still there unchanged.
// The owner does not come from the JSON but from the name passed in.
TEST(RegistryResources, EveryFieldOfAResource) {
    JsonPtr json = Json(kWeb);
    ASSERT_TRUE(json);
    RegistryRequest::ResourceData r;
    std::string text = "start: ";
    ASSERT_TRUE(RegistryRequest::ParseResourceReply(SecureName("srv.alice.acme.tcom"), json.get(), text, r));
    EXPECT_EQ(text, "start: ");
    EXPECT_EQ(r.id, 7);
    EXPECT_STREQ(r.owner.c_str(), "srv.alice.acme.tcom");
    EXPECT_EQ(r.name, "web");
    EXPECT_EQ(r.scheme, "vnc");
    EXPECT_EQ(r.targetip, "10.0.0.5");
    EXPECT_EQ(r.description, "Web cams");
    EXPECT_EQ(r.iconUrl, "https://icons.test/1.png");
    EXPECT_EQ(r.domain, "acme.tcom");
    EXPECT_EQ(r.modified, "2026-12-01 10:00:00");
    EXPECT_EQ(r.iconId, 12);
    EXPECT_TRUE(r.statusText.empty());  // only the text reader sets it
    ASSERT_EQ(r.ports.size(), 3u);      // the string element is skipped
    EXPECT_EQ(r.ports[0].description, "https");
    EXPECT_EQ(r.ports[0].protocol, "tcp");
    EXPECT_EQ(r.ports[0].port, 443);
    EXPECT_EQ(r.ports[0].mappedPort, 444);
    EXPECT_TRUE(r.ports[0].isDefault);
    EXPECT_EQ(r.ports[1].protocol, "udp");
    // A missing "mappedPort" reads as 0.
    EXPECT_EQ(r.ports[1].mappedPort, 0);
    EXPECT_FALSE(r.ports[1].isDefault);
    // A port read without a protocol has none; "default" counts only when it is true itself.
    EXPECT_EQ(r.ports[2].protocol, "");
    EXPECT_EQ(r.ports[2].port, 8080);
    EXPECT_FALSE(r.ports[2].isDefault);
    EXPECT_EQ(r.acl, (std::vector<std::string>{"tv", "acme.tv", "alice.acme.tv"}));
    EXPECT_EQ(r.cnames, (std::vector<std::string>{"cams.acme.tcom"}));
    // The built-in access port has the protocol tcp set, unlike a port read without one.
    EXPECT_EQ(RegistryRequest::ResourceData::AccessPort().protocol, "tcp");
}

// Each of the three lists must be there, though it may be empty; a list of the wrong type counts
// as missing. The names are added in the order ports, acl, cname with a space after each, so an
// empty object gives "ports acl cname ".
TEST(RegistryResources, MissingListsAreNamedInTheText) {
    struct Case {
        const char* json;
        bool ok;
        const char* text;
        size_t ports, acl;
    } cases[] = {
        {R"({"ports": [], "acl": [], "cnames": []})", true, "", 0, 0},
        // Without cnames the resource fails although its ports and list were read.
        {R"({"ports": [{"port": 1}], "acl": ["a.b"]})", false, "cname ", 1, 1},
        {R"({"acl": ["a.b"], "cnames": []})", false, "ports ", 0, 1},
        {R"({"ports": [{"port": 1}], "cnames": []})", false, "acl ", 1, 0},
        {R"({})", false, "ports acl cname ", 0, 0},
        {R"({"ports": {"port": 1}, "acl": "a.b", "cnames": "x"})", false, "ports acl cname ", 0, 0},
        {R"([1, 2])", false, "cJSON_Parse Error", 0, 0},
        {R"("web")", false, "cJSON_Parse Error", 0, 0},
        {R"(null)", false, "cJSON_Parse Error", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        JsonPtr json = Json(c.json);
        // All of these parse, even the bare null, which is a node of its own and not a null
        // pointer. The refusals below therefore come from the reader and not from cJSON.
        ASSERT_TRUE(json);
        RegistryRequest::ResourceData r;
        std::string text;
        EXPECT_EQ(RegistryRequest::ParseResourceReply(SecureName("a.b.c.tcom"), json.get(), text, r), c.ok);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(r.ports.size(), c.ports);
        EXPECT_EQ(r.acl.size(), c.acl);
    }
    // A null tree is what a failed parse hands on. The error text replaces what the caller had
    // there.
    std::string text = "before";
    RegistryRequest::ResourceData r;
    EXPECT_FALSE(RegistryRequest::ParseResourceReply(SecureName(), nullptr, text, r));
    EXPECT_EQ(text, "cJSON_Parse Error");
}

// The reader adds to the lists it is given and does not clear them, so a caller who wants only the
// new values must pass a fresh ResourceData.
TEST(RegistryResources, ListsAreAppendedToAndNumbersTruncated) {
    RegistryRequest::ResourceData r;
    r.acl = {"old.acl"};
    // One empty port is there beforehand, so the port from the reply lands at index 1.
    r.ports.resize(1);
    // The numbers lose their fraction and then their high bits: 65543.9 becomes 65543, which is
    // 65536 + 7 and leaves 7, and 4294967297 is 2 to the 32nd plus 1 and leaves 1. The fraction is
    // cut toward zero, so -3.7 gives -3.
    JsonPtr json = Json(R"({"id": 65543.9, "iconId": -3.7, "ports": [{"port": 4294967297, "mappedPort": "80"}],
                            "acl": ["new.acl"], "cnames": [], "name": 5, "scheme": null})");
    std::string text;
    ASSERT_TRUE(RegistryRequest::ParseResourceReply(SecureName(), json.get(), text, r));
    EXPECT_EQ(r.id, 7);  // 65543 keeps its low 16 bits
    EXPECT_EQ(r.iconId, -3);
    EXPECT_EQ(r.acl, (std::vector<std::string>{"old.acl", "new.acl"}));
    ASSERT_EQ(r.ports.size(), 2u);
    EXPECT_EQ(r.ports[1].port, 1);
    EXPECT_EQ(r.ports[1].mappedPort, 0);  // a text is no number
    EXPECT_EQ(r.name, "");                // nor a number a text
    EXPECT_EQ(r.scheme, "");
}

// A signed 64-bit integer ends near 9.22e18. Converting a larger double to it is undefined in C++,
// so such values must read as 0 rather than be cut to their low bits. The resource itself is still
// accepted.
TEST(RegistryResources, HostileNumbersReadAsZero) {
    for (const char* json : {R"({"id": 1e300, "iconId": -1e300, "ports": [{"port": 1e19}], "acl": [], "cnames": []})",
                             R"({"id": 9.3e18, "iconId": 9.3e18, "ports": [{"port": -9.3e18}], "acl": [], "cnames": []})"}) {
        SCOPED_TRACE(json);
        JsonPtr parsed = Json(json);
        ASSERT_TRUE(parsed);
        RegistryRequest::ResourceData r;
        std::string text;
        ASSERT_TRUE(RegistryRequest::ParseResourceReply(SecureName(), parsed.get(), text, r));
        EXPECT_EQ(r.id, 0);
        EXPECT_EQ(r.iconId, 0);
        ASSERT_EQ(r.ports.size(), 1u);
        EXPECT_EQ(r.ports[0].port, 0);
    }
}

// This overload parses the text itself, takes the owner from the active identity with its case
// kept, and reports through statusText what the other one reports through its text argument.
TEST(RegistryResources, TheTextReaderTakesTheActiveIdentityAndSetsTheStatus) {
    ActiveIdentity active("Server.Alice.acme.tcom");
    RegistryRequest::ResourceData good;
    EXPECT_TRUE(RegistryRequest::ParseResourceReply(kWeb, good));
    EXPECT_EQ(good.statusText, "SUCCESS");
    EXPECT_STREQ(good.owner.c_str(), "Server.Alice.acme.tcom");

    struct Case {
        const char* reply;
        const char* status;
    } cases[] = {
        {R"({"ports": [], "cnames": []})", "ERROR - Missing Data: acl "},
        {R"({"ports": [], "acl": []})", "ERROR - Missing Data: cname "},
        {"not json", "ERROR - cJSON_Parse Error"},
        {"", "ERROR - cJSON_Parse Error"},
        {R"({"ports": [)", "ERROR - cJSON_Parse Error"},
        {"[]", "ERROR - cJSON_Parse Error"},
    };
    // Missing lists and unreadable text get different prefixes. "[]" is valid JSON, yet it gets
    // the same status as text that does not parse, because the top level has to be an object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        RegistryRequest::ResourceData r;
        EXPECT_FALSE(RegistryRequest::ParseResourceReply(c.reply, r));
        EXPECT_EQ(r.statusText, c.status);
    }
}

// No ActiveIdentity is in scope here. The reply is still accepted, only without an owner.
TEST(RegistryResources, TheTextReaderWithoutClientServicesHasNoOwner) {
    RegistryRequest::ResourceData r;
    EXPECT_TRUE(RegistryRequest::ParseResourceReply(R"({"ports": [], "acl": [], "cnames": []})", r));
    EXPECT_TRUE(r.owner.empty());
}

// A flag is written only when it is 0 or 1, so any other value means "leave it as it is": with 2,
// -1 and 1 just "TV1Pending" goes out. The signature is in the body even when no flag is.
TEST(RegistryResources, UpdateModeBodyCarriesTheFlagsThatAreZeroOrOne) {
    // Written out as the formatted writer prints them: tab indentation, one member a line.
    struct Case {
        int install, pending, tv1;
        const char* body;
    } cases[] = {
        {-1, 1, -1, "{\n\t\"appsPending\":\t1,\n\t\"appsInstallSignature\":\t\"abcd\"\n}"},
        {0, 1, 0,
         "{\n\t\"appsInstall\":\t0,\n\t\"appsPending\":\t1,\n\t\"TV1Pending\":\t0,\n\t\"appsInstallSignature\":\t\"abcd\"\n}"},
        {2, -1, 1, "{\n\t\"TV1Pending\":\t1,\n\t\"appsInstallSignature\":\t\"abcd\"\n}"},
        {2, 7, -5, "{\n\t\"appsInstallSignature\":\t\"abcd\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(RegistryRequest::UpdateModeBody(c.install, c.pending, c.tv1, "abcd"), c.body);
    }
}
