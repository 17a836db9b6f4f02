#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ToolMap.h"
#include "TestSupport.h"
#include "tav_config.h"

using platform::MapProgram;

namespace {
std::string Tool(const char* name) { return std::string(TAV_TOOLS_DIR) + "/" + name; }
}  // namespace

TEST(ToolMap, MacPathsAndBareNamesMapToStandIns) {
    struct Case {
        const char* name;      // what the system's code names
        std::string expected;  // what is executed
    } cases[] = {
        {"/usr/bin/sw_vers", Tool("sw_vers")},
        {"sw_vers", Tool("sw_vers")},
        {"/usr/sbin/ioreg", Tool("ioreg")},
        {"ioreg", Tool("ioreg")},
        {"/usr/bin/dscacheutil", Tool("dscacheutil")},
        {"dscacheutil", Tool("dscacheutil")},
        {"/sbin/route", Tool("route")},
        {"route", Tool("route")},
        {"/sbin/ifconfig", Tool("ifconfig")},
        {"ifconfig", Tool("ifconfig")},
        {"/usr/sbin/netstat", Tool("netstat")},
        {"netstat", Tool("netstat")},
        {"/usr/libexec/ApplicationFirewall/socketfilterfw", Tool("socketfilterfw")},
        {"/usr/bin/fdesetup", Tool("fdesetup")},
        {"/usr/sbin/softwareupdate", Tool("softwareupdate")},
        {"/usr/bin/osascript", Tool("osascript")},
        {"osascript", Tool("osascript")},
        {"/sbin/pfctl", Tool("pfctl")},
        {"pfctl", Tool("pfctl")},
        {"/usr/sbin/sysctl", Tool("sysctl")},
        {"sysctl", Tool("sysctl")},
    };
    for (const auto& c : cases) EXPECT_EQ(MapProgram(c.name), c.expected) << c.name;
}

TEST(ToolMap, OtherProgramsRunAsNamed) {
    for (const char* name : {"kill", "/bin/kill", "touch", "python3", "/usr/bin/python3", "",
                             "/opt/x/sw_vers", "sw_vers2", "./ioreg", "SW_VERS"}) {
        EXPECT_EQ(MapProgram(name), name) << name;
    }
}

TEST(ToolMap, StandInsAreInstalledAndExecutable) {
    for (const char* name : {"sw_vers", "ioreg", "dscacheutil", "route", "ifconfig", "netstat",
                             "socketfilterfw", "fdesetup", "softwareupdate", "osascript"}) {
        struct stat st{};
        ASSERT_EQ(::stat(Tool(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_NE(st.st_mode & S_IXUSR, 0u) << name;
    }
}

// The stand-ins print what the callers parse, from the real state of this machine.
TEST(StandInTools, SwVersProductVersionFromOsRelease) {
    auto idLine = testsupport::MustShell(
        ". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$VERSION_ID\"");
    auto out = testsupport::MustShell(Tool("sw_vers") + " -productVersion");
    // One line: digits and points, major.minor.patch, whose first parts are VERSION_ID's.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    out.pop_back();
    EXPECT_EQ(out.find_first_not_of("0123456789."), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '.'), 2) << out;
    EXPECT_EQ(out.rfind(idLine, 0), 0u) << out << " vs " << idLine;
}

TEST(StandInTools, IoregPrintsTheIdleTimeLine) {
    // The arguments are those the idle-time query hands it when no shell splits the pipe.
    auto out = testsupport::MustShell(Tool("ioreg") +
                                      " -c IOHIDSystem '|' awk ' /HIDIdleTime/ { print $NF/1000000; exit }'");
    auto pos = out.find("\"HIDIdleTime\" = ");
    ASSERT_NE(pos, std::string::npos) << out;
    EXPECT_NE(out.find('\n'), std::string::npos);
    EXPECT_LT(out.find('\n'), pos) << "a first line comes before the idle time line";
    auto eol = out.find('\n', pos);
    auto number = out.substr(pos + 16, eol - pos - 16);
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
    // Whole seconds in nanoseconds.
    EXPECT_TRUE(number == "0" || number.size() >= 10) << number;
}

TEST(StandInTools, DscacheutilFlushSucceeds) {
    EXPECT_EQ(testsupport::Shell(Tool("dscacheutil") + " -flushcache").status, 0);
    EXPECT_NE(testsupport::Shell(Tool("dscacheutil") + " -bogus").status, 0);
    // Run at every link's set-up and tear-down on both devices: a program of its own, started
    // without an interpreter (a script's "#!" line makes the kernel start a shell first).
    std::FILE* f = std::fopen(Tool("dscacheutil").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char head[4] = {};
    EXPECT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    std::fclose(f);
    EXPECT_EQ(std::string(head, 4), std::string("\x7f" "ELF", 4));
}
