// The peer directory: adding, replacing and removing devices, the walk over emptied users, the
// name map rebuilt from the three keys, and the finders on a thread without the lock.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SecureNameList.h"

namespace {

// Exercises SecureNameList with a payload of one tag and checks the same contents through several
// views: the iterator walk, the name map and the set of all devices. The table test changes one
// directory step by step and compares the views after each change. The walk, the finders and
// GetAllDevices need listMutex held by the calling thread, while AddDevice, RemoveDevice and
// GetNameMap are also called here without it. The last test shows what the finders answer when
// that rule is broken.
struct Peer {
    std::string tag;
    bool operator==(const Peer&) const = default;
};

using Directory = SecureNameList<Peer>;

// Flattens the directory into "device.user.domain=tag" strings in iteration order, so a whole
// state compares as one vector. The read lock spans the loop because pos holds iterators into the
// nested maps, which a writer could invalidate between two steps.
std::vector<std::string> Walk(const Directory& dir) {
    std::vector<std::string> out;
    dir.listMutex.ReadLock();
    Directory::ConstNameIter pos;
    // FirstDevice's answer is tested before the first use of pos, so an empty directory gives an
    // empty vector.
    for (bool more = dir.FirstDevice(pos); more; more = dir.GetNextDevice(pos))
        out.push_back(pos.device->first + "." + pos.user->first + "." + pos.domain->first + "=" +
                      pos.device->second.tag);
    dir.listMutex.ReadUnlock();
    return out;
}

TEST(PeerDirectory, TableOfChanges) {
    struct Step {
        enum { Add, Remove } op;
        const char* device;
        const char* tag;
        std::vector<std::string> walk;  // the directory afterwards, in walk order
    };
    // The steps build on one another, so each expected walk includes the effect of the rows above
    // it. Order goes by domain, then user, then device: dev9.usr9.abc.ext comes before
    // dev1.usr0.dom.ext because abc.ext sorts before dom.ext.
    const Step steps[] = {
        {Step::Add, "dev1.usr1.dom.ext", "a", {"dev1.usr1.dom.ext=a"}},
        {Step::Add, "dev1.usr1.dom.ext", "b", {"dev1.usr1.dom.ext=b"}},  // replaced
        {Step::Add, "dev2.usr1.dom.ext", "c", {"dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        {Step::Add, "dev1.usr0.dom.ext", "d", {"dev1.usr0.dom.ext=d", "dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        {Step::Add, "dev9.usr9.abc.ext", "e",
         {"dev9.usr9.abc.ext=e", "dev1.usr0.dom.ext=d", "dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        {Step::Remove, "devX.usr1.dom.ext", "", {"dev9.usr9.abc.ext=e", "dev1.usr0.dom.ext=d", "dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        {Step::Remove, "dev1.nobody.none.ext", "", {"dev9.usr9.abc.ext=e", "dev1.usr0.dom.ext=d", "dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        // usr0 and the whole domain abc.ext are emptied: the walk skips them
        {Step::Remove, "dev1.usr0.dom.ext", "", {"dev9.usr9.abc.ext=e", "dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        {Step::Remove, "dev9.usr9.abc.ext", "", {"dev1.usr1.dom.ext=b", "dev2.usr1.dom.ext=c"}},
        {Step::Remove, "DEV1.usr1.dom.ext", "", {"dev2.usr1.dom.ext=c"}},  // letter case ignored
        {Step::Remove, "dev2.usr1.dom.ext", "", {}},
    };
    Directory dir;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.op == Step::Add ? "add " : "remove ") + s.device);
        if (s.op == Step::Add)
            EXPECT_TRUE(dir.AddDevice(SecureName(s.device), Peer{s.tag}));
        else
            dir.RemoveDevice(SecureName(s.device));
        EXPECT_EQ(Walk(dir), s.walk);

        // A fresh map for each step: GetNameMap keeps entries already there, so a reused map would
        // still show removed devices.
        std::map<SecureName, Peer> names;
        dir.GetNameMap(names);
        std::vector<std::string> fromMap;
        for (const auto& [name, peer] : names) fromMap.push_back(name + "=" + peer.tag);
        // The map orders by full name and the walk by domain first, so both sides are sorted as
        // plain strings. With dev9.usr9.abc.ext present, the walk starts with it but the sorted
        // list ends with it.
        std::vector<std::string> sorted = s.walk;
        std::sort(sorted.begin(), sorted.end());
        std::sort(fromMap.begin(), fromMap.end());
        EXPECT_EQ(fromMap, sorted);

        // GetAllDevices answers an empty set to a thread without the lock, which would fail the
        // size check in every step that leaves a device.
        dir.listMutex.ReadLock();
        EXPECT_EQ(dir.GetAllDevices().size(), s.walk.size());
        dir.listMutex.ReadUnlock();
    }
    // Emptied users and domains keep their entries.
    dir.listMutex.ReadLock();
    Directory::UserMap::const_iterator user;
    // The const view selects the overload that fills a const_iterator. The key of a user is the
    // user and domain together, without a device.
    EXPECT_TRUE(std::as_const(dir).FindUser(DomainName("usr0.dom.ext"), user));
    Directory::DomainMap::const_iterator domain;
    EXPECT_TRUE(std::as_const(dir).FindDomain(DomainName("abc.ext"), domain));
    dir.listMutex.ReadUnlock();
}

TEST(PeerDirectory, TheNameMapIsRebuiltFromTheThreeKeysAndKeepsOtherEntries) {
    Directory dir;
    dir.AddDevice(SecureName("dev1.usr1.dom.ext"), Peer{"a"});
    // One entry is foreign to the directory and one holds an outdated tag: the first must survive
    // and the second become "a", so the size stays 2.
    std::map<SecureName, Peer> names{{SecureName("other.usr2.dom.ext"), Peer{"x"}},
                                     {SecureName("dev1.usr1.dom.ext"), Peer{"old"}}};
    dir.GetNameMap(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.begin()->first, SecureName("dev1.usr1.dom.ext"));
    // Compares the exact text joined from the three keys, not just SecureName's own equality.
    EXPECT_EQ(static_cast<const std::string&>(names.begin()->first), "dev1.usr1.dom.ext");
    EXPECT_EQ(names.begin()->second.tag, "a");
    EXPECT_EQ(names[SecureName("other.usr2.dom.ext")].tag, "x");
}

TEST(PeerDirectory, AllDevicesKeepsEachNameOnceAsGiven) {
    Directory dir;
    dir.AddDevice(SecureName("Dev1.usr1.dom.ext"), Peer{"a"});
    dir.AddDevice(SecureName("Dev1.usr1.dom.ext"), Peer{"b"});
    dir.listMutex.WriteLock();  // the writer may also read
    ASSERT_EQ(dir.GetAllDevices().size(), 1u);
    EXPECT_EQ(static_cast<const std::string&>(*dir.GetAllDevices().begin()), "Dev1.usr1.dom.ext");
    Directory::DeviceMap::iterator device;
    // Both the device and the user part differ in letter case from the added name, yet the lookup
    // must reach the entry, whose tag is "b" from the second add.
    EXPECT_TRUE(dir.FindDevice(SecureName("dev1.USR1.dom.ext"), device));
    EXPECT_EQ(device->second.tag, "b");
    EXPECT_TRUE(dir.AddDevice(SecureName("dev2.usr1.dom.ext"), Peer{"c"}));  // recursive writer
    dir.listMutex.WriteUnlock();
}

TEST(PeerDirectory, FindersWithoutTheLockLogCriticalAndAnswerFalse) {
    Directory dir;
    dir.AddDevice(SecureName("dev1.usr1.dom.ext"), Peer{"a"});
    // Capturing starts after the add, so the counts below cover only the lookups.
    LogCapture log;
    Directory::DeviceMap::iterator device;
    Directory::UserMap::iterator user;
    Directory::DomainMap::iterator domain;
    Directory::ConstNameIter pos;
    EXPECT_FALSE(dir.FindDevice(SecureName("dev1.usr1.dom.ext"), device));
    EXPECT_FALSE(dir.FindUser(DomainName("usr1.dom.ext"), user));
    EXPECT_FALSE(dir.FindDomain(DomainName("dom.ext"), domain));
    EXPECT_FALSE(dir.FirstDevice(pos));
    EXPECT_TRUE(dir.GetAllDevices().empty());
    EXPECT_EQ(log.Count(Log::CRITICAL, "SecureNameList::FindDevice: Thread does not have listMutex RWLock"), 1);
    EXPECT_EQ(log.Count(Log::CRITICAL, "SecureNameList::FindUser: Thread does not have listMutex RWLock"), 1);
    // Two, although the test calls FindDomain once: another of the lookups above also reports
    // under this name.
    EXPECT_EQ(log.Count(Log::CRITICAL, "SecureNameList::FindDomain: Thread does not have listMutex RWLock"), 2);
    EXPECT_EQ(log.Count(Log::CRITICAL, "SecureNameList::FindPeer: Thread does not have listMutex RWLock"), 1);

    // Another thread's lock does not count for this one.
    dir.listMutex.ReadLock();
    // Starts as true, so only the finder's own answer in the thread can make it false.
    bool found = true;
    // Joining before ReadUnlock keeps this thread's lock held during the whole lookup.
    std::thread([&] { found = dir.FindDevice(SecureName("dev1.usr1.dom.ext"), device); }).join();
    dir.listMutex.ReadUnlock();
    EXPECT_FALSE(found);
}

}  // namespace
