#include "AesCbcBatch.h"
#include "X86Features.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TAV_AES_X86 1
#endif

namespace {

std::atomic<AesCbcBatch::Kernel> gSelected{AesCbcBatch::Kernel::None};
std::atomic<bool> gChosen{false};

#if TAV_AES_X86

// ---- Key expansion (FIPS-197, with the AES-NI key-generation assist) ----

__attribute__((target("aes,sse2"))) inline __m128i ShiftXor(__m128i k)
{
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

#define TAV_EXPAND128(prev, rcon) \
    _mm_xor_si128(ShiftXor(prev), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, rcon), 0xff))

__attribute__((target("aes,sse2"))) void Expand128(const unsigned char* key, __m128i* rk)
{
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = TAV_EXPAND128(rk[0], 0x01);
    rk[2] = TAV_EXPAND128(rk[1], 0x02);
    rk[3] = TAV_EXPAND128(rk[2], 0x04);
    rk[4] = TAV_EXPAND128(rk[3], 0x08);
    rk[5] = TAV_EXPAND128(rk[4], 0x10);
    rk[6] = TAV_EXPAND128(rk[5], 0x20);
    rk[7] = TAV_EXPAND128(rk[6], 0x40);
    rk[8] = TAV_EXPAND128(rk[7], 0x80);
    rk[9] = TAV_EXPAND128(rk[8], 0x1b);
    rk[10] = TAV_EXPAND128(rk[9], 0x36);
}

// AES-256: the even round keys take RotWord+SubWord+rcon of the odd one before them, the odd
// ones SubWord alone of the even one before them.
#define TAV_EXPAND256_EVEN(prevEven, prevOdd, rcon) \
    _mm_xor_si128(ShiftXor(prevEven), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prevOdd, rcon), 0xff))
#define TAV_EXPAND256_ODD(prevOdd, prevEven) \
    _mm_xor_si128(ShiftXor(prevOdd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prevEven, 0x00), 0xaa))

__attribute__((target("aes,sse2"))) void Expand256(const unsigned char* key, __m128i* rk)
{
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    rk[2] = TAV_EXPAND256_EVEN(rk[0], rk[1], 0x01);
    rk[3] = TAV_EXPAND256_ODD(rk[1], rk[2]);
    rk[4] = TAV_EXPAND256_EVEN(rk[2], rk[3], 0x02);
    rk[5] = TAV_EXPAND256_ODD(rk[3], rk[4]);
    rk[6] = TAV_EXPAND256_EVEN(rk[4], rk[5], 0x04);
    rk[7] = TAV_EXPAND256_ODD(rk[5], rk[6]);
    rk[8] = TAV_EXPAND256_EVEN(rk[6], rk[7], 0x08);
    rk[9] = TAV_EXPAND256_ODD(rk[7], rk[8]);
    rk[10] = TAV_EXPAND256_EVEN(rk[8], rk[9], 0x10);
    rk[11] = TAV_EXPAND256_ODD(rk[9], rk[10]);
    rk[12] = TAV_EXPAND256_EVEN(rk[10], rk[11], 0x20);
    rk[13] = TAV_EXPAND256_ODD(rk[11], rk[12]);
    rk[14] = TAV_EXPAND256_EVEN(rk[12], rk[13], 0x40);
}

// ---- The lanes ----
//
// Each lane walks one message block by block. A lane without a message points at a scratch
// block and runs along idle (its work is thrown away): the step's cost is set by the rounds'
// latency, not by the number of busy lanes. A lane whose message ends takes the next one with
// its chain reset to the zero IV.

struct Feed {
    const AesCbcBatch::Message* next;
    const AesCbcBatch::Message* end;
    unsigned active = 0;
    alignas(32) unsigned char scratch[AesCbcBatch::kBlockSize] = {};

    // The next message with blocks to encipher into (ptr, left); false when none is left.
    bool Take(unsigned char*& ptr, std::size_t& left)
    {
        while (next != end) {
            const AesCbcBatch::Message& m = *next++;
            if (m.length != 0 && m.length % AesCbcBatch::kBlockSize == 0 && m.data != nullptr) {
                ptr = m.data;
                left = m.length / AesCbcBatch::kBlockSize;
                ++active;
                return true;
            }
        }
        ptr = scratch;
        left = 0;
        return false;
    }
};

template <unsigned Rounds>
__attribute__((target("aes,sse2"))) void EncryptAesNi(const __m128i* rk, Feed& feed)
{
    constexpr unsigned kLanes = 8;
    unsigned char* ptr[kLanes];
    std::size_t left[kLanes];
    __m128i chain[kLanes];
#pragma GCC unroll 8
    for (unsigned l = 0; l < kLanes; ++l) {
        feed.Take(ptr[l], left[l]);
        chain[l] = _mm_setzero_si128();
    }
    while (feed.active != 0) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (unsigned l = 0; l < kLanes; ++l)
            x[l] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr[l])), chain[l]),
                                 rk[0]);
#pragma GCC unroll 14
        for (unsigned r = 1; r < Rounds; ++r) {
            const __m128i k = rk[r];
#pragma GCC unroll 8
            for (unsigned l = 0; l < kLanes; ++l)
                x[l] = _mm_aesenc_si128(x[l], k);
        }
#pragma GCC unroll 8
        for (unsigned l = 0; l < kLanes; ++l) {
            x[l] = _mm_aesenclast_si128(x[l], rk[Rounds]);
            chain[l] = x[l];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ptr[l]), x[l]);
        }
#pragma GCC unroll 8
        for (unsigned l = 0; l < kLanes; ++l) {
            if (left[l] == 0)
                continue;  // idle lane on the scratch block
            ptr[l] += AesCbcBatch::kBlockSize;
            if (--left[l] == 0) {
                --feed.active;
                feed.Take(ptr[l], left[l]);
                chain[l] = _mm_setzero_si128();
            }
        }
    }
}

// Two lanes per 256-bit register: lane 2g in the low half of register g, lane 2g+1 in the high.
template <unsigned Rounds>
__attribute__((target("vaes,aes,avx2,avx512f,avx512vl"))) void EncryptVaes(const __m128i* rk128, Feed& feed)
{
    constexpr unsigned kRegs = 8;
    constexpr unsigned kLanes = 2 * kRegs;
    __m256i rk[Rounds + 1];
#pragma GCC unroll 15
    for (unsigned r = 0; r <= Rounds; ++r)
        rk[r] = _mm256_broadcastsi128_si256(rk128[r]);
    unsigned char* ptr[kLanes];
    std::size_t left[kLanes];
    __m256i chain[kRegs];
#pragma GCC unroll 16
    for (unsigned l = 0; l < kLanes; ++l)
        feed.Take(ptr[l], left[l]);
#pragma GCC unroll 8
    for (unsigned g = 0; g < kRegs; ++g)
        chain[g] = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    while (feed.active != 0) {
        __m256i x[kRegs];
#pragma GCC unroll 8
        for (unsigned g = 0; g < kRegs; ++g) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr[2 * g]));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr[2 * g + 1]));
            const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
            x[g] = _mm256_xor_si256(_mm256_xor_si256(b, chain[g]), rk[0]);
        }
#pragma GCC unroll 14
        for (unsigned r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
            for (unsigned g = 0; g < kRegs; ++g)
                x[g] = _mm256_aesenc_epi128(x[g], rk[r]);
        }
#pragma GCC unroll 8
        for (unsigned g = 0; g < kRegs; ++g) {
            x[g] = _mm256_aesenclast_epi128(x[g], rk[Rounds]);
            chain[g] = x[g];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ptr[2 * g]), _mm256_castsi256_si128(x[g]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ptr[2 * g + 1]), _mm256_extracti128_si256(x[g], 1));
        }
#pragma GCC unroll 16
        for (unsigned l = 0; l < kLanes; ++l) {
            if (left[l] == 0)
                continue;
            ptr[l] += AesCbcBatch::kBlockSize;
            if (--left[l] == 0) {
                --feed.active;
                feed.Take(ptr[l], left[l]);
                // The new message starts from the zero IV: clear this lane's half of the chain.
                if (l % 2 == 0)
                    chain[l / 2] = _mm256_blend_epi32(chain[l / 2], zero, 0x0F);
                else
                    chain[l / 2] = _mm256_blend_epi32(chain[l / 2], zero, 0xF0);
            }
        }
    }
}

// One chain alone: idle lanes would only add their loads and stores to its latency.
template <unsigned Rounds>
__attribute__((target("aes,sse2"))) void EncryptOne(const __m128i* rk, Feed& feed)
{
    unsigned char* ptr = nullptr;
    std::size_t left = 0;
    while (feed.Take(ptr, left)) {
        __m128i chain = _mm_setzero_si128();
        for (; left != 0; --left, ptr += AesCbcBatch::kBlockSize) {
            __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr)), chain),
                                      rk[0]);
#pragma GCC unroll 14
            for (unsigned r = 1; r < Rounds; ++r)
                x = _mm_aesenc_si128(x, rk[r]);
            chain = _mm_aesenclast_si128(x, rk[Rounds]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ptr), chain);
        }
    }
}

#endif  // TAV_AES_X86

AesCbcBatch::Kernel Choose()
{
    if (!gChosen.load(std::memory_order_acquire)) {
        gSelected.store(AesCbcBatch::Best(), std::memory_order_relaxed);
        gChosen.store(true, std::memory_order_release);
    }
    return gSelected.load(std::memory_order_relaxed);
}

}  // namespace

AesCbcBatch::Kernel AesCbcBatch::Best()
{
#if TAV_AES_X86
    const X86Features& cpu = ReadX86Features();
    const bool aesni = cpu.sse2 && cpu.aes;
    // VAES with the 32 vector registers of AVX-512.
    const bool vaes = aesni && cpu.vaes && cpu.Avx512Usable();
    return vaes ? Kernel::Vaes : aesni ? Kernel::AesNi : Kernel::None;
#else
    return Kernel::None;
#endif
}

AesCbcBatch::Kernel AesCbcBatch::Selected() { return Choose(); }

bool AesCbcBatch::Select(Kernel k)
{
    const Kernel best = Best();
    const bool possible = k == Kernel::None || k == best || (k == Kernel::AesNi && best == Kernel::Vaes);
    if (!possible)
        return false;
    gSelected.store(k, std::memory_order_relaxed);
    gChosen.store(true, std::memory_order_release);
    return true;
}

unsigned AesCbcBatch::Lanes()
{
    switch (Selected()) {
    case Kernel::Vaes: return 16;
    case Kernel::AesNi: return 8;
    case Kernel::None: break;
    }
    return 1;
}

const char* AesCbcBatch::Name(Kernel k)
{
    switch (k) {
    case Kernel::Vaes: return "vaes";
    case Kernel::AesNi: return "aesni";
    case Kernel::None: break;
    }
    return "none";
}

bool AesCbcBatch::Expand(const unsigned char* key, unsigned keyBits, Schedule& out)
{
#if TAV_AES_X86
    if (Best() == Kernel::None || key == nullptr)
        return false;
    __m128i rk[kMaxRounds + 1];
    if (keyBits == 128) {
        Expand128(key, rk);
        out.rounds = 10;
    } else if (keyBits == 256) {
        Expand256(key, rk);
        out.rounds = 14;
    } else {
        return false;
    }
    std::memcpy(out.roundKeys, rk, (out.rounds + 1) * kBlockSize);
    // The round keys leave no copy on the stack.
    volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(rk);
    for (std::size_t i = 0; i < sizeof rk; ++i)
        wipe[i] = 0;
    return true;
#else
    (void)key;
    (void)keyBits;
    (void)out;
    return false;
#endif
}

void AesCbcBatch::Encrypt(const Schedule& key, std::span<const Message> messages)
{
#if TAV_AES_X86
    if (messages.empty())
        return;
    // A schedule exists only where a kernel does: records made before the batch cipher was
    // switched off are still sealed.
    Kernel kernel = Selected();
    if (kernel == Kernel::None)
        kernel = Best();
    Feed feed{messages.data(), messages.data() + messages.size()};
    const auto* rk = reinterpret_cast<const __m128i*>(key.roundKeys);
    // Fewer messages than lanes leave lanes idle: a lone message runs as one chain, a few in
    // the narrower lanes.
    if (messages.size() == 1) {
        if (key.rounds == 10)
            EncryptOne<10>(rk, feed);
        else if (key.rounds == 14)
            EncryptOne<14>(rk, feed);
        return;
    }
    if (kernel == Kernel::Vaes && messages.size() <= 8)
        kernel = Kernel::AesNi;
    if (kernel == Kernel::Vaes) {
        if (key.rounds == 10)
            EncryptVaes<10>(rk, feed);
        else if (key.rounds == 14)
            EncryptVaes<14>(rk, feed);
    } else if (kernel == Kernel::AesNi) {
        if (key.rounds == 10)
            EncryptAesNi<10>(rk, feed);
        else if (key.rounds == 14)
            EncryptAesNi<14>(rk, feed);
    }
#else
    (void)key;
    (void)messages;
#endif
}
