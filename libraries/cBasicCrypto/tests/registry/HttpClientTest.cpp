// The HTTP client's request text and reply reading, and the registry client's readers of
// status, errors, dates and certificate replies, on bytes given by hand.

#include "HttpClient.h"
#include "RegistryRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the text in pieces of the given sizes (the rest in one piece).
HttpClient::Reply FeedInPieces(const std::string& text, const std::vector<size_t>& cuts) {
    // Feed is static, so what the parser remembers between pieces has to live in this one reply;
    // the cuts test exactly that. With no cuts the whole text goes in by the last call.
    HttpClient::Reply reply;
    size_t at = 0;
    for (size_t n : cuts) {
        if (at >= text.size())
            break;
        n = std::min(n, text.size() - at);
        HttpClient::Feed(reply, text.data() + at, n);
        at += n;
    }
    if (at < text.size())
        HttpClient::Feed(reply, text.data() + at, text.size() - at);
    return reply;
}

// The header with its blank line takes 47 bytes. Two chunks of 5 and 7 bytes follow, the second
// with an extension after its size, then the zero chunk and the empty line that ends the reply.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n"
    "7;ext=1\r\n, world\r\n"
    "0\r\n\r\n";

}  // namespace

// The texts are compared whole, so the order of the header lines, their spacing and the closing
// blank lines are all fixed here. GET puts User-Agent before Host, POST and PUT the other way
// round.
TEST(HttpClientRequest, TextOfEachMethod) {
    HttpClient client("registry.example.test", false);
    EXPECT_EQ(client.BuildRequest("/a?b=1", "GET", "", ""),
              "GET /a?b=1 HTTP/1.1\r\nUser-Agent:Tavoria\r\nHost: registry.example.test\r\n\r\n\r\n");
    // A caller's Host line replaces the client's own on GET.
    EXPECT_EQ(client.BuildRequest("/", "GET", "Host: other\r\n", ""),
              "GET / HTTP/1.1\r\nUser-Agent:Tavoria\r\nHost: other\r\n\r\n\r\n");
    EXPECT_EQ(client.BuildRequest("/p", "POST", "", "a=1"),
              "POST /p HTTP/1.1\r\nHost: registry.example.test\r\nUser-Agent: Tavoria\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1");
    // A caller's Content-Type takes the place of the form default that the POST above gets;
    // Content-Length is still counted from the body.
    EXPECT_EQ(client.BuildRequest("/p", "PUT", "Content-Type: application/json\r\n", "{}"),
              "PUT /p HTTP/1.1\r\nHost: registry.example.test\r\nUser-Agent: Tavoria\r\n"
              "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    // DELETE gives an empty text instead of a request, so a caller has to check for that before
    // sending.
    EXPECT_EQ(client.BuildRequest("/p", "DELETE", "", ""), "");
}

TEST(HttpClientReply, FramingsGiveTheExactBody) {
    struct Case {
        const char* name;
        std::string text;
        // Cuts are chosen by offset. For "size line cut", 49 ends between the CR and LF of the
        // first size line (47 + 2), and the 9 and 3 split the extension of the second.
        std::vector<size_t> cuts;
        // False with `bad` also false means unfinished, not refused: 5 of 9 promised bytes, or a
        // reply that only the closing of the connection ends, where the bytes alone can't tell
        // that the body is whole.
        bool complete;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}, true, "hello"},
        {"length zero", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", {}, true, ""},
        {"length in pieces", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {3, 20, 1, 1}, true, "hello"},
        {"length, header name in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", {}, true, "ok"},
        {"length not all there", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", {}, false, "hello"},
        {"chunked whole", kChunked, {}, true, "hello, world"},
        {"chunked byte by byte", kChunked, std::vector<size_t>(kChunked.size(), 1), true, "hello, world"},
        {"chunked, size line cut", kChunked, {49, 1, 2, 9, 3}, true, "hello, world"},
        {"chunked without the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", {},
         false, "hello"},
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsome body", {}, false, "some body"},
        {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {7, 20},
         true, "ok"},
        {"204 ends with its header", "HTTP/1.1 204 No Content\r\n\r\n", {}, true, ""},
        {"304 ends with its header whatever its length says",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", {}, true, ""},
        {"chunked wins over Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", {}, true, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpClient::Reply reply = FeedInPieces(c.text, c.cuts);
        EXPECT_FALSE(reply.bad);
        EXPECT_EQ(reply.Complete(), c.complete);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header.substr(0, 9), "HTTP/1.1 ");
    }
}

// Each text must be refused outright, not left waiting for more. The cases fix the rules: status
// codes from 100 to 599, CRLF line ends, and no two Content-Length values that disagree on where
// the body ends.
TEST(HttpClientReply, HostileRepliesAreRefused) {
    struct Case {
        const char* name;
        // The two endless cases run 10 characters past their limit without ever closing the line
        // or header, so the refusal has to come before a line end is seen.
        std::string text;
    } cases[] = {
        {"no status line", "hello world, this is not http\r\n\r\n"},
        {"short header", "HTTP/1.1 2\r\n\r\n"},
        {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"},
        {"length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
        {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nab\r\n0\r\n\r\n"},
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\nab\r\n"},
        {"chunk data not followed by CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n"},
        {"endless chunk size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(HttpClient::kMaxChunkLine + 10, '1')},
        {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(HttpClient::kMaxHeader + 10, 'x')},
        {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"},
        {"status above 599", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n"},
        {"header lines ending in a bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
        {"a bare LF among CRLF lines", "HTTP/1.1 200 OK\r\nX: y\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpClient::Reply reply = FeedInPieces(c.text, {});
        EXPECT_TRUE(reply.bad);
        // A refused reply must not pass for a finished one, even when its bytes would satisfy one
        // reading, as "ab" does with the lengths 1 and 2.
        EXPECT_FALSE(reply.Complete());
    }
}

// The other cookie is passed over, and the value of PHPSESSID ends at the semicolon or, with no
// attributes, at the end of the line.
TEST(HttpClientReply, SessionCookieIsTaken) {
    const HttpClient::Reply reply = FeedInPieces(
        "HTTP/1.1 200 OK\r\nSet-Cookie: other=1\r\nSet-Cookie: PHPSESSID=abc; path=/\r\nContent-Length: 0\r\n\r\n", {});
    EXPECT_EQ(reply.cookie, "abc");
    const HttpClient::Reply bare =
        FeedInPieces("HTTP/1.1 200 OK\r\nSet-Cookie: PHPSESSID=xyz\r\nContent-Length: 0\r\n\r\n", {});
    EXPECT_EQ(bare.cookie, "xyz");
}

TEST(HttpClientText, EncodeToUrlAndSplit) {
    HttpClient client("h", false);
    // Escapes use lower-case hex, a space becomes %20 and not a plus sign, and ~ is escaped too,
    // although RFC 3986 leaves it unreserved.
    EXPECT_EQ(client.EncodeToUrl("a b+c@d~e-f.g_h"), "a%20b%2bc%40d%7ee-f.g_h");
    EXPECT_EQ(client.EncodeToUrl("$'()*,-./:;"), "$'()*,-./:;");
    // The length 8 is given because the text starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(client.EncodeToUrl(std::string("\x00\x7f\xff&=?#%", 8)), "%00%7f%ff%26%3d%3f%23%25");
    EXPECT_EQ(client.EncodeToUrl(""), "");
    RegistryRequest registry("h");
    // EncodeToUrl leaves slashes alone. In a single segment they must be escaped as well, or
    // "a/../b c" would add levels to the path; the dots stay as they are.
    EXPECT_EQ(registry.EncodePathSegment("a/../b c"), "a%2f..%2fb%20c");
    // The newline and form feed are dropped from the parts. Two separators in a row give an empty
    // part, and so does one at the end of the text.
    EXPECT_EQ(HttpClient::Split("a,b\n,,c\f", ","), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(HttpClient::Split("abc", ","), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(HttpClient::Split("a,", ","), (std::vector<std::string>{"a", ""}));
}

TEST(RegistryFrame, StatusErrorsAndDates) {
    EXPECT_EQ(RegistryRequest::GetReturnCode("HTTP/1.1 404 Not Found\r\nDate: x\r\n\r\n"), 404);
    EXPECT_EQ(RegistryRequest::GetReturnCode(""), 0);
    EXPECT_EQ(RegistryRequest::GetReturnCode("HTTP/1.1 2000 OK\r\n"), 0);

    std::string text;
    // A later message goes in front of the earlier one and the reason goes last, hence "second
    // first". The entry 7 is no object and is skipped without ending the walk.
    EXPECT_TRUE(RegistryRequest::ParseResponseError(
        R"({"errors":[{"message":"first"},7,{"message":"second","reason":"why"}]})", text));
    EXPECT_EQ(text, "second first - Reason: why");
    // `text` still holds the previous result, so this also shows that it is replaced and not added
    // to.
    EXPECT_TRUE(RegistryRequest::ParseResponseError(R"({"errors":[{"reason":"only"}]})", text));
    EXPECT_EQ(text, "only");
    // False stands for JSON without an `errors` list, while text that is not JSON gives true. True
    // therefore promises no message; the caller must also look whether `text` is empty.
    EXPECT_FALSE(RegistryRequest::ParseResponseError(R"({"message":"Unauthorized"})", text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(RegistryRequest::ParseResponseError("plain text", text));
    EXPECT_EQ(text, "");

    RegistryRequest request("h");
    TimeClass t;
    EXPECT_EQ(request.ExtractTimeStamp("HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", t),
              RegistryRequest::NoError);
    EXPECT_EQ(t.mSeconds, 784111777);
    EXPECT_EQ(request.ExtractTimeStamp("HTTP/1.1 200 OK\r\n\r\n", t), RegistryRequest::ParseError);
    EXPECT_EQ(request.ExtractTimeStamp("HTTP/1.1 200 OK\r\nDate: yesterday\r\n\r\n", t), RegistryRequest::ParseError);
    EXPECT_EQ(request.ExtractTimeStamp("Date:", t), RegistryRequest::ParseError);

    EXPECT_EQ(RegistryRequest::GetErrorStr(2), "Unknown Error");
    EXPECT_EQ(RegistryRequest::GetErrorStr(RegistryRequest::VersionError), "Version error.");
    EXPECT_EQ(RegistryRequest::GetErrorStr(11), "User nane not allowed.");
    EXPECT_EQ(RegistryRequest::GetErrorStr(static_cast<RegistryRequest::RegistryError>(14)), "");
}

TEST(RegistryFrame, HostNamesFromReplies) {
    EXPECT_TRUE(RegistryRequest::IsValidHostName("registry.acme.tcom"));
    EXPECT_TRUE(RegistryRequest::IsValidHostName("a-1.b"));
    // Only a bare name passes: no port, path, user part or space, and no empty label. The 254
    // letters exceed the 253 characters of a DNS name, but also the 63 of a single label, so the
    // case does not show which limit refuses them.
    for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "evil.com/x", "a..b", ".a", "a.", "a:443", "a@b",
                                  std::string(254, 'a')})
        EXPECT_FALSE(RegistryRequest::IsValidHostName(bad)) << bad;
}

TEST(RegistryFrame, CertificateBlocksOfAReply) {
    const std::string one = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string two = "-----BEGIN CERTIFICATE-----\r\nBBBB\r\n-----END CERTIFICATE-----\r\n";
    std::vector<std::string> certs;
    // Lines outside a block are skipped, and the third block has no END line and gives no entry:
    // two certificates, not three.
    RegistryRequest::ParseCertReturn("junk\n" + one + "between\n" + two + "-----BEGIN CERTIFICATE-----\nCCCC\n", certs);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0], one);
    EXPECT_EQ(certs[1], "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n");
    certs.clear();
    // A line longer than 127 characters ends the reading.
    RegistryRequest::ParseCertReturn(std::string(200, 'x') + "\n" + one, certs);
    // The complete block after the long line is lost with it. PEM wraps its base64 at 64
    // characters, so a regular block stays below the limit.
    EXPECT_TRUE(certs.empty());
}
