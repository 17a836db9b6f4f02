// Data-channel records per second at three packet sizes, beside the raw cost of the same
// primitives (AES-128-CBC over the same bytes plus one SHA-256) in the same run: the gap is
// what the record framing, the per-record cipher context and the replay test cost.

#include "BenchRatio.h"
#include "Binary.h"
#include "CryptoEngine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

// Measures how fast CryptoEngine encrypts and decrypts records, both alone and against bare
// OpenSSL calls doing similar work. The plain benchmarks time one record per iteration, with a
// separate raw benchmark for each direction; the "VsRawEvp" ones hand both sides to
// benchratio::Compare, which alternates batches and reports their ratio. Encryption must restart
// its key state before the send sequence runs out. Decryption works through records prepared
// beforehand by a sender that shares its secret with the receiver, and must empty the replay
// window before the same records come round again.
constexpr size_t kRecords = 4096;  // distinct records cycled through by the decrypt benchmark

// Fills the buffer with a fixed pattern, so each run works on the same bytes. As 31 is odd, the
// pattern runs through all 256 byte values before it repeats; index 9 gives 279, stored as 23.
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
        // Counts the record about to be sent, so exactly kMaxSendSequence records go out before
        // the engine is restarted.
        if (++sent > CryptoEngine::kMaxSendSequence) {
            // The restart is kept off the clock, so the result shows the cost of records alone.
            state.PauseTiming();
            engine.GenerateSymmetricKey(128, false);
            // Set to 1, not 0, because the record encrypted just below is already the first of the
            // new sequence.
            sent = 1;
            state.ResumeTiming();
        }
        record.Clear();
        if (engine.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), record) != CryptoEngine::CypherOk) {
            // SkipWithError marks the run as failed but does not leave the loop body; the break
            // does that.
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(record.GetData());
    }
    state.SetItemsProcessed(state.iterations());
    // Counts payload bytes only, without framing or padding. The raw benchmarks count the same
    // way, so their byte rates can be compared.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CryptoEngineDecrypt(benchmark::State& state)
{
    const auto payload = Payload(static_cast<size_t>(state.range(0)));
    CryptoEngine sender;
    sender.GenerateSymmetricKey(128, true);
    CryptoEngine receiver;
    Binary pack(false);
    // The receiver takes over the sender's secret; without this step it could not open the records
    // made below.
    sender.PackSessionSecret(pack);
    receiver.UnpackSessionSecret(pack);
    std::vector<std::vector<unsigned char>> records;
    for (size_t i = 0; i < kRecords; ++i) {
        Binary r(false);
        sender.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), r);
        // The bytes are copied out because r ends with each pass, while the timed loop wraps the
        // stored copies without copying them again.
        records.emplace_back(r.GetData(), r.GetData() + r.GetTotalSize());
    }
    Binary clear(false);
    size_t next = 0;
    for (auto _ : state) {
        // All records have been used once. The replay test would refuse a second pass, so the
        // receiver's window is emptied before starting again at record 0.
        if (next == kRecords) {
            state.PauseTiming();
            receiver.GenerateSymmetricKey(128, false);  // same key, empty replay window
            next = 0;
            state.ResumeTiming();
        }
        // The record is read where it lies, as a received datagram is.
        Binary record{std::span<unsigned char>(records[next])};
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
    // Adds 18 bytes to the payload and rounds up to whole 16-byte blocks, with 1 to 16 bytes to
    // spare. For a payload of 64: 98 / 16 = 6 blocks, 96 bytes; for 1400 it gives 1424.
    const size_t plainLen = (2 + 16 + n + 16) / 16 * 16;  // the same plaintext size as a record
    auto plain = Payload(plainLen);
    std::vector<unsigned char> out(plainLen + 16);
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    // The input is already whole blocks, so no padding is needed. When decrypting, the input is
    // only the test pattern, not real ciphertext, and a padding check on the result would fail.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char md[32];
    for (auto _ : state) {
        int l = 0, f = 0;
        unsigned mdLen = 0;
        // Null cipher and key with -1 for the direction keep what was set up before the loop; only
        // the IV is set back, so each pass starts from the same state.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
        // The digest is taken over clear text, so it comes before the cipher when encrypting and
        // after it, over the output, when decrypting.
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

// The raw primitives as one object: AES-128-CBC on a reused context with the IV reset, and
// SHA-256 on a reused digest context, over a record's plaintext.
class RawPrimitives {
public:
    // Algorithms are fetched and the key is set once here, so Run pays only for the IV reset, the
    // cipher and the digest. The object owns the four OpenSSL handles, and the destructor releases
    // them.
    RawPrimitives(size_t payload, bool encrypt)
        : plainLen((2 + 16 + payload + 16) / 16 * 16), plain(Payload(plainLen)), out(plainLen + 16)
    {
        static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        encrypting = encrypt;
        cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ctx = EVP_CIPHER_CTX_new();
        md = EVP_MD_CTX_new();
        EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~RawPrimitives()
    {
        EVP_MD_CTX_free(md);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        EVP_MD_free(sha256);
    }
    // Does n operations, as Compare expects of a baseline; it returns nothing, so Compare times
    // the call itself.
    void Run(int64_t n)
    {
        for (int64_t i = 0; i < n; ++i) {
            int l = 0, f = 0;
            unsigned mdLen = 0;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
            if (encrypting)
                Digest(plain.data());
            EVP_CipherUpdate(ctx, out.data(), &l, plain.data(), static_cast<int>(plainLen));
            EVP_CipherFinal_ex(ctx, out.data() + l, &f);
            if (!encrypting)
                Digest(out.data());
            (void)mdLen;
            benchmark::DoNotOptimize(out.data());
            benchmark::DoNotOptimize(digest);
        }
    }

private:
    // Reuses one digest context, where the one-shot EVP_Digest in RawRecord sets one up on each
    // call.
    void Digest(const unsigned char* p)
    {
        unsigned mdLen = 0;
        EVP_DigestInit_ex(md, sha256, nullptr);
        EVP_DigestUpdate(md, p, plainLen - 1);
        EVP_DigestFinal_ex(md, digest, &mdLen);
    }

    // Must stay declared before plain and out: members are initialised in declaration order, and
    // both take their size from it.
    size_t plainLen;
    std::vector<unsigned char> plain;
    std::vector<unsigned char> out;
    unsigned char iv[16] = {};
    unsigned char digest[32] = {};
    bool encrypting = true;
    EVP_CIPHER* cipher = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    EVP_MD_CTX* md = nullptr;
};

double CryptoTarget(int64_t size) { return size >= 1400 ? 0.8 : size <= 64 ? 0.6 : 0.0; }

void BM_CryptoEngineEncryptVsRawEvp(benchmark::State& state)
{
    const auto payload = Payload(static_cast<size_t>(state.range(0)));
    CryptoEngine engine;
    engine.GenerateSymmetricKey(128, true);
    Binary record(false);
    RawPrimitives raw(payload.size(), true);
    // Lives outside the lambda because the sequence runs on across batches, including the untimed
    // warm-up batch.
    unsigned sent = 0;
    bool failed = false;
    benchratio::Compare(
        state, CryptoTarget(state.range(0)), 256,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                if (++sent > CryptoEngine::kMaxSendSequence) {
                    // Unlike in BM_CryptoEngineEncrypt, this restart falls inside the timed batch,
                    // since Compare times whole calls.
                    engine.GenerateSymmetricKey(128, false);
                    sent = 1;
                }
                record.Clear();
                // The lambda cannot break out of Compare's loop, so failures are gathered here and
                // reported once it has ended.
                failed |= engine.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), record) !=
                          CryptoEngine::CypherOk;
                benchmark::DoNotOptimize(record.GetData());
            }
        },
        [&](int64_t n) { raw.Run(n); });
    if (failed)
        state.SkipWithError("encrypt failed");
}

void BM_CryptoEngineDecryptVsRawEvp(benchmark::State& state)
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
        records.emplace_back(r.GetData(), r.GetData() + r.GetTotalSize());
    }
    RawPrimitives raw(payload.size(), false);
    Binary clear(false);
    size_t next = 0;
    bool failed = false;
    benchratio::Compare(
        state, CryptoTarget(state.range(0)), 256,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                // 4096 records are 16 batches of 256, so the window is emptied at the start of
                // every 16th batch, within its timed part.
                if (next == kRecords) {
                    receiver.GenerateSymmetricKey(128, false);  // same key, empty replay window
                    next = 0;
                }
                Binary record{std::span<unsigned char>(records[next])};
                ++next;
                clear.Clear();
                failed |= receiver.Decrypt(record, clear) != CryptoEngine::CypherOk;
                benchmark::DoNotOptimize(clear.GetData());
            }
        },
        [&](int64_t n) { raw.Run(n); });
    if (failed)
        state.SkipWithError("decrypt failed");
}

}  // namespace

// Each Arg is a payload size in bytes, read back as state.range(0); CryptoTarget picks its target
// from the same value.
BENCHMARK(BM_CryptoEngineEncryptVsRawEvp)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_CryptoEngineDecryptVsRawEvp)->Arg(64)->Arg(576)->Arg(1400);

BENCHMARK(BM_CryptoEngineEncrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_RawEvpAesCbcSha256Encrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_CryptoEngineDecrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_RawEvpAesCbcSha256Decrypt)->Arg(64)->Arg(576)->Arg(1400);
