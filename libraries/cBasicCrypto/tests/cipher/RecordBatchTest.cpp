// Records left unsealed by the engine and sealed together: byte for byte the records of the
// EVP path, a record built by hand from the layout and the openssl CLI, the peer opening them,
// the key they were numbered under, refusals that leave everything as it was, and the EVP path
// when the batch cipher is switched off.

#include "AesCbcBatch.h"
#include "BatchKernels.h"
#include "CryptoEngine.h"
#include "CryptoTestUtil.h"
#include "RecordBatch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace cryptotest;
using testsupport::MustShell;
using testsupport::TempDir;

namespace {

Bytes RecordBytes(const Binary& b) { return Bytes(b.GetData() + 8, b.GetData() + b.GetTotalSize()); }

// Two engines holding one key: what the peer installs from the pack.
void SameKey(CryptoEngine& from, CryptoEngine& to)
{
    Binary pack(false);
    from.PackSessionSecret(pack);
    pack.SetReadPos(8);
    ASSERT_TRUE(to.UnpackSessionSecret(pack));
}

Bytes Payload(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// Makes the records of `payloads` unsealed into blocks of their own, seals them together and
// returns their bytes.
std::vector<Bytes> SealedTogether(CryptoEngine& engine, const std::vector<Bytes>& payloads)
{
    std::vector<Binary> blocks(payloads.size());
    RecordBatch batch;
    for (size_t i = 0; i < payloads.size(); ++i) {
        CryptoEngine::SealKey key;
        EXPECT_EQ(engine.EncryptV1Unsealed(payloads[i].data(), static_cast<unsigned>(payloads[i].size()), blocks[i], key),
                  CryptoEngine::CypherOk);
        EXPECT_TRUE(key);
        EXPECT_TRUE(batch.Add(blocks[i].GetData() + 8, blocks[i].GetDataSize(), key));
    }
    batch.Seal();
    std::vector<Bytes> out;
    for (auto& b : blocks)
        out.push_back(RecordBytes(b));
    return out;
}

}  // namespace

TEST(RecordBatch, SealedTogetherTheRecordsAreThoseOfTheEvpPathByteForByte)
{
    // Without the random front two engines with one key write the same records: every
    // length, lane count and key size, the batch's against the engine's one by one.
    KernelGuard guard;
    std::mt19937 rng(5103);
    for (AesCbcBatch::Kernel k : Kernels()) {
        ASSERT_TRUE(AesCbcBatch::Select(k));
        const size_t lanes = AesCbcBatch::Lanes();
        for (unsigned short bits : {128, 256}) {
            CryptoEngine batched(bits, CryptoEngine::HashSha256);
            ASSERT_TRUE(batched.GenerateSymmetricKey(bits, true));
            CryptoEngine single;
            SameKey(batched, single);
            batched.InsertIVAtFront = false;
            single.InsertIVAtFront = false;
            std::vector<size_t> counts = {1, lanes - 1, lanes, lanes + 1, 44, 64};
            size_t length = 1;
            for (size_t count : counts) {
                for (int round = 0; round < 6; ++round) {
                    std::vector<Bytes> payloads;
                    for (size_t i = 0; i < count; ++i) {
                        payloads.push_back(Payload(rng, length));
                        length = length % 1500 + 1 + (rng() % 3 == 0 ? 37 : 0);
                    }
                    const std::vector<Bytes> got = SealedTogether(batched, payloads);
                    for (size_t i = 0; i < count; ++i) {
                        Binary want(false);
                        ASSERT_EQ(single.Encrypt(payloads[i].data(), static_cast<unsigned>(payloads[i].size()), want),
                                  CryptoEngine::CypherOk);
                        ASSERT_EQ(Hex(got[i]), Hex(RecordBytes(want)))
                            << AesCbcBatch::Name(k) << "/" << bits << " batch of " << count << " record " << i;
                    }
                }
            }
        }
    }
}

TEST(RecordBatch, GoldenRecordBuiltByHandWithTheOpensslCli)
{
    // Key 00..0f (and 00..1f), sequence numbers 0 and 1, no random front, payload "hello
    // tunnel" (12 bytes): h = 2 + 12 = 14, plaintext 16 bytes with 2 pad bytes of 2;
    // record = u32 16 | CBC | u16 32 | SHA-256(seq | payload) | flag 0.
    const TempDir dir;
    for (unsigned bits : {128u, 256u}) {
        Bytes key(bits / 8);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<unsigned char>(i);
        Bytes pack = {static_cast<unsigned char>(bits & 0xff), static_cast<unsigned char>(bits >> 8),
                      static_cast<unsigned char>(key.size()), 0};
        pack.insert(pack.end(), key.begin(), key.end());
        CryptoEngine engine;
        Binary packBlock(pack.data(), static_cast<unsigned>(pack.size()));
        ASSERT_TRUE(engine.UnpackSessionSecret(packBlock));
        engine.InsertIVAtFront = false;
        const std::string text = "hello tunnel";
        const Bytes payload(text.begin(), text.end());
        std::vector<Bytes> payloads = {payload, payload};
        const std::vector<Bytes> got = SealedTogether(engine, payloads);
        for (unsigned short seq : {0, 1}) {
            Bytes covered = {static_cast<unsigned char>(seq), 0};
            covered.insert(covered.end(), payload.begin(), payload.end());
            Bytes plain = covered;
            plain.push_back(2);
            plain.push_back(2);
            WriteFile(dir.Path() + "/plain", plain);
            WriteFile(dir.Path() + "/covered", covered);
            MustShell("openssl enc -e -aes-" + std::to_string(bits) + "-cbc -nopad -K " + Hex(key) + " -iv 0 -in " +
                      dir.Path() + "/plain -out " + dir.Path() + "/cipher 2>/dev/null");
            const std::string digest = Trim(MustShell("openssl dgst -sha256 -r " + dir.Path() + "/covered | cut -d' ' -f1"));
            const std::string expected = "10000000" + Hex(ReadFile(dir.Path() + "/cipher")) + "2000" + digest + "00";
            EXPECT_EQ(Hex(got[seq]), expected) << bits << " sequence " << seq;
        }
    }
}

TEST(RecordBatch, RecordsWithTheRandomFrontOpenAtThePeerInOrder)
{
    KernelGuard guard;
    std::mt19937 rng(910);
    for (AesCbcBatch::Kernel k : Kernels()) {
        ASSERT_TRUE(AesCbcBatch::Select(k));
        CryptoEngine sender;
        ASSERT_TRUE(sender.GenerateSymmetricKey(128, true));
        CryptoEngine receiver;
        SameKey(sender, receiver);
        std::vector<Bytes> payloads;
        for (int i = 0; i < 44; ++i)
            payloads.push_back(Payload(rng, i % 3 == 0 ? 40 : 1400));
        const std::vector<Bytes> got = SealedTogether(sender, payloads);
        std::set<std::string> fronts;
        for (size_t i = 0; i < got.size(); ++i) {
            Binary record(got[i].data(), static_cast<unsigned>(got[i].size()));
            Binary clear(false);
            ASSERT_EQ(receiver.Decrypt(record, clear), CryptoEngine::CypherOk) << i;
            ASSERT_EQ(Bytes(clear.GetData() + 8, clear.GetData() + clear.GetTotalSize()), payloads[i]) << i;
            fronts.insert(Hex(got[i].data() + 4, 16));
        }
        // Numbered 0, 1, 2, ... in the order they were made: a replay of the first is refused.
        Binary again(got[0].data(), static_cast<unsigned>(got[0].size()));
        Binary clear(false);
        EXPECT_EQ(receiver.Decrypt(again, clear), CryptoEngine::ReplayError);
        EXPECT_EQ(fronts.size(), got.size());
    }
}

TEST(RecordBatch, ARecordIsSealedWithTheKeyItWasNumberedUnder)
{
    // A key installed between a record's making and its sealing: the record still opens with
    // the old key, and the next one (number 0 again) with the new.
    CryptoEngine sender;
    ASSERT_TRUE(sender.GenerateSymmetricKey(256, true));
    CryptoEngine oldPeer;
    SameKey(sender, oldPeer);
    const Bytes payload(100, 0x5a);
    Binary first(false);
    Binary second(false);
    CryptoEngine::SealKey firstKey;
    CryptoEngine::SealKey secondKey;
    RecordBatch batch;
    ASSERT_EQ(sender.EncryptV1Unsealed(payload.data(), 100, first, firstKey), CryptoEngine::CypherOk);
    ASSERT_TRUE(batch.Add(first.GetData() + 8, first.GetDataSize(), firstKey));
    ASSERT_TRUE(sender.GenerateSymmetricKey(256, true));
    CryptoEngine newPeer;
    SameKey(sender, newPeer);
    ASSERT_EQ(sender.EncryptV1Unsealed(payload.data(), 100, second, secondKey), CryptoEngine::CypherOk);
    EXPECT_NE(firstKey, secondKey);
    ASSERT_TRUE(batch.Add(second.GetData() + 8, second.GetDataSize(), secondKey));
    firstKey.reset();  // the batch alone keeps the old round keys now
    batch.Seal();
    Binary clear(false);
    EXPECT_EQ(oldPeer.Decrypt(first, clear), CryptoEngine::CypherOk);
    clear.Clear();
    EXPECT_EQ(newPeer.Decrypt(second, clear), CryptoEngine::CypherOk);
    clear.Clear();
    second.SetReadPos(8);
    EXPECT_NE(oldPeer.Decrypt(second, clear), CryptoEngine::CypherOk);
}

TEST(RecordBatch, RefusalsLeaveTheRecordAndTheKeyAsTheyWere)
{
    const Bytes payload(64, 1);
    CryptoEngine keyless;
    Binary record(false);
    record.WriteBytes(payload.data(), 3, false);  // something already in the output
    const Bytes before = RecordBytes(record);
    CryptoEngine::SealKey key;
    EXPECT_EQ(keyless.EncryptV1Unsealed(payload.data(), 64, record, key), CryptoEngine::KeyError);
    EXPECT_EQ(RecordBytes(record), before);
    EXPECT_FALSE(key);

    CryptoEngine engine;
    ASSERT_TRUE(engine.GenerateSymmetricKey(128, true));
    EXPECT_EQ(engine.EncryptV1Unsealed(payload.data(), 0, record, key), CryptoEngine::ArgumentError);
    EXPECT_EQ(RecordBytes(record), before);
    EXPECT_FALSE(key);
    for (unsigned i = 0; i <= CryptoEngine::kMaxSendSequence; ++i) {
        Binary r(false);
        CryptoEngine::SealKey k;
        ASSERT_EQ(engine.EncryptV1Unsealed(payload.data(), 1, r, k), CryptoEngine::CypherOk);
    }
    EXPECT_EQ(engine.EncryptV1Unsealed(payload.data(), 64, record, key), CryptoEngine::SequenceError);
    EXPECT_EQ(RecordBytes(record), before);
    EXPECT_FALSE(key);

    CryptoEngine odd(192, CryptoEngine::HashSha256);
    ASSERT_TRUE(odd.GenerateSymmetricKey(192, true));
    EXPECT_EQ(odd.EncryptV1Unsealed(payload.data(), 64, record, key), CryptoEngine::KeyError);
    EXPECT_FALSE(key);
}

TEST(RecordBatch, WithTheBatchCipherOffTheRecordIsSealedAtOnce)
{
    KernelGuard guard;
    CryptoEngine batched;
    ASSERT_TRUE(batched.GenerateSymmetricKey(128, true));
    CryptoEngine single;
    SameKey(batched, single);
    batched.InsertIVAtFront = false;
    single.InsertIVAtFront = false;
    const Bytes payload(333, 0x33);
    // A record left unsealed before the switch is still sealed by its batch.
    Binary early(false);
    CryptoEngine::SealKey earlyKey;
    ASSERT_EQ(batched.EncryptV1Unsealed(payload.data(), 333, early, earlyKey), CryptoEngine::CypherOk);
    ASSERT_TRUE(earlyKey);
    ASSERT_TRUE(AesCbcBatch::Select(AesCbcBatch::Kernel::None));
    Binary record(false);
    CryptoEngine::SealKey key;
    ASSERT_EQ(batched.EncryptV1Unsealed(payload.data(), 333, record, key), CryptoEngine::CypherOk);
    EXPECT_FALSE(key);
    Binary want0(false);
    Binary want1(false);
    ASSERT_EQ(single.Encrypt(payload.data(), 333, want0), CryptoEngine::CypherOk);
    ASSERT_EQ(single.Encrypt(payload.data(), 333, want1), CryptoEngine::CypherOk);
    EXPECT_EQ(Hex(RecordBytes(record)), Hex(RecordBytes(want1)));
    RecordBatch batch;
    ASSERT_TRUE(batch.Add(early.GetData() + 8, early.GetDataSize(), earlyKey));
    batch.Seal();
    EXPECT_EQ(Hex(RecordBytes(early)), Hex(RecordBytes(want0)));
}

TEST(RecordBatch, ALengthFieldThatClaimsTooMuchIsRefused)
{
    CryptoEngine engine;
    ASSERT_TRUE(engine.GenerateSymmetricKey(128, true));
    Binary record(false);
    CryptoEngine::SealKey key;
    const Bytes payload(20, 7);
    ASSERT_EQ(engine.EncryptV1Unsealed(payload.data(), 20, record, key), CryptoEngine::CypherOk);
    if (!key)
        GTEST_SKIP() << "no batch cipher on this processor";
    unsigned char* r = record.GetData() + 8;
    const unsigned size = record.GetDataSize();
    RecordBatch batch;
    EXPECT_FALSE(batch.Add(r, 3, key));           // no whole length field
    EXPECT_FALSE(batch.Add(r, 4 + 16, key));      // 48 bytes of ciphertext claimed, 16 there
    EXPECT_FALSE(batch.Add(r, size, CryptoEngine::SealKey{}));
    EXPECT_FALSE(RecordBatch::SealOne(r, 4 + 16, key));
    // A length that is not a whole number of blocks would be left in the clear.
    const Bytes field(r, r + 4);
    r[0] = 47;
    EXPECT_FALSE(batch.Add(r, size, key));
    EXPECT_FALSE(RecordBatch::SealOne(r, size, key));
    std::copy(field.begin(), field.end(), r);
    EXPECT_EQ(batch.Count(), 0u);
    const Bytes unsealed(r, r + size);
    batch.Seal();
    EXPECT_EQ(Bytes(r, r + size), unsealed);
    // The V2 flag is not part of the length.
    r[3] |= 0x80;
    EXPECT_TRUE(RecordBatch::SealOne(r, size, key));
    EXPECT_NE(Bytes(r + 4, r + 4 + 48), Bytes(unsealed.begin() + 4, unsealed.begin() + 52));
}
