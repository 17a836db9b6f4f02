// File facts, directories, listings, removal and home directories of OsUtils, on real files in
// temporary directories. Suites named Sys* hand files to the unprivileged user "nobody" (uid
// 65534) and need root.

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "Log.h"
#include "OsUtils.h"
#include "TestSupport.h"

namespace {

constexpr unsigned kNobody = 65534;

// Sets (or unsets) one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : mName(name) {
        if (const char* old = std::getenv(name))
            mOld = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (mOld)
            setenv(mName.c_str(), mOld->c_str(), 1);
        else
            unsetenv(mName.c_str());
    }

private:
    std::string mName;
    std::optional<std::string> mOld;
};

// Sets the file-creation mask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t m) : mOld(umask(m)) {}
    ~Umask() { umask(mOld); }

private:
    mode_t mOld;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using testsupport::ReadFile;

struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

mode_t ModeOf(const std::string& path) {
    return Lstat(path).st_mode & 07777;
}

void SetMTime(const std::string& path, time_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

std::vector<std::string> Names(const std::set<tavFileInfo>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
        out.push_back(f.mName);
    return out;
}

std::vector<std::string> Names(const std::set<tavDirInfo>& dirs) {
    std::vector<std::string> out;
    for (const auto& d : dirs)
        out.push_back(d.mName);
    return out;
}

using V = std::vector<std::string>;

// Records what passes the process log while it lives.
class LogRecorder : public Log::Listener {
public:
    LogRecorder() { logger.SetListener(this); }
    ~LogRecorder() override { logger.SetListener(nullptr); }
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        lines.push_back(Log::LogLevelToString(level) + ": " + text);
    }
    std::vector<std::string> lines;
};

}  // namespace

// ---------------------------------------------------------------- file facts

TEST(OsUtilsFiles, GetFTypeReportsEachKindFromLstat) {
    testsupport::TempDir t;
    const std::string d = t.Path();
    WriteFile(d + "/file", "abc");
    ASSERT_EQ(0, mkdir((d + "/dir").c_str(), 0755));
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("dir", (d + "/linkdir").c_str()));
    ASSERT_EQ(0, symlink("file", (d + "/linkfile").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (d + "/dangling").c_str()));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sp = d + "/sock";
    ASSERT_LT(sp.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    close(s);

    struct Case {
        std::string path;
        int type;        // expected FType
        bool directory;  // expected CheckDirectory
        bool exists;     // expected FileExists (stat follows links)
    } cases[] = {
        {d + "/missing", -1, false, false},
        {d + "/dir", 3, true, true},
        {d + "/fifo", 4, false, true},
        {d + "/linkdir", 5, true, true},
        {d + "/linkfile", 5, true, true},   // a link counts as a directory, whatever it points to
        {d + "/dangling", 5, true, false},  // stat fails, lstat does not
        {d + "/file", 6, false, true},
        {d + "/sock", 7, false, true},
        {"/dev/null", 2, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, OsUtils::GetFType(c.path)) << c.path;
        EXPECT_EQ(c.directory, OsUtils::CheckDirectory(c.path)) << c.path;
        EXPECT_EQ(c.exists, OsUtils::FileExists(c.path)) << c.path;
    }
}

TEST(OsUtilsFiles, SizeTimeOwnerAndTouch) {
    testsupport::TempDir t;
    const std::string f = t.Path() + "/f";
    WriteFile(f, "12345");
    SetMTime(f, 1700000000);
    EXPECT_EQ(5, OsUtils::GetFSize(f));
    EXPECT_EQ(1700000000, OsUtils::GetFModTime(f));
    EXPECT_EQ(0, OsUtils::GetFSize(t.Path() + "/none"));
    EXPECT_EQ(0, OsUtils::GetFModTime(t.Path() + "/none"));

    unsigned uid = 77, gid = 78;
    EXPECT_FALSE(OsUtils::GetUidGid(t.Path() + "/none", uid, gid));
    EXPECT_EQ(77u, uid);  // untouched on failure
    EXPECT_EQ(78u, gid);
    EXPECT_TRUE(OsUtils::GetUidGid(f, uid, gid));
    EXPECT_EQ(getuid(), uid);

    // Touch keeps the access time's whole seconds and zeroes the microseconds.
    timespec ts[2] = {{1600000000, 123456789}, {1700000000, 5}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, f.c_str(), ts, 0));
    OsUtils::Touch(f, 1650000000);
    struct stat st = Lstat(f);
    EXPECT_EQ(1650000000, st.st_mtim.tv_sec);
    EXPECT_EQ(0, st.st_mtim.tv_nsec);
    EXPECT_EQ(1600000000, st.st_atim.tv_sec);
    EXPECT_EQ(0, st.st_atim.tv_nsec);
}

TEST(OsUtilsFiles, GetUserGroupIdFromPasswordDatabase) {
    int uid = 5, gid = 5;
    EXPECT_TRUE(OsUtils::GetUserGroupId("nobody", uid, gid));
    EXPECT_EQ(65534, uid);
    EXPECT_EQ(65534, gid);
    EXPECT_FALSE(OsUtils::GetUserGroupId("no-such-user-tav", uid, gid));
    EXPECT_EQ(0, uid);
    EXPECT_EQ(0, gid);
}

TEST(OsUtilsFiles, DiskSpaceUsedIsAPercentage) {
    unsigned short p = OsUtils::GetPercentDiskSpaceUsed("/");
    EXPECT_LE(p, 100);
}

// ---------------------------------------------------------------- directories

TEST(SysOsUtilsFiles, MakeDirMakesMissingLevelsForTheHomeUser) {
    testsupport::TempDir t;
    Umask mask(022);
    EnvVar home("HOME", t.Path() + "/users/nobody");  // the last component names the owner
    const std::string a = t.Path() + "/a";
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));

    EXPECT_TRUE(OsUtils::MakeDir(a + "/b/c/", 0700));
    for (const std::string& p : {a + "/b", a + "/b/c"}) {
        struct stat st = Lstat(p);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(0700u, st.st_mode & 07777) << p;
        EXPECT_EQ(kNobody, st.st_uid) << p;
        EXPECT_EQ(kNobody, st.st_gid) << p;
    }
    EXPECT_EQ(0u, Lstat(a).st_uid);  // what existed is left as it was

    // The mode is exactly the one given, whatever the creation mask.
    EXPECT_TRUE(OsUtils::MakeDir(a + "/m", 0775));
    EXPECT_EQ(0775u, ModeOf(a + "/m"));
}

TEST(SysOsUtilsFiles, MakeDirOwnerFallsBackToRootForUnknownHomeUser) {
    testsupport::TempDir t;
    EnvVar home("HOME", "/home/no-such-user-tav");
    ASSERT_EQ(0, chown(t.Path().c_str(), kNobody, kNobody));
    ASSERT_TRUE(OsUtils::MakeDir(t.Path() + "/x", 0700));
    EXPECT_EQ(0u, Lstat(t.Path() + "/x").st_uid);
}

// Whether the user database's file is opened while body runs, seen by the kernel.
bool OpensPasswdFile(const std::function<void()>& body) {
    const int opens = testsupport::OpensOf("/etc/passwd", body);
    EXPECT_GE(opens, 0) << "no inotify watch on /etc/passwd";
    return opens > 0;
}

TEST(SysOsUtilsFiles, MakeDirOfAFolderThatExistsAsksNoUserDatabase) {
    testsupport::TempDir t;
    EnvVar home("HOME", t.Path() + "/users/nobody");
    const std::string a = t.Path() + "/a";
    // Making a folder asks who the home's user is (the watch sees it)...
    EXPECT_TRUE(OpensPasswdFile([&] { EXPECT_TRUE(OsUtils::MakeDir(a + "/b", 0700)); }));
    EXPECT_EQ(kNobody, Lstat(a + "/b").st_uid);
    // ...finding it there asks nothing, answers as before and leaves it as it was.
    ASSERT_EQ(0, chmod((a + "/b").c_str(), 0750));
    EXPECT_FALSE(OpensPasswdFile([&] {
        EXPECT_TRUE(OsUtils::MakeDir(a + "/b", 0700));
        EXPECT_TRUE(OsUtils::MakeDir(a + "/b/", 0700));
    }));
    EXPECT_EQ(0750u, ModeOf(a + "/b"));
    EXPECT_EQ(kNobody, Lstat(a + "/b").st_uid);
    // A file where the folder should be is still refused.
    WriteFile(t.Path() + "/f", "");
    EXPECT_FALSE(OsUtils::MakeDir(t.Path() + "/f", 0700));
}

TEST(OsUtilsFiles, MakeDirRefusesFilesAndTopLevelPaths) {
    testsupport::TempDir t;
    WriteFile(t.Path() + "/f", "");
    EXPECT_FALSE(OsUtils::MakeDir(t.Path() + "/f", 0700));
    EXPECT_FALSE(OsUtils::MakeDir(t.Path() + "/f/sub", 0700));
    // Directly under the root the parent is the empty path: nothing is made.
    const std::string top = "/tav-makedir-" + testsupport::UniqueSuffix();
    EXPECT_FALSE(OsUtils::MakeDir(top, 0700));
    EXPECT_EQ(-1, OsUtils::GetFType(top));
    // A link in a folder that others may change is never taken for a folder.
    ASSERT_EQ(0, symlink("f", (t.Path() + "/l").c_str()));
    EXPECT_FALSE(OsUtils::MakeDir(t.Path() + "/l", 0700));
    EXPECT_TRUE(OsUtils::MakeDir(t.Path() + "///", 0700));
}

TEST(SysOsUtilsFiles, CreateDirectoryWithBackslashesAndExactLastMode) {
    testsupport::TempDir t;
    Umask mask(077);
    std::string win = t.Path();
    for (char& c : win)
        if (c == '/')
            c = '\\';
    EXPECT_TRUE(OsUtils::CreateDirectory(win + "\\x\\y", "nobody"));
    const std::string x = t.Path() + "/x", y = x + "/y";
    EXPECT_EQ(0750u, ModeOf(x));  // every level exactly 0750, whatever the creation mask
    EXPECT_EQ(0750u, ModeOf(y));
    for (const std::string& p : {x, y}) {
        EXPECT_EQ(kNobody, Lstat(p).st_uid) << p;
        EXPECT_EQ(kNobody, Lstat(p).st_gid) << p;
    }
    EXPECT_EQ(0u, Lstat(t.Path()).st_uid);

    // Mixed and doubled separators and a trailing one.
    EXPECT_TRUE(OsUtils::CreateDirectory(t.Path() + "//p\\q/", "nobody"));
    EXPECT_EQ(3, OsUtils::GetFType(t.Path() + "/p/q"));
    // Existing directories are accepted as they are; a link is not a directory.
    EXPECT_TRUE(OsUtils::CreateDirectory(x, "nobody"));
    ASSERT_EQ(0, symlink("x", (t.Path() + "/lx").c_str()));
    EXPECT_FALSE(OsUtils::CreateDirectory(t.Path() + "/lx", "nobody"));
}

TEST(SysOsUtilsFiles, CreateDirectoryUserFromEnvironment) {
    testsupport::TempDir t;
    {
        EnvVar user("USER", std::nullopt);
        EnvVar username("USERNAME", "nobody");
        EXPECT_TRUE(OsUtils::CreateDirectory(t.Path() + "/u", ""));
    }
    EXPECT_EQ(kNobody, Lstat(t.Path() + "/u").st_uid);
    {
        EnvVar user("USER", std::nullopt);
        EnvVar username("USERNAME", std::nullopt);
        EXPECT_TRUE(OsUtils::CreateDirectory(t.Path() + "/n", ""));  // no user: no owner change
    }
    EXPECT_EQ(0u, Lstat(t.Path() + "/n").st_uid);
    EXPECT_EQ(0750u, ModeOf(t.Path() + "/n"));
}

TEST(OsUtilsFiles, CreateDirectoryStopsAtAFile) {
    testsupport::TempDir t;
    WriteFile(t.Path() + "/f", "");
    EXPECT_FALSE(OsUtils::CreateDirectory(t.Path() + "/f/a/b", ""));
    EXPECT_FALSE(OsUtils::CreateDirectory(t.Path() + "/f", ""));
    EXPECT_EQ(-1, OsUtils::GetFType(t.Path() + "/f/a"));
    // A relative name without separators.
    ASSERT_EQ(0, chdir(t.Path().c_str()));
    EXPECT_TRUE(OsUtils::CreateDirectory("plain", ""));
    ASSERT_EQ(0, chdir("/"));
    EXPECT_EQ(3, OsUtils::GetFType(t.Path() + "/plain"));
}

// ---------------------------------------------------------------- owner and mode changes

TEST(SysOsUtilsFiles, ChownAndChmodNeverFollowALink) {
    testsupport::TempDir t;
    testsupport::TempDir outside;
    const std::string target = outside.Path() + "/secret";
    WriteFile(target, "x");
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    const std::string link = t.Path() + "/planted";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));

    OsUtils::Chown(link, "nobody");
    EXPECT_EQ(0u, Lstat(target).st_uid);        // the target outside is unchanged
    EXPECT_EQ(kNobody, Lstat(link).st_uid);     // the link itself changed owner
    EXPECT_EQ(-1, OsUtils::Chmod(link, 0666));  // no mode for a link
    EXPECT_EQ(0600u, ModeOf(target));

    // The operations work on the path itself.
    const std::string f = t.Path() + "/own";
    WriteFile(f, "");
    OsUtils::Chown(f, "nobody");
    EXPECT_EQ(kNobody, Lstat(f).st_uid);
    EXPECT_EQ(0, OsUtils::Chmod(f, 0640));
    EXPECT_EQ(0640u, ModeOf(f));
    OsUtils::Chown(f, "no-such-user-tav");  // unknown user: nothing happens
    EXPECT_EQ(kNobody, Lstat(f).st_uid);
}

TEST(SysOsUtilsFiles, DirectoryMakersLeaveAPlantedLinkAndItsTargetAlone) {
    testsupport::TempDir t;
    testsupport::TempDir outside;
    EnvVar home("HOME", "/home/nobody");
    ASSERT_EQ(0, chmod(outside.Path().c_str(), 0700));
    const std::string link = t.Path() + "/store";
    ASSERT_EQ(0, symlink(outside.Path().c_str(), link.c_str()));

    EXPECT_FALSE(OsUtils::CreateDirectory(link, "nobody"));
    EXPECT_FALSE(OsUtils::MakeDir(link, 0777));
    EXPECT_FALSE(OsUtils::MakeDir(link + "/sub", 0777));
    struct stat st = Lstat(outside.Path());
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// ---------------------------------------------------------------- listings

class OsUtilsListing : public ::testing::Test {
protected:
    void SetUp() override {
        d = t.Path() + "/dir";
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
        WriteFile(d + "/f", "1234");
        WriteFile(d + "/sub/g", "");
        ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
        ASSERT_EQ(0, symlink("sub", (d + "/lsub").c_str()));
    }
    testsupport::TempDir t;
    std::string d;
};

TEST_F(OsUtilsListing, NamesRelativeToRootOrFull) {
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    ASSERT_EQ(0, chdir(t.Path().c_str()));
    OsUtils::GetFiles("", "dir", files, dirs, true, "", 0);
    ASSERT_EQ(0, chdir("/"));
    // Keys: dir/f, dir/lsub, dir/sub/g. The FIFO and "." and ".." never appear; the link to a
    // directory is a file and is not followed (no dir/lsub/g).
    EXPECT_EQ((V{"dir/f", "dir/lsub", "dir/sub/g"}), Names(files));
    EXPECT_EQ((V{"dir/sub"}), Names(dirs));

    files.clear();
    dirs.clear();
    OsUtils::GetFiles(d, "", files, dirs, true, "", 0);
    EXPECT_EQ((V{"f", "lsub", "sub/g"}), Names(files));
    EXPECT_EQ((V{"sub"}), Names(dirs));

    // Fields of the records.
    auto f = std::find_if(files.begin(), files.end(), [](auto& r) { return r.mName == "f"; });
    EXPECT_EQ(4, f->mSize);
    EXPECT_EQ("", f->mLinkTarget);
    EXPECT_EQ(OsUtils::GetFModTime(d + "/f"), f->mModTime);
    auto l = std::find_if(files.begin(), files.end(), [](auto& r) { return r.mName == "lsub"; });
    EXPECT_EQ("sub", l->mLinkTarget);
    EXPECT_EQ(3, l->mSize);  // the link's own size

    // Without recursion only the first level; a missing directory adds nothing.
    files.clear();
    dirs.clear();
    OsUtils::GetFiles(d, "", files, dirs, false, "", 0);
    EXPECT_EQ((V{"f", "lsub"}), Names(files));
    OsUtils::GetFiles(d, "nothing", files, dirs, true, "", 0);
    EXPECT_EQ(2u, files.size());
}

TEST_F(OsUtilsListing, FilterSkipsNamesThatBeginWithIt) {
    WriteFile(d + "/l", "");  // shorter than the filter: kept
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    OsUtils::GetFiles(d, "", files, dirs, true, "ls", 0);
    EXPECT_EQ((V{"f", "l", "sub/g"}), Names(files));
    files.clear();
    dirs.clear();
    OsUtils::GetFiles(d, "", files, dirs, true, "su", 0);  // the directory and all below it
    EXPECT_EQ((V{"f", "l", "lsub"}), Names(files));
    EXPECT_TRUE(dirs.empty());
}

TEST_F(OsUtilsListing, LongLinkTargetIsReadWhole) {
    std::string target(3000, 'x');
    ASSERT_EQ(0, symlink(target.c_str(), (d + "/long").c_str()));
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    OsUtils::GetFiles(d, "", files, dirs, false, "", 0);
    auto l = std::find_if(files.begin(), files.end(), [](auto& r) { return r.mName == "long"; });
    ASSERT_NE(files.end(), l);
    EXPECT_EQ(target, l->mLinkTarget);
}

TEST(OsUtilsFiles, SortOrderZeroByLowerCaseKey) {
    testsupport::TempDir t;
    const std::string d = t.Path();
    WriteFile(d + "/b", "");
    WriteFile(d + "/A", "");
    ASSERT_EQ(0, mkdir((d + "/a").c_str(), 0755));
    WriteFile(d + "/a/x", "");
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    OsUtils::GetFiles(d, "", files, dirs, true, "", 0);
    EXPECT_EQ((V{"A", "a/x", "b"}), Names(files));  // keys a, a/x, b
}

TEST(OsUtilsFiles, NamesDifferingOnlyInCaseAreBothListedAndRemoved) {
    testsupport::TempDir t;
    const std::string d = t.Path() + "/tree";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    WriteFile(d + "/Cert", "1");
    WriteFile(d + "/cert", "2");
    ASSERT_EQ(0, mkdir((d + "/D").c_str(), 0755));
    ASSERT_EQ(0, mkdir((d + "/d").c_str(), 0755));
    for (const char* p : {"/Cert", "/cert", "/D", "/d"})
        SetMTime(d + p, 1700000000);
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    OsUtils::GetFiles(d, "", files, dirs, true, "", 0);
    EXPECT_EQ((V{"Cert", "cert"}), Names(files));
    EXPECT_EQ((V{"D", "d"}), Names(dirs));
    EXPECT_TRUE(OsUtils::RemoveDirectory(d));
    EXPECT_EQ(-1, OsUtils::GetFType(d));
}

TEST(OsUtilsFiles, RecordOrderForEachSortOrder) {
    // Files: name, size, time. Keys are the lower-case names.
    struct F {
        const char* name;
        long long size;
        long time;
    } rows[] = {{"b", 10, 300}, {"C", 10, 100}, {"a", 30, 200}, {"d", 20, 200}};
    auto order = [&](int sortOrder) {
        std::set<tavFileInfo> s;
        for (auto& r : rows)
            s.insert(tavFileInfo(r.name, r.size, r.time, sortOrder));
        return Names(s);
    };
    EXPECT_EQ((V{"a", "b", "C", "d"}), order(0));  // key ascending
    EXPECT_EQ((V{"b", "C", "d", "a"}), order(1));  // size, then key
    EXPECT_EQ((V{"C", "a", "d", "b"}), order(2));  // time, then key
    EXPECT_EQ((V{"d", "C", "b", "a"}), order(3));  // key descending
    EXPECT_EQ((V{"a", "d", "C", "b"}), order(4));  // size descending, then key descending
    EXPECT_EQ((V{"b", "d", "a", "C"}), order(5));  // time descending, then key descending
    EXPECT_EQ(order(0), order(9));

    // Equal keys: modification time decides (ascending for 0, descending for 3).
    std::set<tavFileInfo> s0{tavFileInfo("X", 1, 20, 0), tavFileInfo("x", 1, 10, 0)};
    EXPECT_EQ((V{"x", "X"}), Names(s0));
    std::set<tavFileInfo> s3{tavFileInfo("X", 1, 20, 3), tavFileInfo("x", 1, 10, 3)};
    EXPECT_EQ((V{"X", "x"}), Names(s3));

    // Directories: upper-case keys, so "_" (between "Z" and "a") sorts after letters; sizes do
    // not exist, so 1 and 4 order as 0.
    struct D {
        const char* name;
        long time;
    } drows[] = {{"_x", 100}, {"b", 300}, {"A", 200}};
    auto dorder = [&](int sortOrder) {
        std::set<tavDirInfo> s;
        for (auto& r : drows)
            s.insert(tavDirInfo(r.name, r.time, sortOrder));
        return Names(s);
    };
    EXPECT_EQ((V{"A", "b", "_x"}), dorder(0));
    EXPECT_EQ(dorder(0), dorder(1));
    EXPECT_EQ(dorder(0), dorder(4));
    EXPECT_EQ((V{"_x", "A", "b"}), dorder(2));
    EXPECT_EQ((V{"_x", "b", "A"}), dorder(3));
    EXPECT_EQ((V{"b", "A", "_x"}), dorder(5));
    // For files the key is lower case: "_x" (0x5F) sorts before "a".
    std::set<tavFileInfo> fs{tavFileInfo("A", 0, 0, 0), tavFileInfo("_x", 0, 0, 0)};
    EXPECT_EQ((V{"_x", "A"}), Names(fs));
}

// ---------------------------------------------------------------- removal

TEST(OsUtilsFiles, RemoveDirectoryRemovesEveryLevel) {
    testsupport::TempDir t;
    const std::string tree = t.Path() + "/t";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/d1").c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/d1/d2").c_str(), 0755));
    WriteFile(tree + "/d1/d2/f", "x");
    ASSERT_EQ(0, symlink(t.Path().c_str(), (tree + "/d1/up").c_str()));
    EXPECT_TRUE(OsUtils::RemoveDirectory(tree));
    EXPECT_EQ(-1, OsUtils::GetFType(tree));
    EXPECT_EQ(3, OsUtils::GetFType(t.Path()));  // the link's target is not touched
    EXPECT_FALSE(OsUtils::RemoveDirectory(tree));
}

TEST(OsUtilsFiles, RemDirRFRemovesReadOnlyTree) {
    testsupport::TempDir t;
    testsupport::TempDir outside;
    const std::string tree = t.Path() + "/store";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/d1").c_str(), 0500));
    ASSERT_EQ(0, mkdir((tree + "/d1/d2").c_str(), 0755));
    WriteFile(tree + "/d1/d2/f", "x");
    WriteFile(tree + "/r", "x");
    WriteFile(outside.Path() + "/keep", "keep");
    ASSERT_EQ(0, symlink(outside.Path().c_str(), (tree + "/d1/out").c_str()));
    ASSERT_EQ(0, chmod((tree + "/d1/d2/f").c_str(), 0400));
    ASSERT_EQ(0, chmod((tree + "/r").c_str(), 0444));
    ASSERT_EQ(0, chmod((tree + "/d1/d2").c_str(), 0555));
    EXPECT_TRUE(OsUtils::RemDirRF(tree));
    EXPECT_EQ(-1, OsUtils::GetFType(tree));
    EXPECT_EQ("keep", ReadFile(outside.Path() + "/keep"));
}

TEST(OsUtilsFiles, RemoveLockFilesRemovesOnlyLockFiles) {
    testsupport::TempDir t;
    ASSERT_EQ(0, mkdir((t.Path() + "/s").c_str(), 0755));
    for (const char* n : {"/a.ini.lck", "/s/b.lck", "/.lck", "/lck", "/c.lck.1"})
        WriteFile(t.Path() + n, "1");
    OsUtils::RemoveLockFiles(t.Path());
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    OsUtils::GetFiles(t.Path(), "", files, dirs, true, "", 0);
    // Names are full paths here, so even a file named ".lck" is longer than 4 characters.
    EXPECT_EQ((V{"c.lck.1", "lck"}), Names(files));
}

// The failure path: a non-root caller that owns the files but may not unlink them (the
// directory belongs to root) changes their mode once and leaves them 0600, never 0222.
TEST(SysOsUtilsFiles, RemDirRFFailureLeavesNoWorldWritableFile) {
    testsupport::TempDir t;
    ASSERT_EQ(0, chmod(t.Path().c_str(), 0755));
    const std::string tree = t.Path() + "/store";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
    for (const char* n : {"/a", "/sub/b"}) {
        WriteFile(tree + n, "x");
        ASSERT_EQ(0, chmod((tree + n).c_str(), 0644));
        ASSERT_EQ(0, chown((tree + n).c_str(), kNobody, kNobody));
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        _exit(OsUtils::RemDirRF(tree) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));  // RemDirRF reported the failure
    for (const char* n : {"/a", "/sub/b"}) {
        EXPECT_EQ(6, OsUtils::GetFType(tree + n)) << n;
        EXPECT_EQ(0600u, ModeOf(tree + n)) << n;
    }
}

// ---------------------------------------------------------------- home directories and text

TEST(OsUtilsFiles, HomeConfigAndDataDirectories) {
    struct Case {
        std::optional<std::string> home, appData;
        const char *myHome, *fullHome, *config, *data;
    } cases[] = {
        {"/home/ann", std::nullopt, "/home/ann", "/home/ann", "/home/ann/.tavoria",
         "/home/ann/.tavoria/data"},
        {"/home/ann", "/srv/appdata", "/home/ann", "/home/ann", "/home/ann/.tavoria",
         "/srv/appdata"},
        {std::nullopt, std::nullopt, "~", "", "/.tavoria", "~/.tavoria/data"},
        {std::nullopt, "", "~", "", "/.tavoria", ""},  // a set but empty APPDATA still wins
    };
    for (const auto& c : cases) {
        EnvVar home("HOME", c.home);
        EnvVar appData("APPDATA", c.appData);
        EXPECT_EQ(c.myHome, OsUtils::GetMyHome());
        EXPECT_EQ(c.fullHome, OsUtils::GetMyFullHome());
        EXPECT_EQ(c.config, OsUtils::GetAppConfigDir());
        EXPECT_EQ(c.data, OsUtils::GetAppDataDir());
    }
    EXPECT_EQ("%/gui/data", OsUtils::GetWebDataDir());
}

TEST(OsUtilsFiles, DurationText) {
    struct {
        long seconds;
        const char* text;
    } cases[] = {
        {0, "0 days 00:00:00"},
        {59, "0 days 00:00:59"},
        {86400 + 2 * 3600 + 3 * 60 + 4, "1 days 02:03:04"},
        {86399, "0 days 23:59:59"},
        {400 * 86400L + 36000, "400 days 10:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, OsUtils::TimetToString(c.seconds)) << c.seconds;
}

TEST(OsUtilsFiles, CommaText) {
    struct {
        int n;
        const char* text;
    } cases[] = {
        {0, "0"},       {999, "999"},         {1000, "1,000"},
        {-1000, "-1,000"}, {1234567, "1,234,567"}, {-999, "-999"},
        {100000, "100,000"}, {INT_MAX, "2,147,483,647"}, {INT_MIN, "-2,147,483,648"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, OsUtils::IntToCommaString(c.n)) << c.n;
}

// ---------------------------------------------------------------- file contents in a block

TEST(OsUtilsFiles, PackFromFileAppendsLengthAndBytes) {
    testsupport::TempDir t;
    WriteFile(t.Path() + "/f", "abc");
    Binary b;
    b.WriteByte(0x7E);
    ASSERT_TRUE(OsUtils::PackFromFile(t.Path() + "/f", b));
    const unsigned char expected[] = {
        0x7E,                    // written before
        0x03, 0x00, 0x00, 0x00,  // u32 length 3, little-endian
        'a', 'b', 'c',           // the bytes
    };
    ASSERT_EQ(8u + sizeof expected, b.GetTotalSize());  // behind the 8-byte header
    EXPECT_EQ(0, memcmp(expected, b.GetData() + 8, sizeof expected));
    EXPECT_FALSE(OsUtils::PackFromFile(t.Path() + "/missing", b));
    EXPECT_EQ(8u + sizeof expected, b.GetTotalSize());
}

TEST(OsUtilsFiles, UnPackToFileRoundTripAndTruncatedBlocks) {
    testsupport::TempDir t;
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    WriteFile(t.Path() + "/in", data);
    Binary b;
    ASSERT_TRUE(OsUtils::PackFromFile(t.Path() + "/in", b));
    WriteFile(t.Path() + "/out", std::string(20000, 'z'));  // truncated by the write
    ASSERT_TRUE(OsUtils::UnPackToFile(t.Path() + "/out", b));
    EXPECT_EQ(data, ReadFile(t.Path() + "/out"));

    // Empty file.
    Binary e;
    e.WriteULong(0);
    EXPECT_TRUE(OsUtils::UnPackToFile(t.Path() + "/empty", e));
    EXPECT_EQ("", ReadFile(t.Path() + "/empty"));

    // No length at all.
    Binary none;
    EXPECT_FALSE(OsUtils::UnPackToFile(t.Path() + "/none", none));
    EXPECT_EQ(-1, OsUtils::GetFType(t.Path() + "/none"));
    Binary shortLen;
    shortLen.WriteUShort(5);  // two bytes where four are needed
    EXPECT_FALSE(OsUtils::UnPackToFile(t.Path() + "/none", shortLen));

    // The block announces 5000 bytes and holds 4100: the first piece of 4096 is written, the
    // second cannot be read.
    Binary cut;
    cut.WriteULong(5000);
    std::vector<unsigned char> part(4100, 0x41);
    cut.WriteBytes(part);
    EXPECT_FALSE(OsUtils::UnPackToFile(t.Path() + "/cut", cut));
    EXPECT_EQ(std::string(4096, 'A'), ReadFile(t.Path() + "/cut"));

    // A length far beyond the block.
    Binary huge;
    huge.WriteULong(0xFFFFFFFF);
    huge.WriteByte(1);
    EXPECT_FALSE(OsUtils::UnPackToFile(t.Path() + "/huge", huge));
    EXPECT_EQ("", ReadFile(t.Path() + "/huge"));
}

TEST(SysOsUtilsFiles, UnPackToFileDoesNotWriteThroughAPlantedLink) {
    testsupport::TempDir t;
    testsupport::TempDir outside;
    const std::string target = outside.Path() + "/shadow";
    WriteFile(target, "keep");
    ASSERT_EQ(0, symlink(target.c_str(), (t.Path() + "/cache").c_str()));
    Binary b;
    b.WriteULong(3);
    b.WriteByte('x');
    b.WriteByte('y');
    b.WriteByte('z');
    EXPECT_FALSE(OsUtils::UnPackToFile(t.Path() + "/cache", b));
    EXPECT_EQ("keep", ReadFile(target));
}

// ---------------------------------------------------------------- log lines

TEST(OsUtilsFiles, LogLinesOfFailures) {
    testsupport::TempDir t;
    const std::string missing = t.Path() + "/missing";
    {
        LogRecorder rec;
        OsUtils::Chown(missing, "nobody");
        ASSERT_EQ(1u, rec.lines.size());
        EXPECT_EQ(0u, rec.lines[0].find("ERR: chown failed for [" + missing + "] in file "))
            << rec.lines[0];
        EXPECT_NE(std::string::npos, rec.lines[0].find("OsUtils.cpp at line "));
    }
    {
        WriteFile(t.Path() + "/x.lck", "");
        LogRecorder rec;
        OsUtils::RemoveLockFiles(t.Path());
        EXPECT_EQ((V{"ERR: Removing LCK file: " + t.Path() + "/x.lck"}), rec.lines);
    }
}

// A caller without the right to unlink (the tree belongs to root, the caller is "nobody").
TEST(SysOsUtilsFiles, RemoveDirectoryStopsAtTheFirstFailureAndSaysSo) {
    testsupport::TempDir t;
    ASSERT_EQ(0, chmod(t.Path().c_str(), 0755));
    const std::string tree = t.Path() + "/t";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    WriteFile(tree + "/a", "");
    WriteFile(tree + "/b", "");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        LogRecorder rec;
        bool ok = OsUtils::RemoveDirectory(tree);
        bool line = rec.lines ==
                    V{"ERR: OsUtils::RemoveDirectory - Error removing file: [" + tree + "/a]"};
        _exit(!ok && line ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(6, OsUtils::GetFType(tree + "/b"));
}
