// SHA-256 of many messages at once: the FIPS 180-4 examples, every length over a few blocks and
// around the tunnel's packet sizes against OpenSSL, mixed lengths in one batch, and OpenSSL's
// path when it is chosen in place of the processor's instructions.

#include "Sha256Batch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Kernel = Sha256Batch::Kernel;

std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string OpensslDigest(const Bytes& m)
{
    unsigned char md[32];
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), md, &n, EVP_sha256(), nullptr), 1);
    return Hex(md, 32);
}

// Every kernel this processor runs, OpenSSL's first.
std::vector<Kernel> Kernels()
{
    std::vector<Kernel> k;
    for (Kernel each : {Kernel::None, Kernel::ShaNi1, Kernel::ShaNi2, Kernel::ShaNi4, Kernel::ShaNi4Wide})
        if (Sha256Batch::Has(each))
            k.push_back(each);
    return k;
}

struct KernelGuard {
    ~KernelGuard() { Sha256Batch::Select(Sha256Batch::Best()); }
};

// The digests of `messages` in one batch with kernel k, hex.
std::vector<std::string> BatchDigests(Kernel k, const std::vector<Bytes>& messages)
{
    std::vector<unsigned char> out(32 * messages.size(), 0xee);
    std::vector<Sha256Batch::Message> batch;
    for (size_t i = 0; i < messages.size(); ++i)
        batch.push_back({messages[i].data(), messages[i].size(), out.data() + 32 * i});
    EXPECT_TRUE(Sha256Batch::DigestWith(k, batch));
    std::vector<std::string> hex;
    for (size_t i = 0; i < messages.size(); ++i)
        hex.push_back(Hex(out.data() + 32 * i, 32));
    return hex;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

}  // namespace

TEST(Sha256Batch, TheFipsExamplesInEveryKernel)
{
    // FIPS 180-4's examples (NIST's SHA-256 example values): one block, two blocks, the empty
    // message, and a million 'a' (15625 blocks, then the padding block), side by side.
    const std::vector<Bytes> messages = {
        Text("abc"),
        Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
        Bytes(),
        Bytes(1000000, 'a'),
    };
    const std::vector<std::string> want = {
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
    };
    for (Kernel k : Kernels()) {
        EXPECT_EQ(BatchDigests(k, messages), want) << Sha256Batch::Name(k);
        // Each alone as well: a lone message takes another road through the lanes.
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(BatchDigests(k, {messages[i]})[0], want[i]) << Sha256Batch::Name(k) << " message " << i;
    }
}

TEST(Sha256Batch, EveryLengthOfAFewBlocksAndAroundThePacketSizesAsOpenssl)
{
    // 0 to 300 bytes crosses every place of the padding (55, 56, 63, 64 bytes and their
    // multiples); 1380 to 1520 the records of the tunnel's packets.
    std::mt19937 rng(180);
    std::vector<Bytes> messages;
    for (size_t n = 0; n <= 300; ++n)
        messages.push_back(Random(rng, n));
    for (size_t n = 1380; n <= 1520; ++n)
        messages.push_back(Random(rng, n));
    std::vector<std::string> want;
    for (const Bytes& m : messages)
        want.push_back(OpensslDigest(m));
    for (Kernel k : Kernels())
        EXPECT_EQ(BatchDigests(k, messages), want) << Sha256Batch::Name(k);
}

TEST(Sha256Batch, MixedLengthsInBatchesOfEverySize)
{
    // Lanes end at different blocks and take up the next message; batches of 1 to 50 with
    // lengths drawn at random, each digest against OpenSSL's.
    std::mt19937 rng(4);
    for (Kernel k : Kernels()) {
        for (size_t count = 1; count <= 50; ++count) {
            std::vector<Bytes> messages;
            for (size_t i = 0; i < count; ++i)
                messages.push_back(Random(rng, rng() % 4 == 0 ? rng() % 200 : 1300 + rng() % 220));
            const std::vector<std::string> got = BatchDigests(k, messages);
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(got[i], OpensslDigest(messages[i])) << Sha256Batch::Name(k) << " batch of " << count
                                                              << " message " << i << " of " << messages[i].size();
        }
    }
}

TEST(Sha256Batch, OpensslPathWhenChosenAndTheChoiceIsKept)
{
    // The OpenSSL road, chosen as a processor without the SHA extensions has it, gives the
    // same digests; the choice holds until another is made.
    KernelGuard guard;
    ASSERT_TRUE(Sha256Batch::Select(Kernel::None));
    EXPECT_EQ(Sha256Batch::Selected(), Kernel::None);
    std::mt19937 rng(9);
    std::vector<Bytes> messages;
    for (size_t i = 0; i < 20; ++i)
        messages.push_back(Random(rng, 1400 + i));
    std::vector<unsigned char> out(32 * messages.size());
    std::vector<Sha256Batch::Message> batch;
    for (size_t i = 0; i < messages.size(); ++i)
        batch.push_back({messages[i].data(), messages[i].size(), out.data() + 32 * i});
    ASSERT_TRUE(Sha256Batch::Digest(batch));
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(Hex(out.data() + 32 * i, 32), OpensslDigest(messages[i]));
    if (Sha256Batch::Best() != Kernel::None) {
        ASSERT_TRUE(Sha256Batch::Select(Kernel::ShaNi2));
        EXPECT_EQ(Sha256Batch::Selected(), Kernel::ShaNi2);
    }
    // A kernel the processor lacks is refused and changes nothing.
    if (!Sha256Batch::Has(Kernel::ShaNi4Wide)) {
        const Kernel before = Sha256Batch::Selected();
        EXPECT_FALSE(Sha256Batch::Select(Kernel::ShaNi4Wide));
        EXPECT_EQ(Sha256Batch::Selected(), before);
    }
}

TEST(Sha256Batch, AnEmptyBatchDigestsNothing)
{
    for (Kernel k : Kernels())
        EXPECT_TRUE(Sha256Batch::DigestWith(k, {}));
}
