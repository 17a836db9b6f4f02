// The ones'-complement sum of the Internet checksum, in a portable loop and in wide loops.
//
// The wide loops rest on two properties of the ones'-complement sum: it does not depend on the
// byte order it is taken in (summing the words as the processor loads them, little-endian, and
// swapping the two bytes of the folded result gives the network-order sum), and 2^16 is 1 in it,
// so 32-bit words may be added as they are and folded at the end. Each 64-bit lane adds the low
// and the high 32-bit halves of what it loads; a lane cannot overflow before 2^32 loads, far
// beyond any packet.

#include <cstring>

#include "TunOffload.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform {

namespace {

// Sums shorter than this run the portable loop whatever the processor has: headers and pseudo
// headers, where setting up the wide registers costs more than it saves.
constexpr std::size_t kWideFrom = 64;

std::uint64_t SumPortable(const unsigned char* data, std::size_t len, std::uint64_t sum) {
    // 32-bit big-endian words into a 64-bit sum: the carries fold back in at the end, which is
    // the same ones'-complement sum as 16-bit words, four times fewer additions.
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        sum += __builtin_bswap32(word);
    }
    if (i + 2 <= len) {
        sum += Load16(data + i);
        i += 2;
    }
    if (i < len) sum += std::uint64_t{data[i]} << 8;
    return sum;
}

#if defined(__x86_64__)

// The bytes after a wide loop (fewer than 64, starting at an even offset), summed in the
// processor's order as the wide loop sums.
std::uint64_t SumTailLittle(const unsigned char* data, std::size_t len, std::uint64_t sum) {
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        sum += (word & 0xffffffffu) + (word >> 32);
    }
    if (i + 4 <= len) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        sum += word;
        i += 4;
    }
    if (i + 2 <= len) {
        std::uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
        i += 2;
    }
    // An odd last byte is the high byte of its network-order word: the low one here.
    if (i < len) sum += data[i];
    return sum;
}

// A sum taken in the processor's (little-endian) order, folded to 16 bits and turned to network
// order: a value that stands for the same ones'-complement sum as the network-order loop's.
std::uint64_t FromLittle(std::uint64_t little) {
    while ((little >> 16) != 0) little = (little & 0xffff) + (little >> 16);
    return __builtin_bswap16(static_cast<std::uint16_t>(little));
}

__attribute__((target("avx2"))) std::uint64_t SumAvx2(const unsigned char* data, std::size_t len, std::uint64_t sum) {
    const __m256i low = _mm256_set1_epi64x(0xffffffff);
    __m256i a = _mm256_setzero_si256();
    __m256i b = _mm256_setzero_si256();
    __m256i c = _mm256_setzero_si256();
    __m256i d = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        a = _mm256_add_epi64(a, _mm256_and_si256(x, low));
        b = _mm256_add_epi64(b, _mm256_srli_epi64(x, 32));
        c = _mm256_add_epi64(c, _mm256_and_si256(y, low));
        d = _mm256_add_epi64(d, _mm256_srli_epi64(y, 32));
    }
    if (i + 32 <= len) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        a = _mm256_add_epi64(a, _mm256_and_si256(x, low));
        b = _mm256_add_epi64(b, _mm256_srli_epi64(x, 32));
        i += 32;
    }
    const __m256i all = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
    std::uint64_t little = static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
                           static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
    little = SumTailLittle(data + i, len - i, little);
    return sum + FromLittle(little);
}

__attribute__((target("avx512f,avx2"))) std::uint64_t SumAvx512(const unsigned char* data, std::size_t len,
                                                                std::uint64_t sum) {
    const __m512i low = _mm512_set1_epi64(0xffffffff);
    __m512i a = _mm512_setzero_si512();
    __m512i b = _mm512_setzero_si512();
    __m512i c = _mm512_setzero_si512();
    __m512i d = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 128 <= len; i += 128) {
        const __m512i x = _mm512_loadu_si512(data + i);
        const __m512i y = _mm512_loadu_si512(data + i + 64);
        a = _mm512_add_epi64(a, _mm512_and_si512(x, low));
        b = _mm512_add_epi64(b, _mm512_maskz_srli_epi64(0xff, x, 32));
        c = _mm512_add_epi64(c, _mm512_and_si512(y, low));
        d = _mm512_add_epi64(d, _mm512_maskz_srli_epi64(0xff, y, 32));
    }
    if (i + 64 <= len) {
        const __m512i x = _mm512_loadu_si512(data + i);
        a = _mm512_add_epi64(a, _mm512_and_si512(x, low));
        b = _mm512_add_epi64(b, _mm512_maskz_srli_epi64(0xff, x, 32));
        i += 64;
    }
    // Through memory: the reduction intrinsics of this compiler read registers it never set.
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
    std::uint64_t little = 0;
    for (const std::uint64_t lane : lanes) little += lane;
    little = SumTailLittle(data + i, len - i, little);
    return sum + FromLittle(little);
}

bool Has(OnesSumKernel kernel) {
    // libgcc's reading of cpuid also asks xgetbv whether the system saves the registers. Read
    // here, not at start-up: a sum may be asked for by another file's static set-up.
    __builtin_cpu_init();
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    switch (kernel) {
    case OnesSumKernel::Portable: return true;
    case OnesSumKernel::Avx2: return avx2;
    case OnesSumKernel::Avx512: return avx512;
    }
    return false;
}

#else

bool Has(OnesSumKernel kernel) { return kernel == OnesSumKernel::Portable; }

#endif

using SumLoop = std::uint64_t (*)(const unsigned char*, std::size_t, std::uint64_t);

SumLoop LoopOf(OnesSumKernel kernel) {
#if defined(__x86_64__)
    if (Has(kernel)) {
        if (kernel == OnesSumKernel::Avx2) return SumAvx2;
        if (kernel == OnesSumKernel::Avx512) return SumAvx512;
    }
#endif
    (void)kernel;
    return SumPortable;
}

OnesSumKernel Best() {
    // The widest loop: a 1240-byte payload sums in about a seventh of the portable loop's time
    // with AVX-512 and a quarter with AVX2 (bench/OnesSumBench.cpp, on the AMD EPYC the tunnel
    // is measured on). A processor that lowers its clock for 512-bit work may do better with
    // AVX2; the benchmark shows both against the portable loop.
    if (Has(OnesSumKernel::Avx512)) return OnesSumKernel::Avx512;
    if (Has(OnesSumKernel::Avx2)) return OnesSumKernel::Avx2;
    return OnesSumKernel::Portable;
}

}  // namespace

OnesSumKernel OnesSumSelected() {
    static const OnesSumKernel selected = Best();
    return selected;
}

std::uint64_t OnesSum(const unsigned char* data, std::size_t len, std::uint64_t sum) {
    if (len < kWideFrom) return SumPortable(data, len, sum);
    static const SumLoop loop = LoopOf(OnesSumSelected());
    return loop(data, len, sum);
}

bool OnesSumAvailable(OnesSumKernel kernel) { return Has(kernel); }

const char* OnesSumName(OnesSumKernel kernel) {
    switch (kernel) {
    case OnesSumKernel::Portable: return "portable";
    case OnesSumKernel::Avx2: return "avx2";
    case OnesSumKernel::Avx512: return "avx512";
    }
    return "?";
}

std::uint64_t OnesSumWith(OnesSumKernel kernel, const unsigned char* data, std::size_t len, std::uint64_t sum) {
    return LoopOf(kernel)(data, len, sum);
}

}  // namespace platform
