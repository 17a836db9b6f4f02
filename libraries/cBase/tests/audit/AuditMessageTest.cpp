// Audit entries: the AuditLine columns, the switch and the categories from the settings, the
// JSON status.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

TimeClass At()
{
    TimeClass t;
    t.PutDateTime(2024, 3, 15, 14, 5, 9, 42);  // local time
    return t;
}

std::string Line(const AuditMessage& m)
{
    std::ostringstream s;
    s << m;
    return s.str();
}

// A settings file of its own, and the category state of a process that has not loaded yet.
class AuditSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/.tavoria/HKCU_registry.ini");
        Forget();
        mLog.SetLogLevel(Log::AUDIT, false);
        mLog.SetLogMode(Log::MODE_FILE, mHome.Path() + "/Audit.log");
    }
    void TearDown() override { Forget(); }
    static void Forget()
    {
        AuditMessage::gAvailableCategories.clear();
        AuditMessage::gEnabledCategories.clear();
        AuditMessage::gAuditEnabled = true;
        AuditMessage::gCategoriesLoaded = false;
    }
    std::string File() const
    {
        std::ifstream in(mHome.Path() + "/Audit.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Settings() const
    {
        std::ifstream in(mHome.Path() + "/.tavoria/HKCU_registry.ini");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testsupport::TempHome mHome;
    Log mLog;
};

}  // namespace

TEST(AuditLine, Columns)
{
    const std::string time = "03/15/2024 - 14:05:09.000042";
    // Category padded to 12, a blank, the time, " a", " -> b ", " up".
    EXPECT_EQ(Line(AuditMessage("VpnConnect", At(), "a", "b", "up")), "VpnConnect   " + time + " a -> b  up");
    // "Stun" and nine blanks; neither source nor target: one blank and the text.
    EXPECT_EQ(Line(AuditMessage("Stun", At(), "", "", "x")), "Stun         " + time + " x");
    // Twelve characters or more are cut to twelve and followed by one blank.
    EXPECT_EQ(Line(AuditMessage("ABCDEFGHIJKLMNOP", At(), "", "t", "x")), "ABCDEFGHIJKL " + time + " -> t  x");
    // Copies carry all five fields.
    AuditMessage m("Network", At(), "s", "", "y");
    AuditMessage c(m);
    AuditMessage d("Stun", TimeClass(), "", "", "");
    d = m;
    EXPECT_EQ(Line(c), Line(m));
    EXPECT_EQ(Line(d), Line(m));
}

TEST_F(AuditSettings, StatusBeforeAnyLoad)
{
    EXPECT_EQ(AuditMessage::GetJsonAuditStatus(),
              "{\n\t\"AuditEnabled\":\t\"true\",\n\t\"AvailableCategories\":\t[],\n\t\"EnabledCategories\":\t[]\n}");
}

TEST_F(AuditSettings, EntriesOfEnabledCategoriesOnly)
{
    AuditMessage("Network", At(), "", "", "changed").LogMessage(mLog);
    AuditMessage("MetricsData", At(), "", "", "hidden").LogMessage(mLog);  // not a default
    // The defaults were written back on the first load.
    EXPECT_NE(Settings().find("EnabledCategory"), std::string::npos);
    AuditMessage::EnableCategory("MetricsData", true);
    AuditMessage("MetricsData", At(), "", "", "shown").LogMessage(mLog);
    // Each entry: the AuditLine and one line feed, no heading. Counted per entry: 1 for the
    // empty heading piece ("%s"), 2 for the text ("%s\n"), 2 for the line feed ("\n").
    EXPECT_EQ(File(), "0000000000000010\n"
                      "Network      03/15/2024 - 14:05:09.000042 changed\n"
                      "MetricsData  03/15/2024 - 14:05:09.000042 shown\n");
    const std::string status = AuditMessage::GetJsonAuditStatus();
    EXPECT_NE(status.find("\"MetricsData\""), std::string::npos);
}

TEST_F(AuditSettings, SwitchOffWritesNothing)
{
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "AuditEnabled", 0);
    AuditMessage("Network", At(), "", "", "changed").LogMessage(mLog);
    EXPECT_FALSE(AuditMessage::gAuditEnabled);
    EXPECT_EQ(File(), "0000000000000000\n");  // the file as the log made it, nothing more
}

TEST_F(AuditSettings, UnavailableNamesFromTheFileCountButCannotBeAdded)
{
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey,
                                        "EnabledCategory", {"Stun", "Custom"});
    EXPECT_TRUE(AuditMessage::CategoryEnabled("Custom"));
    EXPECT_FALSE(AuditMessage::CategoryEnabled("Network"));
    EXPECT_FALSE(AuditMessage::CategoryEnabled("stun"));  // exact case
    AuditMessage::EnableCategory("Other", true);          // not available: not added
    EXPECT_FALSE(AuditMessage::CategoryEnabled("Other"));
}

TEST_F(AuditSettings, EnablingBeforeAnyLoadAddsNothing)
{
    AuditMessage::EnableCategories({"MetricsData"}, true);  // the available set is still empty
    EXPECT_TRUE(AuditMessage::gEnabledCategories.empty());
}

TEST_F(AuditSettings, DisablingEverythingRestoresTheDefaultsAtTheNextLoad)
{
    AuditMessage::LoadCategories();
    AuditMessage::EnableCategories(AuditMessage::AvailableCategoryNames(), false);
    EXPECT_TRUE(AuditMessage::gEnabledCategories.empty());
    Forget();
    AuditMessage::LoadCategories();
    EXPECT_EQ(AuditMessage::gEnabledCategories,
              std::set<std::string>(AuditMessage::DefaultCategoryNames().begin(), AuditMessage::DefaultCategoryNames().end()));
    AuditMessage::SetCategoriesToDefault();
    EXPECT_EQ(AuditMessage::gEnabledCategories.size(), 8u);
}
