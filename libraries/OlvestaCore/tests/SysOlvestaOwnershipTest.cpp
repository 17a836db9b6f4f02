// The ownership check with executables that a user owns: the ownership script runs through the
// admin runner with the Resources folder as its one argument, and every failure ends the
// application with its message.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "RunLoop.h"
#include "TestSupport.h"
#include "Utils.h"

namespace {

const std::string kTools = OLVESTA_TEST_TOOLS;

class BoxHost : public UtilsHost {
public:
    void IssueNotification(const std::string&, const std::string&) override {}
    void MsgBox(const std::string& msg, const std::string& windowTitle) override { boxes.push_back(windowTitle + ": " + msg); }
    void ScheduleOnce(std::chrono::milliseconds, std::function<void()>) override {}
    void Terminate() override { ++terminations; }
    std::vector<std::string> boxes;
    int terminations = 0;
};

TEST(SysOlvestaOwnership, TheScriptRunsOnlyWhenNeededAndEveryFailureEndsTheApplication)
{
    struct Case {
        const char* name;
        const char* rootIt;  // body of the ownership script; nullptr: none
        bool withWatchdog;
        bool ok;
        std::string box;
    } cases[] = {
        {"script gives both to root", "chown 0:0 \"$1TavoriaPlatform\" \"$1Nimbrel\"", true, true, ""},
        {"script fails", "exit 1", true, false, "Error: Failed in: verifyStickyBit"},
        {"script leaves the watchdog to the user", "chown 0:0 \"$1TavoriaPlatform\"", true, false,
         "Error: Could not elevate TavoriaPlatform privilege: \n(Path = RES)"},
        {"watchdog missing", nullptr, false, false, "Error: Could not stat TavoriaPlatform and/or Nimbrel: RESTavoriaPlatform / RESNimbrel"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        const std::string res = dir.Path() + "/";
        testsupport::MustShell("cd '" + dir.Path() + "' && : > TavoriaPlatform && chown 61926:61926 TavoriaPlatform");
        if (c.withWatchdog)
            testsupport::MustShell("cd '" + dir.Path() + "' && : > Nimbrel && chown 61926:61926 Nimbrel");
        if (c.rootIt) {
            // It records its arguments, so that the test sees that it got exactly one.
            std::ofstream(dir.Path() + "/root-it") << "#!/bin/sh\necho \"$#:$1\" > \"$1/args\"\n" << c.rootIt << "\n";
            testsupport::MustShell("chmod 755 '" + dir.Path() + "/root-it'");
        }
        BoxHost host;
        UtilsConfig config;
        config.resourcesPath = res;
        config.home = dir.Path();
        config.adminRunner = {"/bin/sh", kTools + "/as-admin"};
        Utils utils(host, config);
        EXPECT_EQ(utils.verifyStickyBit(), c.ok) << c.name;
        std::string box = c.box;
        for (size_t at; (at = box.find("RES")) != std::string::npos;)
            box.replace(at, 3, res);
        EXPECT_EQ(host.boxes, c.ok ? std::vector<std::string>{} : std::vector<std::string>{box}) << c.name;
        EXPECT_EQ(host.terminations, c.ok ? 0 : 1) << c.name;
        if (c.rootIt) {
            EXPECT_EQ(testsupport::ReadFile(dir.Path() + "/args"), "1:" + res + "\n") << c.name;
        }
    }
}

}  // namespace
