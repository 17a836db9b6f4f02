// The checksum's ones'-complement sum: every loop this processor runs against the portable one,
// over the input from every start within the first 64 bytes (odd ones included), with a running
// sum taken from the input's first bytes.
//
// Invariant: the folded sums of all loops agree, and no loop reads a byte outside the input
// (which sits in a buffer of exactly its size).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TunOffload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t start = 0;
    if (size >= 8) {
        std::memcpy(&start, data, 8);
        // A running sum of up to 48 bits: what headers and pseudo headers add before a payload.
        start &= 0xffffffffffffull;
    }
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    for (std::size_t from = 0; from <= size && from < 64; ++from) {
        const std::size_t len = size - from;
        const std::uint16_t want =
            platform::FoldChecksum(platform::OnesSumWith(platform::OnesSumKernel::Portable, bytes.get() + from, len, start));
        for (const auto k : {platform::OnesSumKernel::Avx2, platform::OnesSumKernel::Avx512}) {
            if (!platform::OnesSumAvailable(k)) continue;
            if (platform::FoldChecksum(platform::OnesSumWith(k, bytes.get() + from, len, start)) != want) std::abort();
        }
        if (platform::FoldChecksum(platform::OnesSum(bytes.get() + from, len, start)) != want) std::abort();
    }
    return 0;
}
