// The checksum's ones'-complement sum: each wide loop against the portable one, in the same run,
// over a segment's payload (1240 bytes, as a 1280-byte MTU leaves after the IP and TCP headers),
// a full-size Ethernet packet's and a 64 KiB super-packet's. "ratio" above 1: the wide loop is
// that many times faster. A loop the processor lacks is skipped.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BenchRatio.h"
#include "TunOffload.h"

namespace {

void Compare(benchmark::State& state, platform::OnesSumKernel kernel) {
    if (!platform::OnesSumAvailable(kernel)) {
        state.SkipWithError("this processor lacks the loop");
        return;
    }
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    // One byte in: the payload behind a 20-byte IP and 20-byte TCP header lies at that offset
    // from the buffer's start, seldom on a vector boundary.
    std::vector<unsigned char> data(len + 1);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    std::uint64_t sink = 0;
    const int64_t batch = len >= 16384 ? 200 : 5000;
    benchratio::Compare(
        state, 1.0, batch,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                sink += platform::OnesSumWith(kernel, data.data() + 1, len, sink & 0xff);
                benchmark::ClobberMemory();
            }
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                sink += platform::OnesSumWith(platform::OnesSumKernel::Portable, data.data() + 1, len, sink & 0xff);
                benchmark::ClobberMemory();
            }
        });
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<int64_t>(len) * state.iterations() * batch);
    state.SetLabel(platform::OnesSumName(kernel));
}

void BM_OnesSumAvx2VsPortable(benchmark::State& state) { Compare(state, platform::OnesSumKernel::Avx2); }
void BM_OnesSumAvx512VsPortable(benchmark::State& state) { Compare(state, platform::OnesSumKernel::Avx512); }

}  // namespace

BENCHMARK(BM_OnesSumAvx2VsPortable)->Arg(1240)->Arg(1460)->Arg(65000);
BENCHMARK(BM_OnesSumAvx512VsPortable)->Arg(1240)->Arg(1460)->Arg(65000);
