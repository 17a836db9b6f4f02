// The command library's transport against a stand-in of the web API (a python3 server in a child
// process): URL forming, the framings of a reply and hostile replies, the judging of reply
// errors, and the waits on and off the main thread.

#include <gtest/gtest.h>

#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CmdHttpRequest.h"
#include "SorvaneCmd.h"
#include "TestSupport.h"
#include "WebApiStub.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One stub serves the whole suite, so tests that count requests take the number beforehand and
// compare against it. Token, port and time limits are settings of the library shared by all tests,
// which is why SetUp sets them anew each time: some tests clear the token or point the port
// elsewhere.
class SorvaneTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { stub = new WebApiStub(); }
    static void TearDownTestSuite()
    {
        delete stub;
        stub = nullptr;
    }
    void SetUp() override
    {
        SorvaneCmd::SetAuthToken(std::string("0123456789abcdef0123456789abcdef"), stub->Port());
        // The third limit is the one that ends a wait off the main thread, as the test that
        // shortens it alone shows.
        SorvaneCmd::SetTimeouts({2000ms, 2000ms, 3000ms, 2000ms});
    }
    // Keeps the short limits of one test from reaching tests that don't use this fixture.
    void TearDown() override { SorvaneCmd::SetTimeouts({}); }
    static WebApiStub* stub;
};
WebApiStub* SorvaneTransport::stub = nullptr;

// A port on which nothing listens.
int ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the system pick a free one, which getsockname then reads
    // back. The socket never listens and is closed before the number is returned, so a connection
    // to it is refused.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

TEST(SorvaneUrl, FormsTheRequestUrlFromTheTokenPortAndCommand)
{
    struct Case {
        const char* name;
        std::optional<std::string> token;
        const char* command;
        std::optional<std::string> url;
    };
    // A token in the command wins wherever it stands, and the stored one is then not added. The
    // command is a ready query, so its "&" and "=" stay while blanks and backslashes are escaped.
    // The stored token is a single value and is escaped in full: "a&m=EXIT" becomes "a%26m%3DEXIT"
    // and can't bring in a second m. Without either token there is no URL.
    const Case cases[] = {
        {"stored token first", "abc", "m=GETUPDATEURL", "http://127.0.0.1:4242/tavoria?token=abc&m=GETUPDATEURL"},
        {"own token without a stored one", std::nullopt, "m=EXIT&token=xyz", "http://127.0.0.1:4242/tavoria?m=EXIT&token=xyz"},
        {"own token beside a stored one", "abc", "token=xyz&m=EXIT", "http://127.0.0.1:4242/tavoria?token=xyz&m=EXIT"},
        {"no token at all", std::nullopt, "m=GETUPDATEURL", std::nullopt},
        {"blanks and backslashes", "abc", "m=GETINIVAL&subKey=Software\\Tavoria\\Sorvane Connection",
         "http://127.0.0.1:4242/tavoria?token=abc&m=GETINIVAL&subKey=Software%5CTavoria%5CSorvane%20Connection"},
        {"a token cannot add parameters", "a&m=EXIT", "m=GETUPDATEURL",
         "http://127.0.0.1:4242/tavoria?token=a%26m%3DEXIT&m=GETUPDATEURL"},
    };
    for (const Case& c : cases) {
        SorvaneCmd::SetAuthToken(c.token, 4242);
        EXPECT_EQ(SorvaneCmd::FormUrl(c.command), c.url) << c.name;
    }
    // These tests have no fixture to reset the shared token and port, so the last case's values
    // are cleared by hand.
    SorvaneCmd::SetAuthToken(std::nullopt, SorvaneCmd::kDefaultWebPort);
}

TEST(SorvaneUrl, PercentEncodesEveryByteButTheUnreservedOnes)
{
    EXPECT_EQ(SorvaneCmd::urlencode("aZ09-._~"), "aZ09-._~");
    // The percent sign is escaped as well, so encoding a text twice changes it: "%20" would become
    // "%2520".
    EXPECT_EQ(SorvaneCmd::urlencode("&=%+#?"), "%26%3D%25%2B%23%3F");
    EXPECT_EQ(SorvaneCmd::urlencode("a b/c\\d"), "a%20b%2Fc%5Cd");
    // Encoding works on bytes, not characters: the two UTF-8 bytes of one letter give two escapes,
    // and a newline is padded to two digits, "%0A".
    EXPECT_EQ(SorvaneCmd::urlencode("\xc3\xa9\n"), "%C3%A9%0A");
}

TEST(SorvaneUrl, RefusesUrlsThatARequestLineCannotCarry)
{
    // A CR LF inside the URL would end the request line and begin a header of its own. Ports must
    // lie within 1 to 65535, other hosts are refused, and a URL without a path leaves nothing to
    // request.
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:17780/tavoria?m=A", true},
        {"http://127.0.0.1:17780/tavoria?m=A\r\nX-Evil: 1", false},
        {"http://127.0.0.1:17780/tavoria?m=\xc3\xa9", false},
        {"http://127.0.0.1:0/tavoria", false},
        {"http://127.0.0.1:65536/tavoria", false},
        {"http://10.0.0.1:17780/tavoria", false},
        {"http://127.0.0.1:17780", false},
    };
    for (const auto& [url, ok] : cases) {
        int port = 0;
        std::string target;
        EXPECT_EQ(CmdHttpRequest::SplitUrl(url, port, target), ok) << url;
    }
    int port = 0;
    std::string target;
    ASSERT_TRUE(CmdHttpRequest::SplitUrl("http://127.0.0.1:80/tavoria?m=A#frag", port, target));
    EXPECT_EQ(target, "/tavoria?m=A");  // the fragment is not sent
}

TEST_F(SorvaneTransport, ReadsEveryFramingOfAReplyBody)
{
    const std::string body = "{\"m\": \"GETUPDATEURLREPLY\", \"url\": \"https://updates.example/versions.json\"}";
    struct Case {
        const char* name;
        StubReply reply;
    };
    // The second value picks the framing and the fifth, when not zero, makes the stub send the
    // reply in pieces. The same body must come out each time, with chunk sizes and CR LFs removed.
    const Case cases[] = {
        {"Content-Length", {body, "length"}},
        {"chunked", {body, "chunked"}},
        {"close-delimited", {body, "close"}},
        {"split across reads", {body, "length", 200, "", 150}},
        {"chunked and split", {body, "chunked", 200, "", 150}},
    };
    for (const Case& c : cases) {
        stub->Set({{"GETUPDATEURL", c.reply}});
        std::optional<CmdError> error;
        EXPECT_EQ(SorvaneCmd::DoSorvaneCmd("m=GETUPDATEURL", &error), body) << c.name;
        EXPECT_FALSE(error) << c.name;
    }
}

TEST_F(SorvaneTransport, HostileRepliesFailWithTheTransportsError)
{
    struct Case {
        const char* name;
        std::string raw;
        long code;
    };
    // Two kinds of failure are told apart. A stream that ends too early is a lost connection: 9
    // bytes of a promised 100, or 2 of a chunk of 16, since the size "10" is hexadecimal. Bytes
    // that break the protocol are a bad response, and so is a length that is negative or far too
    // large, which is refused instead of waited for.
    const Case cases[] = {
        {"truncated by Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"m\": \"X\"", CmdHttpRequest::kConnectionLost},
        {"header cut short", "HTTP/1.1 200 OK\r\nContent-Le", CmdHttpRequest::kConnectionLost},
        {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         CmdHttpRequest::kBadServerResponse},
        {"chunk data without its CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n",
         CmdHttpRequest::kBadServerResponse},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{}", CmdHttpRequest::kConnectionLost},
        {"huge Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}", CmdHttpRequest::kBadServerResponse},
        {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n{}", CmdHttpRequest::kBadServerResponse},
        {"no status line", "SSH-2.0-OpenSSH_9.2\r\n\r\n{}", CmdHttpRequest::kBadServerResponse},
        {"a header that never ends", "HTTP/1.1 200 OK\r\nX: 1", CmdHttpRequest::kConnectionLost},
        {"nothing at all", "", CmdHttpRequest::kConnectionLost},
    };
    for (const Case& c : cases) {
        // With "raw" the stub sends the fourth value as it stands, so the broken status line,
        // headers and framing reach the client unaltered.
        stub->Set({{"GETUPDATEURL", {"", "raw", 200, c.raw}}});
        std::optional<CmdError> error;
        EXPECT_EQ(SorvaneCmd::DoSorvaneCmd("m=GETUPDATEURL", &error), std::nullopt) << c.name;
        ASSERT_TRUE(error) << c.name;
        // The domain separates a failure to get the bytes from a complaint about their content,
        // which carries the library's own domain.
        EXPECT_EQ(error->domain, CmdHttpRequest::kDomain) << c.name;
        EXPECT_EQ(error->code, c.code) << c.name << ": " << error->description;
    }
}

TEST_F(SorvaneTransport, JudgesARepliesErrorTextByItsBody)
{
    struct Case {
        const char* name;
        StubReply reply;
        std::optional<std::string> bytes;
        std::optional<std::string> error;
    };
    const std::string list = "[{\"name\": \"a.b.c.d\"}\n]";
    const std::string clock =
        "{\"m\": \"REQUESTIDENTITIESREPLY\", \"error\": \"Timestamp outside of allowed range. Check your system clock.\"}";
    const std::string mfa = "{\"m\": \"REQUESTIDENTITIESREPLY\", \"error\": \"MFA Required - YubiKey\"}";
    // An ordinary error text discards the body and becomes the error. The texts about no active
    // VPNs, clock skew and MFA are exceptions: the whole body goes back with no error, and the
    // caller must look inside. An empty body passes too, although CheckForError alone calls it a
    // parse failure. The HTTP status has no part in this, so a 500 with a good body succeeds.
    const Case cases[] = {
        {"error text", {daemonreply::NoAccess()}, std::nullopt, "No Access"},
        {"no active VPNs passes", {daemonreply::NoActiveVpns()}, daemonreply::NoActiveVpns(), std::nullopt},
        {"clock skew passes", {clock}, clock, std::nullopt},
        {"MFA passes", {mfa}, mfa, std::nullopt},
        {"a list passes", {list}, list, std::nullopt},
        {"empty body", {""}, "", std::nullopt},
        {"not ready passes", {daemonreply::NotReady("GETCNAMES")}, daemonreply::NotReady("GETCNAMES"), std::nullopt},
        {"status is not judged", {"{\"m\": \"X\"}", "length", 500}, "{\"m\": \"X\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        stub->Set({{"GETCNAMES", c.reply}});
        std::optional<CmdError> error;
        EXPECT_EQ(SorvaneCmd::DoSorvaneCmd("m=GETCNAMES", &error), c.bytes) << c.name;
        // Reduces the error to its description, so that no error compares equal to an absent
        // expected text.
        EXPECT_EQ(error ? std::optional(error->description) : std::nullopt, c.error) << c.name;
        if (error) {
            EXPECT_EQ(error->domain, SorvaneCmd::kLibraryDomain);
            EXPECT_EQ(error->code, -1);
        }
    }
}

TEST_F(SorvaneTransport, AnHtmlRefusalBecomesAJsonError)
{
    // The 401 isn't what fails the call, as the status isn't judged; the HTML body fails to parse.
    // The bytes did arrive, so the error has the library's domain and not the transport's.
    stub->Set({{"GETACCOUNTS", {"", "raw", 401, daemonreply::Unauthorized()}}});
    std::optional<CmdError> error;
    EXPECT_EQ(SorvaneCmd::DoSorvaneCmd("m=GETACCOUNTS", &error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description.rfind("JSON serialization of response data failed: ", 0), 0u) << error->description;
    EXPECT_EQ(error->domain, SorvaneCmd::kLibraryDomain);
}

TEST_F(SorvaneTransport, SendsTheTokenAndRefererAndNothingWithoutAToken)
{
    // The "*" entry answers commands that have no entry of their own, here both GETUPDATEURL and
    // GETCPUUSAGE.
    stub->Set({{"*", {"{}"}}});
    ASSERT_TRUE(SorvaneCmd::DoSorvaneCmd("m=GETUPDATEURL", nullptr));
    const StubRequest sent = stub->Last("GETUPDATEURL");
    EXPECT_EQ(sent.target, "/tavoria?token=0123456789abcdef0123456789abcdef&m=GETUPDATEURL");
    EXPECT_EQ(sent.referer, "http://localhost:" + std::to_string(stub->Port()));

    // Three commands follow but only one more request may arrive: the two without a token must
    // stop before the network, and GETCPUUSAGE brings its own.
    const size_t before = stub->Requests().size();
    // Clears the token alone; the port stays, as the later command with its own token still
    // reaches the stub.
    SorvaneCmd::SetAuthToken(std::nullopt);
    std::optional<CmdError> error;
    EXPECT_EQ(SorvaneCmd::DoSorvaneCmd("m=GETUPDATEURL", &error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (CmdError{SorvaneCmd::kLibraryDomain, -1, "Auth token is missing."}));
    SorvaneCmd::DoSorvaneCmd("m=LOGMESSAGE&msg=x&tag=y");
    // A command that carries its own token is sent all the same.
    ASSERT_TRUE(SorvaneCmd::DoSorvaneCmd("m=GETCPUUSAGE&token=own", nullptr));
    EXPECT_EQ(stub->Last("GETCPUUSAGE").params["token"], "own");
    EXPECT_EQ(stub->Requests().size(), before + 1);
}

TEST_F(SorvaneTransport, AStoppedDaemonFailsAtOnceWithTheTransportsError)
{
    SorvaneCmd::SetWebPort(ClosedPort());
    std::optional<CmdError> error;
    const auto start = Clock::now();
    EXPECT_EQ(SorvaneCmd::DoSorvaneCmd("m=GETSYSTEMSTATUS", &error), std::nullopt);
    // The bound lies below the 2000 ms limits from SetUp, so the refused connection itself must
    // end the call, not a timeout.
    EXPECT_LT(Clock::now() - start, 1500ms);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, CmdHttpRequest::kDomain);
    EXPECT_EQ(error->code, CmdHttpRequest::kCannotConnect);
}

// A GLib timer on the main loop counts its runs, and from its third run on makes a further call
// of the library, as the front end's timers do.
struct LoopProbe {
    int ticks = 0;
    int nestedAnswers = 0;
};

gboolean Tick(gpointer data)
{
    auto* probe = static_cast<LoopProbe*>(data);
    ++probe->ticks;
    // The count is raised before the test for equality, so the nested call is made once, on the
    // third run. GetVersion blocks inside this callback while the outer request is still waiting.
    if (probe->ticks == 3 && SorvaneCmd::GetVersion() == std::optional<std::string>("1.12.0"))
        ++probe->nestedAnswers;
    return G_SOURCE_CONTINUE;
}

TEST_F(SorvaneTransport, ASilentDaemonTimesOutWhileTheMainLoopKeepsServing)
{
    // GetIdentities asks GETACCOUNTS and gets no answer, while GetVersion reads its text from the
    // SYSTEMSTATUSREPLY, so the outer wait and the nested call meet different behaviour from the
    // same stub.
    stub->Set({{"GETACCOUNTS", StubReply::Silent()},
               {"GETSYSTEMSTATUS", {"{\"m\": \"SYSTEMSTATUSREPLY\", \"version\": \"1.12.0\"}"}}});
    SorvaneCmd::SetTimeouts({600ms, 600ms, 3000ms, 600ms});
    LoopProbe probe;
    // At 40 ms a run, the third comes after about 120 ms, well inside the 600 ms wait, and up to
    // about 15 could fit. Asking for 5 leaves room for a slow machine.
    const guint timer = g_timeout_add(40, Tick, &probe);
    std::optional<CmdError> error;
    const auto start = Clock::now();
    EXPECT_EQ(SorvaneCmd::GetIdentities(&error), std::nullopt);
    const auto took = Clock::now() - start;
    // The timer holds a pointer to the local probe, so it must be gone before the test returns.
    g_source_remove(timer);
    // The lower bound shows that the call really waited, with 50 ms of slack; the upper one stays
    // under the 3000 ms third limit, so that one can't have ended the wait.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 2500ms);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CmdHttpRequest::kTimedOut);
    EXPECT_GE(probe.ticks, 5);
    // Shows that a second request can start and finish while the first is still waiting on the
    // main loop.
    EXPECT_EQ(probe.nestedAnswers, 1);
}

TEST_F(SorvaneTransport, OffTheMainThreadTheWaitEndsAtItsOwnLimit)
{
    stub->Set({{"GETACCOUNTS", StubReply::Silent()}});
    // Only the third limit is short, so a wait that ends in under 2000 ms was ended by it and by
    // none of the others.
    SorvaneCmd::SetTimeouts({3000ms, 3000ms, 300ms, 3000ms});
    // The outer optional tells whether the thread stored anything, the inner one is the call's own
    // result. A single level couldn't tell "never ran" from "no reply".
    std::optional<std::optional<std::string>> answer;
    std::optional<CmdError> error;
    Clock::duration took{};
    // Joining at once means that the thread has finished writing the three locals before they are
    // read below.
    std::thread([&] {
        const auto start = Clock::now();
        answer = SorvaneCmd::DoSorvaneCmd("m=GETACCOUNTS", &error);
        took = Clock::now() - start;
    }).join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_FALSE(error);  // the request had not ended: no error object yet
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(SorvaneTransport, ARequestWithoutWaitingReturnsBeforeTheDaemonAnswers)
{
    // The last value makes the stub hold its answer back for 800 ms, so a call that waited for it
    // couldn't return within the 300 ms allowed below.
    stub->Set({{"LOGMESSAGE", {"", "length", 200, "", 0, 800}}});
    const size_t before = stub->Requests().size();
    const auto start = Clock::now();
    SorvaneCmd::LogMessage("hello", "gui", std::nullopt, nullptr);
    EXPECT_LT(Clock::now() - start, 300ms);
    // The call returns before the request has necessarily arrived, so the stub is polled until its
    // count grows; reading Last at once could find nothing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return stub->Requests().size() > before; }, 3000));
    const StubRequest sent = stub->Last("LOGMESSAGE");
    // Without a level the parameter is left out altogether, not sent empty.
    EXPECT_EQ(sent.params.count("level"), 0u);
    EXPECT_EQ(sent.params.at("msg"), "hello");
    SorvaneCmd::LogMessage("a & b = 100% #1", "gui", std::string("INFO"), nullptr);
    // Both messages use the same command, so the level tells the second from the first while
    // polling. Its text must then come back unchanged, which shows that "&", "=", "%" and "#" were
    // escaped within the value.
    ASSERT_TRUE(testsupport::WaitFor([&] { return stub->Last("LOGMESSAGE").params["level"] == "INFO"; }, 3000));
    EXPECT_EQ(stub->Last("LOGMESSAGE").params["msg"], "a & b = 100% #1");
}

}  // namespace
