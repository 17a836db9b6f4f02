// Data-channel records of 1400-byte packets, in send batches of 1, 8 and 44 (a pass over one
// offloaded super-packet), sealed together with the CBC chains side by side (RecordBatch),
// against the same records made one by one on OpenSSL's EVP path, in the same process:
// "ratio" = batch speed / EVP speed. Both sides build the whole record (number, random front,
// digest, pad, framing); only the cipher differs. Key sizes 128 and 256.

#include "BenchRatio.h"
#include "Binary.h"
#include "CryptoEngine.h"
#include "RecordBatch.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kPacket = 1400;
constexpr unsigned kSlot = 2048;

struct Side {
    CryptoEngine engine;
    std::vector<unsigned char> slots;
    unsigned made = 0;
    explicit Side(unsigned short bits, unsigned records) : slots(static_cast<size_t>(records) * kSlot)
    {
        engine.GenerateSymmetricKey(bits, true);
    }
    // A fresh key before the sequence runs out, as rotation would give.
    void Count(unsigned short bits)
    {
        if (++made >= CryptoEngine::kMaxSendSequence) {
            engine.GenerateSymmetricKey(bits, true);
            made = 0;
        }
    }
};

void BM_RecordBatchVsEvp(benchmark::State& state)
{
    const auto batchSize = static_cast<unsigned>(state.range(0));
    const auto bits = static_cast<unsigned short>(state.range(1));
    std::vector<unsigned char> payload(kPacket);
    for (unsigned i = 0; i < kPacket; ++i)
        payload[i] = static_cast<unsigned char>(i * 13);
    Side batched(bits, batchSize);
    Side single(bits, batchSize);
    RecordBatch records(batchSize);
    Binary record(static_cast<unsigned long>(kSlot));
    bool failed = false;

    // n batches each: the records built into the record buffer and copied to their slot, as
    // the interceptor does; the batch side seals them all before they would leave.
    auto subject = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b) {
            for (unsigned i = 0; i < batchSize; ++i) {
                record.Clear();
                CryptoEngine::SealKey key;
                if (batched.engine.EncryptV1Unsealed(payload.data(), kPacket, record, key) != CryptoEngine::CypherOk)
                    failed = true;
                unsigned char* slot = batched.slots.data() + static_cast<size_t>(i) * kSlot;
                std::memcpy(slot, record.GetData(), record.GetTotalSize());
                if (key && !records.Add(slot + Binary::kHeaderSize, record.GetDataSize(), key))
                    failed = true;
                batched.Count(bits);
            }
            records.Seal();
            benchmark::DoNotOptimize(batched.slots.data());
        }
    };
    auto baseline = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b) {
            for (unsigned i = 0; i < batchSize; ++i) {
                record.Clear();
                if (single.engine.Encrypt(payload.data(), kPacket, record) != CryptoEngine::CypherOk)
                    failed = true;
                std::memcpy(single.slots.data() + static_cast<size_t>(i) * kSlot, record.GetData(),
                            record.GetTotalSize());
                single.Count(bits);
            }
            benchmark::DoNotOptimize(single.slots.data());
        }
    };
    benchratio::Compare(state, batchSize >= 8 ? 2.0 : 1.0, 64 / batchSize + 1, subject, baseline);
    if (failed)
        state.SkipWithError("a record was refused");
    state.counters["lanes"] = AesCbcBatch::Lanes();
    state.SetLabel(std::string(AesCbcBatch::Name(AesCbcBatch::Selected())) + " records per batch " +
                   std::to_string(batchSize));
}

// The cipher alone: `records` messages of a 1400-byte packet's record (1424 bytes) enciphered
// side by side, against EVP's zero-IV CBC of each (one keyed context, the IV reset per
// message). bytes_per_second is the subject's; the ratio gives EVP's.
void BM_CbcBatchVsEvpCipher(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    const auto bits = static_cast<unsigned>(state.range(1));
    constexpr size_t kRecord = 1424;
    std::vector<unsigned char> key(bits / 8, 0x5c);
    std::vector<unsigned char> data(count * kRecord, 0xa5);
    AesCbcBatch::Schedule schedule{};
    if (!AesCbcBatch::Expand(key.data(), bits, schedule)) {
        state.SkipWithError("no batch cipher on this processor");
        return;
    }
    std::vector<AesCbcBatch::Message> messages;
    for (size_t i = 0; i < count; ++i)
        messages.push_back({data.data() + i * kRecord, kRecord});
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    EVP_EncryptInit_ex(ctx, bits == 256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto subject = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b)
            AesCbcBatch::Encrypt(schedule, messages);
        benchmark::DoNotOptimize(data.data());
    };
    auto baseline = [&](int64_t n) {
        int out = 0;
        for (int64_t b = 0; b < n; ++b)
            for (size_t i = 0; i < count; ++i) {
                EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
                EVP_EncryptUpdate(ctx, data.data() + i * kRecord, &out, data.data() + i * kRecord, kRecord);
            }
        benchmark::DoNotOptimize(data.data());
    };
    benchratio::Compare(state, 4.0, 16, subject, baseline);
    state.counters["subject_ns_per_byte"] =
        1e9 / (state.counters["subject_per_s"] * static_cast<double>(count * kRecord));
    state.counters["baseline_ns_per_byte"] =
        1e9 / (state.counters["baseline_per_s"] * static_cast<double>(count * kRecord));
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    state.SetLabel(std::string(AesCbcBatch::Name(AesCbcBatch::Selected())) + " messages " + std::to_string(count));
}

}  // namespace

BENCHMARK(BM_CbcBatchVsEvpCipher)->ArgsProduct({{1, 8, 44}, {128, 256}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordBatchVsEvp)->ArgsProduct({{1, 8, 44}, {128, 256}})->Unit(benchmark::kMicrosecond);
