// Random identifiers: text form, randomness and the packed form.

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Binary.h"
#include "UUID.h"

TEST(UUIDText, Form)
{
    const tav::UUID u;
    const std::string s = u.ToString();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[18], '-');
    EXPECT_EQ(s[23], '-');
    // Random (version 4) identifier of the RFC 4122 variant.
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << s;

    // Overwriting all 16 bytes shows their order in the text. It also shows that ToString prints
    // them as stored: the third group stays "a6a7" and is not forced to begin with the version
    // digit 4.
    tav::UUID fixed;
    for (unsigned int i = 0; i < 16; ++i) {
        fixed.mBytes[i] = static_cast<unsigned char>(0xa0 + i);
    }
    EXPECT_EQ(fixed.ToString(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

TEST(UUIDRandom, Distinct)
{
    // The set drops duplicates, so a single repeated identifier would leave fewer than 1000
    // entries.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        seen.insert(tav::UUID().ToString());
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDPack, RoundTripAndTruncation)
{
    const tav::UUID u;
    Binary b;
    u.Pack(b);
    ASSERT_EQ(b.GetDataSize(), 16u);
    EXPECT_EQ(std::memcmp(b.GetData() + Binary::kHeaderSize, u.mBytes, 16), 0);  // the bytes as they are
    tav::UUID back;
    // UnPack returns false on success and true on failure.
    EXPECT_FALSE(back.UnPack(b));
    EXPECT_EQ(back.ToString(), u.ToString());

    // One byte too few: the target must end up all zero, keeping neither its random starting value
    // nor the 15 bytes available.
    Binary shortBlock(u.mBytes, 15);
    tav::UUID cut;
    EXPECT_TRUE(cut.UnPack(shortBlock));
    EXPECT_EQ(cut.ToString(), "00000000-0000-0000-0000-000000000000");
}
