// The web server on 127.0.0.1 with curl as the client: the preflight answer, message dispatch,
// custom callbacks and the 404 of an unknown URI, the referer check, a busy first port; and the
// query, header and glob readers as tables.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "BaseOsUtils.h"
#include "OsUtils.h"
#include "TestSupport.h"
#include "WebServer.h"

namespace {

using testsupport::Shell;

// The request only views the text, so the argument must outlive the returned request; a temporary
// string would leave it dangling.
WebServer::Request Query(const std::string& query) {
    WebServer::Request r;
    r.query = query;
    r.remoteAddress = "127.0.0.1";
    return r;
}

// One row of the table: `name` labels a failure, while `found` and `value` are the two expected
// results.
struct VarCase {
    const char* name;
    std::string query;
    std::string var;
    bool found;
    std::string value;
};

// The rows hold the scan's rules. For example, "v=A B&w=1" is cut at the blank to "v=A", so "w" is
// absent, while in "v=a%26m%3Dx&m=y" the encoded text does not count as a parameter and "m" is
// "y".
TEST(WebServerQuery, ParametersAreFoundAndDecodedAsTheClientsSendThem) {
    const VarCase cases[] = {
        {"plain", "m=GETSYSTEMSTATUS&token=abc", "m", true, "GETSYSTEMSTATUS"},
        {"second", "m=X&token=abc", "token", true, "abc"},
        {"only after an ampersand", "xm=1&m=X", "m", true, "X"},
        {"name in other case", "M=Y", "m", true, "Y"},
        {"percent decoded", "v=A%20B", "v", true, "A B"},
        {"plus kept", "v=A+B", "v", true, "A+B"},
        {"cut at a blank", "v=A B&w=1", "w", false, ""},
        {"empty value is present", "m=&x=1", "m", true, ""},
        {"absent", "a=1&b=2", "m", false, ""},
        {"first of two", "m=1&m=2", "m", true, "1"},
        {"name without value", "m", "m", false, ""},
        {"empty value at the very end", "x=1&m=", "m", true, ""},
        {"short percent kept", "v=%4", "v", true, "%4"},
        {"non-hex percent kept", "v=%zz1", "v", true, "%zz1"},
        {"encoded ampersand stays in the value", "v=a%26m%3Dx&m=y", "m", true, "y"},
        {"empty query", "", "m", false, ""},
    };
    for (const auto& c : cases) {
        const WebServer::Request r = Query(c.query);
        bool found = false;
        EXPECT_EQ(WebServer::GetVar(&r, c.var, found), c.value) << c.name;
        // Checked apart from the value, because an absent parameter and an empty one both return
        // "".
        EXPECT_EQ(found, c.found) << c.name;
    }
}

TEST(WebServerQuery, DecodingASliceNeedsTheWholeSlice) {
    // The slice covers indexes 2 to 4, exactly "%41"; the letters around it must not leak into the
    // result.
    EXPECT_EQ(WebServer::DecodeUrl("xx%41yy", 2, 3), "A");
    // Start 1 plus length 5 asks for 6 characters of a 3-character text, so nothing is decoded,
    // not even the part that exists.
    EXPECT_EQ(WebServer::DecodeUrl("abc", 1, 5), "");
    // The expected string is built with an explicit length, since a "\0" literal would be taken as
    // empty text.
    EXPECT_EQ(WebServer::DecodeUrl("%00", 0, 3), std::string(1, '\0'));
}

// Builds a request by hand with more headers than kMaxHeaders, because the readers apply the limit
// themselves and not only the server's parser.
TEST(WebServerHeaders, NamesAreExactAndOnlyTheFirstThirtyCount) {
    // The request's views point into these strings.
    std::vector<std::string> names, values;
    // Indexes 0 to 29 fill the thirty slots that count; "Late" at index 30 is the first one beyond
    // them.
    for (int i = 0; i < 31; ++i) names.push_back(i == 30 ? "Late" : "X-" + std::to_string(i));
    for (const auto& n : names) values.push_back(n + "-value");
    WebServer::Request r;
    r.remoteAddress = "127.0.0.1";
    // Runs only after both vectors are complete: growing them later would move the strings and
    // leave the views dangling.
    for (size_t i = 0; i < names.size(); ++i) r.headers.emplace_back(names[i], values[i]);
    r.headers.emplace_back("Host", "localhost:17780");
    EXPECT_EQ(WebServer::GetHeaderValue(&r, "X-0"), "X-0-value");
    // The case differs from "X-0", and header names are compared exactly.
    EXPECT_EQ(WebServer::GetHeaderValue(&r, "x-0"), "");
    EXPECT_EQ(WebServer::GetHeaderValue(&r, "X-29"), "X-29-value");
    EXPECT_EQ(WebServer::GetHeaderValue(&r, "Late"), "");
    EXPECT_EQ(WebServer::GetHost(&r), "127.0.0.1");  // the Host header is past the thirty
    WebServer::Request h;
    h.headers.emplace_back("Host", "localhost:17780");
    EXPECT_EQ(WebServer::GetHost(&h), "localhost");
}

// The last row, 5000 letters without a 'b', makes the matcher back-track through the whole text
// before it may give up.
TEST(WebServerGlob, PatternsMatchTheWholeUri) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    const std::string longText(5000, 'a');  // outlives the table that points into it
    const Case cases[] = {
        {"/logfiles/", "/logfiles/*", true},       {"/logfiles/a/b?x", "/logfiles/*", true},
        {"/logfile", "/logfiles/*", false},        {"/logfiles", "/logfiles/*", false},
        {"/a/b/c", "/a/*/c", true},                {"/a/b/d", "/a/*/c", false},
        {"", "*", true},                           {"abc", "", false},
        {longText.c_str(), "*a*a*a*b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WebServer::match_regex(c.text, c.pattern), c.match) << c.text;
}

// --- A live server ---

std::atomic<int> gHandlerCalls{0};

// Returns the decoded "v" and the client's address, so one answer shows both that the query was
// read and that the address was passed on. The counter is atomic because this runs on a worker
// thread while the test reads it.
std::string Echo(mg_connection*, const WebServer::Request* request, const tav::IPAddr& client, void*) {
    ++gHandlerCalls;
    bool found = false;
    return "{\"echo\": \"" + WebServer::GetVar(request, "v", found) + "\", \"client\": \"" + client.GetStr() + "\"}";
}

// userData carries the server itself, so the stop is attempted on the worker that is handling this
// very request.
std::string StopFromHandler(mg_connection*, const WebServer::Request*, const tav::IPAddr&, void* server) {
    return static_cast<WebServer*>(server)->StopServer() ? "stopped" : "refused";
}

// Echoes the URI so that a test can see which request reached the callback; the view is copied
// into a string before it is joined.
void Files(mg_connection* connection, const WebServer::Request* request, void*) {
    WebServer::Reply(connection, 200, "Content-Type: text/plain\r\n", "file " + std::string(request->uri));
}

// Gives each test a configured but stopped server on a free port. Tests may add setup before they
// call StartServer, as it is refused afterwards.
class WebServerLive : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that settings saved during a test, such as a replaced port list, go to
        // the temporary home.
        BaseOsUtils::SetDefaultHKey(home.Path() + "/settings.ini");
        port = OsUtils::FindAvailablePort(6);
        // The port is part of the registry name, and TearDown must build the same name to delete
        // this instance.
        server = WebServer::GetInstance("test" + std::to_string(port));
        ASSERT_TRUE(server->SetUpServer({port}));
        ASSERT_TRUE(server->EnableMessageHandler("/tavoria"));
        ASSERT_TRUE(server->RegisterMessageCallback("ECHO", &Echo, nullptr));
        ASSERT_TRUE(server->RegisterMessageCallback("STOP", &StopFromHandler, server));
        ASSERT_TRUE(server->AddCustomWebCallback("/logfiles/*", &Files, nullptr));
    }
    void TearDown() override {
        // Deleting also stops a server that is still running, so tests need not do it themselves.
        WebServer::DeleteInstance("test" + std::to_string(port));
        BaseOsUtils::SetDefaultHKey("");
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // -i puts the response headers into the output, and -sS with 2>&1 adds curl's error text
    // without the progress meter, so headers, body and connection failures can all be searched in
    // one string. The time limit keeps a missing answer from hanging the test.
    std::string Curl(const std::string& args) const { return Shell("curl -sS -i --max-time 5 " + args + " 2>&1").output; }

    testsupport::TempHome home;
    unsigned short port = 0;
    WebServer* server = nullptr;
};

TEST_F(WebServerLive, AnswersPreflightsMessagesCallbacksAndUnknownUris) {
    ASSERT_TRUE(server->StartServer());
    EXPECT_FALSE(server->RegisterMessageCallback("LATE", &Echo, nullptr));  // registrations refused while running
    EXPECT_FALSE(server->AddCustomWebCallback("/late/*", &Files, nullptr));

    // The counter is global and keeps its value between tests, so it is reset before being
    // compared.
    gHandlerCalls = 0;
    const std::string preflight =
        Curl("-X OPTIONS -H 'Access-Control-Request-Headers: x-token, content-type' '" + Url("/tavoria?m=ECHO") + "'");
    EXPECT_NE(preflight.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << preflight;
    EXPECT_NE(preflight.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_NE(preflight.find("Allow: GET, POST, OPTIONS\r\n"), std::string::npos);
    EXPECT_NE(preflight.find("Access-Control-Allow-Headers: x-token, content-type\r\n"), std::string::npos);
    // The URL names the ECHO message, yet the handler must not run: a preflight is answered before
    // any dispatch.
    EXPECT_EQ(gHandlerCalls, 0);

    const std::string echo = Curl("'" + Url("/tavoria?m=ECHO&v=A%20B") + "'");
    EXPECT_NE(echo.find("Content-Type: application/json\r\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("{\"echo\": \"A B\", \"client\": \"127.0.0.1\"}"), std::string::npos) << echo;
    EXPECT_EQ(gHandlerCalls, 1);

    // Without "m" there is nothing to dispatch, and the empty reply still goes out as a complete
    // 200 answer.
    const std::string noM = Curl("'" + Url("/tavoria") + "'");
    EXPECT_NE(noM.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << noM;
    EXPECT_NE(noM.find("Content-Length: 0\r\n"), std::string::npos) << noM;

    // The parameter name ignores case but the message name does not, so "echo" does not reach the
    // handler registered as "ECHO".
    const std::string lower = Curl("'" + Url("/tavoria?m=echo") + "'");
    EXPECT_NE(lower.find("\"error\": \"Message 'echo' not supported\"}"), std::string::npos) << lower;

    EXPECT_NE(Curl("'" + Url("/logfiles/x/y") + "'").find("file /logfiles/x/y"), std::string::npos);
    EXPECT_NE(Curl("'" + Url("/logfile") + "'").find("HTTP/1.1 404"), std::string::npos);

    // A handler that stops its own server is refused instead of waiting for itself.
    EXPECT_NE(Curl("'" + Url("/tavoria?m=STOP") + "'").find("refused"), std::string::npos);
    // The refused stop must leave the server fully running, which the stop from the test's own
    // thread then ends.
    EXPECT_TRUE(server->IsRunning());
    EXPECT_TRUE(server->StopServer());
    EXPECT_FALSE(server->IsRunning());
    // After the stop the port must no longer accept connections; the text searched for is curl's
    // own error message.
    EXPECT_NE(Curl("'" + Url("/tavoria?m=ECHO") + "'").find("Failed to connect"), std::string::npos);
}

// Covers both outcomes of the referer check through real requests, with the message URI itself as
// the protected one.
TEST_F(WebServerLive, TheRefererOfAProtectedUriMustNameThisMachine) {
    // Mixed case on purpose: the row with "example.test" passes only because both sides are
    // lowered before the comparison.
    ASSERT_TRUE(server->SetRefererSecurity("Example.TEST"));
    ASSERT_TRUE(server->AddRefererProtectedUri("/tavoria"));
    // The second insertion reports false because the set already holds the URI.
    EXPECT_FALSE(server->AddRefererProtectedUri("/tavoria"));
    ASSERT_TRUE(server->StartServer());
    const std::string url = "'" + Url("/tavoria") + "?m=ECHO&v=1'";
    struct {
        const char* referer;
        bool accepted;
    } cases[] = {
        {"http://LOCALHOST:8080/page", true},
        {"https://127.0.0.1/x", true},
        {"http://example.test/app", true},
        {"http://198.51.100.7/evil", false},
        {"http://localhost.evil.test/", false},
        {nullptr, false},
    };
    // A null referer sends the request without the header, which is refused on a protected URI.
    for (const auto& c : cases) {
        const std::string answer = Curl((c.referer ? std::string("-H 'Referer: ") + c.referer + "' " : "") + url);
        // The two checks complement each other: a refused request must show the refusal page and
        // must not carry the handler's echo, and an accepted one the reverse.
        EXPECT_EQ(answer.find("No Access") == std::string::npos, c.accepted) << (c.referer ? c.referer : "none");
        EXPECT_EQ(answer.find("\"echo\": \"1\"") != std::string::npos, c.accepted) << answer;
    }
}

// Occupies the configured port with a plain socket before the start, so StartServer has to go
// through its replacement loop.
TEST_F(WebServerLive, ABusyFirstPortIsReplacedAndTheNewListSaved) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The second entry shows that only the first port is replaced: it must come back unchanged in
    // the saved list.
    ASSERT_TRUE(server->SetUpServer({port, 9}));
    ASSERT_TRUE(server->StartServer());
    const unsigned short now = server->ListeningPort();
    EXPECT_NE(now, port);
    EXPECT_GT(now, 1024);
    std::string saved;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "WebPorts", saved, "");
    // The saved text is the complete list joined by a comma, with the new port in first place.
    EXPECT_EQ(saved, std::to_string(now) + ",9");
    // Proves that the reported port is the one really served, not just a stored number.
    EXPECT_NE(Shell("curl -sS --max-time 5 'http://127.0.0.1:" + std::to_string(now) + "/tavoria?m=ECHO&v=z'").output.find(
                  "\"echo\": \"z\""),
              std::string::npos);
    ::close(holder);
}

}  // namespace
