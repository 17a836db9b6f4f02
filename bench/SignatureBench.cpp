// Signatures per second for the identity key types of the system (RSA-2048 and ECDSA on P-256,
// P-384 and P-521): ShortSignature signing and verifying over a 256-byte message, the size of a
// typical signed protocol message. The one-shot library calls for RSA-2048 and P-256 run first
// as the baseline.

#include "Log.h"
#include "ShortSignature.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <vector>

namespace {

constexpr size_t kMessageBytes = 256;

// The kind is the benchmark's argument: 0 to 2 pick RSA-2048, P-256 and P-384, and any other value
// gives P-521. The caller owns the returned key and must release it with EVP_PKEY_free.
EVP_PKEY* MakeKey(int kind) {
    switch (kind) {
    case 0:
        return EVP_RSA_gen(2048);
    case 1:
        return EVP_EC_gen("P-256");
    case 2:
        return EVP_EC_gen("P-384");
    default:
        return EVP_EC_gen("P-521");
    }
}

// Indexed by the same argument as MakeKey, so the order must follow its cases. Unlike MakeKey
// there is no default here: an argument above 3 would read past the end.
const char* const kNames[] = {"RSA-2048", "ECDSA-P256", "ECDSA-P384", "ECDSA-P521"};

// Filled once on first use and then shared, so every benchmark signs identical bytes. The pattern
// wraps at 256: index 8 gives 255, index 9 gives 286 - 256 = 30.
const std::vector<unsigned char>& Message() {
    static const std::vector<unsigned char> m = [] {
        std::vector<unsigned char> v(kMessageBytes);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<unsigned char>(i * 31 + 7);
        return v;
    }();
    return m;
}

// The key is made before the timed loop, so key generation, slow for RSA, stays out of the
// figures. One key and one ShortSignature serve all iterations.
void BM_Sign(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    EVP_PKEY* key = MakeKey(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    const auto& msg = Message();
    ShortSignature sig;
    for (auto _ : state) {
        if (!sig.Sign(msg.data(), static_cast<uint32_t>(msg.size()), key)) {
            state.SkipWithError("sign failed");
            // Leaves the loop instead of returning, so that the key is still freed below.
            break;
        }
    }
    state.counters["signs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    EVP_PKEY_free(key);
}

void BM_Verify(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    EVP_PKEY* key = MakeKey(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    const auto& msg = Message();
    ShortSignature sig;
    // One signature is made untimed and then verified again in each iteration. A failure here
    // returns before the loop, so this branch frees the key itself.
    if (!sig.Sign(msg.data(), static_cast<uint32_t>(msg.size()), key)) {
        state.SkipWithError("sign failed");
        EVP_PKEY_free(key);
        return;
    }
    for (auto _ : state) {
        if (!sig.Verify(msg.data(), static_cast<uint32_t>(msg.size()), key)) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.counters["verifies/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    EVP_PKEY_free(key);
}

// The baseline in the same run: the library's one-shot signing and verifying calls, which make
// a context ready for the key at every signature (what ShortSignature did before it kept the
// ready contexts with the key).
void BM_SignOneShotEvp(benchmark::State& state) {
    EVP_PKEY* key = MakeKey(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    const auto& msg = Message();
    // The key size is an upper bound: 256 bytes for RSA-2048, while a DER-encoded ECDSA signature
    // varies in length from one signing to the next. The actual length comes back in len.
    std::vector<unsigned char> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    for (auto _ : state) {
        // Creating and freeing the context inside the loop is part of the cost being measured.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned int len = 0;
        // The key enters only at the final call. The context is freed before ok is tested, so a
        // failed step leaks nothing.
        const bool ok = EVP_SignInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                        EVP_SignUpdate(ctx, msg.data(), msg.size()) == 1 &&
                        EVP_SignFinal(ctx, out.data(), &len, key) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("sign failed");
            break;
        }
    }
    state.counters["signs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    EVP_PKEY_free(key);
}

void BM_VerifyOneShotEvp(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    EVP_PKEY* key = MakeKey(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    const auto& msg = Message();
    ShortSignature sig;
    if (!sig.Sign(msg.data(), static_cast<uint32_t>(msg.size()), key)) {
        state.SkipWithError("sign failed");
        EVP_PKEY_free(key);
        return;
    }
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // EVP_VerifyFinal gives 0 for a wrong signature and a negative value for other errors, so
        // only a comparison with 1 counts as success.
        const bool ok = EVP_VerifyInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                        EVP_VerifyUpdate(ctx, msg.data(), msg.size()) == 1 &&
                        EVP_VerifyFinal(ctx, sig.GetData(), sig.GetLength(), key) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.counters["verifies/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    EVP_PKEY_free(key);
}

}  // namespace

BENCHMARK(BM_SignOneShotEvp)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyOneShotEvp)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
// DenseRange includes both ends, so this runs kinds 0, 1, 2 and 3; a new key type needs a MakeKey
// case, a name and a wider range.
BENCHMARK(BM_Sign)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
