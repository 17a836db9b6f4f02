// The identity parameters file: hand-written blocks in both layouts, short files, the write back,
// the folder's name from outside, and the mode and owner of what is written.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ServicesTestSupport.h"
#include "pIdentityInfo.h"

namespace {

namespace fs = std::filesystem;
using servicestest::IdentityTest;
using Bytes = std::vector<unsigned char>;

// The first label is the device and the other three are the user, so the folder below is named
// after "alice.acme.tcom": device dropped, letters in lower case. The capital A here makes each
// test that uses both constants check that lower-casing as well.
constexpr const char* kName = "dev1.Alice.acme.tcom";
constexpr const char* kFolder = "/.tavoria/cache/alice.acme.tcom";
constexpr long long kSeconds = 1700000000;  // 0x6553F100
constexpr long long kMicros = 250000;       // 0x0003D090

// 28 bytes: length 28, flags 0, version 11, time-to-live 7200, seconds and microseconds (i64).
const Bytes kFixture = {
    0x1c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00,  // header
    0x20, 0x1c, 0x00, 0x00,                          // 7200
    0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  // seconds
    0x90, 0xd0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds
};

// The same values in the layout of version 7: the time as two u32.
const Bytes kVersion7 = {
    0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00,  // header: length 20, version 7
    0x20, 0x1c, 0x00, 0x00,                          // 7200
    0x00, 0xf1, 0x53, 0x65,                          // seconds
    0x90, 0xd0, 0x03, 0x00,                          // microseconds
};

// A file that cannot be opened gives an empty vector, so a comparison with a fixture then fails as
// an ordinary expectation.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent folders are made first because an ofstream creates only the file itself. The stream
// is a temporary, so it is flushed and closed at the end of the statement and the bytes are on
// disk when the function returns.
void WriteBytes(const std::string& path, const Bytes& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TimeClass At(long long seconds, long long micros) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = micros;
    return t;
}

class ParametersFile : public IdentityTest {
protected:
    // Spelled out by hand instead of asking pIdentityInfo::ParametersPath, so the tests also pin
    // where the file lies.
    std::string Path() const { return mHome.Path() + kFolder + "/Parameters"; }
};

TEST_F(ParametersFile, TheFixtureLoadsAndWritesBackByteForByte) {
    WriteBytes(Path(), kFixture);
    // The constructor itself reads the parameters; no explicit read follows before the values are
    // checked.
    pIdentityInfo identity(kName);
    EXPECT_EQ(identity.mTimeToLive, 7200);
    EXPECT_EQ(identity.mLastUpdate, At(kSeconds, kMicros));

    // With the old file gone, the bytes compared below can only come from the write.
    fs::remove(Path());
    identity.WriteParametersToCache();
    EXPECT_EQ(ReadBytes(Path()), kFixture);
}

TEST_F(ParametersFile, TheVersion7LayoutLoadsAndIsWrittenInTheCurrentOne) {
    WriteBytes(Path(), kVersion7);
    pIdentityInfo identity(kName);
    EXPECT_EQ(identity.mTimeToLive, 7200);
    EXPECT_EQ(identity.mLastUpdate, At(kSeconds, kMicros));
    // The 20-byte file is still in place here, so the write must replace it with the 28-byte block
    // and leave nothing of the old layout.
    identity.WriteParametersToCache();
    EXPECT_EQ(ReadBytes(Path()), kFixture);
}

TEST_F(ParametersFile, AMissingFileGivesTheDefaultsOfANewIdentity) {
    pIdentityInfo identity(kName);
    // Values that differ from the defaults, so the checks below prove that the read resets them
    // when there is no file.
    identity.mTimeToLive = 99;
    identity.mLastUpdate = At(5, 0);
    identity.ReadParametersFromCache();
    EXPECT_EQ(identity.mTimeToLive, 3600);
    EXPECT_EQ(identity.mLastUpdate, TimeClass());
}

TEST_F(ParametersFile, ShortFilesLogTheErrorAndKeepTheValues) {
    // Ten bytes are the 8-byte header and 2 of the 4 bytes of the time-to-live. Byte 0 is the low
    // byte of the length, so setting it to 10 makes the header agree with the shortened block.
    Bytes tenAsBlock(kFixture.begin(), kFixture.begin() + 10);
    tenAsBlock[0] = 10;  // a whole block of 10 bytes: the time-to-live is cut
    // Twenty bytes are 8 of header, 4 of time-to-live and the 8 of the seconds; the microseconds
    // are missing. The same length is complete in version 7, but the header here still says 11.
    Bytes twentyAsBlock(kFixture.begin(), kFixture.begin() + 20);
    twentyAsBlock[0] = 20;  // the time-to-live is there, the time is cut
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"10 bytes, length 28", Bytes(kFixture.begin(), kFixture.begin() + 10)},
        {"10 bytes, length 10", tenAsBlock},
        {"20 bytes, length 20", twentyAsBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built before the short file is written, so the constructor finds no file and only the
        // explicit read below meets the short one. The removal at the end of the loop keeps this
        // true for the next case.
        pIdentityInfo identity(kName);
        identity.mTimeToLive = 1234;
        identity.mLastUpdate = At(77, 7);
        WriteBytes(Path(), c.bytes);
        LogCapture log;
        identity.ReadParametersFromCache();
        EXPECT_EQ(log.Count(Log::ERR, "pIdentityInfo::ReadParametersFromCache: .*/Parameters is truncated, values kept"), 1);
        // In the 20-byte case 7200 could be read in full, yet 1234 must stay: a short file changes
        // both values or neither.
        EXPECT_EQ(identity.mTimeToLive, 1234);
        EXPECT_EQ(identity.mLastUpdate, At(77, 7));
        fs::remove(Path());
    }
}

TEST_F(ParametersFile, ReadAndWriteLogTheirInfoLines) {
    pIdentityInfo identity(kName);
    identity.mTimeToLive = 7200;
    identity.mLastUpdate = At(kSeconds, kMicros);
    LogCapture log;
    identity.WriteParametersToCache();
    identity.ReadParametersFromCache();
    // TimeClass formats the expected text, so the test does not depend on how a date is spelled.
    const std::string when = At(kSeconds, kMicros).GetDateTime(false);
    EXPECT_EQ(log.Count(Log::INFO, "WriteParametersToCache: " + Path() + " timeToLive: 7200 lastUpdate: " + when), 1);
    EXPECT_EQ(log.Count(Log::INFO, "ReadParametersFromCache: " + Path() + " timeToLive: 7200 lastUpdate: " + when), 1);
}

TEST_F(ParametersFile, TheFileHasMode0700AndTheFolderIsMadeWhenMissing) {
    pIdentityInfo identity(kName);
    identity.WriteParametersToCache();
    struct stat st {};
    // lstat does not follow a link, so the regular-file check below would fail on one. The
    // assertion stops the test if the call fails, since st would then hold only zeros.
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the set-user, set-group and sticky bits too, so these must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ParametersFile, TheTimeToLiveBookkeepingRewritesTheFileOnlyOnChange) {
    pIdentityInfo identity(kName);
    fs::remove(Path());
    EXPECT_TRUE(identity.NeedsClientCacheUpdate(3600));  // epoch: out of date, unchanged: no file
    EXPECT_FALSE(fs::exists(Path()));
    // 7200 differs from the default 3600, so the new value is saved. The answer is still true
    // because the last update is still the epoch.
    EXPECT_TRUE(identity.NeedsClientCacheUpdate(7200));
    ASSERT_TRUE(fs::exists(Path()));
    identity.ResetLastCacheUpdate();
    EXPECT_FALSE(identity.NeedsClientCacheUpdate(7200));
    // A second object takes its values from the file, which shows that the reset saved the new
    // time as well as the time-to-live.
    pIdentityInfo again(kName);
    EXPECT_EQ(again.mTimeToLive, 7200);
    EXPECT_EQ(again.mLastUpdate, identity.mLastUpdate);
}

TEST_F(ParametersFile, ClearingRemovesTheFileAndMakesAMissingFolder) {
    pIdentityInfo identity(kName);
    identity.WriteParametersToCache();
    // The upper-case user name must lead to the same folder as kName.
    pIdentityInfo::ClearParametersFromCache(DomainName("ALICE.acme.tcom"));
    EXPECT_FALSE(fs::exists(Path()));
    EXPECT_TRUE(fs::is_directory(mHome.Path() + kFolder));

    // Nothing was ever written for this user, so clearing has no file to remove but still leaves
    // the folder behind.
    pIdentityInfo::ClearParametersFromCache(DomainName("bob.acme.tcom"));
    EXPECT_TRUE(fs::is_directory(mHome.Path() + "/.tavoria/cache/bob.acme.tcom"));
}

TEST_F(ParametersFile, UserNamesThatCannotBeAFolderAreRefused) {
    fs::create_directories(mHome.Path() + "/.tavoria/cache");
    // This is where ".." would lead: cache/../Parameters is .tavoria/Parameters. The file must
    // survive every call in the loop.
    WriteBytes(mHome.Path() + "/.tavoria/Parameters", kFixture);
    // The explicit length 3 keeps the zero byte inside the name; built from the literal alone, the
    // string would end after "a".
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/../..", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(pIdentityInfo::ParametersPath(DomainName(name)), "");
        LogCapture log;
        pIdentityInfo::ClearParametersFromCache(DomainName(name));
        EXPECT_EQ(log.Count(Log::ERR, "pIdentityInfo::ClearParametersFromCache: refused user name .*"), 1);
    }
    EXPECT_TRUE(fs::exists(mHome.Path() + "/.tavoria/Parameters"));
}

TEST_F(ParametersFile, ALinkPlantedAsTheFileIsNeitherReadNorWrittenThrough) {
    const std::string elsewhere = mHome.Path() + "/elsewhere";
    WriteBytes(elsewhere, kFixture);
    fs::create_directories(mHome.Path() + kFolder);
    fs::create_symlink(elsewhere, Path());
    pIdentityInfo identity(kName);
    // The link's target holds 7200, so the default 3600 shows that the target was not used.
    EXPECT_EQ(identity.mTimeToLive, 3600);  // not read through the link
    // A value other than the fixture's 7200, so a write that reached the target would change its
    // bytes.
    identity.mTimeToLive = 60;
    identity.WriteParametersToCache();
    EXPECT_EQ(ReadBytes(elsewhere), kFixture);  // not written through it
}

}  // namespace
