// The web API's token and port from the user's settings file: the line rules, and a file in a
// home that its user controls read without following the user's links.

#include <gtest/gtest.h>

#include "HostileHome.h"
#include "WebTokenFile.h"

namespace {

TEST(SorvaneTokenFile, LinesThatNameTheTokenOrThePort)
{
    struct Case {
        const char* name;
        std::string text;
        std::string token;
        int32_t port;
    };
    const Case cases[] = {
        {"section lines", "[Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service]\nWebPorts=17780,17781\nWebToken=abc\n",
         "abc", 17780},
        {"last line wins", "WebToken=one\nWebToken=two\nWebPorts=1\nXWebPort=2", "two", 2},
        {"after the last equals sign", "WebToken=a=b=c\n", "c", 17780},
        {"no equals sign: the whole line", "WebToken\n", "WebToken", 17780},
        {"carriage return kept", "WebToken=abc\r\n", "abc\r", 17780},
        {"nothing named", "Other=1\n", "start", 17780},
        {"port text without a number", "WebPorts=none\n", "start", 0},
        {"port past the range", "WebPorts=99999\n", "start", 0},
        {"empty file", "", "start", 17780},
    };
    for (const Case& c : cases) {
        std::string token = "start";
        std::string port = "17780";
        WebTokenFile::Parse(c.text, token, port);
        EXPECT_EQ(token, c.token) << c.name;
        EXPECT_EQ(WebTokenFile::LeadingPort(port), c.port) << c.name;
    }
}

TEST(SysSorvaneTokenFile, ReadsTheUsersFileButNoLinkTheUserPlanted)
{
    testsupport::HostileHome home;
    home.UserDir(".tavoria");
    const std::string path = WebTokenFile::PathFor(home.Home());
    std::string token = "old";
    int32_t port = 17780;
    EXPECT_FALSE(WebTokenFile::Read(path, token, port));  // no file yet: unchanged
    EXPECT_EQ(token, "old");

    home.UserFile(".tavoria/HKCU_registry.ini", "WebToken=0123abcd\nWebPorts=17790\n");
    ASSERT_TRUE(WebTokenFile::Read(path, token, port));
    EXPECT_EQ(token, "0123abcd");
    EXPECT_EQ(port, 17790);

    // The user points the file at a root-only one: nothing of it is read.
    home.Plant(".tavoria/HKCU_registry.ini", home.Target() + "/HKCU_registry.ini");
    token = "kept";
    EXPECT_FALSE(WebTokenFile::Read(path, token, port));
    EXPECT_EQ(token, "kept");
    // And so for the folder above it.
    home.Plant(".tavoria", home.Target());
    EXPECT_FALSE(WebTokenFile::Read(path, token, port));
    EXPECT_EQ(token, "kept");
}

}  // namespace
