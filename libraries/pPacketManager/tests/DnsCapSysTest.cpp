// The local DNS server end to end: DnsCapHost (the daemon's DNS start and heartbeat) and the
// watchdog Nimbrel, as programs, on a test host with its own network, IPC, PID and mount
// namespaces, against a python3 upstream server in a second namespace.
//
//   host (DnsCapHost, Nimbrel, dig)               up (upstream.py)
//   resolv.conf: nameserver 198.18.40.2
//   veth 198.18.40.1/24  ------------------------  veth 198.18.40.2/24
//   default route via 198.18.40.2 (the primary network service)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "tav_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Shell;

using testsupport::ReadFile;

std::string Dig(const std::string& args) {
    return Shell("dig +time=2 +tries=1 @127.0.0.1 " + args + " 2>&1").output;
}

std::string DigShort(const std::string& name) {
    std::string out = Shell("dig +time=2 +tries=1 +short @127.0.0.1 " + name + " 2>&1").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Whether something is bound to 127.0.0.1:53 (UDP) in this network namespace.
bool Port53Bound() {
    return ReadFile("/proc/net/udp").find(" 0100007F:0035 ") != std::string::npos;
}

bool IsLocal(const std::string& resolv) { return resolv.find("nameserver 127.0.0.1") != std::string::npos; }

// Starts a program of the build's bin folder with its output in log; the child's pid.
pid_t Spawn(const std::string& program, const std::string& log) {
    const std::string path = std::string(TAV_BIN_DIR) + "/" + program;
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool Running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The two namespaces, the link, the upstream server (with the portal probe's HTTP answer).
class DnsTestBed {
public:
    DnsTestBed() : host("nameserver 198.18.40.2\n"), up(), link(host, "198.18.40.1", up, "198.18.40.2") {
        testsupport::MustShell("ip -n " + host.Name() + " route add default via 198.18.40.2");
        state = dir.Path() + "/netservices.json";
        upstreamLog = dir.Path() + "/upstream.log";
        const std::string pid = testsupport::MustShell(
            "ip netns exec " + up.Name() + " python3 " + TAV_DNSCAP_UPSTREAM + " 198.18.40.2 --http > " +
            upstreamLog + " 2>&1 & echo $!");
        upstreamPid = std::atoi(pid.c_str());
        testsupport::WaitFor([&] { return ReadFile(upstreamLog).find("ready") != std::string::npos; }, 10000);
    }
    ~DnsTestBed() {
        if (upstreamPid > 0) ::kill(upstreamPid, SIGKILL);
    }

    // Runs fn on the test host: its own network (with its resolv.conf), IPC, PID and mount
    // namespaces, a private network-services state file and HOME.
    int Run(const std::function<int()>& fn) {
        return host.ForkIn(
            [&] {
                ::setenv("TAV_NETSERVICES_STATE", state.c_str(), 1);
                ::setenv("HOME", home.Path().c_str(), 1);
                return fn();
            },
            true, true);
    }

    std::string Log() const { return ReadFile(dir.Path() + "/host.log"); }

    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::NetNs host;
    testsupport::NetNs up;
    testsupport::Veth link;
    std::string state;
    std::string upstreamLog;
    int upstreamPid = -1;
};

// Sends bytes (hex) to 127.0.0.1:53 and reports whether any reply came within a second.
bool GetsReply(const std::string& hex) {
    const std::string cmd =
        "python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(1);"
        "s.sendto(bytes.fromhex('" + hex + "'),('127.0.0.1',53));\n"
        "try:\n s.recv(4096);print('reply')\nexcept socket.timeout:\n print('none')\"";
    return Shell(cmd).output.find("reply") != std::string::npos;
}

// Sends n queries for distinct names at once, then reads the answers for up to 4 s; how many
// came back.
int BurstAnswered(int n) {
    const std::string cmd =
        "python3 -c \"import socket,struct,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<<20)\n"
        "def q(i):\n"
        " name=b'burst%d'%i\n"
        " return struct.pack('>HHHHHH',i,0x100,1,0,0,0)+bytes([len(name)])+name+b'\\x07example\\x00'+struct.pack('>HH',1,1)\n"
        "for i in range(" + std::to_string(n) + "): s.sendto(q(i),('127.0.0.1',53))\n"
        "got=set();end=time.time()+4\n"
        "while time.time()<end and len(got)<" + std::to_string(n) + ":\n"
        " s.settimeout(max(0.01,end-time.time()))\n"
        " try: got.add(struct.unpack('>H',s.recv(4096)[:2])[0])\n"
        " except socket.timeout: break\n"
        "print(len(got))\"";
    return std::atoi(Shell(cmd).output.c_str());
}

}  // namespace

TEST(SysDnsCap, ForwardsMatchesRepliesSurvivesHostileInputAndGivesDnsBack)
{
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DnsTestBed bed;
    const std::string log = bed.dir.Path() + "/host.log";
    const std::string service = bed.link.NameA();
    int r = bed.Run([&] {
        const std::string original = ReadFile("/etc/resolv.conf");
        SIDE_CHECK(!IsLocal(original));
        pid_t driver = Spawn("DnsCapHost", log);
        SIDE_CHECK(driver > 0);

        // Port 53 is bound only once the DNS points here: whenever it is seen bound, the
        // resolver file read after that names 127.0.0.1.
        bool localWhenBound = false;
        SIDE_CHECK(testsupport::WaitFor(
            [&] {
                if (!Port53Bound()) return false;
                localWhenBound = IsLocal(ReadFile("/etc/resolv.conf"));
                return true;
            },
            60000));
        SIDE_CHECK(localWhenBound);

        // Forwarded answers, NXDOMAIN kept, spoofed and off-path replies not relayed.
        SIDE_CHECK(testsupport::WaitFor([] { return DigShort("a.example") == "198.18.77.7"; }, 60000));
        SIDE_CHECK(Dig("nx.example").find("status: NXDOMAIN") != std::string::npos);
        SIDE_CHECK(Dig("servfail.example").find("status: SERVFAIL") != std::string::npos);
        SIDE_CHECK(DigShort("spoof.example") == "198.18.77.7");
        // A datagram from the server with the right id and question but QR clear is no answer.
        SIDE_CHECK(DigShort("forged.example") == "198.18.77.7");
        SIDE_CHECK(Dig("silent.example").find("timed out") != std::string::npos);

        // Hostile datagrams get no reply, and the server goes on.
        const char* hostile[] = {
            "1234010000010000000000",                                  // 11 bytes
            "123401000001000000000000c00c00010001",                   // a name pointing at itself
            "123481800001000100000000016107657861" "6d706c650000010001"
            "c00c0001000100000e100002c612",                           // an A record of 2 bytes
            "123481800001000100000000016107657861" "6d706c650000010001"
            "c00c000100010000",                                       // a record cut short
            "123481800001000000000000016107657861" "6d706c650000010001",  // a response (QR, RD)
        };
        for (const char* bytes : hostile) SIDE_CHECK(!GetsReply(bytes));
        SIDE_CHECK(DigShort("a.example") == "198.18.77.7");

        // A burst of queries, more than a small fixed table would hold, is answered in full
        // while the upstream answers them all.
        const int answered = BurstAnswered(300);
        std::fprintf(stderr, "burst: %d of 300 answered\n", answered);
        SIDE_CHECK(answered == 300);

        // DNS settings changed under the watchdog: it points them back at 127.0.0.1.
        const std::string networksetup = std::string(TAV_TOOLS_DIR) + "/networksetup";
        SIDE_CHECK(Shell(networksetup + " -setdnsservers '" + service + "' 198.18.40.2").status == 0);
        SIDE_CHECK(testsupport::WaitFor([] { return IsLocal(ReadFile("/etc/resolv.conf")); }, 40000));
        std::this_thread::sleep_for(std::chrono::seconds(3));  // a probe pass later, still ours
        SIDE_CHECK(IsLocal(ReadFile("/etc/resolv.conf")));
        SIDE_CHECK(DigShort("a.example") == "198.18.77.7");

        // The daemon dies without a word: the watchdog gives the DNS back.
        ::kill(driver, SIGKILL);
        ::waitpid(driver, nullptr, 0);
        const auto killed = Clock::now();
        // (The file is rewritten in place: a read may catch it empty.)
        SIDE_CHECK(testsupport::WaitFor(
            [] { return ReadFile("/etc/resolv.conf").find("nameserver 198.18.40.2") != std::string::npos; }, 30000));
        const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
        std::fprintf(stderr, "DNS settings given back %.1f s after the kill\n", seconds);
        SIDE_CHECK(!IsLocal(ReadFile("/etc/resolv.conf")));
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Log() << ReadFile(bed.home.Path() + "/.tavoria/logs/Nimbrel.log");
}

TEST(SysDnsCap, WatchdogWithoutHeartbeatGivesDnsBackAndEnds)
{
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DnsTestBed bed;
    const std::string log = bed.dir.Path() + "/host.log";
    int r = bed.Run([&] {
        pid_t watchdog = Spawn("Nimbrel", log);
        SIDE_CHECK(watchdog > 0);
        const auto started = Clock::now();
        SIDE_CHECK(testsupport::WaitFor([&] { return !Running(watchdog); }, 90000));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::fprintf(stderr, "watchdog ended %.1f s after its start\n", seconds);
        SIDE_CHECK(ReadFile("/etc/resolv.conf").find("nameserver 198.18.40.2") != std::string::npos);
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Log();
    const std::string nimbrelLog = ReadFile(bed.home.Path() + "/.tavoria/logs/Nimbrel.log");
    EXPECT_NE(nimbrelLog.find("Platform is shutdown so I will as well"), std::string::npos) << nimbrelLog;
    EXPECT_NE(nimbrelLog.find("Nimbrel restoring state."), std::string::npos);
}
