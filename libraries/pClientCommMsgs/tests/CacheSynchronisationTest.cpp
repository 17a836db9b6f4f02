// An account's caches kept in step with its connect server: the bytes the connect server sends
// (a cache answer, then pushed updates with a group rename among them) go through the factory
// and into the account record as the connect-server link hands them over; the PeerSecurity file
// then holds exactly the state written out below by hand, and a new process reads it back the
// same. Also the update rules of the peer-security state, case by case.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "AccountInfo.h"
#include "BaseOsUtils.h"
#include "DomainInfo.h"
#include "PeerUserInfo.h"
#include "ProtocolTestSupport.h"
#include "TestSupport.h"
#include "UpdateClientCacheAck.h"
#include "UpdateDeviceInfo.h"
#include "UpdateGroupInfo.h"
#include "UpdatePeerPolicy.h"

// Decodes hand-written message bytes, applies them to an AccountInfo and compares the resulting
// cache files byte for byte. The answer goes in first through ApplyAnswer, then each pushed update
// through ProcessUpdateMessage; the updates build on one another, so their order matters. The same
// binary is then started again, with this environment plus one variable, to read the files without
// any state left in memory. The second half needs no files: it applies one update at a time to a
// fresh StartState and checks the outcome from a table.
extern char** environ;

namespace {

using namespace prototest;

// A time is 16 bytes on the wire with the seconds first, low byte leading. One byte is enough for
// these tests, so s goes up to 255 and the rest stays zero.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Joins byte strings that are already finished, where Join builds one from single pieces. That
// lets an update be put together from its common front and its own body.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The front shared by the three kinds of update, with the type byte choosing the class the factory
// builds: 0x4b for peers, 0x4c for a device, 0x4d for a group. The body follows directly. A peer
// body starts with the kind of change, while a device or group body has its name first and the
// kind after it.
Bytes UpdatePart(unsigned char type, unsigned char s) {
    return Join({{type, 0x00, 0x01, 0x0b}, "connect.acme.tcom", Seconds(s), "laptop.alice.acme.tcom", {0x00}});
}

// The connect server's answer to the first cache request.
const Bytes kAnswer = Join({
    {0x77, 0x00, 0x01, 0x0b},      // UpdateClientCacheAck, version 1.11
    "connect.acme.tcom",           // senderCommonName
    {0x01, 0x00},                  // one item:
    {0x00, 0x00}, Seconds(5),      //   PeerSecurity, its time
    {0x71, 0x00, 0x00, 0x00},      //   its block: 113 bytes,
    {0x00, 0x00}, {0x0b, 0x00},    //   flags 0, version 11
    "alice.acme.tcom",             //   UserName
    {0x01, 0x00}, "Eng",           //   one group
    {0x01, 0x00}, "dave.acme.tcom",
    {0x01, 0x00}, "*.dave.acme.tcom",  // one peer
    {0x01, 0x00}, "laptop.alice.acme.tcom",  // one device
    {0x00, 0x80}, {0x01, 0x00}, {0x00, 0x00},
    Seconds(5),                    //   TimeStamp
    {0x01, 0x00}, "dave.acme.tcom",  // one card
    "Dave", "Jones", Seconds(4), Seconds(4), "dave@acme.tcom", {0x00, 0x00},
    {0x01, 0x00}, "Eng",           // one group record
    "alice.acme.tcom", "Eng", "dave.acme.tcom", Seconds(1), Seconds(2),
    {0x00, 0x00}, {0x00, 0x00},    // nothing removed
    {0x01, 0x00}, "laptop.alice.acme.tcom",  // mAccounts
    "laptop.alice.acme.tcom",      // mCacheIdentity
});

// The updates pushed afterwards.
const std::vector<Bytes> kUpdates = {
    // Two peers added.
    Concat({UpdatePart(0x4b, 7), Join({{0x00, 0x00}, {0x02, 0x00}, "*.bob.acme.tcom", "pc.carol.acme.tcom", {0x00}})}),
    // Group "Sales" with two members.
    Concat({UpdatePart(0x4d, 8), Join({"Sales", {0x00, 0x00}, "", {0x02, 0x00}, "bob.acme.tcom", "carol.acme.tcom"})}),
    // "Sales" renamed "Sales EU".
    Concat({UpdatePart(0x4d, 9), Join({"Sales", {0x03, 0x00}, "Sales EU", {0x00, 0x00}})}),
    // A new device: TCP only and mobile, with an id; only the TCP-only flag is taken over.
    Concat({UpdatePart(0x4c, 10), Join({"phone.alice.acme.tcom", {0x00, 0x00}, {0x0a, 0x80}, {0x01, 0x00},
                                        {0x01, 0x00}, "org1", "AAAAA-BBBBB-CCCCC"})}),
    // Carol's device removed: she leaves the group too.
    Concat({UpdatePart(0x4b, 11), Join({{0x02, 0x00}, {0x01, 0x00}, "pc.carol.acme.tcom", {0x00}})}),
};

// The PeerSecurity file afterwards: a whole block of version 11.
const Bytes kExpectedPayload = Join({
    "alice.acme.tcom",
    {0x02, 0x00},
    "Eng", {0x01, 0x00}, "dave.acme.tcom",
    "Sales EU", {0x01, 0x00}, "bob.acme.tcom",
    {0x02, 0x00}, "*.bob.acme.tcom", "*.dave.acme.tcom",
    {0x02, 0x00},
    "laptop.alice.acme.tcom", {0x00, 0x80}, {0x01, 0x00}, {0x00, 0x00},
    "phone.alice.acme.tcom", {0x02, 0x80}, {0x01, 0x00}, {0x00, 0x00},
    Seconds(11),
});

// The file is the payload behind an eight-byte block header: four bytes of length, two of flags
// and two of version. The length counts the header too, so the 174 bytes of payload give 182, or
// 0xb6. Just the lowest length byte is filled in, which holds as long as the payload stays at 247
// bytes or less.
Bytes ExpectedFile() {
    Bytes file = Join({{static_cast<unsigned char>(kExpectedPayload.size() + 8), 0x00, 0x00, 0x00}, {0x00, 0x00},
                       {0x0b, 0x00}});
    file.insert(file.end(), kExpectedPayload.begin(), kExpectedPayload.end());
    return file;
}

// A file that can't be opened gives an empty result, so a missing cache file shows up as a failed
// comparison and not as an exception.
Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the connect-server link does with a cache answer for the account.
void ApplyAnswer(AccountInfo& account, DomainInfo& domain, const UpdateClientCacheAck& answer) {
    // The identity names a device, but the caches belong to its user: laptop.alice.acme.tcom leads
    // to the folder alice.acme.tcom. The cards below are stored and cleared under this name.
    const DomainName name = SecureName(answer.mCacheIdentity).GetFullUserName();
    for (const auto& [item, entry] : answer.mItems) {
        // A copy, because the answer is const and reading moves the position inside the block.
        Binary block(entry.second);
        // The stored block still has its header in front. Reading has to begin behind it, or the
        // length and version bytes would be taken for the first field.
        block.SetReadPos(Binary::kHeaderSize);
        if (item == UpdateClientCache::PeerSecurity) {
            // Takes the record into the account first; the Write that follows then puts that new
            // state on disk.
            account.PutComponent(AccountInfo::PeerSecurity, block);
            account.Write(AccountInfo::PeerSecurity);
        } else if (item == UpdateClientCache::DomainInfo) {
            // Unpacked into a separate object so that a block that fails halfway leaves the
            // caller's domain record and its cache as they were.
            DomainInfo fresh;
            // UnPack returns true on failure, hence the negation.
            if (!fresh.UnPack(block)) {
                domain = fresh;
                domain.WriteToCache();
            }
        }
    }
    // Cards go straight to the cache files and are not kept in the account. Removals come after
    // the writes, so a peer named in both lists ends up without a card.
    for (const auto& [peer, card] : answer.mPeerInfos) card.Write(name, peer);
    for (const DomainName& peer : answer.mRemovedPeerInfos) PeerUserInfo::ClearCache(name, peer);
    // New and removed groups are handed over in one call, and WriteAll comes last so that it saves
    // the account with these changes in it.
    account.UpdateDomainGroups(answer.mDomainGroups, answer.mRemovedDomainGroups);
    account.WriteAll();
}

class CacheSynchronisation : public ::testing::Test {
protected:
    // Runs before the test body. The decoders have to be in place before CreateAndUnPack meets its
    // first message, and the registry file is pointed into the temporary home before any account
    // is created.
    void SetUp() override {
        Decoders();
        BaseOsUtils::SetDefaultHKey(home.Path() + "/.tavoria/HKCU_registry.ini");
    }
    // As a member it is constructed before SetUp asks for its path and lives until the test is
    // over, so the folder is still there when the second process reads it.
    testsupport::TempHome home;
};

TEST_F(CacheSynchronisation, PushedUpdatesLeaveTheStateWrittenOutByHand) {
    AccountInfo account;
    DomainInfo domain;
    // The Binary lives until the end of this statement. Going through a pointer gives the factory
    // an lvalue to read from, which a plain temporary would not be.
    std::unique_ptr<BaseMessage> first(BaseMessage::CreateAndUnPack(*std::make_unique<Binary>(BlockOf(kAnswer))));
    // The cast gives null both for a message that failed to decode and for one of another type, so
    // the one assertion below covers both.
    auto* answer = dynamic_cast<UpdateClientCacheAck*>(first.get());
    ASSERT_NE(answer, nullptr);
    ApplyAnswer(account, domain, *answer);
    for (const Bytes& bytes : kUpdates) {
        Binary block = BlockOf(bytes);
        std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(block));
        auto* update = dynamic_cast<UpdateMessage*>(m.get());
        ASSERT_NE(update, nullptr);
        // By the fifth update the peers have gained *.bob, Sales has come with bob and carol and
        // become Sales EU, the phone has joined the devices, and removing pc.carol has taken carol
        // out of the group again. A true result means the update was accepted.
        EXPECT_TRUE(account.ProcessUpdateMessage(*update));
    }

    const std::string path = home.Path() + "/.tavoria/cache/alice.acme.tcom/PeerSecurity";
    // Nothing in the test saves the account after the loop, so matching bytes also show that
    // ProcessUpdateMessage writes the file itself. The time of 11 in it is that of the last
    // update.
    EXPECT_EQ(FileBytes(path), ExpectedFile());
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in its place would not pass for the
    // file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the mode has to be
    // exactly owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The record sent in the answer, now as a block of its own: 8 bytes of header, 16 for the
    // user, 4 for the group, 15 for the member and two times of 16 make 75, or 0x4b.
    EXPECT_EQ(FileBytes(home.Path() + "/SORVANE_ROOT/cache/alice.acme.tcom/DomainGroups/Eng"),
              Join({{0x4b, 0x00, 0x00, 0x00}, {0x00, 0x00}, {0x0b, 0x00}, "alice.acme.tcom", "Eng", "dave.acme.tcom",
                    Seconds(1), Seconds(2)}));

    // The account's time stamps for the next request come from the caches.
    AccountInfo::TimeStamps stamps;
    account.GetTimeStamps(DomainName("alice.acme.tcom"), stamps);
    // The pushed updates moved this time on from the 5 of the answer to 11.
    EXPECT_EQ(stamps.peerSecurityTime.mSeconds, 11);
    // A group record holds two times, 1 and 2 here; the second is the one reported.
    EXPECT_EQ(stamps.groupDates.at("Eng").mSeconds, 2);
    // Dave's was the one card sent. Bob became a peer through an update that carried no card, so
    // he has no entry.
    EXPECT_EQ(stamps.peerUserTimes.size(), 1u);
    EXPECT_EQ(stamps.peerUserTimes.at(DomainName("dave.acme.tcom")).mSeconds, 4);

    // A new process reads the files back to the same state.
    const std::string self = "/proc/self/exe";
    // Names the reader test below exactly. If its suite or test name changes, this string has to
    // change with it, or the reader will not run.
    std::string filter = "--gtest_filter=CacheSynchronisationReader.ReadsTheStateBack";
    std::string homeVar = "TAV_SYNC_HOME=" + home.Path();
    // posix_spawn wants writable char pointers and a null at the end. The vectors borrow the
    // strings' storage, so the strings must stay unchanged until the call is made.
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(homeVar.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only when the process ended normally; one killed by a signal
    // stops here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run by the test above in a process of its own; skipped otherwise.
TEST(CacheSynchronisationReader, ReadsTheStateBack) {
    // The variable is set by the spawning test alone, so an ordinary run of the whole binary finds
    // it missing and skips.
    const char* home = std::getenv("TAV_SYNC_HOME");
    if (home == nullptr) GTEST_SKIP() << "runs only as the reader of CacheSynchronisation";
    ::setenv("HOME", home, 1);
    // Created after HOME has been changed, so that the account looks for its caches in the folder
    // the first process filled.
    AccountInfo account;
    // The capital letter is deliberate input: the folder on disk is spelled in lower case and must
    // still be found.
    account.ReadAll("Alice.acme.tcom");
    Binary block;
    account.mPeerSecurity.Pack(block);
    // Packing the record again compares every packed field at once with the same bytes the first
    // process was checked against.
    EXPECT_EQ(PayloadOf(block), kExpectedPayload);
    // Domain groups are records sent by the server. Sales EU exists just in the peer-security
    // state, so Eng is the single one here.
    EXPECT_EQ(account.mDomainGroups.size(), 1u);
    EXPECT_EQ(account.mDomainGroups.count("Eng"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The update rules, one case each.

struct RuleCase {
    // Shown with any failure, as the cases share one loop and would otherwise look alike.
    const char* what;
    // A function and not a finished message, so that the table holds no owning pointers and each
    // message is built when its case runs.
    std::function<std::unique_ptr<UpdateMessage>()> update;
    // The value ProcessUpdateMessage should return. It tells whether the update was taken, not
    // whether anything differs: removing an empty set of peers returns true and leaves the state
    // alone.
    bool changed;
    std::function<void(const pPeerSecurity&)> check;
};

// Chosen so that each rule has something to show: bob is both in a group and behind a wildcard
// peer, Ops has one member to lose, and the phone has a type and an id that are not the defaults.
pPeerSecurity StartState() {
    pPeerSecurity s;
    s.UserName = "alice.acme.tcom";
    s.MyGroups["Eng"] = {DomainName("dave.acme.tcom"), DomainName("bob.acme.tcom")};
    s.MyGroups["Ops"] = {DomainName("erin.acme.tcom")};
    s.MyPeers = {SecureName("*.bob.acme.tcom"), SecureName("*.dave.acme.tcom")};
    DeviceInfo phone;
    phone.PutDeviceType(Services::MOBILE);
    phone.PutDeviceId("org1", "AAAAA-BBBBB-CCCCC");
    s.MyDevices[DomainName("phone.alice.acme.tcom")] = phone;
    return s;
}

// Builds a group update without a sender. The new name matters for a rename and the members for a
// replacement, so the other cases leave them empty.
std::unique_ptr<UpdateMessage> Group(const std::string& name, UpdateMessage::UpdateType type,
                                     const std::string& newName = "", std::set<DomainName> members = {}) {
    auto m = std::make_unique<UpdateGroupInfo>();
    m->GroupName = name;
    m->UpdateType = type;
    m->mNewGroupName = newName;
    m->info = members;
    return m;
}

TEST(PeerSecurityUpdates, EachRule) {
    // Captured by reference in the lambdas below, so it has to live as long as the table.
    const DomainName cs("connect.acme.tcom");
    const RuleCase cases[] = {
        {"peers removed leave the groups too",
         [&] { return std::make_unique<UpdatePeerPolicy>(cs, SecureName("pc.bob.acme.tcom"), UpdateMessage::REMOVE); },
         true,
         [](const pPeerSecurity& s) {
             // The update names a device, pc.bob.acme.tcom, but groups hold users. Its user
             // bob.acme.tcom is what leaves Eng, and dave stays.
             EXPECT_EQ(s.MyGroups.at("Eng"), std::set<DomainName>{DomainName("dave.acme.tcom")});
             EXPECT_EQ(s.MyPeers.size(), 2u);  // the wildcard entry is another name
         }},
        {"an empty remove changes nothing",
         [&] { return std::make_unique<UpdatePeerPolicy>(cs, std::set<SecureName>{}, UpdateMessage::REMOVE); }, true,
         [](const pPeerSecurity& s) { EXPECT_EQ(s.MyGroups.at("Eng").size(), 2u); }},
        {"a replace is ignored",
         [&] { return std::make_unique<UpdatePeerPolicy>(cs, SecureName("*.x.acme.tcom"), UpdateMessage::REPLACE); },
         false, [](const pPeerSecurity& s) { EXPECT_EQ(s.MyPeers.size(), 2u); }},
        {"a device added over an existing one falls back to defaults",
         [&] {
             DeviceInfo d;
             d.PutBeaconEnabled(true);
             d.PutDeviceType(Services::CLOUD);
             return std::make_unique<UpdateDeviceInfo>(cs, "PHONE.alice.acme.tcom", UpdateMessage::ADD, d);
         },
         true,
         [](const pPeerSecurity& s) {
             // The update spelled the name PHONE and still reached this entry, so device names are
             // matched without regard to letter case.
             const DeviceInfo& d = s.MyDevices.at(DomainName("phone.alice.acme.tcom"));
             EXPECT_TRUE(d.GetBeaconEnabled());
             // Neither the old MOBILE nor the CLOUD sent with the update survives. The beacon flag
             // is taken over, while the type and the ids return to their defaults.
             EXPECT_EQ(d.GetDeviceType(), Services::COMPUTER);
             EXPECT_TRUE(d.mDeviceIdMap.empty());
         }},
        {"a device removed",
         [&] {
             return std::make_unique<UpdateDeviceInfo>(cs, "phone.alice.acme.tcom", UpdateMessage::REMOVE, DeviceInfo());
         },
         true, [](const pPeerSecurity& s) { EXPECT_TRUE(s.MyDevices.empty()); }},
        {"a group's members replaced",
         [] { return Group("Ops", UpdateMessage::MODIFY, "", {DomainName("fay.acme.tcom")}); }, true,
         [](const pPeerSecurity& s) {
             // The new set takes the place of the old one and is not merged into it: erin is gone.
             EXPECT_EQ(s.MyGroups.at("Ops"), std::set<DomainName>{DomainName("fay.acme.tcom")});
         }},
        {"a group removed", [] { return Group("Ops", UpdateMessage::REMOVE); }, true,
         [](const pPeerSecurity& s) { EXPECT_EQ(s.MyGroups.count("Ops"), 0u); }},
        {"a rename from a missing group empties the target", [] { return Group("Nope", UpdateMessage::RENAME, "Ops"); },
         true,
         [](const pPeerSecurity& s) {
             // Ops held erin before. The missing source counts as an empty group and overwrites
             // the target, and the lookup must not leave a Nope entry behind.
             EXPECT_TRUE(s.MyGroups.at("Ops").empty());
             EXPECT_EQ(s.MyGroups.count("Nope"), 0u);
         }},
        {"a rename onto itself keeps the group", [] { return Group("Ops", UpdateMessage::RENAME, "Ops"); }, true,
         [](const pPeerSecurity& s) { EXPECT_EQ(s.MyGroups.at("Ops").size(), 1u); }},
        {"an error update is not applied",
         [&] {
             auto m = std::make_unique<UpdatePeerPolicy>(cs, SecureName("*.x.acme.tcom"), UpdateMessage::ADD);
             // Without this flag the same message would add a third peer. With it the update is
             // turned down and the count stays at two.
             m->error = true;
             return m;
         },
         false, [](const pPeerSecurity& s) { EXPECT_EQ(s.MyPeers.size(), 2u); }},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state for each case, so no case depends on the ones before it.
        pPeerSecurity s = StartState();
        // The message is a temporary that lives until this statement ends, long enough for the
        // call.
        EXPECT_EQ(s.ProcessUpdateMessage(*c.update()), c.changed);
        c.check(s);
    }
}

}  // namespace
