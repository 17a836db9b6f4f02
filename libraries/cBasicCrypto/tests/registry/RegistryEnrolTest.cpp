// The identity sign-in message and reply, certificate replies and the checks an enrolment makes
// before it makes a key or sends anything.

#include "StoreFixture.h"

#include "BaseOsUtils.h"
#include "CompositeCertName.h"
#include "EnrolmentServices.h"
#include "RegistryRequest.h"
#include "SecureName.h"
#include "TestSupport.h"
#include "TopLevelNamesSource.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Checks the parts of an enrolment that need no server: the text of the sign-in message, the
// reading of sign-in and certificate replies, the shape of a device id, and the refusals that come
// before a key exists. JwtDate and SignInReply build replies dated from the current clock, so that
// the edges of the accepted time window can be hit to the second. The tests on the fixture run
// with stores of their own and a registry name in the settings, and ask CertStore afterwards
// whether a pending key was left behind.
std::string JwtDate(time_t t) {
    tm utc{};
    ::gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &utc);
    return text;
}


// The user argument is raw JSON and goes in unquoted, so a caller can pass an object; when it is
// empty the member is left out. An empty issue time still writes "issuedAt", as an empty text.
std::string SignInReply(const std::string& issued, const std::string& expires, const std::string& user) {
    return R"({"accessToken":"tok-1","issuedAt":")" + issued + R"(","expiresAt":")" + expires + R"(")" +
           (user.empty() ? "" : R"(,"user":)" + user) + "}";
}

}  // namespace

// The comparison is byte for byte, so member order and white space count too. The name is
// lower-cased on its way into the message, while the random value keeps its case, since changing
// the case of base64 text changes the bytes it stands for.
TEST(RegistryEnrol, SignInMessageIsTheFormattedJsonOfItsThreeMembers) {
    // Written by hand: cJSON's formatted writer puts a tab before every member and after every colon.
    EXPECT_EQ(RegistryRequest::BuildSignInMessage("Laptop.Alice.acme.tcom", 1765753200, "q1W2e3R4t5Y="),
              "{\n\t\"timestamp\":\t1765753200,\n\t\"sdn\":\t\"laptop.alice.acme.tcom\",\n\t\"random\":\t\"q1W2e3R4t5Y=\"\n}");
}

// The window is not symmetric: an issue time from 300 s ago up to 299 s ahead passes, while 301 s
// ago and 300 s ahead are refused. An empty issue time is accepted and skips the window check.
TEST(RegistryEnrol, SignInRepliesAndTheirWindow) {
    const std::string user = R"({"id":"u-alice","userName":"alice"})";
    struct Case {
        const char* what;
        long long issuedOffset;  // seconds from now; 1 << 40 for no "issuedAt"
        int expected;
    } cases[] = {
        {"300 s old", -300, 0}, {"301 s old", -301, 6}, {"299 s ahead", 299, 0}, {"300 s ahead", 300, 6},
        {"no issue time", 1LL << 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string token, userJson;
        TimeClass expiry;
        int result = -1;
        // The edges lie one second apart, so the reply is dated from the same "now" the helper
        // hands in and parsed at once; a reply built earlier could cross an edge before it is
        // read.
        testsupport::WithinOneSecond([&](long long now) {
            const std::string issued = c.issuedOffset == (1LL << 40) ? "" : JwtDate(now + c.issuedOffset);
            // Cleared inside the callback, so that the token judged below comes from this parse
            // alone.
            token.clear();
            result = RegistryRequest::ParseAuthenticateSdn(SignInReply(issued, JwtDate(now + 3600), user), token,
                                                           expiry, userJson);
            return true;
        });
        EXPECT_EQ(result, c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(token, "tok-1");
            // The user object comes back printed anew by cJSON's formatted writer, with tabs and
            // line breaks, and not as the compact text that was in the reply.
            EXPECT_EQ(userJson, "{\n\t\"id\":\t\"u-alice\",\n\t\"userName\":\t\"alice\"\n}");
            // The reply expires 3600 s ahead, so a bound of 3000 s leaves ten minutes for a slow
            // run.
            EXPECT_GT(expiry.mSeconds, TimeClass(3000).mSeconds);
        } else {
            EXPECT_EQ(token, "");
        }
    }
}

// A reply that cannot be read in full must change none of the caller's three outputs, even when
// the parts before the bad one were fine.
TEST(RegistryEnrol, HostileSignInRepliesAreRefused) {
    // An hour ahead, so that in the cases which carry it the expiry is valid and the refusal has
    // to come from the part that the case spoils.
    const std::string later = JwtDate(::time(nullptr) + 3600);
    const std::string user = R"({"userName":"alice"})";
    // An empty "issuedAt" keeps the time window out of these cases. The last case never closes its
    // object: after a valid user come 200 opening brackets where a comma or a brace has to stand.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"issuedAt":"","expiresAt":")" + later + R"(","user":{}})",                    // no token
        R"({"accessToken":7,"issuedAt":"","expiresAt":")" + later + R"(","user":{}})",   // token not a string
        R"({"accessToken":"t","issuedAt":"","user":{}})",                                 // no expiry
        R"({"accessToken":"t","issuedAt":"","expiresAt":"","user":{}})",                  // empty expiry
        R"({"accessToken":"t","issuedAt":"","expiresAt":"tomorrow","user":{}})",          // not a date
        R"({"accessToken":"t","issuedAt":"","expiresAt":")" + later + R"("})",            // no user
        R"({"accessToken":"t","issuedAt":"","expiresAt":")" + later + R"(","user":"alice"})",
        R"({"accessToken":"t","issuedAt":"","expiresAt":")" + later + R"(","user":[1]})",
        R"({"accessToken":"t","issuedAt":"","expiresAt":")" + later + R"(","user":{})" + std::string(200, '['),
    };
    for (const std::string& reply : cases) {
        SCOPED_TRACE(reply);
        // Marker values, so that an output which was cleared shows up just as well as one that was
        // overwritten.
        std::string token = "kept", userJson = "kept";
        TimeClass expiry;
        expiry.mSeconds = 42;
        EXPECT_EQ(RegistryRequest::ParseAuthenticateSdn(reply, token, expiry, userJson), RegistryRequest::ParseError);
        EXPECT_EQ(token, "kept");
        EXPECT_EQ(userJson, "kept");
        EXPECT_EQ(expiry.mSeconds, 42);
    }
    // An issue time that is no date lies far outside the window.
    std::string token, userJson;
    TimeClass expiry;
    // Expiry and user are valid here, so the issue time alone decides. An unreadable issue time is
    // reported as a clock error, unlike an unreadable expiry, which is a parse error.
    EXPECT_EQ(RegistryRequest::ParseAuthenticateSdn(SignInReply("yesterday", later, user), token, expiry, userJson),
              RegistryRequest::ClockSyncError);
}

// The result is a text for the user: a reply that holds no certificate is handed back word for
// word, as the registry's own message. An empty reply and "0" say nothing useful and get a fixed
// text instead.
TEST(RegistryEnrol, ShortOrEmptyCertificateRepliesAreTheirOwnErrorText) {
    EXPECT_EQ(RegistryRequest::ImportCertificate(""), "No Certificate Returned");
    EXPECT_EQ(RegistryRequest::ImportCertificate("0"), "No Certificate Returned");
    EXPECT_EQ(RegistryRequest::ImportCertificate("Duplicate name."), "Duplicate name.");
    // The right marker lines around a body that is no base64: the markers alone do not make it a
    // certificate, and the whole text comes back.
    const std::string garbage = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(RegistryRequest::ImportCertificate(garbage), garbage);
}

// Three groups of five and the two dashes between them make 17 characters, with the dashes at
// index 5 and 11.
TEST(RegistryEnrol, DeviceIdsHaveThreeGroupsOfFive) {
    for (int i = 0; i < 20; ++i) {
        const std::string id = EnrolmentServices::MakeDeviceId();
        // Fatal on a wrong length, since the positions checked below only make sense for an id of
        // the full length.
        ASSERT_EQ(id.size(), EnrolmentServices::kDeviceIdLength) << id;
        for (size_t k = 0; k < id.size(); ++k) {
            if (k == 5 || k == 11)
                EXPECT_EQ(id[k], '-') << id;
            else
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'Z')) << id;
        }
    }
    EnrolmentServices& builtIn = EnrolmentServices::Current();
    // The same argument must give the same id again, and another argument another id; an id made
    // afresh on each call would fail the first check.
    EXPECT_EQ(builtIn.GetDeviceId("4711"), builtIn.GetDeviceId("4711"));
    EXPECT_NE(builtIn.GetDeviceId("4711"), builtIn.GetDeviceId("4712"));
}

// Checks an enrolment makes before it makes a key or sends anything (no registry is reachable).
class RegistryEnrolChecks : public keytest::StoreFixture {
protected:
    // The base fixture goes first, so that the setting is written to this test's own store. The
    // default key is chosen before the write, because the write asks for it. Names under .test are
    // reserved and belong to no public host.
    void SetUp() override {
        StoreFixture::SetUp();
        BaseOsUtils::SetDefaultHKey("");
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), TopLevelNamesSource::kSettingsKey,
                                       TopLevelNamesSource::kRootRegistryName, "registry.example.test");
    }
    // Undoes SetUp in reverse, resetting the default key while the fixture's store is still there.
    void TearDown() override {
        BaseOsUtils::SetDefaultHKey("");
        StoreFixture::TearDown();
    }
    // Only the yes or no matters here; the path that the store fills in is dropped.
    static bool Pending(const std::string& name) {
        std::string path;
        return CertStore::HasPendingKey(CompositeCertName(DomainName(name), 0), path);
    }
};

// Each case spoils one input and leaves the others usable, so the code and text it expects belong
// to that input. The region becomes part of the host name, which is why "evil.com/x" counts as
// missing information: no valid host comes of it.
TEST_F(RegistryEnrolChecks, MissingInformationClocksAndBadTokensStopBeforeAKeyIsMade) {
    const SecureName name("laptop.alice.acme.tcom");
    struct Case {
        const char* what;
        std::string region, orgId, user, token;
        // Seconds by which the server's clock differs from ours; a negative value means that the
        // server is behind.
        long long skew;
        int expected;
        std::string text;
    } cases[] = {
        {"no org id", "us", "", "alice", "tok", 0, RegistryRequest::MissingInformation, "Missing information needed to activate"},
        {"no user", "us", "4711", "", "tok", 0, RegistryRequest::MissingInformation, "Missing information needed to activate"},
        {"no host", "evil.com/x", "4711", "alice", "tok", 0, RegistryRequest::MissingInformation, "Missing information needed to activate"},
        {"server 1801 s behind", "us", "4711", "alice", "tok", -1801, RegistryRequest::ClockSyncError,
         "Inconsistent clocks with server.  Please verify your computer's time and time zone."},
        {"server 1900 s ahead", "us", "4711", "alice", "tok", 1900, RegistryRequest::ClockSyncError,
         "Inconsistent clocks with server.  Please verify your computer's time and time zone."},
        {"token with a line break", "us", "4711", "alice", "tok\r\nX-Evil: 1", 0, RegistryRequest::LoginError,
         "Error sending activation request to server."},
    };
    // A token with a line break would end its HTTP header line early and start one of its own, so
    // it is refused before anything is sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        EXPECT_EQ(RegistryRequest::ActivateName(c.region, "acme", c.orgId, c.user, name, "dev-1", TimeClass(c.skew),
                                                c.token, text),
                  c.expected);
        EXPECT_EQ(text, c.text);
        // A key made before the refusal would stay behind as pending, so its absence shows that
        // the checks run first.
        EXPECT_FALSE(Pending(name.c_str()));
    }
}

// The fixture's stores are empty, so there is no certificate to sign the message with, and the
// call ends before a token can arrive.
TEST_F(RegistryEnrolChecks, AnIdentityWithoutACertificateCannotSignIn) {
    std::string token, userJson, reason;
    TimeClass expiry;
    EXPECT_EQ(RegistryRequest::AuthenticateSdn("laptop.alice.acme.tcom", token, expiry, userJson, reason),
              RegistryRequest::AuthenticationError);
    EXPECT_TRUE(token.empty());
}
