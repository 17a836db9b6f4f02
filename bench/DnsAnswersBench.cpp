// The local DNS server's own answers against its forwarding, on one server in one run: queries
// per second and p50/p99 latency for an own secure name, for a peer's name whose VPN is up
// (answered from the tunnel table) and for distinct ordinary names that go to a python3
// upstream server, with the ratios of the first two against the forwarded ones. The server
// runs in a child with network and IPC namespaces of its own (port 53, the heartbeat segment).
//
//   build/bin/tav_bench --benchmark_filter=DnsAnswers   (as root)

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BasePacketIntercept.h"
#include "DnsCap.h"
#include "DnsInfo.h"
#include "InterceptTestSupport.h"
#include "Log.h"
#include "MutexLocker.h"
#include "SecureName.h"
#include "TestSupport.h"
#include "pClientServices.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latencies are in milliseconds. A load that gets no answers leaves the percentiles at 0.
struct Result {
    double qps = 0, p50 = 0, p99 = 0;
    int lost = 0;
};

// Builds a plain DNS query by hand: a 12-byte header with the id in network byte order, the
// recursion-desired flag and a question count of 1, then the name. The name must be non-empty,
// without a trailing dot, and its labels must fit DNS's 63 bytes; none of this is checked here.
std::vector<unsigned char> Query(unsigned short id, const std::string& name) {
    std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00,
                                    0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Each turn writes one label as a length byte and its characters: "pc.bob" becomes 2 p c 3 b o
    // b. The last label has no dot after it, so its end is the name's size; start then becomes
    // size + 1 and ends the loop.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<unsigned char>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    // The zero-length root label ends the name, then type A (1) and class IN (1), two bytes each.
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// count A queries to 127.0.0.1:53 with window outstanding; name(i) gives the i-th name.
template <class Name>
Result Load(int count, int window, Name name) {
    Result r;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Send times of the unanswered queries by DNS id. Ids are the low 16 bits of the send count,
    // so they stay distinct among outstanding queries as long as the window is far below 65536.
    std::map<unsigned short, Clock::time_point> pending;
    std::vector<double> latencies;
    int sent = 0;
    const auto begin = Clock::now();
    // Runs on after the last send until each query has been answered or given up, so answers plus
    // lost add up to count.
    while (sent < count || !pending.empty()) {
        while (sent < count && static_cast<int>(pending.size()) < window) {
            const auto id = static_cast<unsigned short>(sent);
            const auto q = Query(id, name(sent));
            ::send(fd, q.data(), q.size(), 0);
            // The clock starts after send returns, so the latency leaves out the send call. A
            // failed send is not noticed here; its entry simply expires as lost.
            pending[id] = Clock::now();
            ++sent;
        }
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit lets the expiry pass below run even when nothing arrives. At most one
        // reply is read per turn, and the window is then topped up again.
        if (::poll(&p, 1, 50) == 1) {
            unsigned char buffer[1500];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n >= 2) {
                const auto id = static_cast<unsigned short>((buffer[0] << 8) | buffer[1]);
                auto it = pending.find(id);
                // A reply that comes twice, or after its query was given up, finds no entry and is
                // ignored. Only the id is compared, so an error response counts as an answer too.
                if (it != pending.end()) {
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
                    pending.erase(it);
                }
            }
        }
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            // Without this limit one lost datagram would hold its place in the window and keep the
            // outer loop from ending.
            if (now - it->second > std::chrono::seconds(2)) {
                ++r.lost;
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The time includes waiting for lost queries, so a single loss near the end can add about two
    // seconds and pull qps down.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ::close(fd);
    std::sort(latencies.begin(), latencies.end());
    r.qps = static_cast<double>(latencies.size()) / seconds;
    if (!latencies.empty()) {
        r.p50 = latencies[latencies.size() / 2];
        // With 4000 answers p50 is the sorted element 2000 and p99 element 3960.
        r.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return r;
}

void BM_DnsAnswersOwnAndTunnelledAgainstForwarded(benchmark::State& state) {
    if (!testsupport::CanUseNamespaces()) {
        state.SkipWithError("needs root and namespaces");
        return;
    }
    // Below 65536, so no id repeats within a load.
    const int count = 4000;
    const int window = 16;
    testsupport::NetNs ns;
    testsupport::TempHome home;
    testsupport::TempDir dir;
    // The child's variables are not visible to the parent after the fork, so the figures come back
    // through this file.
    const std::string results = dir.Path() + "/results";
    for (auto _ : state) {
        const int rc = ns.ForkIn(
            [&] {
                logger.SetLogLevel(Log::NONE, false);
                {
                    MutexLocker lock(&SecureName::mTopLevelNamesMutex);
                    SecureName::mTopLevelNames = {DomainName("tav")};
                    SecureName::mTopLevelCacheTime = TimeClass(0);
                }
                // Forked from inside the child, so the upstream shares its network namespace and
                // is reachable on the same loopback.
                const pid_t upstream = ::fork();
                if (upstream == 0) {
                    // Keeps the upstream's output out of the benchmark's. If python3 cannot be
                    // started the process exits with 127.
                    const int null = ::open("/dev/null", O_WRONLY);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                    ::execlp("python3", "python3", TAV_TESTBED_DIR "/dnscap/upstream.py", "127.0.0.2",
                             static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                tav::IPAddr server;
                server.Put("127.0.0.2");
                DnsInfo::GetSingleton()->_WriteMemSegment({server});
                pClientServices* services = pClientServices::GetSingleton();
                {
                    // This name makes the first load's queries ones for an own name; the set is
                    // changed under its mutex.
                    MutexLocker lock(&services->mIdentityNamesMutex);
                    services->mIdentityNames.insert(SecureName("laptop.alice.acme.tav"));
                }
                // Set directly, as the child goes through no client startup of its own.
                services->mLoadingStatus = pClientServices::kStartupCompleted;
                // Both objects live until the lambda returns, so they outlast the three loads that
                // follow.
                intercepttest::Links links;
                intercepttest::TableScope scope;
                BasePacketIntercept::AddTunnel(
                    links.Make("laptop.alice.acme.tav", "pc.bob.acme.tav", "100.72.0.1", "100.72.9.9"));
                DnsCap* cap = DnsCap::GetSingleton();
                cap->BindDnsSocket();
                // Wait for the upstream: a forwarded name is answered.
                testsupport::WaitFor([&] { return Load(1, 1, [](int) { return std::string("ready.example"); }).lost == 0; },
                                     10000);

                // The loads run one after another and do not compete with each other. The first
                // two repeat a single name, while the third asks q0 to q3999, so no forwarded
                // answer can be served from an earlier query of the same name.
                const Result own = Load(count, window, [](int) { return std::string("laptop.alice.acme.tav"); });
                const Result tunnelled = Load(count, window, [](int) { return std::string("pc.bob.acme.tav"); });
                const Result forwarded =
                    Load(count, window, [](int i) { return "q" + std::to_string(i) + ".bench.example"; });
                // One line per load, in the order and with the four fields that the parent reads
                // back below.
                std::ofstream out(results);
                for (const Result& r : {own, tunnelled, forwarded})
                    out << r.qps << " " << r.p50 << " " << r.p99 << " " << r.lost << "\n";
                out.close();
                cap->_Close();
                ::kill(upstream, SIGTERM);
                ::waitpid(upstream, nullptr, 0);
                return 0;
            },
            true);
        if (rc != 0) {
            state.SkipWithError("the DNS server's child failed");
            return;
        }
    }
    // Read only after the child has ended successfully. Fields that cannot be read stay 0.
    std::ifstream in(results);
    Result r[3];
    for (Result& x : r) in >> x.qps >> x.p50 >> x.p99 >> x.lost;
    const char* names[3] = {"own", "tunnelled", "forwarded"};
    for (int i = 0; i < 3; ++i) {
        state.counters[std::string(names[i]) + "_qps"] = r[i].qps;
        state.counters[std::string(names[i]) + "_p50_ms"] = r[i].p50;
        state.counters[std::string(names[i]) + "_p99_ms"] = r[i].p99;
        std::printf("%-10s qps=%.0f p50_ms=%.3f p99_ms=%.3f lost=%d\n", names[i], r[i].qps, r[i].p50, r[i].p99,
                    r[i].lost);
    }
    // Skips the ratios when no forwarded query was answered, which would divide by zero. For
    // example, 30000 own against 10000 forwarded queries per second gives 3.00.
    if (r[2].qps > 0) {
        state.counters["own_ratio"] = r[0].qps / r[2].qps;
        state.counters["tunnelled_ratio"] = r[1].qps / r[2].qps;
        std::printf("ratio own/forwarded=%.2f tunnelled/forwarded=%.2f\n", r[0].qps / r[2].qps, r[1].qps / r[2].qps);
    }
}
// One iteration is a whole run of all three loads. The time the benchmark library reports also
// covers starting the child and the upstream, so the counters hold the useful figures.
BENCHMARK(BM_DnsAnswersOwnAndTunnelledAgainstForwarded)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
