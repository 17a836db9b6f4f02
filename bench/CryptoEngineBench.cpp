// Data-channel records per second at three packet sizes, beside the raw cost of the same
// primitives (AES-128-CBC over the same bytes plus one SHA-256) in the same run: the gap is
// what the record framing, the per-record cipher context and the replay test cost.

#include "Binary.h"
#include "CryptoEngine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

constexpr size_t kRecords = 4096;  // distinct records cycled through by the decrypt benchmark

std::vector<unsigned char> Payload(size_t n)
{
    std::vector<unsigned char> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i * 31);
    return p;
}

void BM_CryptoEngineEncrypt(benchmark::State& state)
{
    const auto payload = Payload(static_cast<size_t>(state.range(0)));
    CryptoEngine engine;
    engine.GenerateSymmetricKey(128, true);
    Binary record(false);
    unsigned sent = 0;
    for (auto _ : state) {
        if (++sent > CryptoEngine::kMaxSendSequence) {
            state.PauseTiming();
            engine.GenerateSymmetricKey(128, false);
            sent = 1;
            state.ResumeTiming();
        }
        record.Clear();
        if (engine.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), record) != CryptoEngine::CypherOk) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(record.GetData());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CryptoEngineDecrypt(benchmark::State& state)
{
    const auto payload = Payload(static_cast<size_t>(state.range(0)));
    CryptoEngine sender;
    sender.GenerateSymmetricKey(128, true);
    CryptoEngine receiver;
    Binary pack(false);
    sender.PackSessionSecret(pack);
    receiver.UnpackSessionSecret(pack);
    std::vector<std::vector<unsigned char>> records;
    for (size_t i = 0; i < kRecords; ++i) {
        Binary r(false);
        sender.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), r);
        records.emplace_back(r.GetData() + 8, r.GetData() + r.GetTotalSize());
    }
    Binary clear(false);
    size_t next = 0;
    for (auto _ : state) {
        if (next == kRecords) {
            state.PauseTiming();
            receiver.GenerateSymmetricKey(128, false);  // same key, empty replay window
            next = 0;
            state.ResumeTiming();
        }
        Binary record(records[next].data(), static_cast<unsigned>(records[next].size()));
        ++next;
        clear.Clear();
        if (receiver.Decrypt(record, clear) != CryptoEngine::CypherOk) {
            state.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(clear.GetData());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The primitives alone on a reused context: SHA-256 of the plaintext and AES-128-CBC over it.
void RawRecord(benchmark::State& state, bool encrypt)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t plainLen = (2 + 16 + n + 16) / 16 * 16;  // the same plaintext size as a record
    auto plain = Payload(plainLen);
    std::vector<unsigned char> out(plainLen + 16);
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char md[32];
    for (auto _ : state) {
        int l = 0, f = 0;
        unsigned mdLen = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
        if (encrypt)
            EVP_Digest(plain.data(), plainLen - 1, md, &mdLen, sha256, nullptr);
        EVP_CipherUpdate(ctx, out.data(), &l, plain.data(), static_cast<int>(plainLen));
        EVP_CipherFinal_ex(ctx, out.data() + l, &f);
        if (!encrypt)
            EVP_Digest(out.data(), plainLen - 1, md, &mdLen, sha256, nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(md);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EVP_MD_free(sha256);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawEvpAesCbcSha256Encrypt(benchmark::State& state) { RawRecord(state, true); }
void BM_RawEvpAesCbcSha256Decrypt(benchmark::State& state) { RawRecord(state, false); }

}  // namespace

BENCHMARK(BM_CryptoEngineEncrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_RawEvpAesCbcSha256Encrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_CryptoEngineDecrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_RawEvpAesCbcSha256Decrypt)->Arg(64)->Arg(576)->Arg(1400);
