// The DNS server's CNAMEs: the lookup keys and target patterns, offline marks, the local CNAME
// file (as another program writes it, as the server writes it, hostile forms) and changes racing
// rebuilds. The server's thread writes the daemon heartbeat, so every test runs in a child with
// network and IPC namespaces of its own and a temporary HOME.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceServicesHost.h"
#include "DnsCap.h"
#include "Log.h"
#include "MutexLocker.h"
#include "SecureName.h"
#include "HostileHome.h"
#include "TestSupport.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

using testsupport::Shell;

int gFailures = 0;
#define CHILD_CHECK(cond, ...)                                                        \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                        \
            std::fprintf(stderr, "\n");                                               \
            ++gFailures;                                                              \
        }                                                                             \
    } while (0)

long long gNow = 1000000;
long long FakeNow() { return gNow; }

using testsupport::ReadFile;

// Runs fn in a child with namespaces of its own, HOME a fresh folder that a throw-away user
// owns, "tav" a secure top-level name and the fake clock; the child's failures fail the test.
void InChild(const std::function<void(DnsCap&, const testsupport::HostileHome&)>& fn) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    testsupport::HostileHome home;
    const int r = ns.ForkIn(
        [&] {
            logger.SetLogLevel(Log::NONE, false);
            {
                MutexLocker lock(&SecureName::mTopLevelNamesMutex);
                SecureName::mTopLevelNames = {DomainName("tav")};
                SecureName::mTopLevelCacheTime = TimeClass(0);
            }
            DnsCap::SetClock(&FakeNow);
            fn(*DnsCap::GetSingleton(), home);
            return gFailures == 0 ? 0 : 1;
        },
        true);
    EXPECT_EQ(r, 0);
}

std::string Resolve(DnsCap& cap, const std::string& name) {
    DomainName target;
    return cap._HasCName(DomainName(name), target) ? std::string(target) : std::string("-");
}

// The bytes of a block as python3's struct writes them (little-endian, NUL-terminated texts).
std::string PythonFile(const std::string& home, const std::string& entries) {
    const std::string path = home + "/python-LocalCNames";
    const std::string script =
        "import struct,sys\n"
        "entries=" + entries + "\n"
        "body=struct.pack('<H',len(entries))\n"
        "for c,ts in entries:\n"
        "  body+=c.encode()+b'\\0'+struct.pack('<H',len(ts))+b''.join(t.encode()+b'\\0' for t in ts)\n"
        "open(sys.argv[1],'wb').write(struct.pack('<IHH',8+len(body),0,11)+body)\n";
    std::ofstream(home + "/w.py") << script;
    Shell("python3 " + home + "/w.py " + path);
    return ReadFile(path);
}

}  // namespace

TEST(SysDnsCapCNames, FileWrittenByAnotherProgramLoadsAndIsWrittenBackByteForByte)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome& hostile) {
        const std::string home = hostile.Home();
        const std::string bytes = PythonFile(
            home, "[('Mail.Example.ext',['www.bob.acme.tav','backup.bob.acme.tav']),('web.example.ext',['www.alice.acme.tav'])]");
        CHILD_CHECK(!bytes.empty(), "python3 wrote nothing");
        const std::string path = home + "/.tavoria/config/LocalCNames";
        Shell("mkdir -p " + home + "/.tavoria/config && cp " + home + "/python-LocalCNames " + path);

        cap._LoadLocalCNames();
        DnsCap::CNameTargets names;
        DnsCap::GetLocalCNames(names);
        CHILD_CHECK(names.size() == 2, "%zu entries", names.size());
        CHILD_CHECK(names[DomainName("web.example.ext")] == std::vector<SecureName>{SecureName("www.alice.acme.tav")},
                    "web entry");
        CHILD_CHECK(Resolve(cap, "web.example.ext") == "www.alice.acme.tav", "%s",
                    Resolve(cap, "web.example.ext").c_str());

        // Written again from scratch by the server: the same bytes.
        cap._DeleteLocalCName(DomainName("web.example.ext"));
        cap._DeleteLocalCName(DomainName("mail.example.ext"));
        CHILD_CHECK(Resolve(cap, "web.example.ext") == "-", "a deleted CNAME still resolves");
        cap._AddLocalCName(DomainName("web.example.ext"), {SecureName("www.alice.acme.tav")});
        cap._AddLocalCName(DomainName("Mail.Example.ext"),
                           {SecureName("www.bob.acme.tav"), SecureName("backup.bob.acme.tav")});
        CHILD_CHECK(ReadFile(path) == bytes, "written bytes differ");
        CHILD_CHECK(Resolve(cap, "web.example.ext") == "www.alice.acme.tav", "after the rebuild");
        struct stat st {};
        CHILD_CHECK(::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700, "mode %o", st.st_mode & 0777);

        // An empty set of local CNAMEs: the header and a zero count.
        cap._AddLocalCName(DomainName("web.example.ext"), {});
        cap._DeleteLocalCName(DomainName("mail.example.ext"));
        const std::string empty = ReadFile(path);
        CHILD_CHECK(empty == std::string("\x0a\0\0\0\0\0\x0b\0\0\0", 10), "empty file has %zu bytes", empty.size());
    });
}

TEST(SysDnsCapCNames, KeysAndTargetPatterns)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome&) {
        cap._AddCNamesToMap({
            {DomainName("d.ext"), {SecureName("*.*.s.tav")}},
            {DomainName("*-x.p.ext"), {SecureName("*.u.s.tav")}},
            {DomainName("*-*-x.q.ext"), {SecureName("*.u.s.tav")}},
            {DomainName("host.plain.ext"), {SecureName("www.alice.acme.tav")}},
            {DomainName("*.star.ext"), {SecureName("www.bob.acme.tav")}},
            {DomainName("m.ext"), {SecureName("mirror.example.org")}},
        });
        const struct {
            const char* query;
            const char* expected;  // "-": no CNAME
        } cases[] = {
            {"a.b.d.ext", "a.b.s.tav"},          // device and user label from the query
            {"w.d.ext", "w.w.s.tav"},            // three labels: both from the leftmost
            {"pc-x.p.ext", "pc.u.s.tav"},        // single pattern: the text before "-x"
            {"PC-X.p.ext", "PC.u.s.tav"},        // case is kept, matching ignores it
            {"pc-xy.p.ext", "-"},                // contains "-x" but does not end with it
            {"pcx.p.ext", "-"},                  // no "-" at all
            {"a.pc-x.p.ext", "-"},               // patterns take three labels only
            {"a-b-x.q.ext", "b.u.s.tav"},        // double pattern: between the first "-" and "-x"
            {"HOST.plain.ext", "www.alice.acme.tav"},
            {"x.host.plain.ext", "www.alice.acme.tav"},  // the last three labels
            {"other.plain.ext", "-"},
            {"z.star.ext", "www.bob.acme.tav"},
            {"a.m.ext", "mirror.example.org"},   // not a secure name: the target as it stands
            {"ext", "-"},
        };
        for (const auto& c : cases)
            CHILD_CHECK(Resolve(cap, c.query) == c.expected, "%s -> %s, expected %s", c.query,
                        Resolve(cap, c.query).c_str(), c.expected);
        CHILD_CHECK(cap.IsCName(DomainName("D.EXT")) && !cap.IsCName(DomainName("a.d.ext")), "IsCName");
    });
}

// In a device process client services reach the DNS server through the device's host: a reload
// of the CNAMEs puts each identity's domain CNAMEs into the server's map and drops the old ones.
TEST(SysDnsCapCNames, AReloadOfClientServicesFillsTheMapFromTheIdentitiesDomains)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome&) {
        DeviceServicesHost::InstallDeviceHooks();
        cap._AddCNamesToMap({{DomainName("stale.ext"), {SecureName("www.old.acme.tav")}}});
        pClientServices* services = pClientServices::GetSingleton();
        const SecureName me("laptop.alice.acme.tav");
        services->mIdentitiesLock.WriteLock();
        pIdentityInfo* identity = services->NewIdentityInfo(me);
        services->mIdentities[me] = identity;
        services->mIdentitiesLock.WriteUnlock();
        {
            MutexLocker lock(&identity->mDomainMutex);
            identity->mDomainInfo.cNames[DomainName("files.ext")] = {SecureName("nas.alice.acme.tav")};
        }
        services->ReloadCNames();
        CHILD_CHECK(Resolve(cap, "files.ext") == "nas.alice.acme.tav", "files.ext -> %s",
                    Resolve(cap, "files.ext").c_str());
        CHILD_CHECK(Resolve(cap, "stale.ext") == "-", "stale.ext -> %s", Resolve(cap, "stale.ext").c_str());
    });
}

// The device's hooks make client services the source of the registered CNAMEs: a rebuild after
// a local change keeps the identities' domain CNAMEs, a local CNAME counts its targets once, and
// a registered CNAME of the device's own name is answered by the server.
TEST(SysDnsCapCNames, RegisteredCNamesOfTheIdentitiesSurviveALocalChangeAndAreAnswered)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome&) {
        DeviceServicesHost::InstallDeviceHooks();
        pClientServices* services = pClientServices::GetSingleton();
        const SecureName me("laptop.alice.acme.tav");
        services->mIdentitiesLock.WriteLock();
        pIdentityInfo* identity = services->NewIdentityInfo(me);
        services->mIdentities[me] = identity;
        services->mIdentitiesLock.WriteUnlock();
        {
            MutexLocker lock(&services->mIdentityNamesMutex);
            services->mIdentityNames.insert(me);
        }
        services->mLoadingStatus = pClientServices::kStartupCompleted;
        {
            MutexLocker lock(&identity->mDomainMutex);
            identity->mDomainInfo.cNames[DomainName("files.example.ext")] = {me};
            identity->mDomainInfo.cNames[DomainName("both.example.ext")] = {me};
        }
        // A local change rebuilds the map on the server's side.
        cap._AddLocalCName(DomainName("web.example.ext"), {me});
        cap._AddLocalCName(DomainName("both.example.ext"), {me});
        CHILD_CHECK(Resolve(cap, "files.example.ext") == "laptop.alice.acme.tav", "files -> %s",
                    Resolve(cap, "files.example.ext").c_str());
        CHILD_CHECK(Resolve(cap, "web.example.ext") == "laptop.alice.acme.tav", "web -> %s",
                    Resolve(cap, "web.example.ext").c_str());
        // One target each: the local CNAME is not counted again through the registered ones.
        CHILD_CHECK(cap.CNameOfflineTimeoutSecs(DomainName("web.example.ext")) == 60, "web: %d s",
                    cap.CNameOfflineTimeoutSecs(DomainName("web.example.ext")));
        CHILD_CHECK(Resolve(cap, "both.example.ext") == "laptop.alice.acme.tav", "both -> %s",
                    Resolve(cap, "both.example.ext").c_str());
        std::map<SecureName, std::set<DomainName>> registered;
        services->GetRegisteredCNames(registered);
        CHILD_CHECK(registered.size() == 1 &&
                        registered[me] == (std::set<DomainName>{DomainName("both.example.ext"),
                                                                DomainName("files.example.ext"),
                                                                DomainName("web.example.ext")}),
                    "%zu registered targets", registered.size());

        cap.BindDnsSocket();
        const std::string out =
            Shell("dig +time=5 +tries=1 @127.0.0.1 +noall +answer files.example.ext A 2>&1").output;
        CHILD_CHECK(out.find("files.example.ext.\t3600\tIN\tCNAME\tlaptop.alice.acme.tav.") != std::string::npos &&
                        out.find("laptop.alice.acme.tav.\t1\tIN\tA\t127.0.0.1") != std::string::npos,
                    "%s", out.c_str());
        cap._Close();
    });
}

TEST(SysDnsCapCNames, OfflineTargetsAreSkippedForTheirTime)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome&) {
        cap._AddCNamesToMap({
            {DomainName("one.ext"), {SecureName("www.a.acme.tav")}},
            {DomainName("two.ext"), {SecureName("www.b.acme.tav"), SecureName("www.c.acme.tav")}},
        });
        const struct {
            const char* query;
            std::vector<std::string> marked;
            long long after;
            std::set<std::string> expected;  // every answer of repeated lookups; "-": none
        } cases[] = {
            {"one.ext", {"www.a.acme.tav"}, 60, {"-"}},
            {"one.ext", {"www.a.acme.tav"}, 61, {"www.a.acme.tav"}},
            {"two.ext", {"www.b.acme.tav", "www.c.acme.tav"}, 300, {"-"}},
            {"two.ext", {"www.b.acme.tav", "www.c.acme.tav"}, 301, {"www.b.acme.tav", "www.c.acme.tav"}},
            {"two.ext", {"www.b.acme.tav"}, 0, {"www.c.acme.tav"}},
            {"two.ext", {}, 0, {"www.b.acme.tav", "www.c.acme.tav"}},
            // Matched through a domain key: the time-out is looked up under the name asked for.
            {"x.one.ext", {"www.a.acme.tav"}, 0, {"-"}},
            {"x.one.ext", {"www.a.acme.tav"}, 1, {"www.a.acme.tav"}},
        };
        for (const auto& c : cases) {
            cap._ClearOfflineAndRefused();
            for (const std::string& m : c.marked) cap.RegisterNameOffline(m);
            gNow += c.after;
            std::set<std::string> seen;
            for (int i = 0; i < 6; ++i) seen.insert(Resolve(cap, c.query));
            CHILD_CHECK(seen == c.expected, "%s after %lld s: %zu distinct answers, first %s", c.query, c.after,
                        seen.size(), seen.begin()->c_str());
            gNow += 1000;
        }
        // A mark is not renewed by marking again.
        cap._ClearOfflineAndRefused();
        cap.RegisterNameOffline("www.a.acme.tav");
        gNow += 40;
        cap.RegisterNameOffline("www.a.acme.tav");
        gNow += 21;
        CHILD_CHECK(Resolve(cap, "one.ext") == "www.a.acme.tav", "the mark was renewed");
    });
}

TEST(SysDnsCapCNames, HostileFilesLoadWhatCanBeRead)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome& hostile) {
        const std::string home = hostile.Home();
        const std::string dir = home + "/.tavoria/config";
        const std::string path = dir + "/LocalCNames";
        Shell("mkdir -p " + dir);
        auto header = [](const std::string& body) {
            const unsigned int n = 8 + static_cast<unsigned int>(body.size());
            return std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24), 0, 0, 11, 0} + body;
        };
        const std::string good = std::string("a.ext\0\1\0www.a.acme.tav\0", 23);
        const struct {
            const char* what;
            std::string bytes;
            size_t entries;
        } cases[] = {
            {"count larger than the entries", header(std::string("\3\0", 2) + good), 1},
            {"name without its NUL", header(std::string("\1\0a.ext", 7)), 0},
            {"target count past the end", header(std::string("\2\0", 2) + good + std::string("b.ext\0\xff\xff", 8) + "x"), 1},
            {"names that are not names skipped",
             header(std::string("\3\0", 2) + std::string("bad name!\0\1\0www.a.acme.tav\0", 27) +
                    std::string("c.ext\0\1\0bad/target\0", 19) + good), 1},
            {"empty name skipped", header(std::string("\2\0", 2) + std::string("\0\1\0www.a.acme.tav\0", 18) + good), 1},
            {"empty file", "", 0},
            {"short header", std::string("\x05\0\0\0", 4), 0},
            {"length field lies", std::string("\xff\xff\0\0\0\0\x0b\0\1\0", 10) + good.substr(0, 20), 0},
        };
        for (const auto& c : cases) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
            cap._LoadLocalCNames();
            DnsCap::CNameTargets names;
            DnsCap::GetLocalCNames(names);
            CHILD_CHECK(names.size() == c.entries, "%s: %zu entries", c.what, names.size());
        }

        // A link in place of the file is neither read nor written through.
        Shell("rm -rf " + home + "/.tavoria");
        hostile.UserDir(".tavoria");
        hostile.UserDir(".tavoria/config");
        hostile.UserFile(".tavoria/config/LocalCNames", header(std::string("\1\0", 2) + good));
        cap._LoadLocalCNames();
        DnsCap::CNameTargets names;
        DnsCap::GetLocalCNames(names);
        CHILD_CHECK(names.size() == 1, "the user's own file: %zu entries", names.size());
        hostile.Plant(".tavoria/config/LocalCNames", hostile.Target() + "/passwd");
        const std::string before = hostile.Snapshot();
        cap._LoadLocalCNames();
        DnsCap::GetLocalCNames(names);
        CHILD_CHECK(names.size() == 1, "read through a link: %zu entries", names.size());
        CHILD_CHECK(!cap._SaveLocalCNames(), "saved through a link");
        cap._AddLocalCName(DomainName("z.ext"), {SecureName("www.z.acme.tav")});
        CHILD_CHECK(hostile.Snapshot() == before, "the link's target was changed");
        // A FIFO in its place is refused without blocking.
        Shell("rm -f " + path + " && mkfifo " + path);
        cap._LoadLocalCNames();
        DnsCap::GetLocalCNames(names);
        CHILD_CHECK(names.size() == 2, "read from a FIFO: %zu entries", names.size());
    });
}

TEST(SysDnsCapCNameRace, LocalChangesRacingRebuildsFinish)
{
    InChild([](DnsCap& cap, const testsupport::HostileHome&) {
        DnsCap::SetRegisteredCNameSource([](std::map<SecureName, std::set<DomainName>>& out) {
            out[SecureName("www.alice.acme.tav")] = {DomainName("reg.ext"), DomainName("web.example.ext")};
        });
        std::atomic<bool> done{false};
        std::thread changes([&] {
            for (int i = 0; i < 40; ++i) {
                cap._AddLocalCName(DomainName("local" + std::to_string(i % 4) + ".ext"), {SecureName("www.b.acme.tav")});
                cap._DeleteLocalCName(DomainName("local" + std::to_string((i + 2) % 4) + ".ext"));
            }
        });
        std::thread rebuilds([&] {
            for (int i = 0; i < 40; ++i) cap.ReloadCNames();
        });
        std::thread lookups([&] {
            while (!done.load()) {
                Resolve(cap, "reg.ext");
                Resolve(cap, "local1.ext");
                cap.IsCName(DomainName("local2.ext"));
                DnsCap::CNameTargets copy;
                DnsCap::GetLocalCNames(copy);
            }
        });
        changes.join();
        rebuilds.join();
        done = true;
        lookups.join();
        cap.ReloadCNames();
        CHILD_CHECK(Resolve(cap, "reg.ext") == "www.alice.acme.tav", "registered CNAME lost");
        CHILD_CHECK(Resolve(cap, "local3.ext") == "www.b.acme.tav", "local CNAME lost");
        CHILD_CHECK(Resolve(cap, "local1.ext") == "-", "deleted local CNAME kept");
    });
}
