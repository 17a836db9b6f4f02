// Path and text helpers of BaseOsUtils: table tests with hand-written expectations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "Log.h"
#include "OsUtils.h"
#include "TestSupport.h"

namespace {

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller's next line. Opening it this way also empties an existing file, which lets a test
// write the same path twice with texts of different length.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using testsupport::ReadFile;

// Records what passes the process log while it lives.
class LogRecorder : public Log::Listener {
public:
    // The logger is shared by the whole process, so recording starts here and lasts until the
    // destructor. That sets the listener to null instead of putting an earlier one back, so two
    // recorders must not overlap.
    LogRecorder() { logger.SetListener(this); }
    ~LogRecorder() override { logger.SetListener(nullptr); }
    // Stores the level name, a colon, a space and the text, for example "ERR: CopyFile ...", so a
    // test can compare level and message in one string.
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        lines.push_back(Log::LogLevelToString(level) + ": " + text);
    }
    std::vector<std::string> lines;
};

}  // namespace

TEST(BaseOsUtilsText, GetDirectoryPart) {
    struct {
        const char* path;
        bool result;
        const char* directory;
    } cases[] = {
        {"a\\b", true, "a"},
        {"name.txt", false, ""},
        {"/var/log/app.log", true, "/var/log"},
        {"/x", true, ""},
        {"c:\\dir/sub\\f", true, "c:\\dir/sub"},  // the last separator of either kind
        {"dir/", true, "dir"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // The old text shows that a failing call clears the output: "name.txt" expects an empty
        // directory, not "old". "/x" gives an empty directory too, so only the return value tells
        // a file under the root from a path without a separator.
        std::string dir = "old";
        EXPECT_EQ(c.result, BaseOsUtils::GetDirectoryPart(c.path, dir)) << c.path;
        EXPECT_EQ(c.directory, dir) << c.path;
    }
}

TEST(BaseOsUtilsText, ExtractPathAndFile) {
    struct {
        const char* full;
        const char* path;
        const char* file;
    } cases[] = {
        {"/a/b/c.txt", "/a/b", "c.txt"},
        {"c.txt", "c.txt", ""},  // no "/": the whole text is the path
        {"a\\b", "a\\b", ""},    // a backslash does not split
        {"/top", "", "top"},
        {"dir/", "dir", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start non-empty, so a part that is expected to be empty must really be
        // cleared, as the path is for "/top" and the file for "dir/".
        std::string path = "x", file = "y";
        BaseOsUtils::ExtractPathAndFile(c.full, path, file);
        EXPECT_EQ(c.path, path) << c.full;
        EXPECT_EQ(c.file, file) << c.full;
    }
}

// Letter case is ignored on either side: "log" is found in "app.LOG" and "IN" in "plain.ini". An
// empty search text counts as contained.
TEST(BaseOsUtilsText, FilenameContainsString) {
    struct {
        const char* path;
        const char* text;
        bool result;
    } cases[] = {
        {"/var/Log/app.LOG", "log", true},
        {"/var/Log/app.LOG", "var", false},  // only the file name counts
        {"/var/Log/app.LOG", "", true},
        {"plain.ini", "IN", true},
        {"/a/b", "b", true},
        {"/a/b/", "b", false},  // the name after the last "/" is empty
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, BaseOsUtils::FilenameContainsString(c.path, c.text))
            << c.path << " " << c.text;
}

TEST(BaseOsUtilsText, CaseConversionChangesOnlyAsciiLetters) {
    // The "-" also ends the \xA9 escape; a hex digit in its place would be read as part of the
    // escape.
    std::string s = "aZ09_\xC3\xA9-";  // "é" in UTF-8 stays as it is
    BaseOsUtils::ToUpper(s);
    EXPECT_EQ("AZ09_\xC3\xA9-", s);
    BaseOsUtils::ToLower(s);
    EXPECT_EQ("az09_\xC3\xA9-", s);
}

TEST(BaseOsUtilsText, Trim) {
    struct {
        const char* text;
        const char* characters;
        const char* result;
    } cases[] = {
        {" x\t", " \t", "x"},
        {"   ", " ", "   "},  // only such characters: unchanged
        {" x ", "", " x "},   // empty set: unchanged
        {"xx", " ", "xx"},
        {"\t a b \t", " \t", "a b"},
        {"--a-", "-", "a"},
        {"", " ", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        BaseOsUtils::Trim(s, c.characters);
        EXPECT_EQ(c.result, s) << "[" << c.text << "]";
        // The const string selects the overload that returns the trimmed text, while the call
        // above changes its argument in place. Both must agree, and the last check shows that the
        // argument of this one keeps its text.
        const std::string constText = c.text;
        EXPECT_EQ(c.result, BaseOsUtils::Trim(constText, c.characters));
        EXPECT_EQ(c.text, constText);
    }
}

TEST(BaseOsUtilsText, ReplaceAndReplaceAll) {
    struct {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"aaaa", "aa", "b", "bb"},     // occurrences do not overlap
        {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "", "abc"},
        {"tab\there", "\t", " ", "tab here"},
        {"abc", "", "x", "abc"},  // empty search text: unchanged
        {"", "a", "b", ""},
        {"xyz", "q", "r", "xyz"},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        // Replace works in place and ReplaceAll returns the result; each row holds for both. In
        // "aaa" with "aa" to "b", the first match uses up two letters and the search goes on
        // behind it, so the single "a" left over stays: "ba".
        BaseOsUtils::Replace(s, c.from, c.to);
        EXPECT_EQ(c.result, s) << c.text << " " << c.from << " " << c.to;
        EXPECT_EQ(c.result, BaseOsUtils::ReplaceAll(c.text, c.from, c.to));
    }
}

// The "m*issip*i" row needs a matcher that can go back: "iss" already fits at index 1 but fails at
// the next "s", so the first star must grow to cover "iss" before "issip" fits at index 4. The
// long run of "a" has no "b" at its end; trying every way to share it out among the stars would
// take far too long, so that row also guards the running time.
TEST(BaseOsUtilsText, Match) {
    struct {
        const char* text;
        const char* pattern;
        bool result;
    } cases[] = {
        {"abc", "a*c", true},
        {"abc", "*", true},
        {"abc", "abc", true},
        {"abc", "*b*", true},
        {"abc", "ab", false},  // the whole text must match
        {"abc", "a*d", false},
        {"", "", true},
        {"", "***", true},
        {"", "*a", false},
        {"a", "", false},
        {"abc", "**c", true},
        {"a*c", "a*c", true},  // a star in the text is an ordinary character
        {"ABC", "abc", false},  // bytes compare exactly
        {"mississippi", "m*issip*i", true},
        {"mississippi", "m*issip*x", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*a*b", false},
        {"x.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, BaseOsUtils::Match(c.text, c.pattern)) << c.text << " " << c.pattern;
}

TEST(BaseOsUtilsText, DumpHexData) {
    const unsigned char two[] = {0x01, 0xAB};
    std::ostringstream a;
    BaseOsUtils::DumpHexData(a, two, 2, "  ");
    EXPECT_EQ("  000: 01 ab\n", a.str());

    // One byte more than a row of sixteen, to force a second row. Its offset is printed as 016, so
    // offsets are decimal although the bytes are hex. The last value is 16 * 16 + 15 = 271, which
    // the cast cuts to 0f.
    unsigned char seventeen[17];
    for (int i = 0; i < 17; ++i)
        seventeen[i] = static_cast<unsigned char>(i * 16 + 15);  // 0f 1f ... ff 0f
    std::ostringstream b;
    BaseOsUtils::DumpHexData(b, seventeen, 17, ">");
    EXPECT_EQ(">000: 0f 1f 2f 3f 4f 5f 6f 7f 8f 9f af bf cf df ef ff\n"
              ">016: 0f\n",
              b.str());

    // With no data neither the prefix nor an offset is written, just the line end, and the null
    // pointer must not be read.
    std::ostringstream c;
    BaseOsUtils::DumpHexData(c, nullptr, 0, "p");
    EXPECT_EQ("\n", c.str());

    // The stream is decimal again afterwards; the fill character stays "0".
    b << 255 << " " << std::setw(3) << 7;
    EXPECT_EQ(">000: 0f 1f 2f 3f 4f 5f 6f 7f 8f 9f af bf cf df ef ff\n"
              ">016: 0f\n255 007",
              b.str());
}

TEST(BaseOsUtilsFiles, RenameReportsFailure) {
    testsupport::TempDir t;
    WriteFile(t.Path() + "/a", "1");
    EXPECT_EQ(0, BaseOsUtils::Rename(t.Path() + "/a", t.Path() + "/b"));
    EXPECT_EQ("1", ReadFile(t.Path() + "/b"));
    // The first rename moved "a" away, so the same source is now missing.
    EXPECT_EQ(-1, BaseOsUtils::Rename(t.Path() + "/a", t.Path() + "/c"));
}

TEST(BaseOsUtilsFiles, CopyFileKeepsTheLongerTailAndMode) {
    testsupport::TempDir t;
    const std::string from = t.Path() + "/from", to = t.Path() + "/to";
    // The odd 17 bytes leave a short last piece for a copy that works in large blocks. The fill
    // runs through all 256 byte values, since 7 is odd, so NUL bytes and line ends must survive as
    // well.
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    WriteFile(from, big);
    EXPECT_TRUE(BaseOsUtils::CopyFile(from, to));
    EXPECT_EQ(big, ReadFile(to));
    struct stat st {};
    ASSERT_EQ(0, stat(to.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);

    // Onto an existing longer file: the old tail stays behind the copied bytes.
    WriteFile(from, "abc");
    WriteFile(to, "0123456789");
    EXPECT_TRUE(BaseOsUtils::CopyFile(from, to));
    // Three bytes are written over ten, which leaves "3456789" from the old file. A caller that
    // needs an exact copy has to remove a longer destination first.
    EXPECT_EQ("abc3456789", ReadFile(to));

    // Created only now, so the list holds nothing but the lines of the three failing calls below,
    // in their order.
    LogRecorder rec;
    EXPECT_FALSE(BaseOsUtils::CopyFile(t.Path() + "/missing", to));
    EXPECT_FALSE(BaseOsUtils::CopyFile(from, t.Path() + "/no/dir/to"));
    // Only a regular file is read: a folder (or a FIFO) is refused at the open.
    EXPECT_FALSE(BaseOsUtils::CopyFile(t.Path(), t.Path() + "/fromdir"));
    // The refusal names only the last part of the path, while CopyFile's own message gives it in
    // full. The folder case therefore logs two lines, the refusal and then the failed open.
    const std::string dirName = t.Path().substr(t.Path().rfind('/') + 1);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{
                  "ERR: CopyFile " + t.Path() + "/missing to " + to + " open srcFile failed.",
                  "ERR: CopyFile " + from + " to " + t.Path() + "/no/dir/to open destination failed.",
                  "ERR: UserTree: refusing " + dirName + ", which is not a regular file",
                  "ERR: CopyFile " + t.Path() + " to " + t.Path() + "/fromdir open srcFile failed.",
              }),
              rec.lines);
}

TEST(BaseOsUtilsFiles, CopyFileDoesNotWriteThroughAPlantedLink) {
    testsupport::TempDir t;
    testsupport::TempDir outside;
    const std::string target = outside.Path() + "/passwd";
    WriteFile(target, "root:x:0:0");
    WriteFile(t.Path() + "/from", "evil");
    ASSERT_EQ(0, symlink(target.c_str(), (t.Path() + "/to").c_str()));
    EXPECT_FALSE(BaseOsUtils::CopyFile(t.Path() + "/from", t.Path() + "/to"));
    // The return value alone would not be enough: opening the target through the link with
    // truncation would empty it even if the copy then failed.
    EXPECT_EQ("root:x:0:0", ReadFile(target));
}

TEST(BaseOsUtilsFiles, CompressDirectoryGivesTheArchiveSize) {
    testsupport::TempDir t;
    const std::string dir = t.Path() + "/logs";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/old").c_str(), 0755));
    WriteFile(dir + "/a.log", std::string(5000, 'a'));
    WriteFile(dir + "/old/b.log", "bbb");
    const std::string zip = t.Path() + "/bundle.zip";
    const long size = BaseOsUtils::CompressDirectory(dir, zip);
    // Zero is what a failed call returns, as the missing folder below shows, so it is ruled out
    // before the size is compared with the file on disk.
    EXPECT_GT(size, 0);
    EXPECT_EQ(OsUtils::GetFSize(zip), size);
    // Lists one entry name per line and needs the unzip program on the machine. The checks search
    // for parts of names, so a leading folder in the entries would not matter, but "old/b.log"
    // must keep its subfolder.
    auto listing = testsupport::MustShell("unzip -Z1 '" + zip + "'");
    EXPECT_NE(std::string::npos, listing.find("a.log")) << listing;
    EXPECT_NE(std::string::npos, listing.find("old/b.log")) << listing;

    EXPECT_EQ(0, BaseOsUtils::CompressDirectory(t.Path() + "/missing", t.Path() + "/m.zip"));
    // A failed call must not leave an archive behind; -1 is the type reported for a path that does
    // not exist.
    EXPECT_EQ(-1, OsUtils::GetFType(t.Path() + "/m.zip"));
}
