#include "Log.h"
#include "BaseOsUtils.h"
#include "TimeClass.h"
#include "methodName.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "HostileHome.h"
#include "TestSupport.h"
#include "UserTree.h"

namespace fs = std::filesystem;

namespace {

// Exposes what the tests look at.
class TestLog : public Log {
public:
    unsigned int LineCount() const { return mLineCount; }
    size_t CacheSize()
    {
        std::deque<std::string> copy;
        return GetCacheData(copy, false) ? copy.size() : 0;
    }
};

using testsupport::ReadFile;

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Records every text that passes Write, piece by piece.
class Recorder : public Log::Listener {
public:
    void Notify(Log::LOG_LEVEL level, const std::string& text) override
    {
        levels.push_back(level);
        texts.push_back(text);
    }
    std::vector<Log::LOG_LEVEL> levels;
    std::vector<std::string> texts;
};

long long NowMicros()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Checks that heading (all the text before "-LEVEL: ") is a local time between two instants, in
// the form "MM/DD/YYYY - hh:mm:ss" or, with usecs, "MM/DD/YYYY - hh:mm:ss.uuuuuu".
void ExpectTimeBetween(const std::string& heading, bool usecs, long long before, long long after)
{
    std::smatch m;
    const std::regex re(usecs ? R"(^(\d{2})/(\d{2})/(\d{4}) - (\d{2}):(\d{2}):(\d{2})\.(\d{6})$)"
                              : R"(^(\d{2})/(\d{2})/(\d{4}) - (\d{2}):(\d{2}):(\d{2})$)");
    ASSERT_TRUE(std::regex_match(heading, m, re)) << "[" << heading << "]";
    tm t{};
    t.tm_mon = std::stoi(m[1]) - 1;
    t.tm_mday = std::stoi(m[2]);
    t.tm_year = std::stoi(m[3]) - 1900;
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    t.tm_isdst = -1;
    long long at = static_cast<long long>(mktime(&t)) * 1000000;
    if (usecs) {
        at += std::stoll(m[7]);
        EXPECT_LE(before, at);
        EXPECT_LE(at, after);
    } else {
        EXPECT_LE(before / 1000000 * 1000000, at);
        EXPECT_LE(at, after);
    }
}

TEST(LogLevels, Names)
{
    const char* names[] = {"NOTSET", "ALL",      "DEBUG2", "DEBUG1", "METRICS", "INFO",  "STATUS",
                           "WARNING", "ERR", "CRITICAL", "FATAL",  "EVENT",  "AUDIT", "NONE"};
    for (int i = 0; i < 14; ++i) {
        auto level = static_cast<Log::LOG_LEVEL>(i);
        EXPECT_EQ(Log::LogLevelToString(level), names[i]);
        EXPECT_EQ(Log::GetStringFromLvl(level), names[i]);
        EXPECT_EQ(Log::StringToLogLevel(names[i]), level);
    }
    EXPECT_EQ(Log::StringToLogLevel("err"), Log::NONE);  // case-sensitive
    EXPECT_EQ(Log::StringToLogLevel(""), Log::NONE);
    EXPECT_EQ(Log::LogLevelToString(static_cast<Log::LOG_LEVEL>(99)), "NONE");
    EXPECT_EQ(Log::GetStringFromLvl(static_cast<Log::LOG_LEVEL>(99)), "");
    EXPECT_EQ(Log::GetStringFromLvl(static_cast<Log::LOG_LEVEL>(-1)), "");

    Log log;
    EXPECT_STREQ(log.GetTextMode(Log::METRICS), "\033[01;36m");
    EXPECT_STREQ(log.GetTextMode(Log::INFO), "\033[01;28m");
    EXPECT_STREQ(log.GetTextMode(Log::STATUS), "\033[01;32m");
    EXPECT_STREQ(log.GetTextMode(Log::WARNING), "\033[01;33m");
    EXPECT_STREQ(log.GetTextMode(Log::FATAL), "\033[01;31m");
    EXPECT_STREQ(log.GetTextMode(Log::AUDIT), "\033[0m");
    EXPECT_EQ(Log::CountLines("a\nb\n\n"), 3u);
    EXPECT_EQ(Log::CountLines(""), 0u);
}

TEST(LogLine, FormatInFileWithoutAndWithMicroseconds)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/fmt.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);
    const std::string op = methodName("virtual bool pPlatformService::Stop()");

    long long before = NowMicros();
    log.Write(Log::ERR, "%s Stop failed", op.c_str());
    long long mid = NowMicros();
    log.SetUSecs(true);
    log.Write(Log::ERR, "Stop failed");
    long long after = NowMicros();

    const std::string content = ReadFile(path);
    // counter line: 16 digits, zero-padded, then the two lines as written
    ASSERT_EQ(content.substr(0, 17), "0000000000000002\n");
    std::istringstream lines(content.substr(17));
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);

    // "MM/DD/YYYY - hh:mm:ss" is 21 characters, then "-ERR: " and the text, no blank before "-".
    ASSERT_EQ(first.size(), 21u + 6u + std::string("pPlatformService::Stop() Stop failed").size());
    EXPECT_EQ(first.substr(21), "-ERR: pPlatformService::Stop() Stop failed");
    ExpectTimeBetween(first.substr(0, 21), false, before, mid);
    // With microseconds ".uuuuuu" follows the seconds.
    ASSERT_EQ(second.size(), 28u + 6u + 11u);
    EXPECT_EQ(second.substr(28), "-ERR: Stop failed");
    ExpectTimeBetween(second.substr(0, 28), true, mid, after);
    EXPECT_EQ(content.back(), '\n');
}

TEST(LogLine, ConsoleLineAndThreshold)
{
    Log log;  // console mode, threshold INFO at construction
    testing::internal::CaptureStdout();
    log.Write(Log::DEBUG1, "hidden");
    log.Write(Log::WARNING, "shown %d", 7);
    log.Write(static_cast<Log::LOG_LEVEL>(99), "odd level");
    std::string out = testing::internal::GetCapturedStdout();
    std::regex re(R"(^\d{2}/\d{2}/\d{4} - \d{2}:\d{2}:\d{2}-WARNING: shown 7
\d{2}/\d{2}/\d{4} - \d{2}:\d{2}:\d{2}-: odd level
$)");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// Text of each line after its heading ("-LEVEL: " included), counter line skipped.
std::vector<std::string> Bodies(const std::string& content)
{
    std::vector<std::string> out;
    std::istringstream in(content.substr(17));
    std::string line;
    while (std::getline(in, line)) {
        size_t dash = line.find('-', 13);  // the dash after the time
        out.push_back(dash == std::string::npos ? line : line.substr(dash));
    }
    return out;
}

TEST(LogLine, TrailingLineFeedAndTruncation)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/t.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);
    log.Write(Log::ERR, "%s", "a\n");    // one line feed removed
    log.Write(Log::ERR, "%s", "b\n\n");  // one of two stays
    log.Write(Log::ERR, "%s", std::string(1500, 'x').c_str());
    auto bodies = Bodies(ReadFile(path));
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0], "-ERR: a");
    EXPECT_EQ(bodies[1], "-ERR: b");
    EXPECT_EQ(bodies[2], "");
    EXPECT_EQ(bodies[3], "-ERR: " + std::string(1023, 'x'));  // cut to 1023 characters
}

TEST(LogLine, StatusRule)
{
    Recorder rec;
    TestLog log;
    log.SetLogMode(0, "");
    log.SetListener(&rec);
    log.SetLogLevel(Log::ALL, false);
    log.Write(Log::STATUS, "%s", "");  // empty while the last STATUS text is empty: dropped
    log.Write(Log::STATUS, "up");
    log.Write(Log::STATUS, "up");      // equal to the previous STATUS: dropped
    log.Write(Log::ERR, "e");
    log.Write(Log::ERR, "e");          // other levels repeat
    log.Write(Log::STATUS, "up");      // still equal: ERR lines do not change the STATUS text
    log.Write(Log::STATUS, "down");
    log.Write(Log::STATUS, "up");
    EXPECT_EQ(rec.texts, (std::vector<std::string>{"up", "e", "e", "down", "up"}));
    log.SetListener(nullptr);
}

TEST(LogCache, ThresholdsAndBound)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/c.log";
    TestLog log;
    log.SetLogMode(Log::MODE_FILE, path);
    log.SetLogLevel(Log::ERR, false);
    log.EnableCache(Log::INFO, 50, 3600);
    log.Write(Log::INFO, "cache only");
    log.Write(Log::DEBUG1, "nowhere");
    EXPECT_EQ(ReadFile(path), "0000000000000000\n");  // the INFO line went to the cache only
    std::deque<std::string> data;
    ASSERT_TRUE(log.GetCacheData(data, false));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_TRUE(std::regex_match(data[0], std::regex(R"(^\d{2}/\d{2}/\d{4} - \d{2}:\d{2}:\d{2}-INFO: cache only$)")))
        << data[0];

    log.ClearCache();
    EXPECT_FALSE(log.GetCacheData(data, false));
    EXPECT_EQ(data.size(), 1u);  // untouched when empty
    log.SetUSecs(false);
    for (int i = 0; i < 10000; ++i)
        log.Write(Log::INFO, "n%d", i);
    ASSERT_TRUE(log.GetCacheData(data, true));
    ASSERT_EQ(data.size(), 9999u);  // the oldest dropped first
    EXPECT_NE(data.front().find("INFO: n1"), std::string::npos);
    EXPECT_NE(data.back().find("INFO: n9999"), std::string::npos);
    EXPECT_EQ(log.CacheSize(), 0u);
}

TEST(LogCache, WriteCacheMovesEntriesToTheFile)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/e.log";
    TestLog events;  // as the event log: threshold NONE, file mode, cache from INFO
    events.SetLogLevel(Log::NONE, false);
    events.SetLogMode(Log::MODE_FILE, path);
    events.EnableCache(Log::INFO, 50, 3600);
    events.Write(Log::INFO, "one");
    events.Write(Log::EVENT, "two\nlines");
    EXPECT_EQ(ReadFile(path), "0000000000000000\n");
    EXPECT_TRUE(events.WriteCache());
    const std::string content = ReadFile(path);
    // two entries, the second counting its inner line feed
    EXPECT_EQ(content.substr(0, 17), "0000000000000003\n");
    auto bodies = Bodies(content);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "-INFO: one");
    EXPECT_EQ(bodies[1], "-EVENT: two");
    EXPECT_EQ(bodies[2], "lines");
    EXPECT_EQ(events.CacheSize(), 0u);
    EXPECT_TRUE(events.WriteCache());  // empty cache: nothing more
    EXPECT_EQ(ReadFile(path), content);
}

TEST(LogWriteStr, TwoThousandCharactersInPieces)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/s.log";
    Recorder rec;
    TestLog log;
    log.SetLogMode(Log::MODE_FILE, path);
    log.SetListener(&rec);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    log.WriteStr(Log::ERR, text);

    // The heading write, pieces of 974, 974 and 52 characters, and the closing line feed.
    ASSERT_EQ(rec.texts.size(), 5u);
    EXPECT_EQ(rec.texts[0], "");
    EXPECT_EQ(rec.texts[1], text.substr(0, 974));
    EXPECT_EQ(rec.texts[2], text.substr(974, 974));
    EXPECT_EQ(rec.texts[3], text.substr(1948));
    EXPECT_EQ(rec.texts[4], "");
    // One heading, the pieces joined on one line, one line feed.
    auto bodies = Bodies(ReadFile(path));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "-ERR: " + text);
    // Each write counts one plus the line feeds of its format: 1 + 3 x 2 + 2.
    EXPECT_EQ(log.LineCount(), 9u);
    EXPECT_EQ(ReadFile(path).substr(0, 17), "0000000000000009\n");

    // Afterwards lines have their heading and line feed again.
    log.Write(Log::ERR, "next");
    bodies = Bodies(ReadFile(path));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], "-ERR: next");
    log.SetListener(nullptr);
}

TEST(LogWriteStr, PiecesEndAfterTheirLastLineFeed)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/n.log";
    Recorder rec;
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);
    log.SetListener(&rec);
    std::string text = std::string(500, 'x') + "\n" + std::string(499, 'y') + "\n" + "tail";
    log.WriteStr(Log::ERR, text);
    ASSERT_EQ(rec.texts.size(), 5u);
    // Each piece ends just after the last line feed of its 974 characters; WriteLog takes the
    // added line feed off again, so the piece keeps its own.
    EXPECT_EQ(rec.texts[1], std::string(500, 'x') + "\n");
    EXPECT_EQ(rec.texts[2], std::string(499, 'y') + "\n");
    EXPECT_EQ(rec.texts[3], "tail");
    const std::string content = ReadFile(path);
    size_t dash = content.find('-', 17 + 13);
    EXPECT_EQ(content.substr(dash), "-ERR: " + text + "\n");
    log.SetListener(nullptr);
}

TEST(LogWriteStr, AnotherThreadKeepsItsHeading)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/m.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);

    // While the entry is being written (the listener runs inside it), another thread writes a
    // line; it waits for the output locks and keeps its heading and line feed.
    struct Starter : Log::Listener {
        Log* log = nullptr;
        std::thread other;
        void Notify(Log::LOG_LEVEL, const std::string& text) override
        {
            if (text == "piece" && !other.joinable()) {
                other = std::thread([this] { log->Write(Log::ERR, "other"); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    } starter;
    starter.log = &log;
    log.SetListener(&starter);
    log.WriteStr(Log::ERR, "piece");
    log.SetListener(nullptr);
    starter.other.join();
    auto bodies = Bodies(ReadFile(path));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], "-ERR: piece");
    EXPECT_EQ(bodies[1], "-ERR: other");
}

// A listener is often a short-lived object of one thread (a test's capture of the process log)
// while other threads keep writing: once SetListener has replaced it, no call of it may still
// be running, or its owner would destroy it under that call.
TEST(LogLine, SetListenerWaitsForACallOfTheOldListenerUnderWay)
{
    Log log;
    log.SetLogMode(0, "");
    std::atomic<bool> inside{false};
    std::atomic<bool> replaced{false};
    std::atomic<bool> replacedWhileInside{false};
    struct Slow : Log::Listener {
        std::atomic<bool>* inside;
        std::atomic<bool>* replaced;
        std::atomic<bool>* replacedWhileInside;
        void Notify(Log::LOG_LEVEL, const std::string&) override
        {
            inside->store(true);
            // Long enough for SetListener on the other thread to return, were it not waiting.
            for (int i = 0; i < 40 && !replaced->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            replacedWhileInside->store(replaced->load());
        }
    } slow;
    slow.inside = &inside;
    slow.replaced = &replaced;
    slow.replacedWhileInside = &replacedWhileInside;
    log.SetListener(&slow);
    std::thread writer([&] { log.Write(Log::ERR, "slow"); });
    EXPECT_TRUE(testsupport::WaitFor([&] { return inside.load(); }, 10000));
    log.SetListener(nullptr);
    replaced.store(true);
    writer.join();
    EXPECT_FALSE(replacedWhileInside.load());
    // And the old listener is not called any more.
    inside.store(false);
    log.Write(Log::ERR, "after");
    EXPECT_FALSE(inside.load());
}

TEST(LogWriteStr, ConcurrentWritersNeverLoseHeadingsOrLines)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/many.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);
    log.EnableCache(Log::INFO, 20, 3600);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const std::string longText(1500, 'L');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 50 == 0)
                    log.WriteStr(Log::ERR, longText);
                else
                    log.Write(Log::ERR, "t%d line %d", t, i);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto bodies = Bodies(ReadFile(path));
    ASSERT_EQ(bodies.size(), static_cast<size_t>(kThreads * kLines));
    int longOnes = 0;
    for (const auto& b : bodies) {
        if (b == "-ERR: " + longText)
            ++longOnes;
        else
            EXPECT_TRUE(std::regex_match(b, std::regex(R"(-ERR: t\d line \d+)"))) << b;
    }
    EXPECT_EQ(longOnes, kThreads * kLines / 50);
}

TEST(LogCallStack, HeadingThenFrames)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/cs.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);
    log.WriteCallStack(Log::ERR, "stack follows");
    auto bodies = Bodies(ReadFile(path));
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], "-ERR: stack follows");
    const std::string content = ReadFile(path);
    EXPECT_NE(content.find("cBase_tests"), std::string::npos);  // a frame of this program

    log.SetLogLevel(Log::FATAL, false);
    const std::string before = ReadFile(path);
    log.WriteCallStack(Log::ERR, "below threshold");
    EXPECT_EQ(ReadFile(path), before);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string FirstLine(const std::string& path)
{
    std::string content = ReadFile(path);
    return content.substr(0, content.find('\n') + 1);
}

TEST(LogFile, RotationAfterTwentyThousandLines)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/logs/r.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, path);  // the directory is made on the way
    EXPECT_EQ(ModeOf(dir.Path() + "/logs"), 0750u);
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(ReadFile(path), "0000000000000000\n");

    log.Write(Log::ERR, "line %d", 1);
    EXPECT_EQ(FirstLine(path), "0000000000000001\n");  // rewritten as lines are added
    log.Write(Log::ERR, "line %d", 2);
    EXPECT_EQ(FirstLine(path), "0000000000000002\n");
    for (int i = 3; i <= 20000; ++i)
        log.Write(Log::ERR, "line %d", i);
    // A counter of 20000 does not rotate.
    EXPECT_EQ(FirstLine(path), "0000000000020000\n");
    EXPECT_FALSE(fs::exists(path + "1"));

    log.Write(Log::ERR, "line %d", 20001);
    ASSERT_TRUE(fs::exists(path + "1"));
    EXPECT_FALSE(fs::exists(path));
    const std::string old = ReadFile(path + "1");
    EXPECT_EQ(FirstLine(path + "1"), "0000000000020001\n");
    auto bodies = Bodies(old);
    ASSERT_EQ(bodies.size(), 20001u);
    EXPECT_EQ(bodies.front(), "-ERR: line 1");
    EXPECT_EQ(bodies.back(), "-ERR: line 20001");
    EXPECT_EQ(ModeOf(path + "1"), 0640u);

    log.Write(Log::ERR, "fresh");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(FirstLine(path), "0000000000000001\n");
    bodies = Bodies(ReadFile(path));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "-ERR: fresh");
    EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(LogFile, RotationShiftsFourPredecessors)
{
    testsupport::TempDir dir;
    const std::string p = dir.Path() + "/k.log";
    // An existing file whose counter already stands at the maximum.
    WriteFile(p, "0000000000000003\nold a\nold b\nold c\n");
    for (int i = 1; i <= 4; ++i)
        WriteFile(p + std::to_string(i), "p" + std::to_string(i) + "\n");
    Log log;
    log.SetMaxLines(3);
    log.SetLogMode(Log::MODE_FILE, p);
    log.Write(Log::ERR, "d");  // counter 4 > 3: rotates at this close
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(ReadFile(p + "2"), "p1\n");
    EXPECT_EQ(ReadFile(p + "3"), "p2\n");
    EXPECT_EQ(ReadFile(p + "4"), "p3\n");  // the old p4 is gone
    EXPECT_FALSE(fs::exists(p + "5"));
    const std::string first = ReadFile(p + "1");
    EXPECT_EQ(first.substr(0, 35), "0000000000000004\nold a\nold b\nold c\n");
    EXPECT_NE(first.find("-ERR: d\n"), std::string::npos);
}

TEST(LogFile, ExistingFileWithoutCounterAndEmptyFile)
{
    testsupport::TempDir dir;
    const std::string p = dir.Path() + "/x.log";
    WriteFile(p, "");
    Log log;
    log.SetLogMode(Log::MODE_FILE, p);
    log.Write(Log::ERR, "a");
    EXPECT_EQ(FirstLine(p), "0000000000000001\n");
    EXPECT_EQ(Bodies(ReadFile(p)), (std::vector<std::string>{"-ERR: a"}));

    // A first line that is not a counter reads as the number it begins with.
    const std::string q = dir.Path() + "/y.log";
    WriteFile(q, "12 apples and more text\nsecond\n");
    Log other;
    other.SetLogMode(Log::MODE_FILE, q);
    other.Write(Log::ERR, "b");
    EXPECT_EQ(FirstLine(q), "0000000000000013\n");
}

TEST(LogFile, BareNameIsRelativeToTheWorkingDirectory)
{
    testsupport::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    {
        Log log;
        log.SetLogMode(Log::MODE_FILE, "x.log");
        EXPECT_TRUE(log.CheckLogPath());
        log.Write(Log::ERR, "here");
        EXPECT_EQ(log.GetLogMode(), Log::MODE_FILE);
    }
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(FirstLine(dir.Path() + "/x.log"), "0000000000000001\n");
}

TEST(LogFile, UnusableDirectoryTurnsFileModeOff)
{
    testsupport::TempDir dir;
    WriteFile(dir.Path() + "/plain", "x");
    Log log;
    testing::internal::CaptureStderr();
    log.SetLogMode(Log::MODE_FILE | Log::MODE_CONSOLE, dir.Path() + "/plain/sub/z.log");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error cannot access log directory/file: " + dir.Path() + "/plain/sub/z.log\n");
    EXPECT_EQ(log.GetLogMode(), Log::MODE_CONSOLE);
}

// The daemon runs as root inside a directory its user owns.
TEST(SysLogFile, OwnerModeAndNoSymlinkFollowing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    testsupport::TempDir dir;
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const char* oldUser = getenv("USER");
    std::string saved = oldUser ? oldUser : "";
    setenv("USER", "nobody", 1);

    const std::string p = dir.Path() + "/o.log";
    {
        Log log;
        log.SetLogMode(Log::MODE_FILE, p);
        log.Write(Log::ERR, "owned");
    }
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // An existing file gets owner and mode when the log is set up on it.
    const std::string e = dir.Path() + "/existing.log";
    WriteFile(e, "0000000000000000\n");
    chmod(e.c_str(), 0666);
    {
        Log log;
        log.SetLogMode(Log::MODE_FILE, e);
    }
    ASSERT_EQ(stat(e.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link put where the log file goes is neither written through nor handed over.
    const std::string target = dir.Path() + "/target";
    WriteFile(target, "precious\n");
    chmod(target.c_str(), 0600);
    const std::string link = dir.Path() + "/l.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    {
        Log log;
        log.SetLogMode(Log::MODE_FILE, link);
        log.Write(Log::ERR, "must not land");
    }
    EXPECT_EQ(ReadFile(target), "precious\n");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    if (oldUser)
        setenv("USER", saved.c_str(), 1);
    else
        unsetenv("USER");
}

// The log writer reads its directory and level from the settings store, writes the defaults
// back, and saves changes there.
TEST(LogSettingsStore, RegistryLocationReadsAndSaves)
{
    testsupport::TempHome home;
    const std::string h = home.Path() + "/hive.ini";
    TestLog log;
    log.SetLogLevel(Log::ERR, true);  // no key path yet: nothing is saved
    EXPECT_FALSE(std::filesystem::exists(h));
    std::string stored;

    log.SetRegistryLocation(h, "k");
    EXPECT_EQ(log.GetLogPath(), home.Path() + "/.tavoria/logs");  // "~" expanded
    EXPECT_EQ(log.GetLogLevel(), Log::ERR);                       // the default level
    BaseOsUtils::GetRegistryString(h, "k", "LogPath", stored, "");
    EXPECT_EQ(stored, "~/.tavoria/logs");  // the default was written back

    log.SetLogLevel("DEBUG1", true);
    BaseOsUtils::GetRegistryString(h, "k", "LogLevel", stored, "");
    EXPECT_EQ(stored, "DEBUG1");
    log.SetLogLevel("bogus", false);
    EXPECT_EQ(log.GetLogLevel(), Log::NONE);
    BaseOsUtils::GetRegistryString(h, "k", "LogLevel", stored, "");
    EXPECT_EQ(stored, "DEBUG1");

    log.SetLogPath("/var/tmp/elsewhere");
    BaseOsUtils::GetRegistryString(h, "k", "LogPath", stored, "");
    EXPECT_EQ(stored, "/var/tmp/elsewhere");
    EXPECT_EQ(log.GetFileName(), "");  // the file path does not change

    BaseOsUtils::SetRegistryString(h, "k2", "LogLevel", "WARNING");
    Log second;
    second.SetRegistryLocation(h, "k2");
    EXPECT_EQ(second.GetLogLevel(), Log::WARNING);
}

TEST(LogProcessLoggers, DaemonSetUp)
{
    testsupport::TempHome home;
    const std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
    BaseOsUtils::SetDefaultHKey(hive);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogUSecs", "1");
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");
    Log::SetUpDaemonLoggers("TavoriaPlatform");
    const std::string logs = home.Path() + "/.tavoria/logs";
    for (const char* name : {"TavoriaPlatform.log", "TavoriaPlatformEvents.log",
                             "TavoriaPlatformAudit.log", "TavoriaPlatformAlerts.log"}) {
        EXPECT_EQ(ReadFile(logs + "/" + name), "0000000000000000\n") << name;
        EXPECT_EQ(ModeOf(logs + "/" + name), 0640u) << name;
    }
    EXPECT_EQ(ModeOf(logs), 0750u);
    EXPECT_EQ(logger.GetLogLevel(), Log::INFO);
    EXPECT_TRUE(logger.GetUSecs());
    EXPECT_EQ(eventLogger.GetLogLevel(), Log::NONE);
    EXPECT_EQ(auditLogger.GetLogLevel(), Log::AUDIT);
    EXPECT_EQ(alertLogger.GetLogLevel(), Log::EVENT);
    EXPECT_EQ(actionsLogger.GetLogMode(), 0u);

    logger.Write(Log::INFO, "%s started", methodName("void pPlatformService::Start()").c_str());
    auto bodies = Bodies(ReadFile(logs + "/TavoriaPlatform.log"));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "-INFO: pPlatformService::Start() started");
    EXPECT_TRUE(std::regex_search(ReadFile(logs + "/TavoriaPlatform.log"),
                                  std::regex(R"(\n\d{2}/\d{2}/\d{4} - \d{2}:\d{2}:\d{2}\.\d{6}-INFO)")));

    eventLogger.Write(Log::INFO, "to the cache");
    EXPECT_EQ(ReadFile(logs + "/TavoriaPlatformEvents.log"), "0000000000000000\n");
    eventLogger.WriteCache();
    EXPECT_EQ(FirstLine(logs + "/TavoriaPlatformEvents.log"), "0000000000000001\n");

    for (Log* l : {&eventLogger, &logger, &auditLogger, &alertLogger}) {
        l->CloseLogFile();
        l->SetLogMode(Log::MODE_CONSOLE, "");
        l->SetUSecs(false);
    }
}

TEST(LogProcessLoggers, WatchdogSetUp)
{
    testsupport::TempHome home;
    BaseOsUtils::SetDefaultHKey(home.Path() + "/.tavoria/HKCU_registry.ini");
    Log::SetUpWatchdogLoggers();
    const std::string logs = home.Path() + "/.tavoria/logs";
    EXPECT_EQ(ReadFile(logs + "/Nimbrel.log"), "0000000000000000\n");
    EXPECT_FALSE(fs::exists(logs + "/NimbrelEvents.log"));
    EXPECT_EQ(logger.GetLogLevel(), Log::ERR);
    EXPECT_FALSE(logger.GetUSecs());
    logger.CloseLogFile();
    logger.SetLogMode(Log::MODE_CONSOLE, "");
}

} // namespace

// The headings read the time zone once and again when told it changed (a line right after the
// change already shows the new zone, even within the same second).
TEST(LogLine, HeadingFollowsAReportedTimeZoneChange)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/tz.log";
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    auto hourOf = [](const std::string& line) { return std::stoi(line.substr(13, 2)); };
    int shift = -1;
    for (int attempt = 0; attempt < 3 && shift != 5; ++attempt) {  // an hour may turn in between
        Log log;
        log.SetLogMode(Log::MODE_FILE | Log::MODE_KEEP_OPEN, path);
        setenv("TZ", "UTC0", 1);
        Log::TimeZoneChanged();
        log.Write(Log::ERR, "in utc");
        setenv("TZ", "XST-5", 1);  // five hours east of Greenwich
        Log::TimeZoneChanged();
        log.Write(Log::ERR, "five east");
        log.CloseLogFile();
        std::istringstream lines(ReadFile(path).substr(17));
        std::string first, second;
        std::getline(lines, first);
        std::getline(lines, second);
        ASSERT_GE(second.size(), 21u);
        EXPECT_EQ(second.substr(21), "-ERR: five east");
        shift = (hourOf(second) - hourOf(first) + 24) % 24;
        std::filesystem::remove(path);
    }
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    Log::TimeZoneChanged();
    TimeClass::ReadTimeZone();
    EXPECT_EQ(shift, 5);
}

namespace {

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

}  // namespace

// The user owns ~/.tavoria and may make its "logs" a file or a link. The process log then
// reports the failure of its own folder: that report must not try the log file again (it
// would recurse until the stack ends), but go to standard error; the log says once that it
// writes no file, and a folder put back is used by the next set-up.
TEST(SysLogFolder, AFileOrALinkForTheFolderIsSaidOnceAndAFolderPutBackIsUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    testsupport::HostileHome home;
    home.UserDir(".tavoria");
    const std::string logs = home.Home() + "/.tavoria/logs";
    const std::string file = logs + "/TavoriaPlatform.log";
    const std::string before = home.Snapshot();
    for (const std::string how : {"file", "link"}) {
        SCOPED_TRACE(how);
        if (how == "file")
            home.UserFile(".tavoria/logs", "not a folder\n");
        else
            home.Plant(".tavoria/logs", home.Target());
        testing::internal::CaptureStderr();
        logger.SetLogMode(Log::MODE_FILE, file);
        for (int i = 0; i < 50; ++i)
            logger.Write(Log::ERR, "line %d of the run", i);
        const std::string err = testing::internal::GetCapturedStderr();
        logger.SetLogMode(Log::MODE_CONSOLE, "");
        EXPECT_EQ(Occurrences(err, "Error cannot access log directory/file: " + file), 1u) << err;
        EXPECT_EQ(Occurrences(err, "line 4 of the run"), 0u) << "file mode stays off";
        EXPECT_EQ(home.Snapshot(), before) << "the link's target changed";
        ASSERT_EQ(::unlink(logs.c_str()), 0);
    }

    // The folder is swapped for a link while the log runs: no line lands behind the link, no
    // recursion, and standard error gets a bounded number of lines.
    home.UserDir(".tavoria/logs");
    logger.SetLogMode(Log::MODE_FILE, file);
    logger.Write(Log::ERR, "before the swap");
    EXPECT_NE(ReadFile(file).find("before the swap"), std::string::npos);
    ASSERT_EQ(::rename(logs.c_str(), (logs + ".old").c_str()), 0);
    home.Plant(".tavoria/logs", home.Target());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i)
        logger.Write(Log::ERR, "swapped line %d", i);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LE(Occurrences(err, "swapped line"), 20u);
    EXPECT_EQ(home.Snapshot(), before);
    logger.SetLogMode(Log::MODE_CONSOLE, "");
    ASSERT_EQ(::unlink(logs.c_str()), 0);

    // A folder put back is used at the next set-up.
    home.UserDir(".tavoria/logs");
    logger.SetLogMode(Log::MODE_FILE, file);
    logger.Write(Log::ERR, "back in the folder");
    logger.SetLogMode(Log::MODE_CONSOLE, "");
    EXPECT_NE(ReadFile(file).find("-ERR: back in the folder\n"), std::string::npos);
}

// Between lines the file stays open while nothing on its path changes: no line resolves the
// path again, and what is on disk after each line is what a close leaves (the counter line).
TEST(LogFile, KeptOpenBetweenLinesWhileItsPathStays)
{
    testsupport::TempDir dir;
    const std::string p = dir.Path() + "/logs/k.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, p);
    log.Write(Log::ERR, "first");
    log.Write(Log::ERR, "line %d", 2);  // the file the set-up made is opened with its watch armed
    const unsigned long resolutions = UserTree::Resolutions();
    for (int i = 3; i <= 10; ++i) {
        log.Write(Log::ERR, "line %d", i);
        EXPECT_EQ(FirstLine(p), "0000000000000" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + "\n");
    }
    EXPECT_EQ(UserTree::Resolutions(), resolutions);
    auto bodies = Bodies(ReadFile(p));
    ASSERT_EQ(bodies.size(), 10u);
    EXPECT_EQ(bodies.back(), "-ERR: line 10");
    // The counter written by someone else in place is read as an open reads it.
    {
        std::FILE* f = std::fopen(p.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs("0000000000000100\n", f);
        std::fclose(f);
    }
    log.Write(Log::ERR, "after the edit");
    EXPECT_EQ(FirstLine(p), "0000000000000101\n");
}

// Whatever happens to the file or its folder between two lines, the next line goes where a
// fresh open of the path would put it.
TEST(LogFile, TheNextLineSeesARotatedRemovedOrReplacedFile)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& logs, const std::string& p)> change;
        const char* startsWith;  // what the path holds afterwards, before the next line
    };
    const Case cases[] = {
        {"rotated by a rename", [](const std::string&, const std::string& p) { ::rename(p.c_str(), (p + "1").c_str()); }, ""},
        {"removed", [](const std::string&, const std::string& p) { ::unlink(p.c_str()); }, ""},
        {"replaced by a rename over it",
         [](const std::string& logs, const std::string& p) {
             WriteFile(logs + "/other", "0000000000000007\nother 1\n");
             ::rename((logs + "/other").c_str(), p.c_str());
         },
         "0000000000000007\n"},
        {"folder renamed and made again",
         [](const std::string& logs, const std::string&) {
             ::rename(logs.c_str(), (logs + ".old").c_str());
             fs::create_directories(logs);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string logs = dir.Path() + "/logs";
        const std::string p = logs + "/t.log";
        Log log;
        log.SetLogMode(Log::MODE_FILE, p);
        log.Write(Log::ERR, "one");
        log.Write(Log::ERR, "two");
        const std::string kept = ReadFile(p);
        c.change(logs, p);
        log.Write(Log::ERR, "three");
        const std::string now = ReadFile(p);
        if (std::string(c.startsWith).empty()) {
            EXPECT_EQ(now.substr(0, 17), "0000000000000001\n");
            EXPECT_EQ(Bodies(now), (std::vector<std::string>{"-ERR: three"}));
        } else {
            EXPECT_EQ(now.substr(0, 17), "0000000000000008\n");
            EXPECT_NE(now.find("other 1\n"), std::string::npos);
            EXPECT_EQ(Bodies(now).back(), "-ERR: three");
        }
        // The file it had before got nothing more.
        for (const std::string& old : {p + "1", logs + ".old/t.log"}) {
            if (fs::exists(old)) {
                EXPECT_EQ(ReadFile(old), kept);
            }
        }
        log.Write(Log::ERR, "four");
        EXPECT_EQ(Bodies(ReadFile(p)).back(), "-ERR: four");
    }
}

// The file changed in place between two lines by another writer: emptied, its next line starts
// with a fresh counter line; grown, the next line goes after what was added.
TEST(LogFile, TheNextLineSeesAFileEmptiedOrGrownInPlace)
{
    testsupport::TempDir dir;
    const std::string p = dir.Path() + "/e.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, p);
    log.Write(Log::ERR, "one");
    log.Write(Log::ERR, "two");
    ASSERT_EQ(::truncate(p.c_str(), 0), 0);
    log.Write(Log::ERR, "three");
    std::string now = ReadFile(p);
    EXPECT_EQ(now.substr(0, 17), "0000000000000001\n");
    EXPECT_EQ(Bodies(now), (std::vector<std::string>{"-ERR: three"}));

    {
        std::ofstream(p, std::ios::app) << "12/31/2026 - 23:59:59-ERR: appended elsewhere\n";
    }
    log.Write(Log::ERR, "four");
    now = ReadFile(p);
    EXPECT_EQ(now.substr(0, 17), "0000000000000002\n");
    EXPECT_EQ(Bodies(now), (std::vector<std::string>{"-ERR: three", "-ERR: appended elsewhere", "-ERR: four"}));
}

// Lines written by several threads while the file is renamed away again and again (as a rotation
// by another program would): no line is lost or cut, and every file's counter line counts the
// lines that file holds.
TEST(LogFile, LinesWrittenWhileTheFileIsRotatedAwayAllLandCounted)
{
    testsupport::TempDir dir;
    const std::string p = dir.Path() + "/r.log";
    Log log;
    log.SetLogMode(Log::MODE_FILE, p);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&log, &running, t] {
            for (int i = 0; i < kLines; ++i)
                log.Write(Log::ERR, "writer %d line %d", t, i);
            running.fetch_sub(1);
        });
    }
    // A file is taken away only once it holds a line, so never between the writer's creating it
    // and opening it (a line that finds no file there goes to standard error, by design).
    int rotations = 0;
    while (running.load() > 0 || rotations == 0) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (!ec && size > 17 && ::rename(p.c_str(), (p + ".old" + std::to_string(rotations)).c_str()) == 0)
            ++rotations;
        std::this_thread::yield();
    }
    for (std::thread& w : writers)
        w.join();
    log.SetLogMode(Log::MODE_CONSOLE, "");

    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string content = ReadFile(entry.path().string());
        SCOPED_TRACE(entry.path().string());
        ASSERT_GE(content.size(), 17u);
        const std::vector<std::string> bodies = Bodies(content);
        EXPECT_EQ(std::stoul(content.substr(0, 16)), bodies.size());
        for (const std::string& b : bodies) {
            EXPECT_TRUE(std::regex_match(b, std::regex(R"(-ERR: writer \d line \d+)"))) << b;
            EXPECT_TRUE(seen.insert(b).second) << "twice: " << b;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A link or a second name put in the file's place between two lines is refused at the next line
// as at a first open: nothing lands behind it.
TEST(SysLogFile, ALinkOrASecondNamePutInItsPlaceIsRefusedAtTheNextLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    testsupport::TempDir dir;
    const std::string p = dir.Path() + "/l.log";
    const std::string target = dir.Path() + "/target";
    WriteFile(target, "precious\n");
    ::chmod(target.c_str(), 0600);
    Log log;
    log.SetLogMode(Log::MODE_FILE, p);
    log.Write(Log::ERR, "one");
    log.Write(Log::ERR, "two");
    ASSERT_EQ(::unlink(p.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    testing::internal::CaptureStderr();
    log.Write(Log::ERR, "must not land");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(target), "precious\n");
    ASSERT_EQ(::unlink(p.c_str()), 0);

    // A second name of the log file made elsewhere: the file is no longer written in place.
    log.Write(Log::ERR, "three");
    const std::string before = ReadFile(p);
    ASSERT_EQ(::link(p.c_str(), (dir.Path() + "/second").c_str()), 0);
    testing::internal::CaptureStderr();
    log.Write(Log::ERR, "not through a second name");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(p), before);
    EXPECT_NE(err.find("not through a second name"), std::string::npos);
}
