/*
 * Drives IniDb through its typed getters and setters on one database file per test, and reads that
 * file directly where the stored text matters. Changes collect in memory until Commit writes them;
 * CloseFile discards what was not committed. The tests cover defaults, number and Base64
 * conversion, the order of lines, names and values that are refused, and two processes counting in
 * the same file under its lock.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Binary.h"
#include "IPAddr.h"
#include "IniDb.h"
#include "TestSupport.h"
#include "TimeClass.h"

namespace {

std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class IniDbTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Built from dir, so dir has to stay declared before it: members are initialised in
    // declaration order. f() hands out a pointer into this string, which stays valid as long as no
    // test changes file.
    std::string file = dir.Path() + "/db.ini";
    const char* f() const { return file.c_str(); }
};

}  // namespace

// The return value tells whether the element exists, not whether the default was used: a present
// but empty element gives true together with the default.
TEST_F(IniDbTest, EmptyMissingAndPresentValues) {
    IniDb db(false);
    db.PutString(f(), "S", "empty", "");
    unsigned int u = 7;
    EXPECT_TRUE(db.CheckIfExists(f(), "S", "empty"));
    std::string s;
    EXPECT_TRUE(db.GetString(f(), "S", "empty", s, "dflt"));
    EXPECT_EQ("dflt", s);
    EXPECT_TRUE(db.GetULong(f(), "S", "empty", u, 42));
    EXPECT_EQ(42u, u);
    // Missing element: default, false. Missing section: list untouched.
    EXPECT_FALSE(db.GetULong(f(), "S", "missing", u, 43));
    EXPECT_EQ(43u, u);
    std::vector<std::string> keep{"x"};
    EXPECT_FALSE(db.GetDBStr(f(), "NoSection", "k", keep));
    EXPECT_EQ(std::vector<std::string>{"x"}, keep);
    EXPECT_FALSE(db.GetDBStr(f(), "S", "missing", keep));
    // With the section present but the element missing, the list is emptied, unlike the missing
    // section above, which left "x" in place.
    EXPECT_TRUE(keep.empty());
}

TEST_F(IniDbTest, NumberConversions) {
    IniDb db(false);
    // The unsigned reading of "  -5" wraps around: 4294967296 - 5 = 4294967291.
    struct {
        const char* stored;
        unsigned int asULong;
        int asLong;
        bool asBool;
    } rows[] = {
        {"12abc", 12, 12, true},
        {"abc", 0, 0, false},  // no number: 0, not the default
        {"  -5", 4294967291u, -5, true},
        {"2", 2, 2, true},
        {"true", 0, 0, false},
    };
    for (const auto& r : rows) {
        db.PutString(f(), "N", "v", r.stored);
        // The start value 99 and the default 77 match no expected number, so a getter that left
        // its output alone or fell back to the default would fail. The bool starts as, and
        // defaults to, the opposite of the expected value for the same reason.
        unsigned int u = 99;
        int l = 99;
        bool b = !r.asBool;
        db.GetULong(f(), "N", "v", u, 77);
        db.GetLong(f(), "N", "v", &l, 77);
        db.GetBool(f(), "N", "v", b, !r.asBool);
        EXPECT_EQ(r.asULong, u) << r.stored;
        EXPECT_EQ(r.asLong, l) << r.stored;
        EXPECT_EQ(r.asBool, b) << r.stored;
    }
    std::string s;
    db.PutBool(f(), "N", "b", true);
    db.GetDBStr(f(), "N", "b", s);
    EXPECT_EQ("1", s);
    db.PutDouble(f(), "N", "d", 1234567.0);
    db.GetDBStr(f(), "N", "d", s);
    // Six significant digits are kept, so 1234567 is rounded to 1.23457e+06 and can't be read back
    // exactly.
    EXPECT_EQ("1.23457e+06", s);
    db.PutDouble(f(), "N", "d", 0.1);
    db.GetDBStr(f(), "N", "d", s);
    EXPECT_EQ("0.1", s);
    db.PutCharAsVal(f(), "N", "c", static_cast<char>(0xFF));
    db.GetDBStr(f(), "N", "c", s);
    // The character is stored as a signed decimal number, so the byte 0xFF becomes -1.
    EXPECT_EQ("-1", s);
    db.PutString(f(), "N", "c", "300");
    char c = 0;
    db.GetCharAsVal(f(), "N", "c", &c, 0);
    // 300 doesn't fit in a char; the low eight bits remain, 300 - 256 = 44.
    EXPECT_EQ(44, c);
    db.PutString(f(), "N", "ch", "  Q rest");
    db.GetChar(f(), "N", "ch", c, 'z');
    // Leading blanks are skipped and only the first character after them is taken.
    EXPECT_EQ('Q', c);
}

TEST_F(IniDbTest, BinaryValuesAsBase64) {
    IniDb db(false);
    std::string s;
    struct {
        std::string bytes;
        const char* text;
    } rows[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& r : rows) {
        db.PutBinary(f(), "B", "v", r.bytes.data(), static_cast<int>(r.bytes.size()));
        db.GetDBStr(f(), "B", "v", s);
        EXPECT_EQ(r.text, s);
        Binary back;
        EXPECT_TRUE(db.GetBinary(f(), "B", "v", back));
        // The bytes start behind the header at the front of the buffer, while GetDataSize counts
        // the bytes without it.
        std::string got(reinterpret_cast<const char*>(back.GetData() + Binary::kHeaderSize), back.GetDataSize());
        EXPECT_EQ(r.bytes, got) << r.text;
    }
    // Unpadded final group still yields three bytes; junk characters are skipped.
    Binary b;
    IniDb::DecodeBinary("TW*Fu!", b);
    EXPECT_EQ(3u, b.GetDataSize());
}

TEST_F(IniDbTest, DatesAndAddresses) {
    IniDb db(false);
    TimeClass t;
    EXPECT_FALSE(db.GetDateTime(f(), "T", "missing", t));
    EXPECT_EQ(0, t.mSeconds);
    TimeClass now;
    now.mSeconds = 1700000000;
    db.PutDateTime(f(), "T", "when", now);
    EXPECT_TRUE(db.GetDateTime(f(), "T", "when", t));
    EXPECT_EQ(1700000000, t.mSeconds);
    tav::IPAddr a, def;
    def.Put(std::string("10.0.0.1"));
    db.PutString(f(), "T", "ip", "192.0.2.7");
    EXPECT_TRUE(db.GetIPAddr(f(), "T", "ip", a, def));
    EXPECT_EQ("192.0.2.7", a.GetStr());
    EXPECT_FALSE(db.GetIPAddr(f(), "T", "none", a, def));
    EXPECT_EQ("10.0.0.1", a.GetStr());
}

TEST_F(IniDbTest, CommitCloseAndOrder) {
    {
        IniDb db(false);
        db.PutString(f(), "S", "a", "1");
        db.PutString(f(), "S", "b", "2");
        db.PutString(f(), "S", "a", "3");  // a rewritten element moves to the end
        db.Commit();
        db.PutString(f(), "S", "lost", "x");
        db.CloseFile(f());  // drops the unsaved change
    }
    EXPECT_EQ("[S]\nb=2\na=3\n\n", Slurp(file));
    IniDb db(false);
    db.PutString(f(), "T", "k", "v");
    db.PutString(f(), "T", "k", std::vector<std::string>{});
    std::vector<std::string> names;
    db.GetSections(f(), names);
    // "S" comes from the file, "T" exists only in memory so far. Its one element was removed again
    // by the empty list, yet the section stays and is counted.
    EXPECT_EQ((std::vector<std::string>{"S", "T"}), names);
    EXPECT_EQ(2u, db.NumSections(f()));
    db.DeleteAll(f());
    EXPECT_EQ(0u, db.NumSections(f()));
}

// The attempts cover a line feed and a carriage return in a value, '=' inside a name, '[' and '#'
// at the start of a name, and a line feed in a section name. Stored as given, such text would read
// back as other lines, for example as a second WebToken.
TEST_F(IniDbTest, InjectedLineBreaksAreRefused) {
    IniDb db(false);
    db.PutString(f(), "S", "WebToken", "abc");
    db.Commit();
    const std::string before = Slurp(file);
    db.PutString(f(), "S", "k", "x\nWebToken=evil");
    db.PutString(f(), "S", "k", "x\r");
    db.PutString(f(), "S", "k=v", "x");
    db.PutString(f(), "S", "[Other]", "x");
    db.PutString(f(), "S", "#c", "x");
    db.PutString(f(), "S\n[X", "k", "x");
    db.Commit();
    EXPECT_EQ(before, Slurp(file));
}

TEST_F(IniDbTest, TwoProcessesLoseNoIncrement) {
    // Each process opens, increments and commits under the lock file, 500 times.
    auto worker = [&] {
        for (int i = 0; i < 500; ++i) {
            // The lock must be taken before the value is read. If both processes read 10 first,
            // both would write 11 and one increment would be lost. It must also be free again by
            // the next round, or the other process would wait on.
            IniDb db(true);
            unsigned int v = 0;
            db.GetULong(f(), "C", "n", v, 0);
            db.PutULong(f(), "C", "n", v + 1);
            db.Commit();
        }
    };
    pid_t a = fork();
    if (a == 0) {
        worker();
        _exit(0);
    }
    worker();
    int st = 0;
    // Waits for the child's last commit before the total of 2 x 500 is read.
    waitpid(a, &st, 0);
    ASSERT_EQ(0, WEXITSTATUS(st));
    IniDb db(false);
    unsigned int v = 0;
    db.GetULong(f(), "C", "n", v, 0);
    EXPECT_EQ(1000u, v);
    EXPECT_EQ("0\n", Slurp(file + ".lck"));
}
