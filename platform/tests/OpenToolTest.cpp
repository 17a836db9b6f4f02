// The open stand-in: "open -R <path>" reports the file it shows, "open <url>" the link it opens;
// a missing file or another usage fails.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TestSupport.h"
#include "tav_config.h"

namespace {

TEST(OpenTool, RevealsAnExistingFileOnly) {
    testsupport::TempDir dir;
    const std::string file = dir.Path() + "/TavoriaLogs_1.zip";
    std::ofstream(file) << "zip";
    const std::string tool = std::string(TAV_TOOLS_DIR) + "/open";
    // Both display variables are removed so that the result does not depend on the desktop session
    // the tests run in.
    const auto run = [&](const std::string& args) {
        return testsupport::Shell("env -u DISPLAY -u WAYLAND_DISPLAY " + tool + " " + args);
    };
    const auto shown = run("-R '" + file + "'");
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.output, "Reveal: " + file + "\n");
    EXPECT_EQ(run("-R '" + dir.Path() + "/missing.zip'").status, 1);
    // Status 1 stands for a missing file and 2 for wrong usage; an existing path without -R is
    // wrong usage.
    EXPECT_EQ(run("'" + file + "'").status, 2);
    EXPECT_EQ(run("-R a b").status, 2);
}

TEST(OpenTool, OpensALinkAsOneArgument) {
    const std::string tool = std::string(TAV_TOOLS_DIR) + "/open";
    const auto run = [&](const std::string& args) {
        return testsupport::Shell("env -u DISPLAY -u WAYLAND_DISPLAY " + tool + " " + args);
    };
    // The quotes keep the shell from splitting at "&" and the blank, so the output shows whether
    // the tool passes the link on unchanged.
    const auto opened = run("'olvesta://a.example/x?u=https://y&b=c d'");
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.output, "Open: olvesta://a.example/x?u=https://y&b=c d\n");
    // The colon makes this look like a link, but the leading dash makes it an option.
    EXPECT_EQ(run("-x:y").status, 2);
    EXPECT_EQ(run("a b").status, 2);
}

}  // namespace
