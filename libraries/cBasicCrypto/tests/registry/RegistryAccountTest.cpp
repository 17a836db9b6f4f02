// The account replies of the registry as the client reads them, and the organisation locator.

#include "BaseOsUtils.h"
#include "OrganizationInfo.h"
#include "RegistryRequest.h"
#include "TestSupport.h"
#include "TopLevelNamesSource.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Writes a time as the login reply does: 1893553445 becomes "2030-01-02 03:04:05 GMT". gmtime_r
// keeps the machine's time zone out, as the fixed GMT requires.
std::string JwtDate(time_t t) {
    tm utc{};
    ::gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &utc);
    return text;
}


// Its own HOME and settings, with the root registry that names the service domain.
class RegistryAccountSettings : public ::testing::Test {
protected:
    // `home` is a member, so it exists before this runs and outlives TearDown. The default key is
    // set first because the next call reads it back.
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey("");
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), TopLevelNamesSource::kSettingsKey,
                                       TopLevelNamesSource::kRootRegistryName, "registry.example.test");
    }
    void TearDown() override { BaseOsUtils::SetDefaultHKey(""); }
    testsupport::TempHome home;
};

}  // namespace

TEST_F(RegistryAccountSettings, OrganizationLocators) {
    // The root registry's name without its first label. The hosts expected below are built on it,
    // so a wrong value stops the test here.
    ASSERT_EQ(RegistryRequest::GetServiceDomain(), "example.test");
    const std::string domain = "example.test";
    struct Case {
        // "eu-acme" gives the region "eu", the host "eu.example.test" and the short name "acme".
        // The region keeps its case, a locator without a dash leaves the short name empty, and an
        // empty locator gets defaults.
        std::string locator, region, host, shortName;
    } cases[] = {
        {"", "us", "us." + domain, "olvesta"},
        {"eu-acme", "eu", "eu." + domain, "acme"},
        {"EU-acme", "EU", "EU." + domain, "acme"},
        {"eu-acme-x", "", "", ""},
        {"-", "", "", ""},  // two empty parts: no host name
        {"eu", "eu", "eu." + domain, ""},
        {"e", "", "", ""},
        // Outside text never becomes anything but a plain host name.
        {"evil.com/x-acme", "", "", ""},
        {"a b", "", "", ""},
        {"us\r\nX-Injected: 1", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator);
        const OrganizationInfo info = RegistryRequest::ParseOrganization(c.locator);
        EXPECT_EQ(info.region, c.region);
        EXPECT_EQ(info.host, c.host);
        // A refused locator is not used in part: "evil.com/x-acme" leaves the short name empty
        // too.
        EXPECT_EQ(info.orgShortName, c.shortName);
    }
}

TEST(RegistryAccount, UserLookupReplies) {
    struct Case {
        const char* reply;
        bool ok;
        // Lists the missing members in the order next, orgId, each followed by a space. A wrong
        // type or range counts as missing (the string "4711", -1, 1e300), but a next of 0 counts
        // as present.
        const char* text;
    } cases[] = {
        {R"({"next":1,"orgId":4711})", true, "SUCCESS"},
        {R"({"orgId":"4711"})", false, "ERROR - Missing Data: next orgId "},
        {R"({"next":0})", false, "ERROR - Missing Data: orgId "},
        {R"({"next":-1,"orgId":1e300})", false, "ERROR - Missing Data: next orgId "},
        {R"([1,2])", false, "ERROR - Missing Data: next orgId "},
        {"not json", false, "ERROR - cJSON_Parse Error"},
        {"", false, "ERROR - cJSON_Parse Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // No case expects 99, so the 1 checked below must come from the reply.
        unsigned next = 99;
        std::string orgId, text;
        EXPECT_EQ(RegistryRequest::ParseUserLookupReply(c.reply, next, orgId, text), c.ok);
        EXPECT_EQ(text, c.text);
        if (c.ok) {
            EXPECT_EQ(next, 1u);
            EXPECT_EQ(orgId, "4711");
        }
    }
}

TEST(RegistryAccount, LoginRepliesAndTheIssueTimeWindow) {
    struct Case {
        const char* name;
        // Seconds added to the current time to make issuedAt. The window includes its old edge but
        // not its new one: from now - 300 to now + 299.
        long long issuedOffset;
        bool ok;
    } cases[] = {{"301 s old", -301, false}, {"300 s old", -300, true}, {"299 s ahead", 299, true}, {"300 s ahead", 300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string token, error;
        TimeClass expiry;
        RegistryRequest::UserInfo user;
        // The cases sit on the exact second, so the reply must be built from the `now` that the
        // parser's clock shows. The outputs are reset inside, so that a repeated call starts
        // afresh.
        const bool ok = testsupport::WithinOneSecond([&](long long now) {
            token.clear();
            error.clear();
            user = {};
            const std::string reply = R"({"accessToken":"tok","issuedAt":")" + JwtDate(now + c.issuedOffset) +
                                      R"(","expiresAt":"2030-01-02 03:04:05 GMT","user":{"userName":"alice","email":"a@x","id":7}})";
            return RegistryRequest::ParseAuthenticate(reply, token, expiry, user, error);
        });
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(token, "tok");
            EXPECT_EQ(user.userName, "alice");
            EXPECT_EQ(user.email, "a@x");
            EXPECT_EQ(user.id, "");  // not a string
            EXPECT_EQ(expiry.mSeconds, 1893553445);
        } else {
            EXPECT_EQ(error, "Timestamp error");
        }
    }
}

TEST(RegistryAccount, UnusableLoginReplies) {
    struct Case {
        const char* reply;
        // True does not mean that a usable token came: the reply with the number 17 as its token
        // gives true as well.
        bool ok;
        // JSON without an accessToken comes back whole as the error text; only text that does not
        // parse gives the parse error.
        const char* error;
    } cases[] = {
        {R"({"message":"no"})", false, R"({"message":"no"})"},
        {"<html>", false, "cJSON_Parse Error"},
        {"", false, "cJSON_Parse Error"},
        // A token of another type is no token; no issue time and no user are not errors.
        {R"({"accessToken":17,"user":"x"})", true, ""},
        {R"({"accessToken":"t","issuedAt":"","expiresAt":7})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string token, error = "stale";
        TimeClass expiry;
        RegistryRequest::UserInfo user;
        user.userName = "kept";
        EXPECT_EQ(RegistryRequest::ParseAuthenticate(c.reply, token, expiry, user, error), c.ok);
        EXPECT_EQ(error, c.error);
        // A reply without a usable user leaves the caller's data as it was, so whoever reuses a
        // UserInfo has to clear it first.
        EXPECT_EQ(user.userName, "kept");
        EXPECT_EQ(expiry.mSeconds, 0);
    }
}

TEST(RegistryAccount, IdentitiesReplies) {
    RegistryRequest::IdentitiesData data;
    EXPECT_TRUE(RegistryRequest::ParseIdentitiesReply(
        R"({"timestamp":"1700000000","identities":[{"sdn":"laptop.alice.acme.tcom"},{"sdn":"phone.alice.acme.tcom"}]})",
        data));
    EXPECT_EQ(data.statusText, "SUCCESS");
    EXPECT_EQ(data.timestamp.mSeconds, 1700000000);
    ASSERT_EQ(data.identities.size(), 2u);
    // The sdn is split at its first dot: the rest of the name is the pair's first part, the
    // leading label its second.
    EXPECT_STREQ(data.identities[0].first.c_str(), "alice.acme.tcom");
    EXPECT_STREQ(data.identities[0].second.c_str(), "laptop");
    EXPECT_STREQ(data.identities[1].second.c_str(), "phone");

    struct Case {
        const char* reply;
        bool ok;
        const char* text;
        // Reading stops at the first entry without a usable sdn but keeps the pairs before it:
        // laptop stays, phone is never reached. A failed reply can thus leave part of a list.
        size_t pairs;
        // The timestamp is read independently of the list: 12 is kept though the identities are
        // missing, and "soon" gives 0 without an error.
        long long seconds;
    } cases[] = {
        {R"({"identities":[{"sdn":"laptop.alice.acme.tcom"},{"name":"x"},{"sdn":"phone.alice.acme.tcom"}]})", false,
         "ERROR - Missing Data: identities(syntax error)", 1, 0},
        {R"({"identities":[{"sdn":7}]})", false, "ERROR - Missing Data: identities(syntax error)", 0, 0},
        {R"({"timestamp":"12"})", false, "ERROR - Missing Data: identities ", 0, 12},
        {R"({"timestamp":5,"identities":[]})", true, "SUCCESS", 0, 0},  // not a string: not read
        {R"({"timestamp":"soon","identities":[]})", true, "SUCCESS", 0, 0},
        {"{", false, "ERROR - cJSON_Parse Error", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        RegistryRequest::IdentitiesData d;
        EXPECT_EQ(RegistryRequest::ParseIdentitiesReply(c.reply, d), c.ok);
        EXPECT_EQ(d.statusText, c.text);
        EXPECT_EQ(d.identities.size(), c.pairs);
        EXPECT_EQ(d.timestamp.mSeconds, c.seconds);
    }
}
