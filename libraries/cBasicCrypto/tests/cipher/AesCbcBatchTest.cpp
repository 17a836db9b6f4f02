// The side-by-side CBC chains against OpenSSL: golden vectors from the openssl CLI, and every
// length and lane count against EVP, for each kernel this processor has and both key sizes.

#include "AesCbcBatch.h"
#include "BatchKernels.h"
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using namespace cryptotest;
using testsupport::MustShell;
using testsupport::TempDir;

namespace {

Bytes EvpCbc(const Bytes& key, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    EVP_EncryptInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n = 0;
    int f = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// Enciphers the messages with the batch and checks each against EVP.
void CheckBatch(const Bytes& key, std::vector<Bytes> messages, const std::string& what)
{
    AesCbcBatch::Schedule schedule{};
    ASSERT_TRUE(AesCbcBatch::Expand(key.data(), static_cast<unsigned>(key.size() * 8), schedule));
    std::vector<Bytes> expected;
    std::vector<AesCbcBatch::Message> batch;
    for (auto& m : messages) {
        expected.push_back(m.empty() ? Bytes{} : EvpCbc(key, m));
        batch.push_back({m.data(), m.size()});
    }
    AesCbcBatch::Encrypt(schedule, batch);
    for (size_t i = 0; i < messages.size(); ++i)
        ASSERT_EQ(Hex(messages[i]), Hex(expected[i])) << what << ": message " << i << " of " << messages.size()
                                                       << ", " << messages[i].size() << " bytes";
}

}  // namespace

TEST(AesCbcBatch, TheProcessorsKernelIsChosenAtStart)
{
    // This machine has AES-NI; the best kernel is in use unless a test changed it.
    EXPECT_NE(AesCbcBatch::Best(), AesCbcBatch::Kernel::None);
    EXPECT_EQ(AesCbcBatch::Selected(), AesCbcBatch::Best());
    EXPECT_GE(AesCbcBatch::Lanes(), 8u);
}

TEST(AesCbcBatch, GoldenVectorsFromTheOpensslCli)
{
    // FIPS-197 keys and a 3-block plaintext, and a record-sized message: the CLI's zero-IV CBC
    // output, message by message, is what the batch must write in place.
    const TempDir dir;
    KernelGuard guard;
    const Bytes key128 = FromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes key256 = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes record(1424);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::vector<Bytes> plains = {FromHex("00112233445566778899aabbccddeeff"),
                                       FromHex("00112233445566778899aabbccddeeff"
                                               "ffeeddccbbaa99887766554433221100"
                                               "0f0e0d0c0b0a09080706050403020100"),
                                       record};
    for (const Bytes& key : {key128, key256}) {
        const std::string cipher = key.size() == 32 ? "aes-256-cbc" : "aes-128-cbc";
        std::vector<Bytes> golden;
        for (size_t i = 0; i < plains.size(); ++i) {
            WriteFile(dir.Path() + "/in", plains[i]);
            MustShell("openssl enc -e -" + cipher + " -nopad -K " + Hex(key) + " -iv 0 -in " + dir.Path() +
                      "/in -out " + dir.Path() + "/out 2>/dev/null");
            golden.push_back(ReadFile(dir.Path() + "/out"));
        }
        // AES-128 of FIPS-197 C.1's plaintext under its key: the first block must be the
        // standard's answer (a zero IV makes CBC's first block plain AES).
        if (key.size() == 16)
            ASSERT_EQ(Hex(golden[0]), "69c4e0d86a7b0430d8cdb78070b4c55a");
        else
            ASSERT_EQ(Hex(golden[0]), "8ea2b7ca516745bfeafc49904b496089");
        for (AesCbcBatch::Kernel k : Kernels()) {
            ASSERT_TRUE(AesCbcBatch::Select(k));
            AesCbcBatch::Schedule schedule{};
            ASSERT_TRUE(AesCbcBatch::Expand(key.data(), static_cast<unsigned>(key.size() * 8), schedule));
            std::vector<Bytes> work = plains;
            std::vector<AesCbcBatch::Message> batch;
            for (auto& w : work)
                batch.push_back({w.data(), w.size()});
            AesCbcBatch::Encrypt(schedule, batch);
            for (size_t i = 0; i < work.size(); ++i)
                EXPECT_EQ(Hex(work[i]), Hex(golden[i])) << AesCbcBatch::Name(k) << " " << cipher << " vector " << i;
        }
    }
}

TEST(AesCbcBatch, EveryLengthAndLaneCountAgainstEvp)
{
    KernelGuard guard;
    std::mt19937 rng(67);
    for (AesCbcBatch::Kernel k : Kernels()) {
        ASSERT_TRUE(AesCbcBatch::Select(k));
        const size_t lanes = AesCbcBatch::Lanes();
        for (unsigned bits : {128u, 256u}) {
            const Bytes key = Random(rng, bits / 8);
            const std::string name = std::string(AesCbcBatch::Name(k)) + "/" + std::to_string(bits);
            // Every length from one block to a datagram's, alone and in a full set of lanes.
            for (size_t blocks = 1; blocks <= 128; ++blocks) {
                CheckBatch(key, {Random(rng, blocks * 16)}, name + " alone");
                std::vector<Bytes> full;
                for (size_t i = 0; i < lanes; ++i)
                    full.push_back(Random(rng, blocks * 16));
                CheckBatch(key, full, name + " full lanes");
            }
            // 1, lanes - 1, lanes, lanes + 1, several lanes' worth, of equal records.
            for (size_t count : {size_t{1}, lanes - 1, lanes, lanes + 1, 2 * lanes + 3, size_t{64}}) {
                std::vector<Bytes> equal;
                for (size_t i = 0; i < count; ++i)
                    equal.push_back(Random(rng, 1424));
                CheckBatch(key, equal, name + " equal x" + std::to_string(count));
            }
            // Mixed lengths in one batch (acknowledgements among full packets), and empty
            // messages, which are passed over.
            for (int round = 0; round < 20; ++round) {
                std::vector<Bytes> mixed;
                const size_t count = 1 + rng() % 70;
                for (size_t i = 0; i < count; ++i) {
                    const size_t pick = rng() % 4;
                    const size_t blocks = pick == 0 ? 4 : pick == 1 ? 89 : pick == 2 ? 0 : 1 + rng() % 128;
                    mixed.push_back(Random(rng, blocks * 16));
                }
                CheckBatch(key, mixed, name + " mixed");
            }
        }
    }
}

TEST(AesCbcBatch, APartBlockMessageIsLeftAsItIs)
{
    KernelGuard guard;
    const Bytes key(16, 0x42);
    for (AesCbcBatch::Kernel k : Kernels()) {
        ASSERT_TRUE(AesCbcBatch::Select(k));
        AesCbcBatch::Schedule schedule{};
        ASSERT_TRUE(AesCbcBatch::Expand(key.data(), 128, schedule));
        Bytes odd(33, 0x11);
        Bytes whole(32, 0x22);
        const Bytes oddBefore = odd;
        std::vector<AesCbcBatch::Message> batch = {{odd.data(), odd.size()}, {whole.data(), whole.size()}};
        AesCbcBatch::Encrypt(schedule, batch);
        EXPECT_EQ(odd, oddBefore);
        EXPECT_EQ(Hex(whole), Hex(EvpCbc(key, Bytes(32, 0x22))));
    }
}

TEST(AesCbcBatch, OtherKeySizesAreRefused)
{
    AesCbcBatch::Schedule schedule{};
    const Bytes key(32, 1);
    EXPECT_FALSE(AesCbcBatch::Expand(key.data(), 192, schedule));
    EXPECT_FALSE(AesCbcBatch::Expand(key.data(), 64, schedule));
    EXPECT_FALSE(AesCbcBatch::Expand(nullptr, 128, schedule));
}

TEST(AesCbcBatch, NoneCanBeSelectedAndAKernelTheProcessorLacksCannot)
{
    KernelGuard guard;
    EXPECT_TRUE(AesCbcBatch::Select(AesCbcBatch::Kernel::None));
    EXPECT_EQ(AesCbcBatch::Selected(), AesCbcBatch::Kernel::None);
    EXPECT_EQ(AesCbcBatch::Lanes(), 1u);
    if (AesCbcBatch::Best() != AesCbcBatch::Kernel::Vaes) {
        EXPECT_FALSE(AesCbcBatch::Select(AesCbcBatch::Kernel::Vaes));
        EXPECT_EQ(AesCbcBatch::Selected(), AesCbcBatch::Kernel::None);
    }
}
