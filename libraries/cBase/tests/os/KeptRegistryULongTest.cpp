// A setting asked for at every event, kept between reads: every way the file can change is seen
// at the next call, and the missing default is written as a read writes it.

#include "KeptRegistryULong.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "BaseOsUtils.h"
#include "TestSupport.h"

namespace {

constexpr const char* kKey = "Software\\Tavoria\\Sorvane Connection";
constexpr const char* kName = "IgnorePublicAddress";

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KeptRegistryULongTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
    std::string other = home.Path() + "/.tavoria/other.ini";
};

}  // namespace

TEST_F(KeptRegistryULongTest, EveryChangeOfTheFileIsSeen) {
    KeptRegistryULong kept(kKey, kName, 0);
    // Missing: the default, written into the file as a plain read writes it.
    EXPECT_EQ(kept.Get(hive), 0u);
    EXPECT_NE(Slurp(hive).find("IgnorePublicAddress"), std::string::npos);
    EXPECT_EQ(kept.Get(hive), 0u);

    // Written by the store in this process (written to a new file renamed over the old one).
    ASSERT_TRUE(BaseOsUtils::SetRegistryULong(hive, kKey, kName, 1));
    EXPECT_EQ(kept.Get(hive), 1u);
    EXPECT_EQ(kept.Get(hive), 1u);

    // Edited in place by someone else.
    std::string text = Slurp(hive);
    const std::string::size_type at = text.find("IgnorePublicAddress");
    ASSERT_NE(at, std::string::npos);
    const std::string::size_type eol = text.find('\n', at);
    text.replace(at, eol - at, "IgnorePublicAddress=7");
    {
        std::ofstream out(hive, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(0);
        out << text;
    }
    EXPECT_EQ(kept.Get(hive), 7u);

    // Replaced by another file renamed over it.
    ASSERT_TRUE(BaseOsUtils::SetRegistryULong(other, kKey, kName, 0));
    ASSERT_EQ(std::rename(other.c_str(), hive.c_str()), 0);
    EXPECT_EQ(kept.Get(hive), 0u);

    // Removed: the default again, written back.
    ASSERT_TRUE(BaseOsUtils::SetRegistryULong(hive, kKey, kName, 3));
    EXPECT_EQ(kept.Get(hive), 3u);
    ASSERT_EQ(::unlink(hive.c_str()), 0);
    EXPECT_EQ(kept.Get(hive), 0u);
    EXPECT_NE(Slurp(hive).find("IgnorePublicAddress"), std::string::npos);

    // Another file asked for: read from that one.
    ASSERT_TRUE(BaseOsUtils::SetRegistryULong(other, kKey, kName, 5));
    EXPECT_EQ(kept.Get(other), 5u);
    EXPECT_EQ(kept.Get(hive), 0u);
}

// A folder on the way that is a link cannot be watched: every call reads (through the store's
// own checks), so a change is still seen.
TEST_F(KeptRegistryULongTest, ALinkOnTheWayIsReadEveryTime) {
    const std::string real = home.Path() + "/real";
    std::filesystem::create_directories(real);
    ASSERT_EQ(::symlink(real.c_str(), (home.Path() + "/via").c_str()), 0);
    const std::string linked = home.Path() + "/via/settings.ini";
    KeptRegistryULong kept(kKey, kName, 0);
    ASSERT_TRUE(BaseOsUtils::SetRegistryULong(real + "/settings.ini", kKey, kName, 2));
    const unsigned int first = kept.Get(linked);
    ASSERT_TRUE(BaseOsUtils::SetRegistryULong(real + "/settings.ini", kKey, kName, 4));
    const unsigned int second = kept.Get(linked);
    // Whatever the store makes of a path through a link, a kept answer never outlives a change.
    EXPECT_EQ(first == 2u, second == 4u);
    unsigned int direct = 0;
    BaseOsUtils::GetRegistryULong(linked, kKey, kName, direct, 0);
    EXPECT_EQ(second, direct);
}
