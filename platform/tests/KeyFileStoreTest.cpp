/*
 * Exercises a store that keeps each secret as the raw bytes of one file in a single directory, and
 * checks what it writes, what it hands back and what it refuses. The directory is state shared by
 * the whole process through KeyFileStore::SetDirectory, so a test that changes it has to set it
 * back. Most tests leave that to a StoreDir object, whose path does not exist until the first Add
 * creates it or the test makes it by hand. Results are then compared with what lstat, a plain read
 * and a directory listing show, so the store is not the only witness to its own work.
 */
#include <gtest/gtest.h>

#include "KeyFileStore.h"
#include "TestSupport.h"
#include "tav_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using platform::KeyFileStore;
using Status = platform::KeyFileStore::Status;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Points the store at a fresh directory for one test and back to the configured one after.
class StoreDir {
public:
    // mTmp is declared before mPath and so is constructed first; swapping the two members would
    // read its path too early. The "keys" folder itself is not made here.
    StoreDir() : mPath(mTmp.Path() + "/keys") { KeyFileStore::SetDirectory(mPath); }
    // The body runs before the members are destroyed, so the store stops using the path before
    // mTmp goes away.
    ~StoreDir() { KeyFileStore::SetDirectory(""); }
    const std::string& Path() const { return mPath; }
    std::string Item(const std::string& name) const { return mPath + "/" + name; }

private:
    testsupport::TempDir mTmp;
    std::string mPath;
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file's
// 0100600 becomes 0600. lstat describes a link itself instead of its target. A failed call is
// recorded but does not stop the test.
unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

using testsupport::ReadFile;

// Hidden files count too, since directory_iterator leaves out only "." and "..", so a forgotten
// temporary file raises the number. A missing directory throws, which fails the test.
int CountEntries(const std::string& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// A leading NUL, a line feed, a carriage return and bytes above 0x7f would be cut or changed by
// code that handled the secret as text.
const Bytes kSecret = {0x00, 0x01, 0xfe, 0xff, 0x7f, 0x80, 0x0a, 0x0d};

}  // namespace

TEST(KeyFileStore, AddGetRemoveRoundTripMakesA0700DirectoryAnd0600File) {
    StoreDir store;
    std::string err;
    ::umask(022);
    // Under the umask 022 set above, default creation modes would end as 0755 and 0644, so the two
    // checks below pass only if the store asks for tighter ones.
    ASSERT_EQ(KeyFileStore::Add("Tavoria-DataKey", kSecret, err), Status::Ok) << err;
    EXPECT_EQ(Mode(store.Path()), 0700u);
    EXPECT_EQ(Mode(store.Item("Tavoria-DataKey")), 0600u);
    // The file holds the raw bytes and nothing else.
    std::string raw = ReadFile(store.Item("Tavoria-DataKey"));
    EXPECT_EQ(Bytes(raw.begin(), raw.end()), kSecret);
    // No temporary file is left behind.
    EXPECT_EQ(CountEntries(store.Path()), 1);

    Bytes got;
    ASSERT_EQ(KeyFileStore::Get("Tavoria-DataKey", got, err), Status::Ok) << err;
    EXPECT_EQ(got, kSecret);
    ASSERT_EQ(KeyFileStore::Remove("Tavoria-DataKey", err), Status::Ok) << err;
    EXPECT_EQ(KeyFileStore::Get("Tavoria-DataKey", got, err), Status::NotFound);
    // The earlier Get left the secret in this buffer, so an empty result shows that a failed Get
    // clears its output.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(KeyFileStore::Remove("Tavoria-DataKey", err), Status::NotFound);
}

TEST(KeyFileStore, AnExistingItemIsNeverReplaced) {
    StoreDir store;
    std::string err;
    ASSERT_EQ(KeyFileStore::Add("k", kSecret, err), Status::Ok);
    const Bytes other = {1, 2, 3};
    EXPECT_EQ(KeyFileStore::Add("k", other, err), Status::Duplicate);
    EXPECT_NE(err.find("already exists"), std::string::npos) << err;
    Bytes got;
    ASSERT_EQ(KeyFileStore::Get("k", got, err), Status::Ok);
    EXPECT_EQ(got, kSecret);
    // A refused Add must also clean up: one entry means that no temporary file stayed beside the
    // item.
    EXPECT_EQ(CountEntries(store.Path()), 1);
}

TEST(KeyFileStore, UnsafeNamesAreRefusedBeforeAnyFileIsTouched) {
    StoreDir store;
    // The name with a NUL needs its explicit length of 3; built from the literal alone, the string
    // would end at the NUL and become the acceptable name "a".
    const std::string cases[] = {
        "",                       // empty
        ".",                      // the directory itself
        "..",                     // its parent
        ".hidden",                // would collide with temporary names
        "a/b",                    // leaves the directory
        "../escape",              // leaves the directory
        std::string("a\0b", 3),   // NUL cuts the name
        "a\nb",                   // control character
        "a b",                    // blank
        std::string(129, 'a'),    // longer than kMaxNameLength
    };
    for (const auto& name : cases) {
        std::string err;
        Bytes got;
        EXPECT_EQ(KeyFileStore::Add(name, kSecret, err), Status::BadName) << name;
        EXPECT_EQ(KeyFileStore::Get(name, got, err), Status::BadName) << name;
        EXPECT_EQ(KeyFileStore::Remove(name, err), Status::BadName) << name;
    }
    EXPECT_FALSE(fs::exists(store.Path()));  // not even the directory was made
    // 128 characters is the longest accepted name; the list above holds the first refused length,
    // 129.
    EXPECT_TRUE(KeyFileStore::IsSafeName(std::string(128, 'a')));
    EXPECT_TRUE(KeyFileStore::IsSafeName("Tavoria-DataKey_2.v1"));
}

TEST(KeyFileStore, DirectoryWithGroupOrOtherAccessIsRefused) {
    StoreDir store;
    ASSERT_EQ(::mkdir(store.Path().c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask, so chmod sets the exact bits. The owner is right and
    // only the group bits are wrong, which leaves the mode as the reason to refuse.
    ASSERT_EQ(::chmod(store.Path().c_str(), 0750), 0);
    std::string err;
    EXPECT_EQ(KeyFileStore::Add("k", kSecret, err), Status::Refused);
    EXPECT_NE(err.find("0750"), std::string::npos) << err;
    EXPECT_EQ(CountEntries(store.Path()), 0);  // nothing written
}

TEST(KeyFileStore, ItemWithGroupAccessOrOfAnotherKindIsRefused) {
    StoreDir store;
    std::string err;
    ASSERT_EQ(KeyFileStore::Add("k", kSecret, err), Status::Ok);
    ASSERT_EQ(::chmod(store.Item("k").c_str(), 0640), 0);
    Bytes got;
    EXPECT_EQ(KeyFileStore::Get("k", got, err), Status::Refused);
    EXPECT_NE(err.find("0640"), std::string::npos) << err;
    EXPECT_TRUE(got.empty());

    // Mode 0700 gives nothing to group or others, so this entry has to be refused for being a
    // directory.
    ASSERT_EQ(::mkdir(store.Item("d").c_str(), 0700), 0);
    EXPECT_EQ(KeyFileStore::Get("d", got, err), Status::Refused);

    // A file far larger than any key is not read.
    {
        // One byte over the limit is the smallest size to refuse. The inner scope closes the
        // stream, so the whole file is on disk before Get looks at it.
        std::ofstream big(store.Item("big"), std::ios::binary);
        big << std::string(KeyFileStore::kMaxItemBytes + 1, 'x');
    }
    ::chmod(store.Item("big").c_str(), 0600);
    EXPECT_EQ(KeyFileStore::Get("big", got, err), Status::Refused);
}

TEST(KeyFileStore, APlantedLinkIsNeitherFollowedNorReplaced) {
    StoreDir store;
    testsupport::TempDir elsewhere;
    const std::string target = elsewhere.Path() + "/target";
    { std::ofstream(target) << "untouched"; }
    ::chmod(target.c_str(), 0600);
    // The directory is made by hand because the link must be in place before the first Add.
    ASSERT_EQ(::mkdir(store.Path().c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), store.Item("k").c_str()), 0);

    std::string err;
    EXPECT_EQ(KeyFileStore::Add("k", kSecret, err), Status::Duplicate);
    EXPECT_EQ(ReadFile(target), "untouched");
    Bytes got;
    // The target is a regular file with mode 0600, so following the link would lead to an
    // acceptable item; Get has to notice the link itself.
    EXPECT_EQ(KeyFileStore::Get("k", got, err), Status::Refused);
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(CountEntries(store.Path()), 1);  // only the link; no temporary left
}

TEST(KeyFileStore, AStoreDirectoryThatIsALinkIsRefused) {
    testsupport::TempDir tmp;
    const std::string real = tmp.Path() + "/real";
    const std::string link = tmp.Path() + "/keys";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // No StoreDir here, as the store path must be a link. The ASSERTs above return before this
    // change, and the EXPECT below does not return on failure, so the reset is still reached.
    KeyFileStore::SetDirectory(link);
    std::string err;
    EXPECT_EQ(KeyFileStore::Add("k", kSecret, err), Status::Refused);
    KeyFileStore::SetDirectory("");
    EXPECT_EQ(CountEntries(real), 0);
}

TEST(KeyFileStore, DirectoryDefaultsToTheConfiguredOne) {
    KeyFileStore::SetDirectory("");
    EXPECT_EQ(KeyFileStore::Directory(), TAV_KEYSTORE_DIR);
}

// Owners can only be changed by root.
TEST(SysKeyFileStore, DirectoryOrItemOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    StoreDir store;
    std::string err;
    ASSERT_EQ(KeyFileStore::Add("k", kSecret, err), Status::Ok);

    // Root can read the file whoever owns it, so the refusal has to come from the store's own look
    // at the owner. The item is tested first, while its directory still belongs to root.
    ASSERT_EQ(::chown(store.Item("k").c_str(), 65534, 65534), 0);
    Bytes got;
    EXPECT_EQ(KeyFileStore::Get("k", got, err), Status::Refused);
    EXPECT_NE(err.find("owned by uid 65534"), std::string::npos) << err;

    ASSERT_EQ(::chown(store.Path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(KeyFileStore::Add("k2", kSecret, err), Status::Refused);
    EXPECT_NE(err.find("owned by uid 65534"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(store.Item("k2")));
    EXPECT_EQ(CountEntries(store.Path()), 1);
    EXPECT_EQ(KeyFileStore::Remove("k", err), Status::Refused);
    EXPECT_TRUE(fs::exists(store.Item("k")));
}

TEST(KeyFileStore, ALeftOverTemporaryFileDoesNotBlockLaterAdds) {
    StoreDir store;
    std::string err;
    // This Add creates the directory that the leftover file is then written into.
    ASSERT_EQ(KeyFileStore::Add("a", kSecret, err), Status::Ok);
    // What a crash between create and rename could leave: hidden files that are never items.
    { std::ofstream(store.Item(".k.0000000000000000")) << "partial"; }
    for (int i = 0; i < 3; ++i) {
        const std::string name = "k" + std::to_string(i);
        EXPECT_EQ(KeyFileStore::Add(name, kSecret, err), Status::Ok) << err;
    }
    Bytes got;
    EXPECT_EQ(KeyFileStore::Get(".k.0000000000000000", got, err), Status::BadName);
}
