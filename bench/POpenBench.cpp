// Starting a command-line tool from a large, busy process (the daemon: many threads writing their
// memory while a link's route tool starts), through POpen, against a plain fork, exec and wait of
// the same program in the same run. "ratio" above 1: POpen starts and reaps the tool faster than
// the fork does.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "POpen.h"

namespace {

void BM_POpenStartVsFork(benchmark::State& state)
{
    // 256 MiB touched and four threads writing across it, as a daemon's link threads do.
    constexpr std::size_t kBytes = 256u << 20;
    std::vector<unsigned char> memory(kBytes);
    std::memset(memory.data(), 1, memory.size());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            std::size_t at = static_cast<std::size_t>(t) * 4096 * 7;
            while (!stop.load(std::memory_order_relaxed)) {
                memory[at] += 1;
                at = (at + 4096 * 13) % kBytes;
            }
        });
    }
    auto viaPOpen = [](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            POpen tool("/bin/true", POpen::ModeReadData, false);
            tool.Close();
        }
    };
    auto viaFork = [](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
            }
        }
    };
    benchratio::Compare(state, 1.0, 20, viaPOpen, viaFork);
    stop = true;
    for (auto& w : writers) w.join();
}

}  // namespace

BENCHMARK(BM_POpenStartVsFork)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
