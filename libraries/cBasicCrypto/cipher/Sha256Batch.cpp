#include "Sha256Batch.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TAV_SHA_X86 1
#endif

namespace {

std::atomic<Sha256Batch::Kernel> gSelected{Sha256Batch::Kernel::None};
std::atomic<bool> gChosen{false};

// ---- OpenSSL, one message at a time ----

const EVP_MD* Sha256Md()
{
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

bool DigestOpenSsl(std::span<const Sha256Batch::Message> messages)
{
    const EVP_MD* md = Sha256Md();
    if (md == nullptr)
        return false;
    // One context per thread, kept: a context per message would cost an allocation each.
    struct Ctx {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Ctx holder;
    if (holder.ctx == nullptr)
        return false;
    for (const Sha256Batch::Message& m : messages) {
        unsigned n = 0;
        if (EVP_DigestInit_ex(holder.ctx, md, nullptr) != 1 ||
            (m.length != 0 && EVP_DigestUpdate(holder.ctx, m.data, m.length) != 1) ||
            EVP_DigestFinal_ex(holder.ctx, m.digest, &n) != 1 || n != Sha256Batch::kDigestSize)
            return false;
    }
    return true;
}

#if TAV_SHA_X86

// ---- FIPS 180-4 SHA-256 with the SHA extensions ----
//
// The state travels in two registers as the round instruction takes it: ABEF (A in the top
// word) and CDGH. One round instruction does two rounds with the low two words of its message
// operand (W + K); the other two of each group of four come from the upper half.

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

alignas(16) constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::size_t kBlock = 64;

// The initial hash value in ABEF / CDGH form.
__attribute__((target("sha,sse4.1,ssse3"))) inline void InitialState(__m128i& abef, __m128i& cdgh)
{
    __m128i abcd = _mm_load_si128(reinterpret_cast<const __m128i*>(kInitial));
    __m128i efgh = _mm_load_si128(reinterpret_cast<const __m128i*>(kInitial + 4));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);  // b a d c (word 0 first)
    efgh = _mm_shuffle_epi32(efgh, 0x1B);  // h g f e
    abef = _mm_alignr_epi8(abcd, efgh, 8);    // f e b a
    cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);  // h g d c
}

// The digest: the eight words big-endian, A first.
__attribute__((target("sha,sse4.1,ssse3"))) inline void StoreDigest(__m128i abef, __m128i cdgh, unsigned char* out)
{
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);  // a b e f
    const __m128i dcgh = _mm_shuffle_epi32(cdgh, 0xB1);  // g h c d
    const __m128i abcd = _mm_blend_epi16(feba, dcgh, 0xF0);
    const __m128i efgh = _mm_alignr_epi8(dcgh, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, swap));
}

// One 64-byte block of each of K messages, their rounds interleaved group by group.
template <unsigned K>
__attribute__((target("sha,sse4.1,ssse3"))) inline void Compress(__m128i* abef, __m128i* cdgh,
                                                                 const unsigned char* const* blocks)
{
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i w[K][4];
    __m128i abef0[K];
    __m128i cdgh0[K];
#pragma GCC unroll 4
    for (unsigned l = 0; l < K; ++l) {
        abef0[l] = abef[l];
        cdgh0[l] = cdgh[l];
    }
#pragma GCC unroll 16
    for (unsigned g = 0; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
#pragma GCC unroll 4
        for (unsigned l = 0; l < K; ++l) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 16 * g)), swap);
            } else {
                // W[t..t+3] from W[t-16..t-13], W[t-12..t-9], W[t-7..t-4] and W[t-4..t-1]
                // (FIPS 180-4, 6.2.2 step 1), the ring holding the last four groups.
                m = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[l][(g + 3) & 3], w[l][(g + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[l][(g + 3) & 3]);
            }
            w[l][g & 3] = m;
            __m128i x = _mm_add_epi32(m, k);
            cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], x);  // now ABEF; abef holds CDGH
            x = _mm_shuffle_epi32(x, 0x0E);
            abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], x);  // roles back in place
        }
    }
#pragma GCC unroll 4
    for (unsigned l = 0; l < K; ++l) {
        abef[l] = _mm_add_epi32(abef[l], abef0[l]);
        cdgh[l] = _mm_add_epi32(cdgh[l], cdgh0[l]);
    }
}

// One message on its way through a lane: its whole blocks where they lie, then its last
// bytes with the padding (FIPS 180-4, 5.1.1) in one or two blocks of its own.
struct Lane {
    const Sha256Batch::Message* message = nullptr;
    std::size_t whole = 0;  // blocks read from the message itself
    std::size_t blocks = 0;  // all blocks
    std::size_t next = 0;
    alignas(16) unsigned char tail[2 * kBlock];

    void Start(const Sha256Batch::Message& m)
    {
        message = &m;
        whole = m.length / kBlock;
        const std::size_t rest = m.length % kBlock;
        const std::size_t tailBlocks = rest + 9 <= kBlock ? 1 : 2;
        blocks = whole + tailBlocks;
        next = 0;
        std::memset(tail, 0, sizeof tail);
        if (rest != 0)
            std::memcpy(tail, m.data + whole * kBlock, rest);
        tail[rest] = 0x80;
        const uint64_t bits = static_cast<uint64_t>(m.length) * 8;
        unsigned char* end = tail + tailBlocks * kBlock;
        for (int i = 1; i <= 8; ++i)
            end[-i] = static_cast<unsigned char>(bits >> (8 * (i - 1)));
    }
    const unsigned char* Block() const
    {
        return next < whole ? message->data + next * kBlock : tail + (next - whole) * kBlock;
    }
};

template <unsigned K>
__attribute__((target("sha,sse4.1,ssse3"))) void DigestShaNi(std::span<const Sha256Batch::Message> messages)
{
    const Sha256Batch::Message* next = messages.data();
    const Sha256Batch::Message* const end = next + messages.size();
    Lane lanes[K];
    __m128i abef[K];
    __m128i cdgh[K];
    bool busy[K];
    unsigned active = 0;
    auto take = [&](unsigned l) {
        busy[l] = next != end;
        if (!busy[l])
            return;
        lanes[l].Start(*next++);
        InitialState(abef[l], cdgh[l]);
        ++active;
    };
    for (unsigned l = 0; l < K; ++l)
        take(l);
    while (active != 0) {
        if (active == K) {
            const unsigned char* blocks[K];
            for (unsigned l = 0; l < K; ++l)
                blocks[l] = lanes[l].Block();
            Compress<K>(abef, cdgh, blocks);
        } else {
            // The last messages of the batch: no lane waits on an idle one.
            for (unsigned l = 0; l < K; ++l) {
                if (!busy[l])
                    continue;
                const unsigned char* block = lanes[l].Block();
                Compress<1>(&abef[l], &cdgh[l], &block);
            }
        }
        for (unsigned l = 0; l < K; ++l) {
            if (!busy[l] || ++lanes[l].next < lanes[l].blocks)
                continue;
            StoreDigest(abef[l], cdgh[l], lanes[l].message->digest);
            --active;
            take(l);
        }
    }
    // The message bytes copied into the lanes' last blocks are not left on the stack.
    volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(lanes);
    for (std::size_t i = 0; i < sizeof lanes; ++i)
        wipe[i] = 0;
}

bool ReadShaNi()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

#endif  // TAV_SHA_X86

Sha256Batch::Kernel Choose()
{
    if (!gChosen.load(std::memory_order_acquire)) {
        gSelected.store(Sha256Batch::Best(), std::memory_order_relaxed);
        gChosen.store(true, std::memory_order_release);
    }
    return gSelected.load(std::memory_order_relaxed);
}

}  // namespace

Sha256Batch::Kernel Sha256Batch::Best()
{
#if TAV_SHA_X86
    static const bool shaNi = ReadShaNi();
    return shaNi ? Kernel::ShaNi2 : Kernel::None;
#else
    return Kernel::None;
#endif
}

Sha256Batch::Kernel Sha256Batch::Selected() { return Choose(); }

bool Sha256Batch::Select(Kernel k)
{
    if (k != Kernel::None && Best() == Kernel::None)
        return false;
    gSelected.store(k, std::memory_order_relaxed);
    gChosen.store(true, std::memory_order_release);
    return true;
}

const char* Sha256Batch::Name(Kernel k)
{
    switch (k) {
    case Kernel::ShaNi1: return "sha-ni x1";
    case Kernel::ShaNi2: return "sha-ni x2";
    case Kernel::ShaNi4: return "sha-ni x4";
    case Kernel::None: break;
    }
    return "openssl";
}

bool Sha256Batch::Digest(std::span<const Message> messages) { return DigestWith(Selected(), messages); }

bool Sha256Batch::DigestWith(Kernel k, std::span<const Message> messages)
{
    if (messages.empty())
        return true;
#if TAV_SHA_X86
    if (k != Kernel::None && Best() != Kernel::None) {
        if (k == Kernel::ShaNi1 || messages.size() == 1)
            DigestShaNi<1>(messages);
        else if (k == Kernel::ShaNi4 && messages.size() >= 4)
            DigestShaNi<4>(messages);
        else
            DigestShaNi<2>(messages);
        return true;
    }
#else
    (void)k;
#endif
    return DigestOpenSsl(messages);
}
