// The local web API's token and ports in the settings store, and the move of the per-user
// platform directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "BaseOsUtils.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file byte for byte. A path that cannot be opened gives an empty string, so a
// missing file and an empty one look the same to the caller.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The parent directories come first because an output stream does not make them. The unnamed
// stream closes at the end of its statement, so the text is in the file before the next call reads
// it.
void Spit(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

const std::string kServiceKey = BaseOsUtils::ServiceSettingsKey;

class WebApiSettings : public ::testing::Test {
protected:
    void SetUp() override { BaseOsUtils::SetDefaultHKey(hive); }
    // The default key is kept outside the fixture object, so it is reset here. Otherwise it would
    // go on naming a file in a home that belongs to this test alone.
    void TearDown() override { BaseOsUtils::SetDefaultHKey(""); }
    // Reads the store directly instead of through the getters under test, so an expectation sees
    // what was really written.
    std::string Stored(const char* name)
    {
        std::string out;
        BaseOsUtils::GetRegistryString(hive, kServiceKey, name, out, "");
        return out;
    }

    testsupport::TempHome home;
    // Built from home, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
};

// In a fresh process, as the token is made once per process: the daemon's log files at the
// most verbose level, the first call makes and stores a token, and no log file and no log line
// holds it. Answers 0 when all holds, else the failed step.
int TokenScenario()
{
    testsupport::TempHome home;
    const std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
    BaseOsUtils::SetDefaultHKey(hive);
    Log::SetUpDaemonLoggers("TavoriaPlatform");
    for (Log* log : {&logger, &eventLogger, &auditLogger, &alertLogger, &actionsLogger, &myLogger})
        log->SetLogLevel(Log::ALL, false);
    std::string token;
    {
        LogCapture capture;
        token = BaseOsUtils::GetWebToken();
        // regex_match has to cover the whole string, so exactly 32 lower-case hex digits pass.
        // This check also guards the searches below, as an empty token would be "found" at
        // position 0 of any text.
        if (!std::regex_match(token, std::regex("[0-9a-f]{32}")))
            return 1;
        if (capture.Count(Log::METRICS, "BaseOsUtils::GetWebToken generated new random web token") != 1)
            return 2;
        for (const auto& [level, text] : capture.Lines()) {
            if (text.find(token) != std::string::npos)
                return 3;
        }
        // Later calls answer the same token and log nothing more about it.
        if (BaseOsUtils::GetWebToken() != token || BaseOsUtils::GetClientAuthCode() != token)
            return 4;
        // The pattern takes in any metrics line about the web token, so a count still at 1 means
        // the repeated calls added none.
        if (capture.Count(Log::METRICS, ".*web token.*") != 1)
            return 5;
    }
    // The settings file holds it as "WebToken" under the service key.
    const std::string ini = Slurp(hive);
    // The newlines around the entry tie the match to a full line: neither a longer name ending in
    // "WebToken" nor a longer value would count. The section header may open the file, so no
    // newline is asked for before it.
    if (ini.find("[" + kServiceKey + "]\n") == std::string::npos ||
        ini.find("\nWebToken=" + token + "\n") == std::string::npos)
        return 6;
    // Closed before the scan, so that the files are read in their final state.
    for (Log* log : {&logger, &eventLogger, &auditLogger, &alertLogger, &actionsLogger, &myLogger})
        log->CloseLogFile();
    // These two keep the search from passing on nothing: at least one log file must exist, and the
    // line announcing the token must have reached a file.
    bool sawLine = false;
    int logFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home.Path())) {
        // The settings file is the one place where the token belongs, so it is left out. Each
        // other regular file is searched, whatever its extension.
        if (!entry.is_regular_file() || entry.path() == hive)
            continue;
        const std::string text = Slurp(entry.path());
        if (text.find(token) != std::string::npos)
            return 7;
        if (entry.path().extension() == ".log")
            ++logFiles;
        sawLine = sawLine || text.find("generated new random web token") != std::string::npos;
    }
    if (logFiles == 0 || !sawLine)
        return 8;
    BaseOsUtils::SetDefaultHKey("");
    return 0;
}

}  // namespace

TEST(WebToken, MadeOnceStoredAndNeverLogged)
{
    // The "threadsafe" style starts the test program anew for the child instead of only forking,
    // so a token made earlier in this process is not inherited. The scenario's answer becomes the
    // exit code, so a failure report shows the number of the failed step.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(TokenScenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(WebApiSettings, ClientAuthCodeIsZeroWhileNoTokenIsStored)
{
    EXPECT_EQ(BaseOsUtils::GetClientAuthCode(), "0");
    // Asking for the code has itself stored the "0". The later expectation shows that the store is
    // read again on the next call.
    EXPECT_EQ(Stored("WebToken"), "0");
    BaseOsUtils::SetRegistryString(hive, kServiceKey, "WebToken", "00112233445566778899aabbccddeeff");
    EXPECT_EQ(BaseOsUtils::GetClientAuthCode(), "00112233445566778899aabbccddeeff");
}

TEST_F(WebApiSettings, MissingPortsGiveTheDefaultAndStoreIt)
{
    EXPECT_EQ(BaseOsUtils::GetWebPort(), 17780);
    EXPECT_EQ(Stored("WebPorts"), "17780");
    // Comparing the whole file shows that nothing but this one value was written.
    EXPECT_EQ(Slurp(hive), "[" + kServiceKey + "]\nWebPorts=17780\n\n");
}

TEST_F(WebApiSettings, TheOldPortMovesToTheNewOne)
{
    BaseOsUtils::SetRegistryString(hive, kServiceKey, "WebPorts", "7780");
    EXPECT_EQ(BaseOsUtils::GetWebPort(), 17780);
    EXPECT_EQ(Stored("WebPorts"), "17780");
}

TEST_F(WebApiSettings, TheLargestFirstPortWins)
{
    BaseOsUtils::SetRegistryString(hive, kServiceKey, "WebPorts", "17780,17790");
    EXPECT_EQ(BaseOsUtils::GetWebPort(), 17790);
    // An entry may be a range, and only its first port competes: 17795 and 17790 are compared, so
    // 17795 wins although the range reaches 17799.
    BaseOsUtils::SetRegistryString(hive, kServiceKey, "WebPorts", "17795,17790:17799");
    EXPECT_EQ(BaseOsUtils::GetWebPort(), 17795);
    EXPECT_EQ(Stored("WebPorts"), "17795,17790:17799");
}

TEST_F(WebApiSettings, PortsWithoutANumberFallBackToPort80)
{
    // No digits, zero, a range without a first port, and a number above 65535. Each logs one error
    // and leaves the stored text as it was.
    for (const char* text : {"none", "0", ":17780", "99999"}) {
        BaseOsUtils::SetRegistryString(hive, kServiceKey, "WebPorts", text);
        LogCapture log;
        EXPECT_EQ(BaseOsUtils::GetWebPort(), 80) << text;
        EXPECT_EQ(log.Count(Log::ERR, "sorvane web port could not be found, trying port 80"), 1) << text;
        EXPECT_EQ(Stored("WebPorts"), text);
    }
}

TEST_F(WebApiSettings, SaveWebPortsJoinsThePortsInOrder)
{
    // The given order is kept, not sorted. An empty list stores an empty value.
    BaseOsUtils::SaveWebPorts({17781, 17780, 443});
    EXPECT_EQ(Stored("WebPorts"), "17781,17780,443");
    EXPECT_EQ(BaseOsUtils::GetWebPort(), 17781);
    BaseOsUtils::SaveWebPorts({});
    EXPECT_EQ(Stored("WebPorts"), "");
}

TEST_F(WebApiSettings, MovePlatformRootMovesTheOldDirectoryOnce)
{
    const std::string home_ = home.Path();
    const std::string oldRoot = home_ + "/.tavoria-sorvane";
    const std::string connection = BaseOsUtils::ConnectionSettingsKey;
    // One entry for each treatment: a path to reset, one to drop and one to keep.
    Spit(oldRoot + "/HKCU_registry.ini", "[" + connection +
                                             "]\nLogPath=~/.tavoria-sorvane/logs\nAuditPath=/var/audit\nKeep=1\n\n");
    Spit(oldRoot + "/logs/TavoriaPlatform.log", "old log\n");
    Spit(oldRoot + "/certs/root/a.pem", "cert\n");
    fs::create_directories(oldRoot + "/certs/Tavoria-My/sub");
    fs::create_directories(oldRoot + "/certs/Tavoria-Peers");
    fs::create_symlink(oldRoot + "/certs/root/a.pem", oldRoot + "/certs/Tavoria-Peers/peer.pem");
    // This target does not exist, which is fine as only the link's text is compared. It holds
    // "-sorvane" twice: ".tavoria-sorvane/data/x-sorvane-y" has to become
    // ".tavoria/data/x-sorvane-y".
    fs::create_symlink(oldRoot + "/data/x-sorvane-y", oldRoot + "/certs/Tavoria-My/sub/deep");
    fs::create_symlink("relative.pem", oldRoot + "/certs/Tavoria-My/plain");

    BaseOsUtils::MovePlatformRoot();

    const std::string root = home_ + "/.tavoria";
    EXPECT_FALSE(fs::exists(oldRoot));
    EXPECT_TRUE(fs::exists(root + "/certs/root/a.pem"));
    EXPECT_FALSE(fs::exists(root + "/logs"));
    // Only the first "-sorvane" of a target goes.
    EXPECT_EQ(fs::read_symlink(root + "/certs/Tavoria-Peers/peer.pem"), root + "/certs/root/a.pem");
    EXPECT_EQ(fs::read_symlink(root + "/certs/Tavoria-My/sub/deep"), root + "/data/x-sorvane-y");
    EXPECT_EQ(fs::read_symlink(root + "/certs/Tavoria-My/plain"), "relative.pem");
    // The moved settings file: the log path reset, the audit path gone, the rest kept.
    const std::string ini = Slurp(root + "/HKCU_registry.ini");
    EXPECT_EQ(ini.rfind("[" + connection + "]\n", 0), 0u) << ini;
    EXPECT_NE(ini.find("\nLogPath=~/.tavoria/logs\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nKeep=1\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("AuditPath"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("sorvane"), std::string::npos) << ini;

    // Once the settings file exists nothing more happens.
    fs::create_directories(root + "/logs");
    // Puts an old directory back, so that a second move would have something to do.
    Spit(home_ + "/.tavoria-sorvane/HKCU_registry.ini", "x");
    BaseOsUtils::MovePlatformRoot();
    EXPECT_TRUE(fs::exists(root + "/logs"));
    EXPECT_TRUE(fs::exists(home_ + "/.tavoria-sorvane"));
}

TEST_F(WebApiSettings, MovePlatformRootOnAFirstInstallationOnlyWritesTheLogPath)
{
    BaseOsUtils::MovePlatformRoot();
    // With no old directory to move, the file holds this section and nothing else.
    EXPECT_EQ(Slurp(hive), "[" + std::string(BaseOsUtils::ConnectionSettingsKey) +
                               "]\nLogPath=~/.tavoria/logs\n\n");
}
