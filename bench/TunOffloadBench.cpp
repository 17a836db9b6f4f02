// The tunnel device read with and without offloads, in the same run: two namespaces, each with
// a TUN device, and this process carrying every packet from one device to the other with the
// platform read and write (as the interceptor and a link do), while one TCP stream crosses:
//
//   [ns a] sender --- utunA ==== TunRead -> TunWrite ==== utunB --- receiver [ns b]
//
// One pair of namespaces takes offloads, one does not, and a third takes offloads and writes what
// one drain of a device gives as one write batch (segments of the stream joined into
// super-packets, as a link's thread writes a turn of its reading); the rounds rotate between
// them. Reports the stream's rate and the CPU time of the carrying thread per gigabit for each,
// and the ratios (offloads over plain, batched over plain).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TunDevice.h"

namespace {

constexpr std::size_t kStreamBytes = 32u << 20;

double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Pair {
    testsupport::NetNs a, b;
    int fa = -1, fb = -1, listener = -1;
    std::string na, nb;
    sockaddr_in to{};
    bool ok = false;
    bool batch = false;

    Pair(bool offloads, bool batched) : batch(batched) {
        a.RunOnThread([&] {
            int error = 0;
            fa = platform::OpenTunDevice(na, error, offloads);
        });
        b.RunOnThread([&] {
            int error = 0;
            fb = platform::OpenTunDevice(nb, error, offloads);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        });
        if (fa < 0 || fb < 0 || listener < 0) return;
        a.MustExec("ip addr add 198.18.8.1 peer 198.18.8.2 dev " + na + " && ip link set " + na + " mtu 1280 txqueuelen 1000 up");
        b.MustExec("ip addr add 198.18.8.2 peer 198.18.8.1 dev " + nb + " && ip link set " + nb + " mtu 1280 txqueuelen 1000 up");
        ::fcntl(fa, F_SETFL, O_NONBLOCK);
        ::fcntl(fb, F_SETFL, O_NONBLOCK);
        to.sin_family = AF_INET;
        to.sin_port = htons(5001);
        to.sin_addr.s_addr = htonl(0xc6120802);  // 198.18.8.2
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok = ::bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::listen(listener, 4) == 0;
    }
    ~Pair() {
        for (int fd : {fa, fb, listener})
            if (fd >= 0) ::close(fd);
    }

    // One stream of kStreamBytes; returns false when it did not all arrive.
    bool Run(double& seconds, double& cpu) {
        int sender = -1;
        a.RunOnThread([&] { sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        if (sender < 0) return false;
        std::atomic<bool> done{false};
        std::size_t got = 0;
        std::thread receiver([&] {
            const int c = ::accept(listener, nullptr, nullptr);
            std::vector<char> buf(1 << 16);
            for (ssize_t n; c >= 0 && (n = ::read(c, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
            if (c >= 0) ::close(c);
            done = true;
        });
        std::thread writer([&] {
            if (::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                std::vector<char> data(1 << 16, 'x');
                std::size_t sent = 0;
                for (ssize_t n; sent < kStreamBytes && (n = ::write(sender, data.data(), std::min(data.size(), kStreamBytes - sent))) > 0;)
                    sent += static_cast<std::size_t>(n);
            }
            ::shutdown(sender, SHUT_WR);
        });
        std::array<unsigned char, 1508> buf{};
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = ThreadCpuSeconds();
        int idle = 0;
        while (!done && idle < 50) {
            pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
            const int ready = ::poll(p, 2, 200);
            idle = ready == 0 ? idle + 1 : 0;
            for (int side = 0; side < 2; ++side) {
                const int from = side == 0 ? fa : fb, into = side == 0 ? fb : fa;
                if (batch) platform::TunBeginWriteBatch();
                for (ssize_t n; (n = platform::TunRead(from, buf.data(), buf.size())) > 0;)
                    if ((buf[4] >> 4) == 4) (void)platform::TunWrite(into, buf.data(), static_cast<std::size_t>(n));
                if (batch) (void)platform::TunEndWriteBatch();
            }
        }
        cpu = ThreadCpuSeconds() - cpu0;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writer.join();
        if (!done) ::shutdown(listener, SHUT_RDWR);
        receiver.join();
        ::close(sender);
        return got == kStreamBytes;
    }
};

void BM_TunOffloadStream(benchmark::State& state) {
    if (!testsupport::CanUseNamespaces()) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    // Rotated every round, so that a change of the machine's load falls on all three alike.
    std::unique_ptr<Pair> pairs[3] = {std::make_unique<Pair>(true, false), std::make_unique<Pair>(false, false),
                                      std::make_unique<Pair>(true, true)};
    for (const auto& p : pairs)
        if (!p->ok) {
            state.SkipWithError("no TUN devices");
            return;
        }
    double sec[3] = {}, cpu[3] = {};
    long rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int i = static_cast<int>((rounds + k) % 3);
            double s = 0, c = 0;
            if (!pairs[i]->Run(s, c)) {
                state.SkipWithError("a stream did not arrive whole");
                return;
            }
            sec[i] += s;
            cpu[i] += c;
        }
        ++rounds;
    }
    const double gbits = static_cast<double>(rounds) * kStreamBytes * 8 / 1e9;
    state.counters["offload_Gbps"] = gbits / sec[0];
    state.counters["plain_Gbps"] = gbits / sec[1];
    state.counters["batch_Gbps"] = gbits / sec[2];
    state.counters["offload_cpu_s_per_Gb"] = cpu[0] / gbits;
    state.counters["plain_cpu_s_per_Gb"] = cpu[1] / gbits;
    state.counters["batch_cpu_s_per_Gb"] = cpu[2] / gbits;
    state.counters["ratio_rate"] = sec[1] / sec[0];
    state.counters["ratio_cpu"] = cpu[1] / cpu[0];
    state.counters["ratio_batch_rate"] = sec[1] / sec[2];
    state.counters["ratio_batch_cpu"] = cpu[1] / cpu[2];
}
BENCHMARK(BM_TunOffloadStream)->UseRealTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
