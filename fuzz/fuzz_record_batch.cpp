// Records sealed in batches against OpenSSL's EVP: the fuzzer chooses the key size, the key,
// the kernel (of those this processor has), how many records a batch holds and the length of
// each, and their bytes. Also record blocks whose length field the fuzzer writes, handed to the
// batch as a received or damaged buffer would be.
//
// Invariants: every message of whole blocks comes out exactly as EVP's zero-IV CBC of it; a
// message that is not a whole number of blocks, and a record whose length, pad or digest fields
// do not fit its buffer, are left untouched; a record held gets SHA-256 of its plaintext (before
// its pad) in its digest place and nothing else changes after its ciphertext.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "AesCbcBatch.h"
#include "CryptoEngine.h"
#include "FuzzSupport.h"
#include "RecordBatch.h"

namespace {

std::vector<unsigned char> EvpCbc(const unsigned char* key, unsigned bits, const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    int n = 0;
    int f = 0;
    if (ctx == nullptr ||
        EVP_EncryptInit_ex(ctx, bits == 256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key, iv) != 1)
        std::abort();
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f) != 1)
        std::abort();
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t Byte() { return left ? (--left, *p++) : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (AesCbcBatch::Best() == AesCbcBatch::Kernel::None || size < 2)
        return 0;
    Reader in{data, size};
    const uint8_t mode = in.Byte();
    const unsigned bits = (mode & 1) ? 256 : 128;
    AesCbcBatch::Select((mode & 2) ? AesCbcBatch::Kernel::AesNi : AesCbcBatch::Best());
    unsigned char key[32];
    for (unsigned i = 0; i < bits / 8; ++i)
        key[i] = in.Byte();
    AesCbcBatch::Schedule schedule{};
    if (!AesCbcBatch::Expand(key, bits, schedule))
        std::abort();

    if (mode & 4) {
        // A record block as the batch would hold it: u32 length field and what follows, as
        // the fuzzer wrote them.
        std::vector<unsigned char> block(in.p, in.p + in.left);
        const std::vector<unsigned char> before = block;
        auto shared = std::make_shared<AesCbcBatch::Schedule>(schedule);
        const CryptoEngine::SealKey sealKey = shared;
        RecordBatch batch;
        const bool held = batch.Add(block.data(), block.size(), sealKey);
        batch.Seal();
        if (!held) {
            if (block != before)
                std::abort();
            return 0;
        }
        size_t length = block[0] | block[1] << 8 | block[2] << 16 | static_cast<size_t>(block[3] & 0x7f) << 24;
        if (4 + length > block.size())
            std::abort();
        std::vector<unsigned char> plain(before.begin() + 4, before.begin() + 4 + static_cast<long>(length));
        // After the ciphertext only the digest place changes: a record held with a digest
        // length of 32 gets SHA-256 of its plaintext before the pad there.
        std::vector<unsigned char> after(before.begin() + 4 + static_cast<long>(length), before.end());
        if (after.size() < 2)
            std::abort();
        if ((after[0] | after[1] << 8) == 32) {
            const size_t pad = plain.back();
            if (after.size() < 34 || pad == 0 || pad > 16 || length < pad + 2)
                std::abort();
            unsigned char md[32];
            unsigned n = 0;
            if (EVP_Digest(plain.data(), length - pad, md, &n, EVP_sha256(), nullptr) != 1)
                std::abort();
            std::memcpy(after.data() + 2, md, 32);
        } else if ((after[0] | after[1] << 8) != 0) {
            std::abort();
        }
        if (std::memcmp(block.data(), before.data(), 4) != 0 ||
            std::memcmp(block.data() + 4 + length, after.data(), after.size()) != 0)
            std::abort();
        if (length % 16 == 0) {
            if (EvpCbc(key, bits, plain) != std::vector<unsigned char>(block.begin() + 4, block.begin() + 4 + static_cast<long>(length)))
                std::abort();
        } else if (std::memcmp(block.data() + 4, plain.data(), length) != 0) {
            std::abort();
        }
        return 0;
    }

    // Messages: a count, then for each a length in blocks (or an odd length), bytes from the
    // input (repeated when it runs short).
    const unsigned count = 1u + in.Byte() % 70;
    std::vector<std::vector<unsigned char>> messages(count);
    for (auto& m : messages) {
        const uint8_t l = in.Byte();
        const size_t length = (l & 0x80) ? (l & 0x7f) : static_cast<size_t>(l % 100) * 16;
        m.resize(length);
        for (auto& c : m)
            c = in.Byte() ^ static_cast<unsigned char>(&c - m.data());
    }
    std::vector<std::vector<unsigned char>> expected;
    std::vector<AesCbcBatch::Message> batch;
    for (auto& m : messages) {
        expected.push_back(m.size() % 16 == 0 && !m.empty() ? EvpCbc(key, bits, m) : m);
        batch.push_back({m.data(), m.size()});
    }
    AesCbcBatch::Encrypt(schedule, batch);
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i] != expected[i])
            std::abort();
    return 0;
}
