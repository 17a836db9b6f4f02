// Data-channel records from the network: raw bytes as a record, and records whose plaintext
// the fuzzer chooses (sealed with the engine's key and a matching digest) so that the pad,
// digest-length, sequence and replay checks after the cipher are reached. Also session-secret
// packs from a peer.
//
// Invariants: a decrypted record is never longer than the record it came from; and the input,
// sealed as a record by another engine with the same key (V1 or V2), decrypts to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "Binary.h"
#include "FuzzSupport.h"
#include "CryptoEngine.h"

namespace {

const unsigned char kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void PutU32(std::vector<unsigned char>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Binary SessionSecret()
{
    Binary pack(false);
    pack.WriteUShort(128, false);
    pack.WriteUShort(16, false);
    pack.WriteBytes(kKey, 16, false);
    return pack;
}

// A record written by a peer's engine decrypts to what it sealed.
void RoundTrip(const uint8_t* data, size_t size)
{
    CryptoEngine sender;
    CryptoEngine receiver;
    Binary a = SessionSecret();
    Binary b = SessionSecret();
    if (!sender.UnpackSessionSecret(a) || !receiver.UnpackSessionSecret(b))
        std::abort();
    const bool v2 = data[0] & 0x40;
    Binary record(false);
    const auto n = static_cast<unsigned>(size);
    const CryptoEngine::CypherError sealed = v2 ? sender.EncryptV2(data, n, record) : sender.EncryptV1(data, n, record);
    if (sealed != CryptoEngine::CypherOk)
        std::abort();
    if (v2)
        CryptoEngine::SetV2Bit(record);
    Binary clear(false);
    if (receiver.Decrypt(record, clear) != CryptoEngine::CypherOk || clear.GetDataSize() != size ||
        std::memcmp(clear.GetData() + Binary::kHeaderSize, data, size) != 0)
        std::abort();
}

std::vector<unsigned char> Seal(const std::vector<unsigned char>& plain)
{
    std::vector<unsigned char> out(plain.size() + 16);
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, f = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    RoundTrip(data, size);
    CryptoEngine engine;
    Binary pack = SessionSecret();
    engine.UnpackSessionSecret(pack);

    const uint8_t mode = data[0] % 4;
    std::vector<unsigned char> body(data + 1, data + size);
    std::vector<unsigned char> record;
    if (mode == 0) {
        record = body;
    } else if (mode == 3) {
        Binary peer(body.data(), static_cast<unsigned>(body.size()));
        engine.UnpackSessionSecret(peer);
        record = body;
    } else {
        // The fuzzer's plaintext, cut to whole blocks, sealed with a digest of what the pad
        // byte says is not pad (V1 beside the cipher, V2 inside it when it fits).
        std::vector<unsigned char> plain(body.begin(), body.begin() + static_cast<long>(body.size() / 16 * 16));
        if (plain.empty())
            return 0;
        const size_t pad = plain.back();
        const bool v2 = mode == 2;
        unsigned char md[32] = {};
        const size_t digestAt = plain.size() >= pad + 32 ? plain.size() - pad - 32 : 0;
        const size_t covered = v2 ? digestAt : (pad <= plain.size() ? plain.size() - pad : 0);
        unsigned mdLen = 0;
        EVP_Digest(plain.data(), covered, md, &mdLen, EVP_sha256(), nullptr);
        if (v2 && plain.size() >= pad + 32)
            std::copy(md, md + 32, plain.begin() + static_cast<long>(digestAt));
        std::vector<unsigned char> cipher = Seal(plain);
        PutU32(record, static_cast<uint32_t>(cipher.size()) | (v2 ? CryptoEngine::kV2Flag : 0));
        record.insert(record.end(), cipher.begin(), cipher.end());
        record.push_back(32);
        record.push_back(0);
        if (!v2)
            record.insert(record.end(), md, md + 32);
        record.push_back(data[0] & 0x80 ? 1 : 0);
    }
    for (int i = 0; i < 2; ++i) {
        Binary in(record.data(), static_cast<unsigned>(record.size()));
        Binary clear(false);
        if (engine.Decrypt(in, clear) == CryptoEngine::CypherOk && clear.GetDataSize() >= record.size())
            std::abort();
    }
    return 0;
}
