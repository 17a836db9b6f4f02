// The record caches on disk: modes and owner, the cache-version wipe, names from outside that
// must not leave the cache roots, links planted by the user, removed groups after a restart,
// stale accounts, peer cards, avatar time stamps and the stored device ids.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "AccountInfo.h"
#include "BaseOsUtils.h"
#include "DeviceInfo.h"
#include "DomainGroup.h"
#include "DomainInfo.h"
#include "HostileHome.h"
#include "PeerUserInfo.h"
#include "RecordCache.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"
#include "UserTree.h"

namespace {

namespace fs = std::filesystem;
using namespace recordtest;

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone. Any failure of the call, not just a missing file, reads as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, so callers that index into the result have
// to check its size first.
std::string ReadAllBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the whole block of path to target with its last n payload bytes dropped (the header's
// length follows, so the file is still read as a whole block).
void WriteCutBlock(const std::string& path, const std::string& target, std::size_t n) {
    // The whole source is in memory before target is opened and truncated, so path and target may
    // be the same file, as in AvatarTimeStamps. n must leave at least the four length bytes that
    // are rewritten below.
    std::string whole = ReadAllBytes(path);
    std::string cut = whole.substr(0, whole.size() - n);
    unsigned int length = static_cast<unsigned int>(cut.size());
    // The length goes into the first four bytes, lowest byte first, and counts the header too. A
    // block cut to 300 bytes (0x12c) starts with 2c 01 00 00. Without this the file would be
    // shorter than its own header says, which is a different failure from a payload that ends
    // early.
    for (int i = 0; i < 4; ++i) cut[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << cut;
}

// The default content is no valid block. It serves tests that ask only whether a file is there,
// while a test of a broken record passes its own garbage.
void MakeFile(const std::string& path, const std::string& content = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
}

// The member list is the same for each group, so a test that must tell the copy in memory from the
// copy on disk has to change members itself, as the one with "kept" does.
DomainGroup Group(const std::string& user, const std::string& name) {
    DomainGroup g;
    g.user = user;
    g.name = name;
    g.members = "bob.acme.tcom";
    return g;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own TempHome and
// starts without cache files or settings from the test before.
class RecordCacheFiles : public ::testing::Test {
protected:
    // The settings file is placed under the temporary home before any record code runs, so stored
    // values such as CacheVersion and DeviceId land there too.
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(home.Path() + "/.tavoria/HKCU_registry.ini");
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        // hadUser keeps a variable that was not set apart from one that was set to an empty text.
        if (const char* user = std::getenv("USER")) {
            hadUser = true;
            oldUser = user;
        }
    }
    // The environment belongs to the whole process, so a USER changed by one test would reach the
    // tests after it. A variable that was missing before is removed again and not left empty.
    void TearDown() override {
        if (hadUser)
            ::setenv("USER", oldUser.c_str(), 1);
        else
            ::unsetenv("USER");
    }
    std::string Cache() const { return home.Path() + "/.tavoria/cache"; }
    // Domain groups have a root of their own beside the one of the other records. That is why the
    // version wipe, which removes the folder given by Cache(), leaves them in place.
    std::string Groups() const { return home.Path() + "/SORVANE_ROOT/cache"; }

    testsupport::TempHome home;
    bool hadUser = false;
    std::string oldUser;
};

// Five records are written through five different calls, then each file and its folders are
// checked the same way. Giving files to another account needs privileges, so this passes only for
// a process that may do so, such as root, or one already running as nobody.
TEST_F(RecordCacheFiles, FilesAreWholeBlocksOfMode0700HandedToTheUser) {
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::setenv("USER", "nobody", 1);

    AccountInfo account;
    // The mixed case is deliberate: the paths below expect the folder alice.acme.tcom, while the
    // group file keeps its capital in Sales.
    account.mPeerSecurity.UserName = "Alice.Acme.tcom";
    account.mDomainGroups["Sales"] = Group("alice.acme.tcom", "Sales");
    account.WriteAll();
    DomainInfo domain;
    domain.domain = "Acme.tcom";
    // False is what a successful write returns here, and the loop below proves that the file
    // exists. PeerUserInfo::Write also reports success with false.
    EXPECT_FALSE(domain.WriteToCache());
    PeerUserInfo card;
    EXPECT_FALSE(card.Write(DomainName("alice.acme.tcom"), DomainName("Bob.acme.tcom")));
    std::map<DomainName, TimeClass> avatars{{DomainName("bob.acme.tcom"), TimeClass()}};
    AccountInfo::PutAvatarTimeStamps(avatars);

    const std::string files[] = {
        Cache() + "/alice.acme.tcom/PeerSecurity",
        Groups() + "/alice.acme.tcom/DomainGroups/Sales",
        Cache() + "/DomainInfos/acme.tcom",
        Cache() + "/alice.acme.tcom/PeerUserInfos/bob.acme.tcom",
        Cache() + "/avatar-time-stamps",
    };
    for (const std::string& path : files) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        // The mask 07777 takes in the setuid, setgid and sticky bits as well as the permissions,
        // so a file with any of those set would fail too.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
        // A whole block: its header's length is the file's size, its version 11.
        std::string bytes = ReadAllBytes(path);
        // This has to stop the test, because bytes 0 to 3 and byte 6 are indexed next.
        ASSERT_GE(bytes.size(), 8u) << path;
        // The casts to unsigned char come before the shifts because plain char may be signed, and
        // a byte such as 0xf0 would then spread ones over the higher bits. Bytes 2c 01 00 00 give
        // 0x12c, that is 300. The top byte is widened to unsigned int so that its shift cannot
        // reach the sign bit of an int.
        unsigned int length = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
                              static_cast<unsigned char>(bytes[2]) << 16 |
                              static_cast<unsigned int>(static_cast<unsigned char>(bytes[3])) << 24;
        EXPECT_EQ(length, bytes.size()) << path;
        EXPECT_EQ(bytes[6], 11) << path;
    }
    // Folders get 0750 where files get 0700, and they too must belong to the user and not to the
    // process that made them.
    for (const std::string& folder : {Cache() + "/alice.acme.tcom", Cache() + "/DomainInfos",
                                      Groups() + "/alice.acme.tcom/DomainGroups"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << folder;
    }
    // A finished write leaves no temporary file beside the record.
    EXPECT_FALSE(Exists(Cache() + "/alice.acme.tcom/PeerSecurity.tmp"));
}

// The stored version is compared with 3: anything lower, or no stored value, removes the cache and
// stores 3, while 3 and 4 leave both the cache and the number alone. Stored 2 thus ends as wiped
// with 3 stored, and stored 4 stays 4.
TEST_F(RecordCacheFiles, OldCacheVersionsWipeTheCacheOnce) {
    struct Case {
        // False means that no version is written at all, which must act like a stored 0.
        bool stored;
        unsigned int version;
        bool wiped;
    };
    for (const Case c : {Case{false, 0, true}, Case{true, 0, true}, Case{true, 1, true}, Case{true, 2, true},
                         Case{true, 3, false}, Case{true, 4, false}}) {
        std::string key = BaseOsUtils::GetDefaultHKey();
        // This removes the settings file together with the cache, so a version stored by the
        // previous case cannot leak into this one.
        fs::remove_all(home.Path() + "/.tavoria");
        if (c.stored)
            BaseOsUtils::SetRegistryULong(key, BaseOsUtils::ServiceSettingsKey, "CacheVersion", c.version);
        MakeFile(Cache() + "/alice.acme.tcom/PeerSecurity");
        MakeFile(Groups() + "/alice.acme.tcom/DomainGroups/Sales");
        AccountInfo::CheckCacheVersion();
        // The cache folder itself is expected to go, not just its content.
        EXPECT_EQ(Exists(Cache()), !c.wiped) << c.version;
        EXPECT_TRUE(Exists(Groups() + "/alice.acme.tcom/DomainGroups/Sales"));
        // The fallback of 0 differs from the expected 3, so a version that was not stored after a
        // wipe shows up as a failure.
        unsigned int now = 0;
        BaseOsUtils::GetRegistryULong(key, BaseOsUtils::ServiceSettingsKey, "CacheVersion", now, 0);
        EXPECT_EQ(now, c.wiped ? 3u : c.version);
        if (c.wiped) {
            MakeFile(Cache() + "/alice.acme.tcom/PeerSecurity");
            // If the first call wiped without storing 3, this second call would wipe again and the
            // file just made would be lost.
            AccountInfo::CheckCacheVersion();  // the next start keeps the cache
            EXPECT_TRUE(Exists(Cache() + "/alice.acme.tcom/PeerSecurity"));
        }
    }
}

// Every file below the home lies in one of the two cache roots (or is the settings file).
void ExpectEverythingInsideTheRoots(const std::string& home) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.is_directory())
            continue;
        std::string path = entry.path().string();
        // Calling rfind with position 0 and comparing with 0 tests for a prefix. The slash at the
        // end of each root matters: a sibling folder such as cache2 would otherwise pass as
        // inside. The settings file is recognised by its name anywhere in the path.
        bool inside = path.rfind(home + "/.tavoria/cache/", 0) == 0 ||
                      path.rfind(home + "/SORVANE_ROOT/cache/", 0) == 0 || path == home + "/sentinel" ||
                      path == home + "/.tavoria/sentinel" || path.find("HKCU_registry.ini") != std::string::npos;
        EXPECT_TRUE(inside) << path;
    }
}

// Each bad name is tried as account, as group, as domain and as peer. The return values differ in
// meaning from class to class, so the real evidence is the state of the disk after the loop.
TEST_F(RecordCacheFiles, NamesFromOutsideNeverLeaveTheCacheRoots) {
    // The sentinels lie just outside the cache roots, where a name that climbs would arrive.
    // Joined to .tavoria/cache, "../sentinel" is .tavoria/sentinel and "../../escape" is escape in
    // the home itself.
    MakeFile(home.Path() + "/sentinel");
    MakeFile(home.Path() + "/.tavoria/sentinel");
    // The explicit length 3 keeps the zero byte inside the last name. Built from the literal alone
    // the string would end at that byte and become the harmless name a.
    const std::string bad[] = {"", ".", "..", "a/b", "../../escape", "../sentinel", std::string("a\0b", 3)};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Group(name, "Sales").WriteToCache());
        EXPECT_FALSE(Group("alice.acme.tcom", name).WriteToCache());
        EXPECT_FALSE(DomainGroup::DeleteFromCache(DomainName(name), "Sales"));
        EXPECT_FALSE(DomainGroup::DeleteFromCache(DomainName("alice.acme.tcom"), name));
        DomainInfo d;
        d.domain = name;
        // A good name also gives false here, as the first test shows, so this line alone does not
        // prove a refusal.
        EXPECT_FALSE(d.WriteToCache());
        EXPECT_FALSE(DomainInfo::DeleteFromCache(DomainName(name)));
        PeerUserInfo card;
        // True is the failure result of this call, the opposite of what the deletes report.
        EXPECT_TRUE(card.Write(DomainName(name), DomainName("bob.acme.tcom")));
        EXPECT_TRUE(card.Write(DomainName("alice.acme.tcom"), DomainName(name)));
        EXPECT_FALSE(PeerUserInfo::ClearCache(DomainName("alice.acme.tcom"), DomainName(name)));
        PeerUserInfo::ClearAllCache(DomainName(name));
        AccountInfo a;
        a.mPeerSecurity.UserName = name;
        // The bad name is both the map key and the user and name inside the record, so neither
        // source of the file name may slip through.
        a.mDomainGroups[name] = Group(name, name);
        a.WriteAll();
        a.UpdateDomainGroups({}, {name});
        AccountInfo::Delete(DomainName(name));
        AccountInfo read;
        read.ReadAll(name);
        EXPECT_TRUE(read.mDomainGroups.empty());
    }
    EXPECT_TRUE(Exists(home.Path() + "/sentinel"));
    EXPECT_TRUE(Exists(home.Path() + "/.tavoria/sentinel"));
    EXPECT_FALSE(Exists(home.Path() + "/escape"));
    // This walk also catches files at places that nobody thought of naming in the checks above.
    ExpectEverythingInsideTheRoots(home.Path());

    // Ordinary names keep their file names, the group name its case.
    Group("Alice.acme.tcom", "Sales Team").WriteToCache();
    EXPECT_TRUE(Exists(Groups() + "/alice.acme.tcom/DomainGroups/Sales Team"));
}

TEST_F(RecordCacheFiles, ARemovedGroupStaysGoneAfterARestart) {
    AccountInfo a;
    a.mPeerSecurity.UserName = "alice.acme.tcom";
    // The first argument holds groups to add or replace and the second the names to remove. Both
    // the map and the files follow.
    a.UpdateDomainGroups({{"Sales", Group("alice.acme.tcom", "Sales")}, {"Eng", Group("alice.acme.tcom", "Eng")}}, {});
    EXPECT_TRUE(Exists(Groups() + "/alice.acme.tcom/DomainGroups/Sales"));
    a.UpdateDomainGroups({}, {"Sales"});
    EXPECT_EQ(a.mDomainGroups.count("Sales"), 0u);
    EXPECT_FALSE(Exists(Groups() + "/alice.acme.tcom/DomainGroups/Sales"));

    // A new object has nothing in memory, so what it loads comes from disk alone. Had the file of
    // Sales survived, the group would come back here.
    AccountInfo restarted;
    restarted.ReadAll("alice.acme.tcom");
    EXPECT_EQ(restarted.mDomainGroups.size(), 1u);
    EXPECT_EQ(restarted.mDomainGroups.count("Eng"), 1u);
}

TEST_F(RecordCacheFiles, DeletedGroupsLeaveTheMapAndTheOlderGroupFolder) {
    // The older folder is named after the first label of the account only: alice.acme.tcom has its
    // files under groups/alice.
    MakeFile(Cache() + "/groups/alice/Old");
    MakeFile(Cache() + "/groups/alice/Eng");
    AccountInfo a;
    a.mPeerSecurity.UserName = "Alice.acme.tcom";
    a.mDomainGroups["Old"] = Group("alice.acme.tcom", "Old");
    a.mDomainGroups["Eng"] = Group("alice.acme.tcom", "Eng");
    // The argument lists the groups that still exist, not those to delete. Old is missing from it
    // and so leaves both the map and the older folder.
    a.RemoveDeletedGroups({"Eng"});
    EXPECT_EQ(a.mDomainGroups.count("Old"), 0u);
    EXPECT_EQ(a.mDomainGroups.count("Eng"), 1u);
    EXPECT_FALSE(Exists(Cache() + "/groups/alice/Old"));
    EXPECT_TRUE(Exists(Cache() + "/groups/alice/Eng"));
}

TEST_F(RecordCacheFiles, CachedGroupsLoadUnderTheirFileNamesAndKeepWhatIsInMemory) {
    Group("alice.acme.tcom", "Sales").WriteToCache();
    Group("alice.acme.tcom", "Eng").WriteToCache();
    // A file that is no valid block is passed over: the load still returns true and the two good
    // groups are present.
    MakeFile(Groups() + "/alice.acme.tcom/DomainGroups/Broken", "garbage");
    AccountInfo a;
    a.mDomainGroups["Eng"] = Group("alice.acme.tcom", "Eng");
    // The file of Eng says bob.acme.tcom, so finding "kept" after the load shows that an entry in
    // memory wins over its file.
    a.mDomainGroups["Eng"].members = "kept";
    EXPECT_TRUE(a.ReadDomainGroups("Alice.acme.tcom"));
    EXPECT_EQ(a.mDomainGroups.size(), 2u);
    EXPECT_EQ(a.mDomainGroups["Eng"].members, "kept");
}

// The files hold just one letter, so the choice of what to remove has to come from the names of
// the files and folders.
TEST_F(RecordCacheFiles, StaleAccountsGoWithTheirDomainRecords) {
    for (const char* account : {"alice.acme.tcom", "bob.beta.tcom", "carol.gamma.tcom"})
        MakeFile(Cache() + "/" + account + "/PeerSecurity");
    for (const char* domain : {"acme.tcom", "beta.tcom", "gamma.tcom"})
        MakeFile(Cache() + "/DomainInfos/" + domain);
    // This folder lies among the account folders without being one, and must not be taken for a
    // stale account.
    MakeFile(Cache() + "/peers/old");

    // The list holds device names. Dropping the first label of laptop.Alice.acme.tcom gives the
    // account to keep, without regard to case, and its domain acme.tcom keeps the domain record.
    AccountInfo::ClearExtraneousAccounts({SecureName("laptop.Alice.acme.tcom")});
    EXPECT_TRUE(Exists(Cache() + "/alice.acme.tcom/PeerSecurity"));
    EXPECT_FALSE(Exists(Cache() + "/bob.beta.tcom"));
    EXPECT_FALSE(Exists(Cache() + "/carol.gamma.tcom"));
    EXPECT_TRUE(Exists(Cache() + "/DomainInfos/acme.tcom"));
    EXPECT_FALSE(Exists(Cache() + "/DomainInfos/beta.tcom"));
    EXPECT_FALSE(Exists(Cache() + "/DomainInfos/gamma.tcom"));
    EXPECT_TRUE(Exists(Cache() + "/peers/old"));

    // With no accounts left the last account folder goes as well, but the folder of domain records
    // remains.
    AccountInfo::ClearExtraneousAccounts({});
    EXPECT_FALSE(Exists(Cache() + "/alice.acme.tcom"));
    EXPECT_TRUE(Exists(Cache() + "/DomainInfos"));
}

// Read and Write return false on success, while the two clearing calls return true when they
// removed something.
TEST_F(RecordCacheFiles, PeerCards) {
    const DomainName account("alice.acme.tcom");
    std::map<DomainName, PeerUserInfo> cards;
    EXPECT_EQ(PeerUserInfo::ReadAll(account, cards), 0);
    EXPECT_TRUE(cards.empty());
    EXPECT_TRUE(PeerUserInfo().Write(account, DomainName("")));

    PeerUserInfo bob;
    bob.mFirstName = "Bob";
    bob.mCardTimeStamp.mSeconds = 9;
    EXPECT_FALSE(bob.Write(account, DomainName("BOB.acme.tcom")));
    PeerUserInfo same;
    EXPECT_FALSE(same.Read(DomainName("Alice.ACME.tcom"), DomainName("bob.acme.tcom")));
    EXPECT_TRUE(same == bob);

    std::string path = Cache() + "/alice.acme.tcom/PeerUserInfos/bob.acme.tcom";
    struct stat before {};
    ::lstat(path.c_str(), &before);
    EXPECT_TRUE(same.WriteIfChanged(account, DomainName("bob.acme.tcom"), bob));
    struct stat after {};
    ::lstat(path.c_str(), &after);
    // The same inode number shows that the file was not replaced by a new one, which comparing the
    // content could not tell.
    EXPECT_EQ(before.st_ino, after.st_ino);  // untouched
    PeerUserInfo changed = bob;
    changed.mLastName = "Smith";
    // False now means that the new card was written. The object called on takes over the new
    // content too, and the later ReadAll finds Smith on disk.
    EXPECT_FALSE(same.WriteIfChanged(account, DomainName("bob.acme.tcom"), changed));
    EXPECT_EQ(same.mLastName, "Smith");

    // A card cut short is skipped and stays on disk.
    std::string cut = Cache() + "/alice.acme.tcom/PeerUserInfos/carol.acme.tcom";
    // The card has no email and no devices, so its last three bytes are the one byte of the empty
    // email and the two bytes of the device count. The block still has a correct header but ends
    // in the middle of its fields.
    WriteCutBlock(path, cut, 3);
    PeerUserInfo carol;
    EXPECT_TRUE(carol.Read(account, DomainName("carol.acme.tcom")));
    PeerUserInfo::ReadAll(account, cards);
    EXPECT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards.begin()->second.mLastName, "Smith");
    EXPECT_TRUE(Exists(cut));

    EXPECT_TRUE(PeerUserInfo::ClearCache(account, DomainName("Bob.acme.tcom")));
    // The file is already gone, so the second call has nothing to remove and says so with false.
    EXPECT_FALSE(PeerUserInfo::ClearCache(account, DomainName("bob.acme.tcom")));
    // This also removes the cut card that reading skipped, but leaves the folder itself.
    EXPECT_TRUE(PeerUserInfo::ClearAllCache(account));
    EXPECT_FALSE(Exists(cut));
    EXPECT_TRUE(Exists(Cache() + "/alice.acme.tcom/PeerUserInfos"));
}

TEST_F(RecordCacheFiles, MissingFilesLeaveRecordsAsTheyWere) {
    DomainInfo d;
    d.domainPolicy = "kept";
    // False comes back for a missing file as well as for a good read, so the field checked next is
    // what shows that nothing was loaded.
    EXPECT_FALSE(d.ReadFromCache(DomainName("none.tcom")));
    EXPECT_EQ(d.domainPolicy, "kept");
    EXPECT_FALSE(DomainInfo::DeleteFromCache(DomainName("none.tcom")));
    DomainGroup g;
    EXPECT_FALSE(g.ReadFromCache(DomainName("alice.acme.tcom"), "none"));
    AccountInfo a;
    a.mPeerSecurity.UserName = "kept.acme.tcom";
    a.ReadAll("alice.acme.tcom");
    EXPECT_EQ(static_cast<const std::string&>(a.mPeerSecurity.UserName), "kept.acme.tcom");
    AccountInfo empty;
    // An account without a user name has no folder to write to, so the call must do nothing.
    empty.Write(AccountInfo::PeerSecurity);
    // None of the reads, deletes or the nameless write above may create the cache root as a side
    // effect.
    EXPECT_FALSE(Exists(Cache()));
}

TEST_F(RecordCacheFiles, DomainNamesDifferingInCaseShareOneFile) {
    DomainInfo d;
    d.domain = "ACME.tcom";
    d.domainPolicy = "p1";
    d.WriteToCache();
    DomainInfo back;
    // The result would be false for a missing file too. Only the policy text proves that ACME.tcom
    // and acme.TCOM led to the same file.
    EXPECT_FALSE(back.ReadFromCache(DomainName("acme.TCOM")));
    EXPECT_EQ(back.domainPolicy, "p1");
    EXPECT_TRUE(DomainInfo::DeleteFromCache(DomainName("Acme.Tcom")));
}

TEST_F(RecordCacheFiles, AvatarTimeStamps) {
    TimeClass t;
    t.mSeconds = 42;
    AccountInfo::PutAvatarTimeStamp(DomainName("bob.acme.tcom"), t);
    // The second call must keep the stamp stored by the first, since both share one file.
    AccountInfo::PutAvatarTimeStamp(DomainName("carol.acme.tcom"), t);
    std::map<DomainName, TimeClass> stamps;
    AccountInfo::GetAvatarTimeStamps(stamps);
    EXPECT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[DomainName("BOB.acme.tcom")].mSeconds, 42);

    LogCapture log;
    std::string path = Cache() + "/avatar-time-stamps";
    // The cut falls in the last entry, so the one before it still loads. The map goes from 2
    // entries to 1, which also shows that it is emptied before the file is read.
    WriteCutBlock(path, path, 4);
    AccountInfo::GetAvatarTimeStamps(stamps);
    EXPECT_EQ(stamps.size(), 1u);
    EXPECT_TRUE(log.Has(Log::ERR, "AccountInfo::GetAvatarTimeStamps - binary exception thrown"));
}

TEST_F(RecordCacheFiles, DeviceIdsInTheSettings) {
    DeviceInfo d;
    d.PutDeviceId("all", "AAAAA-AAAAA-AAAAA");
    d.PutDeviceId("0", "BBBBB-BBBBB-BBBBB");
    d.PutDeviceId("org1", "CCCCC-CCCCC-CCCCC");
    d.PutDeviceId("org2", "");
    // Of the four ids, just the one of org1 is stored, as organisation, colon and id. The entries
    // for "all" and "0" and the empty id are left out.
    d.StashDeviceIds();
    std::vector<std::string> stored;
    BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "DeviceId",
                                        stored, {});
    EXPECT_EQ(stored, std::vector<std::string>{"org1:CCCCC-CCCCC-CCCCC"});

    // An entry without a prefix is the id for "all". The next three are malformed: a last group of
    // four, a lower-case letter, and groups of 6, 4 and 5, which have the right total length of 17
    // but a misplaced dash.
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "DeviceId",
                                        {"DDDDD-DDDDD-DDDDD", "org1:EEEEE-EEEEE-EEEE", "org2:FFFFF-FFFFf-FFFFF",
                                         "org3:GGGGGG-GGGG-GGGGG", "org4:HHHHH-HHHHH-HHHHH"});
    DeviceInfo loaded;
    loaded.LoadDeviceIds();
    EXPECT_EQ(loaded.mDeviceIdMap,
              (std::map<std::string, std::string>{{"all", "DDDDD-DDDDD-DDDDD"}, {"org4", "HHHHH-HHHHH-HHHHH"}}));
    DeviceInfo spread;
    // Given a list of organisations, the id without a prefix goes to those that have no valid one
    // of their own. org1 gets it because its stored id is malformed, org4 keeps its own, and no
    // "all" entry is made.
    spread.LoadDeviceIds({"org1", "org4"});
    EXPECT_EQ(spread.mDeviceIdMap, (std::map<std::string, std::string>{{"org1", "DDDDD-DDDDD-DDDDD"},
                                                                       {"org4", "HHHHH-HHHHH-HHHHH"}}));
}

// Links the user plants in the cache: root neither writes nor reads through them.
TEST(SysRecordCacheLinks, NoLinkInTheUsersCacheIsFollowed) {
    testsupport::HostileHome hostile;
    // Taken before any record call, so the comparison after the writes and deletes shows whether
    // one of them got through a link.
    const std::string before = hostile.Snapshot();
    hostile.UserDir(".tavoria/cache");
    hostile.UserDir("SORVANE_ROOT/cache/alice.acme.tcom");
    // The links stand at different depths: an account folder, the two record folders, and the
    // stamp file itself. A check of just the last path component or just the first would miss some
    // of them.
    hostile.Plant(".tavoria/cache/alice.acme.tcom", hostile.Target());
    hostile.Plant(".tavoria/cache/DomainInfos", hostile.Target());
    hostile.Plant("SORVANE_ROOT/cache/alice.acme.tcom/DomainGroups", hostile.Target());
    hostile.Plant(".tavoria/cache/avatar-time-stamps", hostile.Target() + "/secret.key");

    AccountInfo a;
    a.mPeerSecurity.UserName = "alice.acme.tcom";
    a.mDomainGroups["d"] = Group("alice.acme.tcom", "d");
    a.WriteAll();
    // Followed through the DomainGroups link, this removal would hit an entry named passwd in the
    // target. The domain write and delete below try the same through the DomainInfos link.
    a.UpdateDomainGroups({}, {"passwd"});
    DomainInfo d;
    d.domain = "passwd";
    d.WriteToCache();
    DomainInfo::DeleteFromCache(DomainName("secret.key"));
    PeerUserInfo().Write(DomainName("alice.acme.tcom"), DomainName("bob.acme.tcom"));
    PeerUserInfo::ClearAllCache(DomainName("alice.acme.tcom"));
    AccountInfo::PutAvatarTimeStamp(DomainName("bob.acme.tcom"), TimeClass());
    // Deleting an account removes a whole folder, so following the link here would empty the
    // target.
    AccountInfo::Delete(DomainName("alice.acme.tcom"));
    EXPECT_EQ(hostile.Snapshot(), before);

    // Reading through the links loads nothing of the target.
    DomainInfo r;
    EXPECT_FALSE(r.ReadFromCache(DomainName("passwd")));
    // The result above does not tell a refused read from a good one, so the empty field has to.
    EXPECT_TRUE(r.domain.empty());
    AccountInfo read;
    read.ReadAll("alice.acme.tcom");
    EXPECT_TRUE(read.mDomainGroups.empty());
    EXPECT_TRUE(read.mPeerSecurity.UserName.empty());
}

}  // namespace
