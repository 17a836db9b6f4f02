// The posture stand-ins and the dialog stand-in, against the real state they report.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "tav_config.h"

namespace {
std::string Tool(const std::string& name) { return std::string(TAV_TOOLS_DIR) + "/" + name; }
}  // namespace

// The nftables ruleset belongs to the network namespace: a fresh one filters nothing; a chain
// on the input hook makes the firewall count as enabled.
TEST(SysPostureTools, SocketfilterfwFollowsTheInputHook)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    if (testsupport::Shell("command -v nft").status != 0)
        GTEST_SKIP() << "needs nft";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.MustExec(Tool("socketfilterfw") + " --getglobalstate"), "Firewall is disabled. (State = 0)\n");
    ns.MustExec("nft add table inet tavtest && nft add chain inet tavtest input "
                "'{ type filter hook input priority 0; policy accept; }'");
    EXPECT_EQ(ns.MustExec(Tool("socketfilterfw") + " --getglobalstate"), "Firewall is enabled. (State = 1)\n");
}

TEST(PostureTools, FdesetupAndSoftwareupdateSpeakTheirFormats)
{
    const std::string fv = testsupport::MustShell(Tool("fdesetup") + " status");
    EXPECT_TRUE(fv == "FileVault is On.\n" || fv == "FileVault is Off.\n") << fv;
    const std::string su = testsupport::MustShell(Tool("softwareupdate") + " --list --product-types macOS --recommended");
    EXPECT_EQ(su.rfind("Software Update Tool\n\nFinding available software\n", 0), 0u) << su;
    EXPECT_TRUE(su.find("No new software available.") != std::string::npos ||
                su.find("\tTitle: macOS ") != std::string::npos)
        << su;
    EXPECT_NE(testsupport::Shell(Tool("fdesetup") + " list").status, 0);
}

TEST(PostureTools, OsascriptRecordsTheDialogAndAnswersTheDefaultButton)
{
    testsupport::TempHome home;
    const std::string script =
        R"(display dialog "Line \"one\"" with title "T" buttons {"No", "Yes"} default button "No" with icon caution)";
    std::ofstream(home.Path() + "/s") << script;
    // The script is one argument, as the dialog's caller passes it.
    EXPECT_EQ(testsupport::MustShell(Tool("osascript") + " -e \"$(cat " + home.Path() + "/s)\""),
              "button returned:No\n");
    EXPECT_EQ(testsupport::MustShell(Tool("osascript") + " -e 'display dialog \"x\" buttons {\"A\", \"B\"}'"),
              "button returned:B\n");  // no default: the last button
    std::ifstream in(home.Path() + "/.tavoria/logs/osascript.log");
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find(R"("text": "Line \"one\"", "title": "T", "buttons": ["No", "Yes"], "default": "No", "icon": "caution", "language": "english")"),
              std::string::npos)
        << first;
    EXPECT_NE(testsupport::Shell(Tool("osascript") + " -e 'tell application \"Finder\" to quit'").status, 0);
}
