// The system DNS override, its restore and the heartbeat segment, against the scutil and
// networksetup stand-ins. Every test runs the DnsInfo side in a network namespace with its own
// resolv.conf, a private IPC namespace (the segment key 9393 is the host's otherwise) and a PID
// namespace (the process starter kills other processes of its own name).

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "Binary.h"
#include "DnsInfo.h"
#include "LogCapture.h"
#include "ProcessManager.h"
#include "TestSupport.h"
#include "tav_config.h"

namespace {

// A failed check inside the forked side: report it and end that side with a failure.
using testsupport::ReadFile;

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads the whole segment from another process and prints it as hex.
const char* kDumpScript = R"(import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
sid = libc.shmget(9393, 396, 0)
if sid < 0: sys.exit(2)
addr = libc.shmat(sid, None, 0)
sys.stdout.write(ctypes.string_at(addr, 396).hex())
)";

// Beats like the daemon: its pid into the heartbeat word every 0.5 s, argv[1] times.
const char* kBeatScript = R"(import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
addr = libc.shmat(libc.shmget(9393, 396, 0), None, 0)
for _ in range(int(sys.argv[1])):
    ctypes.c_int32.from_address(addr).value = os.getpid()
    time.sleep(0.5)
)";

// The segment's 396 bytes as hex, built by hand: pid words, 3 legacy slots, 3 last-real
// slots, the magic (host order: little-endian here).
std::string SegmentHex(int32_t hb, int32_t seen, const std::vector<std::string>& legacy,
                       const std::vector<std::string>& lastReal, bool magic) {
    std::string bytes(396, '\0');
    std::memcpy(&bytes[0], &hb, 4);
    std::memcpy(&bytes[4], &seen, 4);
    for (size_t i = 0; i < legacy.size(); ++i) bytes.replace(8 + 64 * i, legacy[i].size(), legacy[i]);
    for (size_t i = 0; i < lastReal.size(); ++i) bytes.replace(200 + 64 * i, lastReal[i].size(), lastReal[i]);
    if (magic) bytes.replace(392, 4, std::string("\xef\xbe\xad\xde", 4));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A host with one network service: a veth end with an address and the default route, named
// by its alias when one is given.
class DnsHost {
public:
    explicit DnsHost(const std::string& resolv, const std::string& alias = "") : ns(resolv) {
        const std::string n = "ip -n " + ns.Name() + " ";
        testsupport::MustShell(n + "link add tveth0 type veth peer name tveth1");
        if (!alias.empty()) testsupport::MustShell(n + "link set tveth0 alias '" + alias + "'");
        testsupport::MustShell(n + "addr add 198.18.9.2/24 dev tveth0");
        testsupport::MustShell(n + "link set tveth0 up");
        testsupport::MustShell(n + "link set tveth1 up");
        testsupport::MustShell(n + "route add default via 198.18.9.1 dev tveth0");
        WriteFile(dir.Path() + "/dump.py", kDumpScript);
        WriteFile(dir.Path() + "/beat.py", kBeatScript);
    }

    // Runs fn as the watchdog's side: network, IPC and PID namespaces of its own, a private
    // services state file, a probe that finds no portal.
    int Run(const std::function<int()>& fn) const {
        const std::string state = dir.Path() + "/state.json";
        return ns.ForkIn(
            [&] {
                ::setenv("TAV_NETSERVICES_STATE", state.c_str(), 1);
                DnsInfo::SetHttpGetter([](const std::string& host, const std::string& path, std::string& header) {
                    header = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://" + host + path + "\r\n\r\n";
                    return std::string();
                });
                return fn();
            },
            true, true);
    }

    // The segment as another process sees it (call from the forked side).
    std::string Dump() const { return testsupport::Shell("python3 " + dir.Path() + "/dump.py").output; }
    std::string Networksetup(const std::string& args) const {
        return testsupport::Shell(std::string(TAV_TOOLS_DIR) + "/networksetup " + args).output;
    }
    std::string Resolv() const { return ReadFile("/etc/resolv.conf"); }

    testsupport::TempHome home;
    testsupport::NetNs ns;
    testsupport::TempDir dir;
};

bool Ready() { return testsupport::CanUseNamespaces(); }

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// What the watchdog's loop saw: the start of every pass, the last pass that found a beat, and
// when the restore ended.
struct LoopRecord {
    int misses = 0;
    std::vector<Clock::time_point> passes;
    Clock::time_point lastBeat{};
    Clock::time_point restored{};
};

// The watchdog's loop over these operations: a first pass, then once a second the check and
// the beat check; more than 4 missed seconds once the daemon was seen, or more than 20
// before, end it with the restore. Each pass starts a second after the one before it, or at
// once when that one ran longer (the tools of a pass run slowly on a loaded machine); a late
// pass never makes the next one come sooner. onPass runs after each pass with its number.
LoopRecord WatchdogLoop(DnsInfo* info, bool& seen, const std::function<void(int)>& onPass = {}) {
    constexpr int kMissesSeen = 4;
    constexpr int kMissesNeverSeen = 20;
    LoopRecord record;
    info->_InitForOsx();
    auto start = Clock::now();
    for (int pass = 1;; ++pass) {
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
        start = Clock::now();
        record.passes.push_back(start);
        info->_CheckOsxState();
        if (info->_GetHb()) {
            if (!seen) info->_WriteLocalhost();
            seen = true;
            info->_SetHb(false);
            record.misses = 0;
            record.lastBeat = start;
        } else if (++record.misses > (seen ? kMissesSeen : kMissesNeverSeen)) {
            break;
        }
        if (onPass) onPass(pass);
    }
    info->_RestoreState();
    record.restored = Clock::now();
    return record;
}

}  // namespace

// One pass points the service (named with blanks) at 127.0.0.1, keeps what it had and records
// the servers in force in the segment, where another process reads them; the restore gives
// the service back no configured servers ("empty") and the resolver file its server.
TEST(SysDnsInfo, OverrideRecordsLegacyServerAndRestoreGivesItBack)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    const std::string name = "USB 10/100 LAN";
    DnsHost host("nameserver 192.0.2.53\n", name);
    const std::string cache = host.home.Path() + "/.tavoria/cache/DnsInfo";
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        SIDE_CHECK(info->IsSegmentAttached());
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {}, {}, false));  // a new segment is zeros
        info->_InitForOsx();
        SIDE_CHECK(host.Resolv() == "nameserver 127.0.0.1\n");
        SIDE_CHECK(host.Networksetup("-getdnsservers '" + name + "'") == "127.0.0.1\n");
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {"192.0.2.53"}, {"192.0.2.53"}, true));
        SIDE_CHECK(info->GetLegacyServers() == std::vector<std::string>{"192.0.2.53"});
        SIDE_CHECK(info->GetSavedStaticServers() == (DnsInfo::ServersMap{{name, {}}}));
        // Cache file: u32 length 31, u16 flags 0, u16 version 11; u32 one service; its name
        // and NUL; u32 no servers.
        const std::string expected = std::string("\x1f\0\0\0\0\0\x0b\0", 8) + std::string("\x01\0\0\0", 4) +
                                     name + std::string("\0", 1) + std::string("\0\0\0\0", 4);
        SIDE_CHECK(ReadFile(cache) == expected);
        SIDE_CHECK(info->_GetDefaultDnsSrv().GetStr() == "192.0.2.53");

        info->_WriteLocalhost();
        SIDE_CHECK(host.Resolv() == "#created by sorvane\nnameserver 127.0.0.1\n");
        SIDE_CHECK(host.Resolv().size() == 41u);

        info->_RestoreState();
        SIDE_CHECK(host.Networksetup("-getdnsservers '" + name + "'") ==
                   "There aren't any DNS Servers set on " + name + ".\n");
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.53\n");
        SIDE_CHECK(access(cache.c_str(), F_OK) != 0);
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// A pass that finds the override already back in force (the watchdog re-pointed the service at
// 127.0.0.1 while this pass reacted to a change) reads only our own address: the servers to give
// back stay the real ones, never 127.0.0.1.
TEST(SysDnsInfo, AnOverrideAlreadyBackInForceNeverBecomesTheServersToGiveBack)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        info->_InitForOsx();
        SIDE_CHECK(info->GetLegacyServers() == std::vector<std::string>{"192.0.2.53"});
        info->_WriteLocalhost();
        info->_InitForOsx();
        SIDE_CHECK(info->GetLegacyServers() == std::vector<std::string>{"192.0.2.53"});
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {"192.0.2.53"}, {"192.0.2.53"}, true));
        info->_RestoreState();
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.53\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The watchdog told to stop while a pass runs its tools (its stopper forces it a few seconds
// later): the pass ends after the tool it is running and changes nothing, even where a whole
// pass would save and override again (the user changed the service); the servers to give back
// stay the real ones, and the restore gives them back. A pass that starts cut runs no tool.
TEST(SysDnsInfo, APassCutShortChangesNothingAndTheRestoreStillGivesBack)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        host.Networksetup("-setdnsservers tveth0 192.0.2.10");
        info->_InitForOsx();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "127.0.0.1\n");
        host.Networksetup("-setdnsservers tveth0 192.0.2.77");
        const unsigned long before = ProcessManager::ToolsFinished();
        std::thread cutter([before] {
            while (ProcessManager::ToolsFinished() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            DnsInfo::CutPasses();
        });
        info->_CheckOsxState();
        cutter.join();
        // A whole pass here runs eight tools; the cut one stops within two of them.
        const unsigned long ran = ProcessManager::ToolsFinished() - before;
        SIDE_CHECK(ran >= 1 && ran < 8);
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.77\n");
        SIDE_CHECK(info->GetSavedStaticServers() == (DnsInfo::ServersMap{{"tveth0", {"192.0.2.10"}}}));
        const unsigned long cut = ProcessManager::ToolsFinished();
        info->_CheckOsxState();
        info->_InitForOsx();
        info->_WriteLocalhost();
        SIDE_CHECK(ProcessManager::ToolsFinished() == cut);
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.77\n");
        info->_RestoreState();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.10\n");
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.10\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The first beat's re-apply when the first pass could not read the service (its tools timed
// out): nothing saved, so nothing is pointed here; the next pass saves and points it here, and
// the restore gives the servers back.
TEST(SysDnsInfo, TheFirstBeatOverridesNothingThatWasNeverSaved)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        host.Networksetup("-setdnsservers tveth0 192.0.2.10");
        LogCapture log;
        info->_WriteLocalhost();
        SIDE_CHECK(log.Count(Log::ERR, "DnsInfo::_WriteLocalhost - the servers of tveth0 were never saved: left as they are") == 1);
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.10\n");
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.10\n");
        info->_CheckOsxState();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "127.0.0.1\n");
        info->_WriteLocalhost();
        SIDE_CHECK(host.Resolv() == "#created by sorvane\nnameserver 127.0.0.1\n");
        info->_RestoreState();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.10\n");
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.10\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// Configured servers are saved and restored as they were; a first pass that finds 127.0.0.1
// (an earlier run's override) takes the saved servers from the cache file instead.
TEST(SysDnsInfo, ConfiguredServersSurviveAWatchdogRestart)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        host.Networksetup("-setdnsservers tveth0 192.0.2.10 2001:db8::10");
        DnsInfo::GetSingleton()->_InitForOsx();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "127.0.0.1\n");
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {"192.0.2.10", "2001:db8::10"},
                                              {"192.0.2.10", "2001:db8::10"}, true));
        return 0;
    });
    ASSERT_EQ(r, 0);
    // A new watchdog (another process) finds the override still in force.
    r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        info->_InitForOsx();
        SIDE_CHECK(info->GetSavedStaticServers() ==
                   (DnsInfo::ServersMap{{"tveth0", {"192.0.2.10", "2001:db8::10"}}}));
        info->_RestoreState();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.10\n2001:db8::10\n");
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.10\nnameserver 2001:db8::10\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// A short cache file is no cache; an empty server text in it never becomes an argument.
TEST(SysDnsInfo, DamagedCacheIsNoCacheAndEmptyServersAreSkipped)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    const std::string cacheDir = host.home.Path() + "/.tavoria/cache";
    testsupport::MustShell("mkdir -p " + cacheDir);
    // Header (length 31), one service "tveth0", two servers, but only one is there.
    WriteFile(cacheDir + "/DnsInfo", std::string("\x1f\0\0\0\0\0\x0b\0", 8) + std::string("\x01\0\0\0", 4) +
                                         std::string("tveth0\0", 7) + std::string("\x02\0\0\0", 4) +
                                         std::string("1.2.3.4\0", 8));
    int r = host.Run([&] {
        host.Networksetup("-setdnsservers tveth0 127.0.0.1");
        DnsInfo* info = DnsInfo::GetSingleton();
        info->_InitForOsx();
        SIDE_CHECK(info->GetSavedStaticServers().empty());
        return 0;
    });
    ASSERT_EQ(r, 0);
    // One service "tveth0" with the servers "192.0.2.7" and "" (length 8+4+7+4+10+1 = 34).
    WriteFile(cacheDir + "/DnsInfo", std::string("\x22\0\0\0\0\0\x0b\0", 8) + std::string("\x01\0\0\0", 4) +
                                         std::string("tveth0\0", 7) + std::string("\x02\0\0\0", 4) +
                                         std::string("192.0.2.7\0", 10) + std::string("\0", 1));
    r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        info->_InitForOsx();
        SIDE_CHECK(info->GetSavedStaticServers() == (DnsInfo::ServersMap{{"tveth0", {"192.0.2.7", ""}}}));
        info->_RestoreState();
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "192.0.2.7\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The daemon beats every 0.5 s for 3 s, then stops: the restore follows after the 5th missed
// second. Without a daemon, after the 21st.
TEST(SysDnsInfo, HeartbeatLossGivesTheServersBack)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        const std::string beat = "python3 " + host.dir.Path() + "/beat.py 6";
        pid_t daemon = fork();
        if (daemon == 0) {
            execl("/bin/sh", "sh", "-c", beat.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::thread reaper([&] { waitpid(daemon, nullptr, 0); });
        bool seen = false;
        Clock::time_point stopped;
        std::thread watch([&] {
            reaper.join();
            stopped = Clock::now();
        });
        const LoopRecord loop = WatchdogLoop(info, seen);
        watch.join();
        const double quiet = std::chrono::duration<double>(loop.restored - loop.lastBeat).count();
        // Only one pass after the daemon ended can still find its last beat; the rest miss.
        const auto after = std::count_if(loop.passes.begin(), loop.passes.end(),
                                         [&](Clock::time_point p) { return p > stopped; });
        std::fprintf(stderr, "restored %.1f s after the last beat seen, %d passes after the daemon ended\n",
                     quiet, static_cast<int>(after));
        SIDE_CHECK(seen);
        SIDE_CHECK(loop.misses == 5);
        SIDE_CHECK(quiet >= 5.0);
        SIDE_CHECK(after <= 6);
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.53\n");
        SIDE_CHECK(host.Networksetup("-getdnsservers tveth0") == "There aren't any DNS Servers set on tveth0.\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

TEST(SysDnsInfo, NoHeartbeatGivesTheServersBackAfterTheLongerLimit)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        bool seen = false;
        const auto start = Clock::now();
        bool overridden = false;
        const LoopRecord loop = WatchdogLoop(info, seen, [&](int pass) {
            if (pass == 10) overridden = host.Resolv() == "nameserver 127.0.0.1\n";
        });
        const double elapsed = SecondsSince(start);
        std::fprintf(stderr, "restored %.1f s after start\n", elapsed);
        SIDE_CHECK(overridden);  // still overridden half-way
        SIDE_CHECK(!seen);
        SIDE_CHECK(loop.misses == 21);
        SIDE_CHECK(loop.passes.size() == 21u);
        SIDE_CHECK(elapsed >= 21.0);  // a second at least between passes
        SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.53\n");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The pid words: a beat, its consumption, and who was seen.
TEST(SysDnsInfo, HeartbeatWords)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        const int32_t me = getpid();
        SIDE_CHECK(!info->_GetHb());
        SIDE_CHECK(!info->_IsSeenMe());
        info->_SetHb(true);
        SIDE_CHECK(info->_GetHb());
        SIDE_CHECK(host.Dump() == SegmentHex(me, 0, {}, {}, false));
        info->_SetHb(false);
        SIDE_CHECK(!info->_GetHb());
        SIDE_CHECK(info->_IsSeenMe());
        SIDE_CHECK(host.Dump() == SegmentHex(0, me, {}, {}, false));
        info->_SetHb(false);  // nothing pending: the last seen stays
        SIDE_CHECK(host.Dump() == SegmentHex(0, me, {}, {}, false));
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The slot rules of the segment writer.
TEST(SysDnsInfo, WriteMemSegmentSlots)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        auto addrs = [](std::vector<std::string> texts) {
            std::vector<tav::IPAddr> out;
            for (auto& t : texts) {
                tav::IPAddr a;
                a.Put(t);
                out.push_back(a);
            }
            return out;
        };
        info->_WriteMemSegment(addrs({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}));
        SIDE_CHECK(DnsInfo::sCheckForCaptivePortal);
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
                                              {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, true));
        DnsInfo::sCheckForCaptivePortal = false;
        info->_WriteMemSegment(addrs({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}));
        SIDE_CHECK(!DnsInfo::sCheckForCaptivePortal);  // the same list changes nothing
        info->_WriteMemSegment(addrs({"127.0.0.1", "8.8.8.8"}));
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {"192.0.2.1", "8.8.8.8", ""}, {"192.0.2.1", "8.8.8.8", ""}, true));
        info->_WriteMemSegment({});
        SIDE_CHECK(host.Dump() == SegmentHex(0, 0, {"192.0.2.1", "8.8.8.8", ""}, {"192.0.2.1", "8.8.8.8", ""}, true));
        SIDE_CHECK(info->_GetDefaultDnsSrv().GetStr() == "192.0.2.1");
        info->_WriteMemSegment(addrs({"2001:db8::1"}));
        SIDE_CHECK(info->_GetDefaultDnsSrv().GetStr() == "2001:db8::1");  // only IPv6 known
        std::vector<tav::IPAddr> v4;
        info->_GetDefaultDnsSrv(v4, true);
        SIDE_CHECK(v4.size() == 1 && v4[0].GetStr() == "1.1.1.1");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The dynamic store's entity with four servers: the primary-service reader takes three, the
// default-DNS reader all of them.
TEST(SysDnsInfo, MoreThanThreeServersInForce)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        std::vector<std::string> servers;
        SIDE_CHECK(info->_GetPrimaryDnsScutil(servers));
        SIDE_CHECK(servers == (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
        SIDE_CHECK(info->_GetScutilDefaultDns(servers));
        SIDE_CHECK(servers == (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
        SIDE_CHECK(info->_GetScutilDefaultId() == info->_GetScutilServiceId());
        SIDE_CHECK(info->_GetScutilUserDefinedName() == "tveth0");
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// Before the watchdog has recorded the servers, the DNS server forwards to the system's servers
// in force, but never to the override's own 127.0.0.1 (a forward there loops back into the
// daemon): without another server the built-in default stands in. The stub resolver, which asks
// the system's servers, still asks 127.0.0.1 (the daemon's own DNS server).
TEST(SysDnsInfo, TheOverridesOwnAddressIsNoServerToForwardTo)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.1\n");
    int r = host.Run([&] {
        DnsInfo* info = DnsInfo::GetSingleton();
        const std::string name = info->_GetScutilUserDefinedName();
        SIDE_CHECK(!name.empty());
        struct Case {
            std::vector<std::string> inForce;
            std::string want;
        } cases[] = {
            {{"127.0.0.1", "192.0.2.9"}, "192.0.2.9"},
            {{"127.0.0.1"}, "1.1.1.1"},
            {{"192.0.2.7"}, "192.0.2.7"},
        };
        for (const Case& c : cases) {
            info->_SetOsxStaticDnsServers({{name, c.inForce}}, name);
            std::vector<tav::IPAddr> system;
            SIDE_CHECK(info->_GetOsDnsSrv(system));
            SIDE_CHECK(system.front().GetStr() == c.inForce.front());
            std::vector<tav::IPAddr> servers;
            SIDE_CHECK(info->_GetDefaultDnsSrv(servers, false));
            std::string got;
            for (const auto& s : servers) got += (got.empty() ? "" : " ") + s.GetStr();
            if (got != c.want) std::fprintf(stderr, "in force %s: got [%s]\n", c.inForce.front().c_str(), got.c_str());
            SIDE_CHECK(got == c.want);
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// A segment that a user other than root made first is not used: no beat is written to it, no
// server is read from it, and the daemon does not wait for a watchdog through it.
TEST(SysDnsInfo, SegmentOfAnotherOwnerIsRefused)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    for (bool rootWorldWritable : {false, true}) {
        int r = host.Run([&] {
            pid_t maker = fork();
            if (maker == 0) {
                if (!rootWorldWritable && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
                int id = shmget(DnsInfo::kSegmentKey, DnsInfo::kSegmentSize,
                                IPC_CREAT | (rootWorldWritable ? 0666 : 0600));
                if (id < 0) _exit(4);
                void* p = shmat(id, nullptr, 0);
                if (p == reinterpret_cast<void*>(-1)) _exit(5);
                std::memcpy(static_cast<char*>(p) + 8, "198.18.66.66", 12);  // the planted server
                std::memcpy(static_cast<char*>(p) + 392, "\xef\xbe\xad\xde", 4);
                _exit(0);
            }
            int st = 0;
            waitpid(maker, &st, 0);
            SIDE_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            LogCapture log;
            DnsInfo* info = DnsInfo::GetSingleton();
            SIDE_CHECK(!info->IsSegmentAttached());
            SIDE_CHECK(log.Count(Log::ERR, "DnsInfo: segment 9393 refused: .*") == 1);
            const std::string before = host.Dump();
            info->_SetHb(true);
            SIDE_CHECK(!info->_GetHb());
            SIDE_CHECK(info->_IsSeenMe());
            SIDE_CHECK(info->_GetDefaultDnsSrv().GetStr() != "198.18.66.66");
            info->_InitForOsx();
            info->_SetHb(false);
            SIDE_CHECK(!info->_LoadPrevBackup());
            SIDE_CHECK(host.Dump() == before);
            info->_RestoreState();
            SIDE_CHECK(host.Resolv() == "nameserver 192.0.2.53\n");
            return 0;
        });
        EXPECT_EQ(r, 0) << (rootWorldWritable ? "root, mode 0666" : "user 65534");
    }
}

// The test query goes out as one datagram to port 53 of the server.
TEST(SysDnsInfo, ValidateDnsServerSendsOneQuery)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    int r = host.Run([&] {
        tav::IPAddr server;
        server.PutIPv4(198, 18, 9, 1);  // the router of the service's link
        SIDE_CHECK(DnsInfo::GetSingleton()->ValidateDnsServer(server));
        tav::IPAddr v6;
        v6.PutIPv6("2001:db8::53");  // no route: the send fails
        SIDE_CHECK(!DnsInfo::GetSingleton()->ValidateDnsServer(v6));
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// networksetup refusing the change (status 14) twice within 300 s: two FATAL lines, one dialog.
TEST(SysDnsInfo, RefusedChangeShowsOneAlertPer300Seconds)
{
    if (!Ready()) GTEST_SKIP() << "needs root and namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    const std::string dialogs = host.home.Path() + "/.tavoria/logs/osascript.log";
    int r = host.Run([&] {
        ::setenv("TAV_NETSERVICES_STATE", "/proc/version/state.json", 1);  // cannot be written
        LogCapture log;
        DnsInfo* info = DnsInfo::GetSingleton();
        const DnsInfo::ServersMap servers{{"tveth0", {"192.0.2.9"}}};
        info->_SetOsxStaticDnsServers(servers, "tveth0");
        info->_SetOsxStaticDnsServers(servers, "tveth0");
        SIDE_CHECK(log.Count(Log::FATAL, "DnsInfo::_SetOsxStaticDnsServers returned 14, fatal error") == 2);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (ReadFile(dialogs).empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string text = ReadFile(dialogs);
        SIDE_CHECK(std::count(text.begin(), text.end(), '\n') == 1);
        SIDE_CHECK(text.find("\"title\": \"Tavoria One Error\"") != std::string::npos);
        SIDE_CHECK(text.find("\\\"Privacy & Security\\\" settings prevent changes") != std::string::npos);
        SIDE_CHECK(text.find("\"icon\": \"stop\"") != std::string::npos);
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// The cache layout read from bytes written by hand, whole and cut short at every length.
TEST(DnsInfoCache, UnPackReadsTheLayoutAndRefusesEveryShortForm)
{
    const std::string payload = std::string("\x02\0\0\0", 4) +              // two services
                                std::string("Wi-Fi\0", 6) +                  // name
                                std::string("\x02\0\0\0", 4) +               // two servers
                                std::string("192.0.2.1\0", 10) + std::string("2001:db8::1\0", 12) +
                                std::string("USB LAN\0", 8) +                // name with a blank
                                std::string("\0\0\0\0", 4);                  // no servers
    Binary whole(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<unsigned int>(payload.size()));
    DnsInfo::ServersMap servers;
    ASSERT_TRUE(DnsInfo::_UnPackStaticDnsServers(whole, servers));
    EXPECT_EQ(servers, (DnsInfo::ServersMap{{"USB LAN", {}}, {"Wi-Fi", {"192.0.2.1", "2001:db8::1"}}}));
    for (size_t n = 0; n < payload.size(); ++n) {
        Binary cut(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<unsigned int>(n));
        EXPECT_FALSE(DnsInfo::_UnPackStaticDnsServers(cut, servers)) << n;
        EXPECT_TRUE(servers.empty());
    }
}
