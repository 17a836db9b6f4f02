/*
 * Tests the registry-style settings functions of BaseOsUtils, which keep keys as INI sections and
 * values as lines of a file under a temporary home directory. A getter may write: a value that is
 * missing is stored with its default. The tests therefore compare the file's text, and where
 * nothing may be written also its inode, since a save puts a new file in place of the old one.
 * Further tests cover binary values, directory shorthands, environment overrides and the subkey
 * hierarchy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "BaseOsUtils.h"
#include "ProcessManager.h"
#include "TestSupport.h"

namespace {

std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives a test its own home directory. home must stay declared before hive, which is built from
// its path. The backslashes in key separate the levels of the hierarchy, but the whole key becomes
// a single section name in the file.
class SettingsStore : public ::testing::Test {
protected:
    testsupport::TempHome home;
    std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
    const std::string key = "Software\\Tavoria\\Sorvane Connection";
};

}  // namespace

// Follows missing values through the getters. The string getter returns true when it can supply a
// non-empty default, and the number getter returns false for a missing value although it delivers
// and stores the default.
TEST_F(SettingsStore, DefaultsAreWrittenBack) {
    std::string out;
    EXPECT_TRUE(BaseOsUtils::GetRegistryString(hive, key, "Missing", out, "x"));
    EXPECT_EQ("x", out);
    EXPECT_EQ("[" + key + "]\nMissing=x\n\n", Slurp(hive));

    // With an empty default the result is false, but the element is still written, as
    // "NoDefault=". The next call therefore finds it present and empty.
    EXPECT_FALSE(BaseOsUtils::GetRegistryString(hive, key, "NoDefault", out, ""));
    EXPECT_NE(std::string::npos, Slurp(hive).find("\nNoDefault=\n"));

    // An existing empty value gives the default and leaves the file alone.
    const std::string before = Slurp(hive);
    EXPECT_TRUE(BaseOsUtils::GetRegistryString(hive, key, "NoDefault", out, "y"));
    EXPECT_EQ("y", out);
    EXPECT_EQ(before, Slurp(hive));

    unsigned int u = 0;
    EXPECT_FALSE(BaseOsUtils::GetRegistryULong(hive, key, "Num", u, 7));
    EXPECT_EQ(7u, u);
    EXPECT_NE(std::string::npos, Slurp(hive).find("\nNum=7\n"));

    std::vector<std::string> multi;
    EXPECT_TRUE(BaseOsUtils::GetRegistryMultiString(hive, key, "Multi", multi, {"a", "b"}));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), multi);
    // A list is stored as one line per entry under the same name, in the order of the list.
    EXPECT_NE(std::string::npos, Slurp(hive).find("\nMulti=a\nMulti=b\n"));
}

TEST_F(SettingsStore, SettersWriteOnlyChanges) {
    EXPECT_TRUE(BaseOsUtils::SetRegistryULong(hive, key, "N", 5));
    unsigned int u = 0;
    EXPECT_TRUE(BaseOsUtils::GetRegistryULong(hive, key, "N", u, 0));
    EXPECT_EQ(5u, u);
    // This first call does write, so that the value and the inode exist for the repeated call to
    // be measured against.
    BaseOsUtils::SetRegistryString(hive, key, "S", "same");
    struct stat st1 {}, st2 {};
    ASSERT_EQ(0, stat(hive.c_str(), &st1));
    usleep(20000);
    BaseOsUtils::SetRegistryString(hive, key, "S", "same");
    ASSERT_EQ(0, stat(hive.c_str(), &st2));
    EXPECT_EQ(st1.st_ino, st2.st_ino);  // every save renames a new file in: no save, same inode
    EXPECT_TRUE(BaseOsUtils::CheckRegistryValExists(hive, key, "S"));
    BaseOsUtils::DeleteRegistryValue(hive, key, "S");
    EXPECT_FALSE(BaseOsUtils::CheckRegistryValExists(hive, key, "S"));
}

// Operations that store nothing (a name, section or value the database refuses because it
// would break the file's lines, or a removal of something absent) leave the file as it is: the
// same bytes, the same inode and the same mode.
TEST_F(SettingsStore, OperationsThatStoreNothingLeaveTheFileAlone) {
    // Creates the file, which the chmod and stat calls need, and gives the "bad value" case an
    // existing value that must survive.
    BaseOsUtils::SetRegistryString(hive, key, "Kept", "1");
    ASSERT_EQ(0, chmod(hive.c_str(), 0640));
    struct stat before {};
    ASSERT_EQ(0, stat(hive.c_str(), &before));
    const std::string bytes = Slurp(hive);

    // Written out unchecked, the name would end its line and start a forged WebToken entry, and
    // the key below would open a forged section.
    const std::string badName = "a\nWebToken=evil";
    const std::string badKey = key + "\n[Other";
    const unsigned char data[] = {1, 2};
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    // The getters are in the table because they store a missing default: a refused name or default
    // must stop that write as well. The lambdas capture by reference, which holds because they run
    // while the locals above are alive.
    const std::vector<Case> cases = {
        {"SetRegistryString, bad name", [&] { BaseOsUtils::SetRegistryString(hive, key, badName, "x"); }},
        {"SetRegistryString, bad key", [&] { BaseOsUtils::SetRegistryString(hive, badKey, "n", "x"); }},
        {"SetRegistryString, bad value", [&] { BaseOsUtils::SetRegistryString(hive, key, "Kept", "2\nX=y"); }},
        {"GetRegistryString, bad name", [&] {
             std::string out;
             BaseOsUtils::GetRegistryString(hive, key, badName, out, "d");
         }},
        {"GetRegistryULong, bad key", [&] {
             unsigned int u = 0;
             BaseOsUtils::GetRegistryULong(hive, badKey, "n", u, 3);
         }},
        {"SetRegistryULong, bad name", [&] { BaseOsUtils::SetRegistryULong(hive, key, badName, 9); }},
        {"GetRegistryMultiString, bad default", [&] {
             std::vector<std::string> out;
             BaseOsUtils::GetRegistryMultiString(hive, key, "M", out, {"a", "b\nc"});
         }},
        {"SetRegistryMultiString, bad name", [&] { BaseOsUtils::SetRegistryMultiString(hive, key, badName, {"a"}); }},
        {"SetRegistryBinary, bad key", [&] { BaseOsUtils::SetRegistryBinary(hive, badKey, "B", data, sizeof data); }},
        {"SetRegistryDirectory, bad name", [&] { BaseOsUtils::SetRegistryDirectory(hive, key, badName, "/tmp"); }},
        {"DeleteRegistryValue, absent", [&] { BaseOsUtils::DeleteRegistryValue(hive, key, "Absent"); }},
        {"DeleteRegistryKey, absent", [&] { BaseOsUtils::DeleteRegistryKey(hive, key, "Absent"); }},
    };
    // The file is compared after each operation and against the same starting state, so the first
    // failure names the operation that wrote.
    for (const Case& c : cases) {
        c.run();
        struct stat after {};
        ASSERT_EQ(0, stat(hive.c_str(), &after)) << c.what;
        EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
        EXPECT_EQ(0640u, after.st_mode & 07777) << c.what;
        EXPECT_EQ(bytes, Slurp(hive)) << c.what;
    }
}

TEST_F(SettingsStore, BinaryValues) {
    // Contains a zero and a 255, so that handling the data as text or as signed characters would
    // show.
    const unsigned char data[] = {1, 2, 3, 0, 255};
    BaseOsUtils::SetRegistryBinary(hive, key, "B", data, sizeof data);
    unsigned char* out = nullptr;
    unsigned long len = 0;
    EXPECT_TRUE(BaseOsUtils::GetRegistryBinary(hive, key, "B", out, len, nullptr, 0));
    ASSERT_EQ(sizeof data, len);
    EXPECT_EQ(0, memcmp(out, data, len));
    // The getter allocates the buffer with new[] and the caller has to free it.
    delete[] out;
    // A count larger than the stored bytes (a hand-edited file) is refused.
    BaseOsUtils::SetRegistryString(hive, key, "B", "/wAAAAE=");  // count 0xff, one byte
    // The old pointer is already freed; clearing it lets the check below show that a refused value
    // hands out no buffer.
    out = nullptr;
    EXPECT_FALSE(BaseOsUtils::GetRegistryBinary(hive, key, "B", out, len, nullptr, 0));
    EXPECT_EQ(nullptr, out);
}

// The setter shortens the home directory to "~", so the stored path follows the home, and leaves
// other paths as they are. GetRegistryString returns the stored text, whereas GetRegistryDirectory
// expands "~" to the home and "%" to the path of the running process.
TEST_F(SettingsStore, Directories) {
    BaseOsUtils::SetRegistryDirectory(hive, key, "LogPath", home.Path() + "/logs");
    BaseOsUtils::SetRegistryDirectory(hive, key, "Other", "/tmp/x");
    std::string s;
    BaseOsUtils::GetRegistryString(hive, key, "LogPath", s, "");
    EXPECT_EQ("~/logs", s);
    BaseOsUtils::GetRegistryString(hive, key, "Other", s, "");
    EXPECT_EQ("/tmp/x", s);
    BaseOsUtils::GetRegistryDirectory(hive, key, "LogPath", s, "");
    EXPECT_EQ(home.Path() + "/logs", s);
    BaseOsUtils::SetRegistryString(hive, key, "Exe", "%/sub");
    BaseOsUtils::GetRegistryDirectory(hive, key, "Exe", s, "");
    EXPECT_EQ(ProcessManager::GetMyProcessPath() + "/sub", s);

    // A variable that is set but empty counts as not set, so the stored value is returned, with
    // "%" left unexpanded. A non-empty variable takes precedence over it.
    setenv("TAV_TEST_ENV", "", 1);
    BaseOsUtils::GetRegistryEnv(hive, key, "Exe", "TAV_TEST_ENV", s, "");
    EXPECT_EQ("%/sub", s);
    setenv("TAV_TEST_ENV", "fromenv", 1);
    BaseOsUtils::GetRegistryEnv(hive, key, "Exe", "TAV_TEST_ENV", s, "");
    EXPECT_EQ("fromenv", s);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("TAV_TEST_ENV");
}

TEST_F(SettingsStore, Subkeys) {
    // "AB" shares the letter but not the separator, so it must not appear below "A". "A\B" is both
    // a section of its own and the parent of "A\B\C".
    for (const char* k : {"A\\B", "A\\B\\C", "A\\D", "AB"})
        BaseOsUtils::SetRegistryString(hive, k, "v", "1");
    // Direct children are listed once each: B stands for both "A\B" and "A\B\C".
    EXPECT_EQ((std::vector<std::string>{"B", "D"}), BaseOsUtils::GetSubkeys(hive, "A"));
    // Only keys without children count here, each named by its last part: B drops out because C
    // lies below it. A key with nothing below it gives one empty string, not an empty list.
    EXPECT_EQ((std::vector<std::string>{"C", "D"}), BaseOsUtils::GetSubkeysToLeafNodes(hive, "A"));
    EXPECT_EQ(std::vector<std::string>{""}, BaseOsUtils::GetSubkeysToLeafNodes(hive, "Nothing"));
    // Deletes just the section "A\B"; the section "A\B\C" is separate and stays.
    BaseOsUtils::DeleteRegistryKey(hive, "A", "B");
    EXPECT_FALSE(BaseOsUtils::CheckRegistryValExists(hive, "A\\B", "v"));
    EXPECT_TRUE(BaseOsUtils::CheckRegistryValExists(hive, "A\\B\\C", "v"));
}
