// CPU time that the command library spends while a synchronous call on the main thread waits on
// a daemon that never answers (the call waits inside the GLib main context until its time-out),
// against an idle sleep of the same length in the same run. Reported per wait: "cpu_ms_wait"
// and "cpu_ms_sleep" (process CPU time, user and system), and "wait_ms" (the wall time of a wait).

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "SorvaneCmd.h"

namespace {

double ProcessCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_SorvaneWaitOnSilentDaemon(benchmark::State& state)
{
    using namespace std::chrono;
    // A daemon that takes connections (the kernel's backlog) and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    SorvaneCmd::SetAuthToken(std::string("bench"), ntohs(sa.sin_port));
    const milliseconds timeout(static_cast<int>(state.range(0)));
    SorvaneCmd::SetTimeouts({timeout, timeout, 4 * timeout, timeout});

    double waitCpu = 0, sleepCpu = 0, waitWall = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const double c0 = ProcessCpuMs();
        const auto t0 = steady_clock::now();
        benchmark::DoNotOptimize(SorvaneCmd::DoSorvaneCmd("m=GETSYSTEMSTATUS", nullptr));
        const auto wall = steady_clock::now() - t0;
        const double c1 = ProcessCpuMs();
        std::this_thread::sleep_for(wall);
        const double c2 = ProcessCpuMs();
        waitCpu += c1 - c0;
        sleepCpu += c2 - c1;
        waitWall += duration<double, std::milli>(wall).count();
        ++rounds;
    }
    ::close(fd);
    SorvaneCmd::SetTimeouts({});
    if (rounds == 0)
        return;
    state.counters["cpu_ms_wait"] = waitCpu / static_cast<double>(rounds);
    state.counters["cpu_ms_sleep"] = sleepCpu / static_cast<double>(rounds);
    state.counters["wait_ms"] = waitWall / static_cast<double>(rounds);
}

}  // namespace

// Each round waits the whole time-out (ms) and then sleeps as long.
BENCHMARK(BM_SorvaneWaitOnSilentDaemon)->Arg(500)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
