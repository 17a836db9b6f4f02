// The interceptor's read loop on a real TUN device, in a network namespace of its own: packets
// that a UDP socket sends towards the peer's private address land on the device; the subject
// (PacketIntercept::RunOnce, with a tunnel to that address over a doubled link that keeps
// nothing) reads and routes them, the baseline reads them in a plain loop of the same platform
// read. Both drain the same number of queued packets per round, in alternating order; making
// the packets is not timed. Reports packets per second of each and their ratio.
//
//   namespace: utunN 100.72.0.1 peer 100.72.0.2, mtu 1280; UDP to 100.72.0.2:9

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "InterceptTestSupport.h"
#include "PacketIntercept.h"
#include "TestSupport.h"
#include "TunDevice.h"

using namespace intercepttest;

namespace {

constexpr int kBatch = 256;

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void BM_TunReadLoop(benchmark::State& state) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    if (!testsupport::CanUseNamespaces()) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    testsupport::NetNs ns;
    int tun = -1;
    int sender = -1;
    std::string name;
    ns.RunOnThread([&] {
        int error = 0;
        tun = platform::OpenTunDevice(name, error);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    });
    if (tun < 0 || sender < 0) {
        state.SkipWithError("no TUN device");
        if (sender >= 0) ::close(sender);
        return;
    }
    ns.MustExec("ip addr add 100.72.0.1 peer 100.72.0.2 dev " + name + " && ip link set " + name +
                " mtu 1280 txqueuelen 1000 up");

    Links links;
    TableScope scope;
    FakeLink* link = links.Make("a.b.c.tav", "p.b.c.tav", "100.72.0.1", "100.72.0.2");
    link->record = false;
    BasePacketIntercept::AddTunnel(link);
    // Makes the descriptor non-blocking: both loops read until the queue is empty.
    PacketIntercept intercept(tun);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "100.72.0.2", &to.sin_addr);
    const std::vector<char> data(payload, 'x');
    auto fill = [&] {
        for (int i = 0; i < kBatch; ++i)
            ::sendto(sender, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    std::vector<unsigned char> buffer(1508);
    long long read = 0;
    auto subject = [&] {
        while (Readable(tun)) intercept.RunOnce();
    };
    auto baseline = [&] {
        while (platform::TunRead(tun, buffer.data(), buffer.size()) > 0) ++read;
    };
    using Clock = std::chrono::steady_clock;
    auto timed = [&](auto& run) {
        fill();
        const auto start = Clock::now();
        run();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double subjectSeconds = 0;
    double baselineSeconds = 0;
    long long packets = 0;
    bool baselineFirst = true;
    for (auto _ : state) {
        if (baselineFirst) {
            baselineSeconds += timed(baseline);
            subjectSeconds += timed(subject);
        } else {
            subjectSeconds += timed(subject);
            baselineSeconds += timed(baseline);
        }
        baselineFirst = !baselineFirst;
        packets += kBatch;
    }
    ::close(sender);
    if (read < packets / 2) {
        // The device dropped what it was given: the rates would mean nothing.
        state.SkipWithError("the device did not queue the packets");
    } else if (packets > 0 && subjectSeconds > 0 && baselineSeconds > 0) {
        state.counters["subject_per_s"] = static_cast<double>(packets) / subjectSeconds;
        state.counters["baseline_per_s"] = static_cast<double>(packets) / baselineSeconds;
        state.counters["ratio"] = baselineSeconds / subjectSeconds;
    }
    ::close(tun);
}
BENCHMARK(BM_TunReadLoop)->Arg(64)->Arg(1200)->UseRealTime()->Iterations(200);

}  // namespace
