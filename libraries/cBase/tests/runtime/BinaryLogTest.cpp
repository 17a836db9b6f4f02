// The log lines of Binary and its framing: the underrun report, growth failures, file errors
// and the overlong-buffer warning.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "Binary.h"
#include "EncapsulatedBinary.h"
#include "MessageTestSupport.h"
#include "TestSupport.h"

namespace {

using msgtest::LogCapture;

// An empty Binary has nothing to read, so the first read runs the whole underrun report. Its order
// is fixed: an ERR heading that announces 15 seconds, the report lines, a second heading without
// the countdown, and a FATAL line at the end.
TEST(BinaryLog, UnderrunReport) {
    LogCapture log;
    Binary b;
    unsigned int v;
    EXPECT_THROW(b.ReadULong(v), Binary::Exception);
    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].first, Log::ERR);
    EXPECT_EQ(lines[0].second.rfind("Throwing Binary exception at ", 0), 0u);
    EXPECT_NE(lines[0].second.find("Binary.cpp:"), std::string::npos);
    EXPECT_NE(lines[0].second.find(" in 15 seconds,\n break on _BreakPoint to catch in debugger."),
              std::string::npos);
    std::string report;
    bool sawFirst = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].second.rfind("Throwing Binary exception at ", 0) == 0) {
            EXPECT_NE(lines[i].second.find(",\n break on _BreakPoint to catch in debugger."), std::string::npos);
            EXPECT_EQ(lines[i].second.find("15 seconds"), std::string::npos);
            sawFirst = true;
            break;
        }
        report += lines[i].second;
    }
    EXPECT_TRUE(sawFirst);
    EXPECT_NE(report.find("Binary Exception Report:"), std::string::npos);
    EXPECT_EQ(lines.back().first, Log::FATAL);
    EXPECT_EQ(lines.back().second, "Throwing Binary exception");
}

TEST(BinaryLog, ReadStringFailure) {
    LogCapture log;
    Binary b;
    b.WriteByte('x');
    std::string s;
    EXPECT_THROW(b.ReadString(s), Binary::Exception);
    // ReadString logs its own line after those of the underrun and still lets the exception reach
    // the caller, hence the check of the last line.
    EXPECT_EQ(log.Lines().back().second, "Caught Binary Exception in Binary::ReadString");
}

TEST(BinaryLog, GrowthFailureAndUnPack) {
    LogCapture log;
    Binary b(16UL);
    b.WriteULongLong(1);
    // The failed growth is only logged, not thrown, and the write is dropped: the total stays at
    // the 16 bytes reached with the first value.
    b.WriteULongLong(2);  // 24 bytes would pass the maximum of 16
    EXPECT_TRUE(log.Has(Log::ERR, "Binary::ResizeMyData error"));
    EXPECT_EQ(b.GetTotalSize(), 16u);
    Binary in;
    in.WriteULong(20);  // a length with nothing behind it
    in.WriteULong(0);
    Binary out;
    // UnPack catches the underrun itself, logs it and returns true, which here means failure.
    EXPECT_TRUE(out.UnPack(in));
    EXPECT_TRUE(log.Has(Log::ERR, "Binary::UnPack Binary exception"));
}

TEST(BinaryLog, FileErrors) {
    testsupport::TempDir dir;
    LogCapture log;
    Binary b;
    std::string missing = dir.Path() + "/missing";
    EXPECT_FALSE(b.PackFromFile(missing));
    EXPECT_TRUE(log.Has(Log::WARNING, "Binary::PackFromFile " + missing +
                                          " FAILED TO OPEN FILE: Err: 2 Mssg: No such file or directory"));
    // The two calls report failure in opposite ways: PackFromFile returns false, WriteDataToFile
    // returns true.
    EXPECT_TRUE(b.WriteDataToFile(dir.Path() + "/no/dir/f"));
    EXPECT_TRUE(log.Has(Log::ERR, "Error in Binary::WriteDataToFile, file " + dir.Path() + "/no/dir/f"));
    Binary small(64UL);
    std::string big = dir.Path() + "/big";
    Binary content;
    std::vector<unsigned char> bytes(100, 1);
    // The file holds just these 100 bytes, so its size alone passes the limit of 64 and
    // PackFromFile refuses it.
    content.WriteBytes(bytes.data(), 100);
    content.WriteDataToFile(big);
    EXPECT_FALSE(small.PackFromFile(big));
    EXPECT_TRUE(log.Has(Log::ERR, "Binary::PackFromFile -- file is larger (100) than mMaximumBinarySize 64"));
}

TEST(BinaryLog, UnPackToFileMakesMissingDirectories) {
    testsupport::TempDir dir;
    std::string path = dir.Path() + "/cache/accounts/file";
    Binary b;
    b.WriteULong(5);
    // False is success here, as with WriteDataToFile. Both "cache" and "accounts" are missing
    // beforehand, so more than one level has to be made.
    EXPECT_FALSE(b.UnPackToFile(path));
    struct stat st {};
    ASSERT_EQ(stat((dir.Path() + "/cache/accounts").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter the new directory; the mask leaves the file type bits out of the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Binary c;
    EXPECT_TRUE(c.PackFromFile(path));
    // Reading the file back into another Binary shows that the content survived, not just that a
    // file was made.
    EXPECT_TRUE(c == b);
}

TEST(BinaryLog, OverlongFramingBuffer) {
    LogCapture log;
    EncapsulatedBinary rx;
    // Every byte is 0x11, so any four of them read as a length give 0x11111111, the 286331153 of
    // the INFO line below. The size of 38 in the warning is 8 more than the 30 bytes written.
    std::vector<unsigned char> chunk(30, 0x11);
    rx.WriteBytes(chunk.data(), static_cast<unsigned int>(chunk.size()), false);
    EXPECT_FALSE(rx.HasFullBinary(20));
    std::string all;
    // The warning spans several text lines, so the ERR entries are joined first and the match
    // doesn't depend on how they were split.
    for (const auto& [level, line] : log.Lines())
        if (level == Log::ERR) all += line;
    EXPECT_NE(all.find("\n ----------------------------------------------------\n"
                       "EncapsulatedBinary::HasFullBinary: Indicated binary size 38 exceeds expected maximum: 20\n"
                       "NOTE: This may be a error in the UDP packet stream (e.g. dropped packet \n"
                       "      or out of order packet) or encapsulated binary is larger than allowed.\n"
                       " ----------------------------------------------------\n"),
              std::string::npos);
    EXPECT_TRUE(log.Has(Log::INFO, "EncapsulatedBinary::FindNextSyncMark: Not found: firstBinLength: 286331153 dataAvailable 30"));
}

}  // namespace
