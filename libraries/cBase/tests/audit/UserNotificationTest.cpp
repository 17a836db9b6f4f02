// The blocked-device dialog: its command line, and what the osascript stand-in receives when
// the dialog is started in English and in Japanese by the "Language" setting.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "BaseOsUtils.h"
#include "POpen.h"
#include "TestSupport.h"
#include "UserNotification.h"

namespace {

// Both texts are compared as exact strings, in the built command as well as in the recorded
// script, so a change of wording in the dialog has to be repeated here.
const std::string kEn =
    "For security reasons, your system administrator has blocked access to your protected apps from this device.";
const std::string kJa =
    "セキュリティ上の理由から、システム管理者は保護されたアプリへのこのデバイスからのアクセスをブロックしました。";

class BlockedDialog : public ::testing::Test {
protected:
    // Places the registry file in the temporary home. The "Language" value starts out missing, and
    // what the dialog writes back stays with this test.
    void SetUp() override { BaseOsUtils::SetDefaultHKey(mHome.Path() + "/.tavoria/HKCU_registry.ini"); }
    // The stand-in's records, once n of them are there (at most 10 s).
    std::vector<std::string> Records(size_t n)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            // The log is read again from its start in each round, so lines from the round before
            // have to go. A log that does not exist yet gives no lines and costs one more round.
            lines.clear();
            std::ifstream in(mHome.Path() + "/.tavoria/logs/osascript.log");
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            if (lines.size() >= n)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After a time-out this holds fewer than n lines, so a caller must check the size before
        // it indexes.
        return lines;
    }
    // One field of a record, by python3.
    std::string Field(const std::string& record, const std::string& expr)
    {
        const std::string file = mHome.Path() + "/rec.json";
        std::ofstream(file) << record;
        const std::string py = mHome.Path() + "/field.py";
        // expr is pasted into the script as Python source with r as the parsed record. It must
        // yield a string, because sys.stdout.write takes nothing else; that is why callers wrap
        // len() in str().
        std::ofstream(py) << "import json,sys\nr = json.load(open(sys.argv[1], encoding='utf-8'))\nsys.stdout.write("
                          << expr << ")\n";
        return testsupport::MustShell("python3 " + py + " " + file);
    }
    testsupport::TempHome mHome;
};

}  // namespace

TEST(BlockedDialogCommand, EnglishWithCautionIcon)
{
    // /nonexistent holds no AppIcon.icns, so the caution icon is chosen. The quotes of the script
    // are still escaped with backslashes in this command line; ParseCommand takes them off in the
    // next test.
    EXPECT_EQ(UserNotification::BuildCommand("english", "/nonexistent"),
              "/usr/bin/osascript -e 'display dialog \\\"" + kEn +
                  "\\\" with title \\\"Tavoria Alert\\\" buttons {\\\"OK\\\"} with icon caution'");
}

TEST(BlockedDialogCommand, OneArgumentWithPlainQuotes)
{
    testsupport::TempDir dir;
    // The file's presence under the install path switches the icon clause from "caution" to "POSIX
    // file"; its content is no real image.
    std::ofstream(dir.Path() + "/AppIcon.icns") << "icon";
    std::vector<std::string> args;
    POpen::ParseCommand(UserNotification::BuildCommand("my japanese", dir.Path()), args);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "/usr/bin/osascript");
    EXPECT_EQ(args[1], "-e");
    EXPECT_EQ(args[2], "display dialog \"" + kJa + "\" with title \"Tavoria アラート\" buttons {\"OK\"} "
                       "with icon POSIX file \"" + dir.Path() + "/AppIcon.icns\"");
}

TEST(BlockedDialogCommand, InstallPathThatWouldAddScriptGetsTheCautionIcon)
{
    testsupport::TempDir dir;
    // The quote after x would end the path string in the script, and the rest would then be read
    // as AppleScript. Put in unchecked, it would give POSIX file "…/x" & (do shell script …) &
    // "/AppIcon.icns".
    const std::string evil = dir.Path() + "/x\" & (do shell script \"touch pwned\") & \"";
    ASSERT_EQ(::mkdir(evil.c_str(), 0700), 0);
    // With the icon in place, a missing file cannot be the reason for the caution icon; the
    // characters of the path are.
    std::ofstream(evil + "/AppIcon.icns") << "icon";
    const std::string cmd = UserNotification::BuildCommand("english", evil);
    EXPECT_EQ(cmd.find("do shell script"), std::string::npos);
    EXPECT_NE(cmd.find("with icon caution'"), std::string::npos);
}

TEST_F(BlockedDialog, EnglishByDefaultThenJapanese)
{
    UserNotification::ShowBlockedNotification();
    std::string language;
    // The default given here, "unset", differs from the expected value, so "english" can come only
    // from what the dialog stored.
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "Language",
                                   language, "unset");
    EXPECT_EQ(language, "english");  // written back when missing

    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "Language",
                                   "JaPaNeSe");
    UserNotification::ShowBlockedNotification();
    auto records = Records(2);
    ASSERT_EQ(records.size(), 2u);
    // The two dialogs run side by side: their records may come in either order.
    if (records[0].find("\"language\": \"japanese\"") != std::string::npos)
        std::swap(records[0], records[1]);
    // Two independent dialogs; each script arrives as one argument after -e, with plain quotes.
    EXPECT_EQ(Field(records[0], "str(len(r['args'])) + '|' + r['args'][0]"), "2|-e");
    EXPECT_EQ(Field(records[0], "r['args'][1]"),
              "display dialog \"" + kEn + "\" with title \"Tavoria Alert\" buttons {\"OK\"} with icon caution");
    EXPECT_EQ(Field(records[0], "r['text'] + '|' + r['title'] + '|' + ','.join(r['buttons']) + '|' + r['language']"),
              kEn + "|Tavoria Alert|OK|english");
    EXPECT_EQ(Field(records[1], "str(len(r['args']))"), "2");
    EXPECT_EQ(Field(records[1], "r['text'] + '|' + r['title'] + '|' + r['language']"),
              kJa + "|Tavoria アラート|japanese");
}
