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

}  // namespace

BENCHMARK(BM_RecordBatchVsEvp)->ArgsProduct({{1, 8, 44}, {128, 256}})->Unit(benchmark::kMicrosecond);
