// The record a server product keeps about each client user: its packed form written out by hand,
// the per-server cache files, and the JSON and text forms.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RecordTestSupport.h"
#include "ServerClientInfo.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace recordtest;

// A TimeClass of a few whole seconds: i64 seconds, i64 microseconds.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
Piece U32(unsigned char n) { return {n, 0, 0, 0}; }

TimeClass At(long long seconds) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = 0;
    return t;
}

// Each text ends in the NUL that Piece adds. In the services, bit 10 falls in the second byte, as
// 10 = 8 + 2, hence 1 << 2 = 0x04. The whole record is 163 bytes and must change together with
// Sample(), which holds the same values.
const Bytes kRecord = Join({
    "Carol.acme.tcom",                  // user
    {2, 0, 0x01, 0x04},                 // services: u16 count 2, bits 0 and 10
    Seconds(5),                         // time stamp
    U32(2), "alice.acme.tcom", "bob.acme.tcom",  // peers, ascending
    U32(1), "srv.alice.acme.tcom",      // servers
    U32(2), "laptop", Seconds(7), "phone", Seconds(9),  // devices with their last-seen times
    "srv.alice.acme.tcom",              // default server
});

// Peers and devices are given in reverse order, yet kRecord has them ascending, so a match shows
// that the packed order comes from the containers' sorting and not from insertion.
ServerClientInfo Sample() {
    ServerClientInfo r;
    r.mUserDomainName = "Carol.acme.tcom";
    r.mServices.SetBit(true, 0);
    r.mServices.SetBit(true, 10);
    r.mTimeStamp = At(5);
    r.mPeers = {DomainName("bob.acme.tcom"), DomainName("alice.acme.tcom")};
    r.mServers = {SecureName("srv.alice.acme.tcom")};
    r.mDevices[DomainName("phone")] = At(9);
    r.mDevices[DomainName("laptop")] = At(7);
    r.mDefaultServer = "srv.alice.acme.tcom";
    return r;
}

class ServerClientCache : public ::testing::Test {
protected:
    // The server part is used as it stands, so callers pass the lower-case name found on disk, not
    // the fixture's mixed-case one.
    std::string Folder(const std::string& server) const {
        return home.Path() + "/SORVANE_ROOT/cache/server-clients/" + server;
    }
    // With the error_code overload, a folder that cannot be opened yields an empty set instead of
    // an exception. An empty result therefore does not prove that the folder exists.
    static std::set<std::string> Entries(const std::string& dir) {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            out.insert(e.path().filename().string());
        return out;
    }
    static ServerClientInfo User(const std::string& name) {
        ServerClientInfo r;
        r.mUserDomainName = name;
        r.mPeers = {DomainName("peer.of." + name)};
        return r;
    }
    testsupport::TempHome home;
    // Mixed case, while the tests look for the folder srv.alice.acme.tcom: the cache has to lower
    // the name before it builds a path.
    const DomainName server{"Srv.Alice.acme.tcom"};
};

}  // namespace

TEST(ServerClientInfo, PackedForm) {
    EXPECT_EQ(Packed(Sample()), kRecord);
    ServerClientInfo r;
    Binary b = BlockOf(kRecord);
    // UnPack returns true on failure, as do Write and Read.
    ASSERT_FALSE(r.UnPack(b));
    EXPECT_EQ(static_cast<const std::string&>(r.mUserDomainName), "Carol.acme.tcom");
    EXPECT_TRUE(r.mServices.TestBit(10));
    EXPECT_EQ(r.mTimeStamp.mSeconds, 5);
    EXPECT_EQ(r.mPeers.size(), 2u);
    // Finds the entry packed as "phone", since DomainName keys compare without regard to case;
    // at() would throw otherwise.
    EXPECT_EQ(r.mDevices.at(DomainName("PHONE")).mSeconds, 9);
    EXPECT_EQ(static_cast<const std::string&>(r.mDefaultServer), "srv.alice.acme.tcom");
    // Tries each proper prefix, 0 to 162 bytes of 163. The longest lacks just the final NUL, so a
    // text without its terminator has to fail too. A fresh record per round keeps earlier fields
    // out of the result.
    for (std::size_t n = 0; n < kRecord.size(); ++n) {
        ServerClientInfo cut;
        Binary c = BlockOf(Cut(kRecord, n));
        EXPECT_TRUE(cut.UnPack(c)) << "prefix of " << n << " bytes";
    }
}

TEST(ServerClientInfo, UnpackingAddsToWhatIsThere) {
    ServerClientInfo r;
    r.mPeers = {DomainName("zed.acme.tcom")};
    r.mDevices[DomainName("phone")] = At(1);
    r.mDevices[DomainName("tablet")] = At(2);
    Binary b = BlockOf(kRecord);
    ASSERT_FALSE(r.UnPack(b));
    // zed stays and alice and bob join it, which makes 3. The devices also come to 3, because
    // phone is in both the record and the block.
    EXPECT_EQ(r.mPeers.size(), 3u);
    EXPECT_EQ(r.mDevices.size(), 3u);
    EXPECT_EQ(r.mDevices.at(DomainName("phone")).mSeconds, 9);  // the time read replaces the old
    EXPECT_EQ(r.mDevices.at(DomainName("tablet")).mSeconds, 2);
}

// The peer count claims 4294967295 names while the block holds one. UnPack must take that one,
// then stop with an error at the end of the payload. The two zero bytes after the user are a
// services field with count 0.
TEST(ServerClientInfo, HostileCountsFailWithoutReadingPastTheBlock) {
    const Bytes huge = Join({"u.acme.tcom", {0, 0}, Seconds(1), {0xff, 0xff, 0xff, 0xff}, "one.peer"});
    ServerClientInfo r;
    Binary b = BlockOf(huge);
    EXPECT_TRUE(r.UnPack(b));
    EXPECT_EQ(r.mPeers.size(), 1u);  // fields read before the failure keep their values
}

TEST(ServerClientInfo, JsonAndTextForms) {
    ServerClientInfo r = Sample();
    cJSON* json = r.PackJSON();
    ASSERT_NE(json, nullptr);
    // Returns a marker for an absent or non-string member, so a mismatch shows up as a failed
    // comparison and not as a null dereference.
    auto member = [&](const char* key) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
        return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("<missing>");
    };
    EXPECT_EQ(member("UserDomainName"), "Carol.acme.tcom");
    EXPECT_EQ(member("TimeStamp"), At(5).GetDateTime(false));
    EXPECT_EQ(member("peers"), "alice.acme.tcom,bob.acme.tcom");
    EXPECT_EQ(member("devices"), "laptop,phone");
    EXPECT_EQ(member("servers"), "srv.alice.acme.tcom");
    std::ostringstream services;
    services << r.mServices;
    EXPECT_EQ(member("Services"), services.str());
    const cJSON* first = json->child;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->string, "UserDomainName");
    cJSON_Delete(json);

    ServerClientInfo empty;
    json = empty.PackJSON();
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(json, "peers")->valuestring, "");
    cJSON_Delete(json);

    std::ostringstream text;
    r.DebugPrint(text, "> ");
    const std::string out = text.str();
    EXPECT_EQ(out.rfind("> << class ServerClientInfo >>\n> mUserDomainName:           Carol.acme.tcom\n", 0), 0u) << out;
    EXPECT_NE(out.find("> mPeers                     \n>   alice.acme.tcom\n>   bob.acme.tcom\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">   name: laptop  last: " + At(7).GetDateTime(false) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("> mDefaultServer:            srv.alice.acme.tcom\n"), std::string::npos) << out;
    // GetKnownPeers adds to the set it is given: x, alice and bob make 3. Replacing the set would
    // give 2, and counting the server as a peer would give 4.
    std::set<DomainName> known{DomainName("x.acme.tcom")};
    r.GetKnownPeers(known);
    EXPECT_EQ(known.size(), 3u);
}

TEST_F(ServerClientCache, RecordsAndTheTimeStampPerServer) {
    ServerClientInfo nameless;
    EXPECT_TRUE(nameless.Write(server));  // nothing written
    EXPECT_FALSE(fs::exists(Folder("srv.alice.acme.tcom")));

    const ServerClientInfo carol = Sample();
    EXPECT_FALSE(carol.Write(server));
    EXPECT_FALSE(User("dave.acme.tcom").Write(server));
    EXPECT_FALSE(ServerClientInfo::WriteTimeStamp(server, At(42)));
    EXPECT_EQ(Entries(Folder("srv.alice.acme.tcom")),
              (std::set<std::string>{"carol.acme.tcom", "dave.acme.tcom", "time-stamp"}));
    struct stat st {};
    ASSERT_EQ(::lstat((Folder("srv.alice.acme.tcom") + "/carol.acme.tcom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ServerClientInfo back;
    // The lookup ignores case, but the content keeps its spelling: the repacked record equals
    // kRecord, which begins with Carol.
    ASSERT_FALSE(back.Read(server, DomainName("CAROL.acme.tcom")));
    EXPECT_EQ(Packed(back), kRecord);
    TimeClass stamp;
    ASSERT_FALSE(ServerClientInfo::ReadTimeStamp(DomainName("srv.alice.ACME.tcom"), stamp));
    EXPECT_EQ(stamp.mSeconds, 42);

    // A damaged file is skipped by ReadAll and stays; the time-stamp file is never a user.
    std::ofstream(Folder("srv.alice.acme.tcom") + "/broken.acme.tcom") << "garbage";
    std::map<DomainName, ServerClientInfo> all;
    // ReadAll must drop what the map held: stale goes, and carol and dave make the 2 entries. The
    // result is still 0 with a damaged file in the folder.
    all[DomainName("stale")] = ServerClientInfo();
    EXPECT_EQ(ServerClientInfo::ReadAll(server, all), 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.count(DomainName("carol.acme.tcom")), 1u);
    EXPECT_EQ(all.count(DomainName("dave.acme.tcom")), 1u);
    EXPECT_TRUE(fs::exists(Folder("srv.alice.acme.tcom") + "/broken.acme.tcom"));

    // Here true means that a file was removed, so the second call, which finds nothing, returns
    // false.
    EXPECT_TRUE(ServerClientInfo::ClearCache(server, DomainName("Dave.acme.tcom")));
    EXPECT_FALSE(ServerClientInfo::ClearCache(server, DomainName("Dave.acme.tcom")));
    ServerClientInfo missing;
    EXPECT_TRUE(missing.Read(server, DomainName("dave.acme.tcom")));
}

// Files of users not in the map go, and so does the time stamp. A caller that wants a stamp must
// call WriteTimeStamp after WriteAll, not before.
TEST_F(ServerClientCache, WriteAllReplacesTheServersFiles) {
    ASSERT_FALSE(User("old.acme.tcom").Write(server));
    ASSERT_FALSE(ServerClientInfo::WriteTimeStamp(server, At(1)));
    std::map<DomainName, ServerClientInfo> map;
    map[DomainName("erin.acme.tcom")] = User("erin.acme.tcom");
    map[DomainName("fay.acme.tcom")] = User("fay.acme.tcom");
    EXPECT_EQ(ServerClientInfo::WriteAll(server, map), 0);
    EXPECT_EQ(Entries(Folder("srv.alice.acme.tcom")), (std::set<std::string>{"erin.acme.tcom", "fay.acme.tcom"}));

    // An empty map clears the files but keeps the folder, which is checked separately because
    // Entries is also empty for a folder that is gone.
    EXPECT_EQ(ServerClientInfo::WriteAll(server, {}), 0);
    EXPECT_TRUE(fs::is_directory(Folder("srv.alice.acme.tcom")));
    EXPECT_TRUE(Entries(Folder("srv.alice.acme.tcom")).empty());

    ASSERT_FALSE(User("gus.acme.tcom").Write(server));
    EXPECT_TRUE(ServerClientInfo::ClearAllCache(server));
    EXPECT_TRUE(Entries(Folder("srv.alice.acme.tcom")).empty());
}

TEST_F(ServerClientCache, TheOldFlatLayoutLosesItsFilesOnly) {
    ASSERT_FALSE(User("kept.acme.tcom").Write(server));
    const std::string root = home.Path() + "/SORVANE_ROOT/cache/server-clients";
    std::ofstream(root + "/flat.acme.tcom") << "old";
    EXPECT_TRUE(ServerClientInfo::ClearOldCache());
    EXPECT_EQ(Entries(root), std::set<std::string>{"srv.alice.acme.tcom"});
    EXPECT_TRUE(fs::exists(Folder("srv.alice.acme.tcom") + "/kept.acme.tcom"));
}

TEST_F(ServerClientCache, NamesFromOutsideStayInsideTheServersFolder) {
    const std::string outside = home.Path() + "/SORVANE_ROOT/cache/escaped";
    // Taken as a path under server-clients, ".." means the cache folder, "." the folder itself,
    // and "../escaped" the path in outside. "a/b" would reach one level deeper. Each name is tried
    // as a server first; the non-empty ones are then tried as a user.
    for (const char* bad : {"..", ".", "", "../escaped", "a/b"}) {
        SCOPED_TRACE(bad);
        ServerClientInfo r = User("ok.acme.tcom");
        EXPECT_TRUE(r.Write(DomainName(bad)));
        EXPECT_TRUE(ServerClientInfo::WriteTimeStamp(DomainName(bad), At(1)));
        TimeClass t;
        EXPECT_TRUE(ServerClientInfo::ReadTimeStamp(DomainName(bad), t));
        ServerClientInfo userNamed = User(bad);
        if (std::string(bad).empty())
            continue;
        EXPECT_TRUE(userNamed.Write(server));
        EXPECT_FALSE(ServerClientInfo::ClearCache(server, DomainName(bad)));
        EXPECT_TRUE(r.Read(server, DomainName(bad)));
    }
    // The server's folder itself is never removed as a "user" ("." and "..").
    EXPECT_FALSE(fs::exists(outside));
    // These are the places where ok.acme.tcom would land if "." or ".." were accepted as a server
    // name.
    EXPECT_FALSE(fs::exists(home.Path() + "/SORVANE_ROOT/cache/server-clients/ok.acme.tcom"));
    EXPECT_FALSE(fs::exists(home.Path() + "/SORVANE_ROOT/cache/ok.acme.tcom"));
}
