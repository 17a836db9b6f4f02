// The updater's pure parts: version comparison, the digest and its match, the percent-encoding of
// settings keys, and the readers of what the update server and the signature checker send (the
// feed, URLs, reply headers, the checker's report), with hostile input.

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "AutoUpdate.h"
#include "SorvaneCmd.h"
#include "SorvaneLog.h"
#include "TestSupport.h"

namespace {

// Each row asks whether the first version is newer than the second. A tie is not newer, a part
// past the third is ignored, and a text without a dot counts as no version at all, so "7" is not
// newer than 0.0.0 while 1.0.0 is newer than an empty text.
TEST(AutoUpdateVersions, ComparesMajorMinorPatchAsNumbers)
{
    // 1.10.0 must beat 1.9.9 because 10 and 9 compare as numbers; compared as text, "1.10.0" would
    // sort first. "2.5" equals "2.5.0" since a missing patch reads as 0, and "1.a.3" equals
    // "1.0.3" since letters read as 0. The eleven-digit major does not fit an int32_t and must not
    // come out above 2147483647.
    const struct {
        const char* feed;
        const char* mine;
        bool newer;
    } cases[] = {
        {"1.10.0", "1.9.9", true},   {"2.0.0", "2.0.0", false}, {"2.5", "2.5.0", false},
        {"2.5.1", "2.5", true},      {"1.9.9", "1.10.0", false}, {"3.0.0", "2.99.99", true},
        {"2.0.10", "2.0.9", true},   {"7", "0.0.0", false},      {"1.2.3.4", "1.2.3", false},
        {"", "1.0.0", false},        {"1.0.0", "", true},        {"99999999999.0.0", "2147483647.0.0", false},
        {"-1.0.0", "0.0.0", false},  {"1.a.3", "1.0.3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutoUpdate::isNewerVersion(c.feed, c.mine), c.newer) << c.feed << " vs " << c.mine;
}

// The parser reads the leading digits of each dotted part and writes its results through three
// pointers. Without a dot, or with no text at all, it writes nothing, so the caller's starting
// values survive and decide what such a version means.
TEST(AutoUpdateVersions, ParsesLikeAtoiAndLeavesSlotsAloneWithoutADot)
{
    // "10x.2y.3z" gives 10, 2, 3 because reading stops at the first character that is no digit.
    // ".5" gives 0, 5, 0: an empty part before the dot is 0, and so is the patch that is not
    // there.
    const struct {
        const char* text;  // nullptr: absent
        int32_t major, minor, patch;
    } cases[] = {
        {"2.5", 2, 5, 0},     {"1.2.3.4", 1, 2, 3}, {"7", -1, -1, -1},   {"", -1, -1, -1},
        {nullptr, -1, -1, -1}, {"10x.2y.3z", 10, 2, 3}, {".5", 0, 5, 0}, {"1..", 1, 0, 0},
    };
    for (const auto& c : cases) {
        // The slots start at -1, which no row parses to, so an untouched slot can be told from a
        // parsed 0: "2.5" sets the patch to 0, "7" leaves all three at -1.
        int32_t a = -1, b = -1, p = -1;
        // Building a std::string from a null pointer is undefined, so the absent row gets an empty
        // text here, used only in the failure messages.
        const std::string text = c.text ? c.text : "";
        // The pointer passed is null for the absent row, which keeps "no string" and "empty
        // string" as two separate cases.
        AutoUpdate::getMajMinPatchFromVersionString(c.text ? &text : nullptr, &a, &b, &p);
        EXPECT_EQ(a, c.major) << text;
        EXPECT_EQ(b, c.minor) << text;
        EXPECT_EQ(p, c.patch) << text;
    }
}

// The digest is checked against known values, against the openssl tool and on paths that cannot be
// read. The second half checks fileExists, which needs both a file on disk and a digest equal to
// the expected one.
TEST(AutoUpdateDigest, Md5OfFilesInChunksAndTheExactMatch)
{
    testsupport::TempDir dir;
    const std::string empty = dir.Path() + "/empty", abc = dir.Path() + "/abc", big = dir.Path() + "/big";
    // Opening the stream for output is what creates the file; nothing is written, so it stays at
    // zero bytes.
    std::ofstream(empty).flush();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the three bytes are on disk before md5 reads them.
    std::ofstream(abc) << "abc";
    {
        // More than one read chunk, with a tail that does not fill one.
        std::ofstream out(big, std::ios::binary);
        // Byte i holds the low eight bits of i * 7: i = 36 gives 252 and i = 37 gives 259, stored
        // as 3. The enclosing block closes the stream, so all 200000 bytes are written before the
        // digest is taken.
        for (int i = 0; i < 200000; ++i)
            out.put(static_cast<char>(i * 7));
    }
    // A readable file of no bytes still has a digest, the well-known MD5 of empty input. That sets
    // it apart from a path that cannot be read, which gives an empty string.
    EXPECT_EQ(AutoUpdate::md5(empty), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(AutoUpdate::md5(abc), "900150983cd24fb0d6963f7d28e17f72");
    // With -r the tool prints the digest first and the file name after it, so the first field is
    // the digest. The output keeps its line end, hence the "\n" added to the other side of the
    // comparison. The test needs openssl on the machine.
    const std::string cli = testsupport::MustShell("openssl md5 -r '" + big + "' | cut -d' ' -f1");
    EXPECT_EQ(AutoUpdate::md5(big) + "\n", cli);
    EXPECT_EQ(AutoUpdate::md5(dir.Path() + "/missing"), "");
    // A folder can exist and even be opened on some systems, but it has no bytes to read, so it
    // must fail like a missing file.
    EXPECT_EQ(AutoUpdate::md5(dir.Path()), "");

    EXPECT_TRUE(AutoUpdate::fileExists(abc, std::string("900150983cd24fb0d6963f7d28e17f72")));
    // The match is exact in letter case too: the same digest in capitals is refused, so a feed has
    // to give it in lower case.
    EXPECT_FALSE(AutoUpdate::fileExists(abc, std::string("900150983CD24FB0D6963F7D28E17F72")));
    // Without an expected digest the answer is no, even though the file is there.
    EXPECT_FALSE(AutoUpdate::fileExists(abc, std::nullopt));
    // md5 of a missing file is "", the same as the digest expected here. Comparing the two alone
    // would answer yes, so the failure to read has to be handled apart from the comparison.
    EXPECT_FALSE(AutoUpdate::fileExists(dir.Path() + "/missing", std::string("")));
    EXPECT_FALSE(AutoUpdate::fileExists(dir.Path() + "/missing", std::string("d41d8cd98f00b204e9800998ecf8427e")));
}

TEST(AutoUpdateUrlencode, EncodesEverythingOutsideTheUnreservedSet)
{
    // Encoding goes byte by byte with capital hex digits, so the two UTF-8 bytes of an accented
    // letter become %C3%A9. A space becomes %20, not a plus sign. The percent sign is encoded as
    // well, so encoding a text twice changes it twice.
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"a b", "a%20b"},
        {"/", "%2F"},
        {"Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service",
         "Software%5CTavoria%5CSorvane%20Connection%5CT-Sorvane%20Service"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf%C3%A9%20%E6%97%A5"},
        {"%+&=?#", "%25%2B%26%3D%3F%23"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SorvaneCmd::urlencode(c.text), c.encoded) << c.text;
}

// Wraps the entries in a whole feed. They are pasted in as raw JSON, which lets a test pass broken
// or wrongly typed ones. The beta channel is there with an empty list, so a lookup has a second
// channel to tell apart.
std::string Feed(const std::string& entries, const std::string& channel = "RELEASE")
{
    return "{\"beta\": {\"olvesta\": []}, \"" + channel + "\": {\"olvesta\": [" + entries + "]}}";
}

// The filename is raw JSON and must bring its own quotes; a bare 7 makes it a number. The extra
// text lands after the last member, so it has to start with a comma.
std::string Entry(const std::string& filename, const std::string& extra = "")
{
    return "{\"arch\": \"macos\", \"language\": \"en\", \"version\": \"2.1.0\", \"url\": \"https://u.test/p/\", "
           "\"filename\": " +
           filename + ", \"md5\": \"00112233445566778899aabbccddeeff\", \"next_check_secs\": 7200" + extra + "}";
}

TEST(AutoUpdateFeed, TakesTheChannelWithoutRegardToCaseAndEveryMember)
{
    SetSorvaneLogQuiet(true);
    // The channel is stored in lower case and asked for in three spellings below. The second entry
    // carries next_check_secs twice, first 7200 and then "90".
    const std::string text = Feed(Entry("\"a.pkg\"") + "," + Entry("\"b.pkg\"", ", \"next_check_secs\": \"90\""), "release");
    for (const char* channel : {"RELEASE", "release", "Release"}) {
        const auto entries = AutoUpdate::ParseFeed(text, channel, false);
        // This stops the test on a wrong count, since the lines below index both entries.
        ASSERT_EQ(entries.size(), 2u) << channel;
        EXPECT_EQ(entries[0].filename, "a.pkg");
        EXPECT_EQ(entries[0].arch, "macos");
        EXPECT_EQ(entries[0].version, "2.1.0");
        EXPECT_EQ(entries[0].url, "https://u.test/p/");
        EXPECT_EQ(entries[0].md5, "00112233445566778899aabbccddeeff");
        EXPECT_EQ(entries[0].nextCheck, 7200);
        EXPECT_EQ(entries[1].filename, "b.pkg");
        EXPECT_EQ(entries[1].nextCheck, 7200);  // the first of two equal names, as cJSON finds it
    }
    // An empty channel name matches nothing, and a channel with an empty list yields no entries;
    // neither falls back to the release channel.
    EXPECT_TRUE(AutoUpdate::ParseFeed(text, "", false).empty());
    EXPECT_TRUE(AutoUpdate::ParseFeed(text, "beta", false).empty());
    // The interval may also come as text: "90" reads as 90. An entry with only a file name is
    // enough to be kept. at(0) throws if the entry was dropped, where an index would read past the
    // end.
    EXPECT_EQ(AutoUpdate::ParseFeed(Feed("{\"filename\": \"t.pkg\", \"next_check_secs\": \"90\"}"), "RELEASE", false)
                  .at(0)
                  .nextCheck,
              90);
    SetSorvaneLogQuiet(false);
}

TEST(AutoUpdateFeed, OnlyPlainFileNamesAndWellFormedDocumentsYieldEntries)
{
    SetSorvaneLogQuiet(true);
    // The last column is the number of entries that survive. A bad entry is dropped and a bad
    // document yields none. The truncated row keeps 60 characters: 50 are the text before the
    // list's first entry, so the cut falls inside that entry, just after the quote that opens the
    // value of arch.
    const struct {
        const char* name;
        std::string text;
        size_t entries;
    } cases[] = {
        {"plain name", Feed(Entry("\"Olvesta 2.1.0.pkg\"")), 1},
        {"parent path", Feed(Entry("\"../x.pkg\"")), 0},
        {"inner slash", Feed(Entry("\"a/b.pkg\"")), 0},
        {"absolute", Feed(Entry("\"/etc/passwd\"")), 0},
        {"dot", Feed(Entry("\".\"")), 0},
        {"dot dot", Feed(Entry("\"..\"")), 0},
        {"empty", Feed(Entry("\"\"")), 0},
        {"NUL inside", Feed(Entry("\"a\\u0000/../b\"")), 1},  // cJSON ends the text at the NUL: "a"
        {"not a text", Feed(Entry("7")), 0},
        {"missing", Feed("{\"arch\": \"macos\"}"), 0},
        {"entry not an object", Feed("\"x\", 3, null, []"), 0},
        {"list not a list", "{\"RELEASE\": {\"olvesta\": {\"filename\": \"a.pkg\"}}}", 0},
        {"channel not an object", "{\"RELEASE\": [1]}", 0},
        {"top level a list", "[" + Feed(Entry("\"a.pkg\"")) + "]", 0},
        {"trailing bytes", Feed(Entry("\"a.pkg\"")) + "x", 0},
        {"truncated", Feed(Entry("\"a.pkg\"")).substr(0, 60), 0},
        {"not JSON", "<html>404</html>", 0},
        {"empty file", "", 0},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), 0},
    };
    for (const auto& c : cases) {
        const auto entries = AutoUpdate::ParseFeed(c.text, "RELEASE", false);
        EXPECT_EQ(entries.size(), c.entries) << c.name;
        // Whatever comes through must also pass the name check itself. For the NUL row that means
        // the shortened name "a" is what gets checked.
        for (const auto& e : entries)
            EXPECT_TRUE(AutoUpdate::IsPlainFileName(e.filename)) << c.name;
    }
    SetSorvaneLogQuiet(false);
}

TEST(AutoUpdateDownload, UrlsAreHttpsWithAHostAndNothingThatSplitsTheRequest)
{
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* target;
    } cases[] = {
        {"https://updates.tavoria.test/updates/versions.json", true, "updates.tavoria.test", "443", "/updates/versions.json"},
        {"HTTPS://u.test:8443/a/b.pkg?x=1", true, "u.test", "8443", "/a/b.pkg?x=1"},
        {"https://u.test", true, "u.test", "443", "/"},
        {"https://u.test?q", true, "u.test", "443", "/?q"},
        {"https://[::1]:8443/v.json", true, "::1", "8443", "/v.json"},
        {"https://198.18.0.1/v.json", true, "198.18.0.1", "443", "/v.json"},
        {"http://u.test/v.json", false, "", "", ""},
        {"ftp://u.test/v.json", false, "", "", ""},
        {"https:///v.json", false, "", "", ""},
        {"https://u.test:0/v", false, "", "", ""},
        {"https://u.test:65536/v", false, "", "", ""},
        {"https://u.test:44x/v", false, "", "", ""},
        {"https://user:pw@u.test/v", false, "", "", ""},
        {"https://u.test/a b.pkg", false, "", "", ""},
        {"https://u.test/a\r\nHost: evil/x", false, "", "", ""},
        {"https://u.test/a#frag", false, "", "", ""},
        {"https://u_t.test/a", false, "", "", ""},
        {"https://[::1/a", false, "", "", ""},
        {"https://[::1]x/a", false, "", "", ""},
        {"https://u.test/\x7f", false, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = AutoUpdate::ParseHttpsUrl(c.url);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
        // The check above has shown that this refusal was expected; there is no value to look
        // into.
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
    }
}

TEST(AutoUpdateDownload, ReplyHeadersGiveTheBodyLengthOrRefuse)
{
    // A length of -1 means that no length was given, and nullopt means the reply is refused. A
    // negative Content-Length therefore has to be refused rather than passed on. The huge length
    // would fit a long long, so it is a limit on size that stops it. The NUL row gives its length,
    // 27, by hand, because a plain literal would end at the NUL.
    const struct {
        const char* name;
        std::string header;
        std::optional<long long> length;
    } cases[] = {
        {"close framed", "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n", -1},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
        {"status is not examined", "HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n\r\n", 9},
        {"no reason", "HTTP/1.1 200\r\n\r\n", -1},
        {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 5},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", std::nullopt},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", std::nullopt},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", std::nullopt},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", std::nullopt},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 5\r\n\r\n", std::nullopt},
        {"no status", "Content-Length: 5\r\nX: y\r\n\r\n", std::nullopt},
        {"HTTP/2 text", "HTTP/2.0 200 OK\r\n\r\n", std::nullopt},
        {"status letters", "HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt},
        {"line without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", std::nullopt},
        {"NUL in a line", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), std::nullopt},
        {"unfinished", "HTTP/1.1 200 OK\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutoUpdate::ParseReplyHeader(c.header), c.length) << c.name;
}

// Two things must hold together: the status line names an accepted kind of trust, and the first
// certificate in the chain is exactly the signer. Either one alone is refused.
TEST(AutoUpdateSignature, OnlyATrustedReportWhoseLeafIsExactlyTheSigner)
{
    const std::string signer = "Developer ID Installer: Tavoria Inc (T4V0R1A5NC)";
    // Builds a report in the checker's layout, with the leaf as certificate 1 and the second
    // argument as certificate 2, so a row can place the signer's name at either depth.
    const auto report = [](const std::string& status, const std::string& leaf, const std::string& second = "CA") {
        return "Package \"x.pkg\":\n   Status: " + status + "\n   Certificate Chain:\n    1. " + leaf +
               "\n       Expiry: 2027-01-01 00:00:00 +0000\n    2. " + second + "\n";
    };
    const std::string trusted = "signed by a certificate trusted by macOS";
    // The rows that put the name in the wrong place rule out a plain search of the output: "Evil "
    // plus the signer contains the full name, and so do the reports that have it only at
    // certificate 2 or in the status line. The prefix row lacks just the closing bracket.
    const struct {
        const char* name;
        std::string output;
        bool ok;
    } cases[] = {
        {"trusted, exact", report(trusted, signer), true},
        {"issued for distribution", report("signed by a developer certificate issued by Apple for distribution", signer), true},
        {"untrusted", report("signed by untrusted certificate", signer), false},
        {"no signature", "Package \"x.pkg\":\n   Status: no signature\n", false},
        {"leaf holds the name and more", report(trusted, "Evil " + signer), false},
        {"leaf holds a prefix", report(trusted, signer.substr(0, signer.size() - 1)), false},
        {"name only further up", report(trusted, "Someone", signer), false},
        {"name only in the status", "   Status: " + trusted + " " + signer + "\n", false},
        {"no status", "   Certificate Chain:\n    1. " + signer + "\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutoUpdate::SignatureOutputTrusted(c.output, signer), c.ok) << c.name;
    // Here leaf and signer are both empty and so equal, yet the answer must be no; otherwise an
    // unset signer would accept a report with an empty leaf.
    EXPECT_FALSE(AutoUpdate::SignatureOutputTrusted(report(trusted, ""), ""));
}

}  // namespace
