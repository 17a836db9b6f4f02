// The safe path facility for root's files in users' folders, on a real home that belongs to a
// throw-away user, with a root-only folder beside it that must never change. Needs root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostileHome.h"
#include "UserTree.h"

namespace {

using testsupport::HostileHome;
using testsupport::Swapper;

// Sets the creation mask for the life of the object.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

struct stat Lstat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

class SysUserTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        home = std::make_unique<HostileHome>();
        before = home->Snapshot();
    }
    void TearDown() override {
        if (home) {
            EXPECT_EQ(home->Snapshot(), before) << "the root-only folder changed";
        }
    }
    std::string H(const std::string& rel) const { return home->Home() + "/" + rel; }
    std::unique_ptr<HostileHome> home;
    std::string before;
};

TEST_F(SysUserTree, MakesFoldersAndFilesWithExactOwnersAndModesWhateverTheMask) {
    Umask mask(0);
    ASSERT_TRUE(UserTree::MakeDirs(H(".tavoria/logs"), 0750, HostileHome::kUid, HostileHome::kGid));
    for (const char* d : {".tavoria", ".tavoria/logs"}) {
        auto st = Lstat(H(d));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
        EXPECT_EQ(st.st_uid, HostileHome::kUid) << d;
    }
    // An existing folder keeps its owner and mode.
    ASSERT_EQ(::chmod(H(".tavoria").c_str(), 0700), 0);
    ASSERT_TRUE(UserTree::MakeDirs(H(".tavoria/logs"), 0755));
    EXPECT_EQ(Lstat(H(".tavoria")).st_mode & 07777, 0700u);

    ASSERT_TRUE(UserTree::WriteFile(H(".tavoria/a.ini"), "x=1\n", 0640, 0, HostileHome::kGid));
    auto st = Lstat(H(".tavoria/a.ini"));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, HostileHome::kGid);
    std::string text;
    ASSERT_TRUE(UserTree::ReadFile(H(".tavoria/a.ini"), text));
    EXPECT_EQ(text, "x=1\n");

    auto fd = UserTree::OpenFile(H(".tavoria/logs/new.log"), O_WRONLY | O_CREAT | O_APPEND, 0640);
    ASSERT_TRUE(fd.Ok());
    EXPECT_EQ(Lstat(H(".tavoria/logs/new.log")).st_mode & 07777, 0640u);
    EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_TRUE(UserTree::Rename(H(".tavoria/logs/new.log"), H(".tavoria/logs/new.log1")));
    std::vector<UserTree::Entry> entries;
    ASSERT_TRUE(UserTree::List(H(".tavoria/logs"), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "new.log1");
    ASSERT_TRUE(UserTree::RemoveTree(H(".tavoria")));
    EXPECT_NE(::access(H(".tavoria").c_str(), F_OK), 0);
}

// A root folder that is root's already is answered by one resolution: its ancestors are not
// walked again to be "made". Every other state still takes the whole road.
TEST_F(SysUserTree, MakeRootDirOfAFolderThatIsRootsAlreadyMakesNoWalkAboveIt) {
    home->UserDir(".tavoria/certs");
    const std::string certs = H(".tavoria/certs");
    const std::string store = certs + "/root";
    // Made: the parent is walked (opened) to make it.
    EXPECT_GT(testsupport::OpensOf(certs, [&] { EXPECT_TRUE(UserTree::MakeRootDir(store, 0700)); }), 0);
    auto st = Lstat(store);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // There and root's: the same answer, the parent not opened, nothing changed.
    EXPECT_EQ(testsupport::OpensOf(certs, [&] { EXPECT_TRUE(UserTree::MakeRootDir(store, 0700)); }), 0);
    EXPECT_EQ(Lstat(store).st_ino, st.st_ino);
    EXPECT_EQ(Lstat(store).st_mode & 07777, 0700u);
    // Another mode or owner: taken back as before.
    ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
    EXPECT_TRUE(UserTree::MakeRootDir(store, 0700));
    EXPECT_EQ(Lstat(store).st_mode & 07777, 0700u);
    ASSERT_EQ(::chown(store.c_str(), HostileHome::kUid, HostileHome::kGid), 0);
    EXPECT_TRUE(UserTree::MakeRootDir(store, 0700));
    EXPECT_EQ(Lstat(store).st_uid, 0u);
    // A link in its place (even to a folder of root's with that mode) is never taken.
    ASSERT_TRUE(UserTree::RemoveDir(store));
    char rootDir[] = "/tmp/tav-rootdir-XXXXXX";
    ASSERT_NE(::mkdtemp(rootDir), nullptr);
    home->Plant(".tavoria/certs/root", rootDir);
    EXPECT_FALSE(UserTree::MakeRootDir(store, 0700));
    EXPECT_TRUE(S_ISLNK(Lstat(store).st_mode));
    ASSERT_TRUE(UserTree::Unlink(store));
    ASSERT_EQ(::rmdir(rootDir), 0);
    // A link on the way is refused too.
    ASSERT_TRUE(UserTree::RemoveTree(certs));
    home->Plant(".tavoria/certs", home->Target());
    EXPECT_FALSE(UserTree::MakeRootDir(store, 0700));
    ASSERT_TRUE(UserTree::Unlink(certs));
}

// Every operation, with a link planted at every depth of its path, fails and leaves the target
// alone.
TEST_F(SysUserTree, NeverFollowsALinkBelowTheUsersFolder) {
    struct Plant {
        const char* link;  // home-relative place of the link to the target
        const char* path;  // home-relative path the operation is given
    };
    const Plant plants[] = {
        {".tavoria", ".tavoria/passwd"},
        {".tavoria/logs", ".tavoria/logs/passwd"},
        {".tavoria/logs/passwd", ".tavoria/logs/passwd"},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.link);
        home->UserDir(".tavoria/logs");
        const std::string target = std::string(p.link) == p.path ? home->Target() + "/passwd" : home->Target();
        home->Plant(p.link, target);
        const std::string path = H(p.path);
        std::string text;
        EXPECT_FALSE(UserTree::ReadFile(path, text));
        EXPECT_FALSE(UserTree::OpenFile(path, O_WRONLY | O_APPEND).Ok());
        EXPECT_FALSE(UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).Ok());
        EXPECT_FALSE(UserTree::MakeDirs(path + "/x", 0755));
        const bool leafIsLink = std::string(p.link) == p.path;
        // A new file renamed over a link replaces the link itself.
        EXPECT_EQ(UserTree::WriteFile(path, "owned", 0644), leafIsLink);
        if (!leafIsLink) {
            EXPECT_FALSE(UserTree::Unlink(path));
            EXPECT_FALSE(UserTree::Rename(path, H("stolen")));
            std::vector<UserTree::Entry> entries;
            EXPECT_FALSE(UserTree::List(H(p.link), entries));
            EXPECT_FALSE(UserTree::RemoveTree(H(p.link) + "/d"));
        }
        // The link itself, as the last component, is removed as a link.
        EXPECT_TRUE(UserTree::Unlink(H(p.link)));
    }
}

TEST_F(SysUserTree, RefusesWhatIsNotARegularFile) {
    home->UserDir(".tavoria/logs");
    ASSERT_EQ(::mkfifo(H(".tavoria/logs/fifo").c_str(), 0666), 0);
    // Neither the open nor the read may block on the FIFO.
    EXPECT_FALSE(UserTree::OpenFile(H(".tavoria/logs/fifo"), O_RDONLY).Ok());
    EXPECT_FALSE(UserTree::OpenFile(H(".tavoria/logs/fifo"), O_RDWR | O_APPEND).Ok());
    std::string text;
    EXPECT_FALSE(UserTree::ReadFile(H(".tavoria/logs/fifo"), text));
    EXPECT_FALSE(UserTree::OpenFile(H(".tavoria/logs"), O_RDONLY).Ok());
    // A hard link to a root file is not written through.
    ASSERT_EQ(::link((home->Target() + "/secret.key").c_str(), H(".tavoria/logs/hard").c_str()), 0);
    EXPECT_FALSE(UserTree::OpenFile(H(".tavoria/logs/hard"), O_WRONLY | O_APPEND).Ok());
    EXPECT_EQ(errno, EMLINK);
    EXPECT_FALSE(UserTree::OpenFile(H(".tavoria/logs/hard"), O_WRONLY | O_TRUNC).Ok());
    ASSERT_EQ(::unlink(H(".tavoria/logs/hard").c_str()), 0);
    // A file larger than the caller allows is refused.
    home->UserFile(".tavoria/big", std::string(4096, 'x'));
    EXPECT_FALSE(UserTree::ReadFile(H(".tavoria/big"), text, 100));
}

TEST_F(SysUserTree, FollowsLinksOnlyWhereRootAloneCouldHaveMadeThem) {
    // "/bin" is root's link in root's "/": followed. The same kind of link in the user's
    // folder is not.
    EXPECT_TRUE(UserTree::OpenFile("/bin/bash", O_RDONLY).Ok());
    home->Plant("bin", "/usr/bin");
    EXPECT_FALSE(UserTree::OpenFile(H("bin/bash"), O_RDONLY).Ok());
    // ".." never climbs out of the user's folder.
    home->UserDir(".tavoria");
    EXPECT_FALSE(UserTree::MakeDirs(H(".tavoria/../../x"), 0755));
}

// The user swaps ~/.tavoria between a folder and a link to the target as fast as it can while
// root makes folders, writes, renames and removes in it.
TEST_F(SysUserTree, SwapRaceNeverReachesTheTarget) {
    home->UserDir(".tavoria");
    Swapper swapper(H(".tavoria"), home->Target());
    long ops = 0;
    while (swapper.Swaps() < 10000 || ops < 2000) {
        UserTree::MakeDirs(H(".tavoria/d/new"), 0750, HostileHome::kUid, HostileHome::kGid);
        UserTree::WriteFile(H(".tavoria/passwd"), "owned\n", 0644);
        UserTree::OpenFile(H(".tavoria/secret.key"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        UserTree::Rename(H(".tavoria/passwd"), H(".tavoria/HKCU_registry.ini"));
        UserTree::Unlink(H(".tavoria/root.pem"));
        UserTree::RemoveTree(H(".tavoria/d"));
        ++ops;
    }
    swapper.Stop();
    EXPECT_GE(swapper.Swaps(), 10000);
}

}  // namespace
