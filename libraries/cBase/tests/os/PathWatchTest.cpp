// The watch that tells a keeper of what it read through a path when it must read again: every
// change on the way is seen at the next State(), other names in the same folders are not.

#include "PathWatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

void Put(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the change is complete
    // before the caller's next State(). An existing file is emptied first and a missing one is
    // created.
    std::ofstream(path, std::ios::binary) << text;
}

class PathWatchTest : public ::testing::Test {
protected:
    // Also called by hand from the table test to rebuild the tree after each change, so it must
    // work more than once on the same dir.
    void SetUp() override
    {
        base = dir.Path() + "/home/.tavoria/certs";
        fs::create_directories(base + "/root");
        file = base + "/root/root-certs.pem";
        Put(file, "one\n");
    }
    testsupport::TempDir dir;
    std::string base;
    std::string file;
};

TEST_F(PathWatchTest, QuietWhileNothingOnThePathChanges)
{
    PathWatch w;
    // Zero means not armed, so a keeper can never take it for a state it has stored.
    EXPECT_EQ(w.State(), 0u);
    // Each entry is a path and whether its contents are watched too; for a folder, the contents
    // are its entries.
    ASSERT_TRUE(w.Arm({{file, true}, {base + "/root", true}}));
    const uint64_t s = w.State();
    EXPECT_NE(s, 0u);
    // Reading, and other names beside the path, change nothing.
    EXPECT_EQ(testsupport::ReadFile(file), "one\n");
    Put(dir.Path() + "/home/other", "x");
    // Adds an entry to base, which is only on the way to the watched paths. The same change inside
    // root, whose contents are watched, would end the watch.
    fs::create_directories(base + "/Tavoria-Peers");
    Put(base + "/Tavoria-Peers/a.pem", "x");
    ::chmod((dir.Path() + "/home/other").c_str(), 0600);
    EXPECT_EQ(w.State(), s);
    // Another arming gives another state.
    PathWatch other;
    ASSERT_TRUE(other.Arm({{file, true}}));
    // States differ between watches as well, so a number kept from one cannot match another by
    // chance.
    EXPECT_NE(other.State(), s);
    EXPECT_NE(other.State(), 0u);
    EXPECT_EQ(w.State(), s);
}

TEST_F(PathWatchTest, EveryChangeOnTheWayIsSeen)
{
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Some of these leave the same text readable at the same path, such as the replaced file or
    // the folder behind a link. Comparing contents would miss them.
    const Case cases[] = {
        {"file written in place", [this] { Put(file, "two\n"); }},
        {"file mode", [this] { ::chmod(file.c_str(), 0666); }},
        {"file removed", [this] { ::unlink(file.c_str()); }},
        {"file renamed", [this] { ::rename(file.c_str(), (file + "1").c_str()); }},
        {"file replaced by a rename over it",
         [this] {
             Put(file + ".new", "one\n");
             ::rename((file + ".new").c_str(), file.c_str());
         }},
        {"second hard link", [this] { ::link(file.c_str(), (dir.Path() + "/x").c_str()); }},
        {"entry added to the folder", [this] { Put(base + "/root/ca.pem", "x"); }},
        {"folder renamed",
         [this] { ::rename((base + "/root").c_str(), (base + "/root.old").c_str()); }},
        {"folder above renamed and replaced by a link",
         [this] {
             const std::string tav = dir.Path() + "/home/.tavoria";
             ::rename(tav.c_str(), (tav + ".old").c_str());
             ::symlink((tav + ".old").c_str(), tav.c_str());
         }},
        {"folder above changed in mode", [this] { ::chmod(base.c_str(), 0777); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, including renamed folders and the link. The hard
        // link x lies outside home and has to go separately, or the next link() to that name would
        // fail.
        fs::remove_all(dir.Path() + "/home");
        fs::remove(dir.Path() + "/x");
        SetUp();
        PathWatch w;
        ASSERT_TRUE(w.Arm({{file, true}, {base + "/root", true}}));
        const uint64_t s = w.State();
        ASSERT_NE(s, 0u);
        c.change();
        EXPECT_EQ(w.State(), 0u);
        EXPECT_EQ(w.State(), 0u);  // stays unarmed until armed again
    }
}

TEST_F(PathWatchTest, WithoutItsContentsAFileWrittenIsNoChange)
{
    PathWatch w;
    ASSERT_TRUE(w.Arm({{file, false}}));
    const uint64_t s = w.State();
    // Only the name is watched here, so a keeper can write to its own file without losing the
    // watch, while the rename below still ends it.
    Put(file, "appended by its keeper\n");
    EXPECT_EQ(w.State(), s);
    ::rename(file.c_str(), (file + "1").c_str());
    EXPECT_EQ(w.State(), 0u);
}

TEST_F(PathWatchTest, AMissingFileIsWatchedForItsCreation)
{
    const std::string missing = base + "/root/new.log";
    PathWatch w;
    ASSERT_TRUE(w.Arm({{missing, false}}));
    const uint64_t s = w.State();
    EXPECT_NE(s, 0u);
    // Even an empty file counts, since the name coming into being is the change.
    Put(missing, "");
    EXPECT_EQ(w.State(), 0u);
    // With its contents watched, what is not there cannot be vouched for.
    EXPECT_FALSE(w.Arm({{base + "/root/absent.pem", true}}));
    EXPECT_EQ(w.State(), 0u);
}

TEST_F(PathWatchTest, ALinkOrAMissingFolderOnTheWayIsNotArmed)
{
    const std::string link = dir.Path() + "/link";
    ASSERT_EQ(::symlink(base.c_str(), link.c_str()), 0);
    PathWatch w;
    // The file exists and can be reached this way, but the path passes through a link, so arming
    // is refused.
    EXPECT_FALSE(w.Arm({{link + "/root/root-certs.pem", true}}));
    EXPECT_EQ(w.State(), 0u);
    EXPECT_FALSE(w.Arm({{dir.Path() + "/nowhere/x.log", false}}));
    EXPECT_FALSE(w.Arm({{"relative/x.log", false}}));
    // This leads to the existing root folder, yet a path with ".." in it is refused, as is the
    // relative one above.
    EXPECT_FALSE(w.Arm({{base + "/../certs/root", true}}));
    EXPECT_EQ(w.State(), 0u);
    // Refused attempts do not spoil the object: a proper path can still be armed afterwards.
    ASSERT_TRUE(w.Arm({{file, true}}));
    EXPECT_NE(w.State(), 0u);
    w.Disarm();
    EXPECT_EQ(w.State(), 0u);
}

}  // namespace
