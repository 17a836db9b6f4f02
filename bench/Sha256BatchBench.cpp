// The record digest at the tunnel's speed, in the same process:
// - BM_Sha256BatchVsOpenssl: SHA-256 of `count` messages of a 1400-byte packet's record
//   (1418 bytes digested) with the SHA extensions, 1, 2 or 4 messages interleaved (4 also
//   with the AVX-512 register file), against
//   OpenSSL one message at a time;
// - BM_OpenBatchVsDecrypt: the records of one turn of a link's reading (1400-byte packets)
//   opened together (CryptoEngine::OpenBatch: digests interleaved, payloads where they are
//   deciphered) against Decrypt one by one into a block of their own, as before.
// "ratio" = subject speed / baseline speed.

#include "BenchRatio.h"
#include "Binary.h"
#include "CryptoEngine.h"
#include "Sha256Batch.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

void BM_Sha256BatchVsOpenssl(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    const auto kernel = static_cast<Sha256Batch::Kernel>(state.range(1));
    if (Sha256Batch::Best() == Sha256Batch::Kernel::None || !Sha256Batch::Has(kernel)) {
        state.SkipWithError("this processor lacks the kernel");
        return;
    }
    constexpr size_t kMessage = 1418;
    std::vector<unsigned char> data(count * kMessage);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> digests(count * 32);
    std::vector<Sha256Batch::Message> messages;
    for (size_t i = 0; i < count; ++i)
        messages.push_back({data.data() + i * kMessage, kMessage, digests.data() + i * 32});
    bool failed = false;
    auto subject = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b)
            failed |= !Sha256Batch::DigestWith(kernel, messages);
        benchmark::DoNotOptimize(digests.data());
    };
    auto baseline = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b)
            failed |= !Sha256Batch::DigestWith(Sha256Batch::Kernel::None, messages);
        benchmark::DoNotOptimize(digests.data());
    };
    benchratio::Compare(state, count >= 8 ? 1.3 : 0.9, static_cast<int64_t>(64 / count + 1), subject, baseline);
    if (failed)
        state.SkipWithError("a digest failed");
    state.SetLabel(std::string(Sha256Batch::Name(kernel)) + ", messages per batch " + std::to_string(count));
}

void BM_OpenBatchVsDecrypt(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    constexpr unsigned kPacket = 1400;
    constexpr size_t kRoom = 2048;
    CryptoEngine sender;
    sender.GenerateSymmetricKey(128, true);
    Binary pack(false);
    sender.PackSessionSecret(pack);
    auto receiver = [&] {
        auto e = std::make_unique<CryptoEngine>();
        pack.SetReadPos(Binary::kHeaderSize);
        e->UnpackSessionSecret(pack);
        return e;
    };
    std::unique_ptr<CryptoEngine> batched = receiver();
    std::unique_ptr<CryptoEngine> single = receiver();
    std::vector<unsigned char> payload(kPacket, 0x3c);
    // Enough records for every timed round of each side: a record opens once per engine, so
    // both sides start again from fresh engines when the records run out.
    const size_t kRecords = 16384 / count * count;
    std::vector<std::vector<unsigned char>> records;
    for (size_t i = 0; i < kRecords; ++i) {
        Binary record(false);
        sender.Encrypt(payload.data(), kPacket, record);
        records.emplace_back(record.GetData(), record.GetData() + record.GetTotalSize());
    }
    std::vector<unsigned char> rooms(count * kRoom);
    std::vector<Binary> views;
    views.reserve(count);
    std::vector<CryptoEngine::Opening> openings;
    size_t nextBatched = 0;
    size_t nextSingle = 0;
    bool failed = false;
    auto subject = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b) {
            if (nextBatched + count > kRecords) {
                batched = receiver();
                nextBatched = 0;
            }
            views.clear();
            openings.clear();
            for (size_t i = 0; i < count; ++i) {
                views.emplace_back(std::span<unsigned char>(records[nextBatched + i]));
                openings.push_back({&views[i], rooms.data() + i * kRoom, kRoom});
            }
            if (batched->OpenBatch(openings) != count)
                failed = true;
            benchmark::DoNotOptimize(rooms.data());
            nextBatched += count;
        }
    };
    auto baseline = [&](int64_t n) {
        for (int64_t b = 0; b < n; ++b) {
            if (nextSingle + count > kRecords) {
                single = receiver();
                nextSingle = 0;
            }
            for (size_t i = 0; i < count; ++i) {
                Binary record(std::span<unsigned char>(records[nextSingle + i]));
                auto packet = std::make_unique<Binary>(static_cast<unsigned long>(record.GetTotalSize()));
                if (single->Decrypt(record, *packet) != CryptoEngine::CypherOk)
                    failed = true;
                benchmark::DoNotOptimize(packet->GetData());
            }
            nextSingle += count;
        }
    };
    benchratio::Compare(state, count >= 8 ? 1.2 : 0.9, static_cast<int64_t>(64 / count + 1), subject, baseline);
    if (failed)
        state.SkipWithError("a record did not open");
    state.SetLabel(std::string(Sha256Batch::Name(Sha256Batch::Selected())) + ", records per turn " +
                   std::to_string(count));
}

}  // namespace

BENCHMARK(BM_Sha256BatchVsOpenssl)
    ->ArgsProduct({{1, 8, 16, 44}, {static_cast<int64_t>(Sha256Batch::Kernel::ShaNi1),
                                    static_cast<int64_t>(Sha256Batch::Kernel::ShaNi2),
                                    static_cast<int64_t>(Sha256Batch::Kernel::ShaNi4),
                                    static_cast<int64_t>(Sha256Batch::Kernel::ShaNi4Wide)}})
    ->UseRealTime();
BENCHMARK(BM_OpenBatchVsDecrypt)->Arg(1)->Arg(8)->Arg(44)->UseRealTime();
