#include "Sha256Batch.h"
#include "X86Features.h"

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

// The kernel for processors with the SHA extensions alone, and for those with AVX-512 too.
namespace plain {
#define TAV_SHA_TARGET "sha,sse4.1,ssse3"
#include "Sha256BatchKernel.inc"
#undef TAV_SHA_TARGET
}  // namespace plain
namespace wide {
#define TAV_SHA_TARGET "sha,sse4.1,ssse3,avx2,avx512f,avx512vl"
#include "Sha256BatchKernel.inc"
#undef TAV_SHA_TARGET
}  // namespace wide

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
    const X86Features& cpu = ReadX86Features();
    const bool sha = cpu.sha && cpu.ssse3 && cpu.sse41;
    // The four-message kernel keeps its state in the AVX-512 register file.
    return sha && cpu.Avx512Usable() ? Kernel::ShaNi4Wide : sha ? Kernel::ShaNi2 : Kernel::None;
#else
    return Kernel::None;
#endif
}

Sha256Batch::Kernel Sha256Batch::Selected() { return Choose(); }

bool Sha256Batch::Select(Kernel k)
{
    if (!Has(k))
        return false;
    gSelected.store(k, std::memory_order_relaxed);
    gChosen.store(true, std::memory_order_release);
    return true;
}

bool Sha256Batch::Has(Kernel k)
{
    const Kernel best = Best();
    if (k == Kernel::None)
        return true;
    if (best == Kernel::None)
        return false;
    return k != Kernel::ShaNi4Wide || best == Kernel::ShaNi4Wide;
}

const char* Sha256Batch::Name(Kernel k)
{
    switch (k) {
    case Kernel::ShaNi4Wide: return "sha-ni x4 (avx-512 registers)";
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
    if (k != Kernel::None && Has(k)) {
        if (k == Kernel::ShaNi1 || messages.size() == 1)
            plain::DigestShaNi<1>(messages);
        else if (k == Kernel::ShaNi4Wide && messages.size() >= 4)
            wide::DigestShaNi<4>(messages);
        else if (k == Kernel::ShaNi4 && messages.size() >= 4)
            plain::DigestShaNi<4>(messages);
        else
            plain::DigestShaNi<2>(messages);
        return true;
    }
#else
    (void)k;
#endif
    return DigestOpenSsl(messages);
}
