// The Audit log class: threshold, no rotation, the type mask and its names.

#include <gtest/gtest.h>

#include "Audit.h"

TEST(Audit, ConstructedToTakeEverythingAndNeverRotate)
{
    Audit a;
    EXPECT_EQ(a.GetLogLevel(), Log::ALL);
    EXPECT_FALSE(a.IsEnabled());
    EXPECT_EQ(a.GetTypes(), 0u);
    // 4294967295 is 2^32 - 1, the largest value a 32-bit unsigned int holds.
    EXPECT_EQ(Audit::kNeverRotate, 4294967295u);
}

TEST(Audit, EnableSetsGeneralDisableClearsOnlyIt)
{
    Audit a;
    a.Enable();
    EXPECT_TRUE(a.IsEnabled());
    EXPECT_EQ(a.GetTypes(), 1u);
    a.Disable();
    EXPECT_TRUE(a.IsEnabled());  // enabled does not change
    EXPECT_EQ(a.GetTypes(), 0u);
}

TEST(Audit, TypeNames)
{
    // A name belongs to one whole value, not to the bits in it: 3 is GENERAL and MESSAGING
    // together (1 | 2) and still gives NONE, as do 0 and 128, the first bit past GATEWAY.
    const struct {
        unsigned int value;
        const char* name;
    } cases[] = {{1, "GENERAL"}, {2, "MESSAGING"}, {4, "SHARE"}, {8, "CALL"}, {16, "MAIL"},
                 {32, "SYNC"},   {64, "GATEWAY"},  {0, "NONE"},  {3, "NONE"}, {128, "NONE"}};
    for (const auto& c : cases) {
        Audit::AuditType t = static_cast<Audit::AuditType>(c.value);
        // The streamed value tells which row failed, since all rows share this line.
        EXPECT_EQ(Audit::Type2String(t), c.name) << c.value;
    }
}
