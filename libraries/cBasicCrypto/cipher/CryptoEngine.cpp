#include "CryptoEngine.h"

#include "Log.h"
#include "MutexLocker.h"
#include "Rand.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

namespace {

constexpr unsigned kSeqSize = 2;
constexpr unsigned kLengthFieldSize = 4;
constexpr unsigned kDigestLengthFieldSize = 2;
constexpr unsigned kFlagSize = 1;
constexpr unsigned kMaxPad = CryptoEngine::kBlockSize;
// Bytes in the block header in front of a record (the V2 flag sits in its payload's byte 3).
constexpr unsigned kBlockHeaderSize = 8;
constexpr unsigned kV2FlagByte = kBlockHeaderSize + 3;
// Keeps every record length clear of the V2 flag bit and of 32-bit overflow.
constexpr unsigned kMaxPayload = 0x7fff0000u;

constexpr unsigned char kZeroIv[CryptoEngine::kBlockSize] = {};

// Counts the forks of the process: a child must not hand out the random bytes its parent
// pooled before the fork, so a pool filled before a fork is drawn again.
std::atomic<unsigned> gForks{0};

void CountFork() { gForks.fetch_add(1, std::memory_order_relaxed); }

void WatchForks()
{
    static const int registered = pthread_atfork(nullptr, nullptr, CountFork);
    (void)registered;
}

const EVP_MD* Sha256Digest()
{
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return sha256;
}

// Fetched once: an implicit fetch on every record would cost a provider lookup per packet.
const EVP_CIPHER* CipherFor(uint16_t keyBits)
{
    static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (keyBits == 128)
        return aes128;
    if (keyBits == 256)
        return aes256;
    return nullptr;
}

void PutU16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Length of the plaintext for h leading bytes and d digest bytes: the next whole block with at
// least one pad byte.
unsigned PlainLength(unsigned h, unsigned d) { return (h + d + kMaxPad) / kMaxPad * kMaxPad; }

const char* ErrState(const Binary& b) { return b.GetError() ? "error thrown" : "ok"; }

}  // namespace

bool CryptoEngine::SequenceNumber::operator<(const SequenceNumber& other) const
{
    const unsigned a = value;
    const unsigned b = other.value;
    if (a < b)
        return !(a <= 35 && b >= 65485);
    if (a > b)
        return a >= 65486 && b <= 34;
    return false;
}

bool CryptoEngine::SequenceNumber::Equivalent(const SequenceNumber& other) const
{
    return !(*this < other) && !(other < *this);
}

CryptoEngine::CryptoEngine() : CryptoEngine(128, HashSha256) {}

CryptoEngine::CryptoEngine(unsigned short bits, HashAlgorithm algorithm)
    : workingKey(false), keyBits(bits), hashAlgorithm(algorithm)
{
    WatchForks();
}

CryptoEngine::~CryptoEngine()
{
    // The key, its schedules and the unused random bytes must not outlive the engine in freed
    // memory (freeing a cipher context wipes it).
    if (!keyBytes.empty())
        OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    workingKey.Clear();
    ForgetContexts();
    EVP_MD_CTX_free(encryptDigestCtx);
    EVP_MD_CTX_free(decryptDigestCtx);
    if (randomPool)
        OPENSSL_cleanse(randomPool.get(), kRandomPoolSize);
    if (!plainBuffer.empty())
        OPENSSL_cleanse(plainBuffer.data(), plainBuffer.size());
}

void CryptoEngine::ForgetContexts()
{
    EVP_CIPHER_CTX_free(encryptCtx);
    EVP_CIPHER_CTX_free(decryptCtx);
    encryptCtx = nullptr;
    decryptCtx = nullptr;
    encryptKeyed = false;
    decryptKeyed = false;
    // Records still unsealed keep the old round keys alive until they are sealed.
    sealKey.reset();
}

bool CryptoEngine::GenerateSymmetricKey(unsigned short bits, bool generate)
{
    MutexLocker sending(&sendLock);
    MutexLocker receiving(&receiveLock);
    if (bits != 128 && bits != 192 && bits != 256)
        return false;
    const unsigned bytes = bits / 8u;
    if (generate) {
        std::vector<unsigned char> fresh(bytes);
        if (RAND_bytes(fresh.data(), static_cast<int>(bytes)) != 1)
            return false;
        if (!keyBytes.empty())
            OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
        keyBytes.swap(fresh);
        keySize = static_cast<uint16_t>(bytes);
    } else if (keyBytes.size() < bytes) {
        // The working key is taken from the key bytes held; never read past them.
        return false;
    }
    keyBits = bits;
    workingKey.Clear();
    workingKey.WriteBytes(keyBytes.data(), bytes, false);
    // The contexts still hold the old key schedule: drop them now rather than at first use.
    ForgetContexts();
    sendSequence = 0;
    receiveCount = 0;
    replayCount = 0;
    validSymmetricKey = true;
    return true;
}

bool CryptoEngine::PackSessionSecret(Binary& out) const
{
    // The key changes only under both locks: either one keeps it still.
    MutexLocker locker(&sendLock);
    out.WriteUShort(keyBits, false);
    out.WriteUShort(keySize, false);
    out.WriteBytes(keyBytes.data(), keySize, false);
    return true;
}

bool CryptoEngine::UnpackSessionSecret(Binary& in)
{
    MutexLocker sending(&sendLock);
    MutexLocker receiving(&receiveLock);
    uint16_t bits = 0;
    uint16_t size = 0;
    std::vector<unsigned char> bytes;
    try {
        in.ReadUShort(bits);
        in.ReadUShort(size);
        bytes.resize(size);
        in.ReadBytes(bytes.data(), size);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in CryptoEngine::UnpackSessionSecret");
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return false;
    }
    // A peer's pack replaces the key only when it is whole and fits its bits; a refused pack
    // leaves the engine exactly as it was.
    if ((bits != 128 && bits != 192 && bits != 256) || size < bits / 8u) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return false;
    }
    std::vector<unsigned char> old;
    old.swap(keyBytes);
    const uint16_t oldSize = keySize;
    keyBytes.swap(bytes);
    keySize = size;
    if (!GenerateSymmetricKey(bits, false)) {
        keyBytes.swap(old);
        keySize = oldSize;
        return false;
    }
    if (!old.empty())
        OPENSSL_cleanse(old.data(), old.size());
    return true;
}

bool CryptoEngine::HasKey() const
{
    return validSymmetricKey.load();
}

uint16_t CryptoEngine::GetKeyBits() const
{
    return keyBits.load();
}

void CryptoEngine::SetHashAlgorithm(HashAlgorithm algorithm)
{
    MutexLocker sending(&sendLock);
    MutexLocker receiving(&receiveLock);
    hashAlgorithm = algorithm;
}

CryptoEngine::CypherError CryptoEngine::Encrypt(const Binary& clear, Binary& record)
{
    const unsigned size = clear.GetDataSize();
    if (size == 0)
        return EncryptV1(nullptr, 0, record);
    return EncryptV1(clear.GetData() + kBlockHeaderSize, size, record);
}

CryptoEngine::CypherError CryptoEngine::Encrypt(const unsigned char* data, unsigned int length, Binary& record)
{
    return EncryptV1(data, length, record);
}

CryptoEngine::CypherError CryptoEngine::EncryptV1(const unsigned char* data, unsigned int length, Binary& record)
{
    return EncryptRecord(data, length, false, record, nullptr);
}

CryptoEngine::CypherError CryptoEngine::EncryptV2(const unsigned char* data, unsigned int length, Binary& record)
{
    return EncryptRecord(data, length, true, record, nullptr);
}

CryptoEngine::CypherError CryptoEngine::EncryptV1Unsealed(const unsigned char* data, unsigned int length,
                                                          Binary& record, SealKey& key)
{
    return EncryptRecord(data, length, false, record, &key);
}

const CryptoEngine::SealKey& CryptoEngine::CurrentSealKey()
{
    // Under the send lock. Built from the working key as the EVP context is keyed from it.
    static const SealKey none;
    if (AesCbcBatch::Selected() == AesCbcBatch::Kernel::None)
        return none;
    if (sealKey)
        return sealKey;
    const unsigned bits = keyBits;
    if ((bits != 128 && bits != 256) || workingKey.GetDataSize() < bits / 8u)
        return sealKey;  // the EVP path gives the refusal
    auto* schedule = new AesCbcBatch::Schedule;
    if (!AesCbcBatch::Expand(workingKey.GetData() + kBlockHeaderSize, bits, *schedule)) {
        OPENSSL_cleanse(schedule, sizeof *schedule);
        delete schedule;
        return sealKey;
    }
    sealKey = SealKey(schedule, [](const AesCbcBatch::Schedule* s) {
        OPENSSL_cleanse(const_cast<AesCbcBatch::Schedule*>(s), sizeof *s);
        delete s;
    });
    return sealKey;
}

CryptoEngine::CypherError CryptoEngine::PrepareCipher(bool encrypt)
{
    EVP_CIPHER_CTX*& ctx = encrypt ? encryptCtx : decryptCtx;
    bool& keyed = encrypt ? encryptKeyed : decryptKeyed;
    if (keyed)
        return CypherOk;  // RunCipher undoes the chaining from the record before
    if (ctx == nullptr) {
        ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr)
            return CtxNewError;
    }
    const EVP_CIPHER* cipher = CipherFor(keyBits);
    if (cipher == nullptr)
        return KeyError;
    // A working key shorter than the cipher's key would make the cipher read past it.
    if (workingKey.GetDataSize() < static_cast<unsigned>(EVP_CIPHER_get_key_length(cipher)))
        return KeyError;
    const unsigned char* key = workingKey.GetData() + kBlockHeaderSize;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1)
        return InitError;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::memcpy(encrypt ? encryptChain : decryptChain, kZeroIv, kBlockSize);
    keyed = true;
    return CypherOk;
}

CryptoEngine::CypherError CryptoEngine::RunCipher(bool encrypt, const unsigned char* in, unsigned int length,
                                                  unsigned char* out)
{
    if (CypherError e = PrepareCipher(encrypt); e != CypherOk)
        return e;
    EVP_CIPHER_CTX* ctx = encrypt ? encryptCtx : decryptCtx;
    const CypherError failed = encrypt ? EncryptError : DecryptError;
    // Without padding only whole blocks can be enciphered (the final step would refuse the
    // rest); nothing reaches the context then.
    if (length == 0 || length % kBlockSize != 0)
        return failed;
    // The context is keyed once and chains on from record to record: its IV for this record is
    // the last cipher block of the one before (the zero IV after keying), kept in `chain`.
    // Every record must start from the zero IV, so that chaining value is taken out of the
    // first block again: CBC of (P1 ^ chain) from IV chain gives exactly E(P1), the block a
    // fresh context gives; decrypting, the first plaintext block comes out as P1 ^ chain.
    unsigned char* chain = encrypt ? encryptChain : decryptChain;
    unsigned char lastCipher[kBlockSize];
    if (encrypt) {
        if (out != in)
            std::memmove(out, in, length);
        for (unsigned i = 0; i < kBlockSize; ++i)
            out[i] ^= chain[i];
        in = out;
    } else {
        std::memcpy(lastCipher, in + length - kBlockSize, kBlockSize);
    }
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(length)) != 1 ||
        static_cast<unsigned>(outLen) != length) {
        // Start the next record from a freshly keyed context.
        (encrypt ? encryptKeyed : decryptKeyed) = false;
        return failed;
    }
    if (encrypt) {
        std::memcpy(chain, out + length - kBlockSize, kBlockSize);
    } else {
        for (unsigned i = 0; i < kBlockSize; ++i)
            out[i] ^= chain[i];
        std::memcpy(chain, lastCipher, kBlockSize);
    }
    return CypherOk;
}

bool CryptoEngine::Sha256(EVP_MD_CTX*& digestCtx, const unsigned char* data, unsigned length, unsigned char* md)
{
    const EVP_MD* sha256 = Sha256Digest();
    if (sha256 == nullptr)
        return false;
    if (digestCtx == nullptr) {
        digestCtx = EVP_MD_CTX_new();
        if (digestCtx == nullptr)
            return false;
    }
    unsigned mdLen = 0;
    return EVP_DigestInit_ex(digestCtx, sha256, nullptr) == 1 &&
           (length == 0 || EVP_DigestUpdate(digestCtx, data, length) == 1) &&
           EVP_DigestFinal_ex(digestCtx, md, &mdLen) == 1 && mdLen == kSha256Size;
}

bool CryptoEngine::NextRandomFront(unsigned char* out)
{
    const unsigned forks = gForks.load(std::memory_order_relaxed);
    if (!randomPool)
        randomPool = std::make_unique<unsigned char[]>(kRandomPoolSize);
    if (randomPoolUsed + kRandomFrontSize > kRandomPoolSize || forks != randomPoolForks) {
        if (!Rand::Random(randomPool.get(), kRandomPoolSize)) {
            randomPoolUsed = kRandomPoolSize;
            return false;
        }
        randomPoolUsed = 0;
        randomPoolForks = forks;
    }
    // Each pooled byte is handed out once and wiped from the pool as it goes.
    unsigned char* piece = randomPool.get() + randomPoolUsed;
    std::memcpy(out, piece, kRandomFrontSize);
    OPENSSL_cleanse(piece, kRandomFrontSize);
    randomPoolUsed += kRandomFrontSize;
    return true;
}

CryptoEngine::CypherError CryptoEngine::EncryptRecord(const unsigned char* data, unsigned int length, bool v2,
                                                      Binary& record, SealKey* unsealed)
{
    MutexLocker locker(&sendLock);
    if (!validSymmetricKey)
        return KeyError;
    if (length == 0 || data == nullptr)
        return ArgumentError;
    if (length > kMaxPayload)
        return ArgumentError;
    if (sendSequence > kMaxSendSequence)
        return SequenceError;

    const bool front = InsertIVAtFront.load();
    const unsigned h = kSeqSize + (front ? kRandomFrontSize : 0) + length;
    const unsigned d = v2 ? kSha256Size : 0;
    const unsigned plainLen = PlainLength(h, d);
    const unsigned pad = plainLen - h - d;
    const bool sha256 = hashAlgorithm == HashSha256;
    if (!sha256)
        logger.Write(Log::EVENT, "%u hash algorithm not allowed, must be sha-256.",
                   static_cast<unsigned>(hashAlgorithm));
    const unsigned digestLen = sha256 ? kSha256Size : 0;
    const unsigned trailing = kDigestLengthFieldSize + (v2 ? 0 : digestLen) + kFlagSize;
    const unsigned total = kLengthFieldSize + plainLen + trailing;

    // The whole record is built in the output's free space and committed only when complete,
    // so a failure leaves the output as it was.
    unsigned char* out = record.ReserveDataPtr(total);
    if (out == nullptr)
        return MemoryError;
    PutU32(out, plainLen);
    unsigned char* plain = out + kLengthFieldSize;
    PutU16(plain, sendSequence);
    unsigned pos = kSeqSize;
    if (front) {
        if (!NextRandomFront(randomFront.data()))
            return EncryptError;
        std::memcpy(plain + pos, randomFront.data(), kRandomFrontSize);
        pos += kRandomFrontSize;
    }
    std::memcpy(plain + pos, data, length);
    pos += length;

    // Left for the caller to seal with others (the ciphertext is the same: every record starts
    // from the zero IV), or sealed here. A V1 record left unsealed gets its digest when it is
    // sealed, with the digests of the others (RecordBatch): the bytes digested are all in the
    // record already.
    const SealKey* seal = unsealed != nullptr ? &CurrentSealKey() : nullptr;
    if (seal != nullptr && !*seal)
        seal = nullptr;
    const bool digestLater = seal != nullptr && !v2;

    unsigned char digest[kSha256Size] = {};
    if (sha256 && !digestLater && !Sha256(encryptDigestCtx, plain, pos, digest))
        return EncryptError;
    if (v2) {
        std::memcpy(plain + pos, digest, kSha256Size);
        pos += kSha256Size;
    }
    std::memset(plain + pos, static_cast<int>(pad), pad);

    if (seal == nullptr) {
        if (CypherError e = RunCipher(true, plain, plainLen, plain); e != CypherOk)
            return e;
    }

    unsigned char* tail = plain + plainLen;
    PutU16(tail, static_cast<uint16_t>(digestLen));
    tail += kDigestLengthFieldSize;
    if (!v2 && digestLen) {
        std::memcpy(tail, digest, digestLen);
        tail += digestLen;
    }
    *tail = front ? 1 : 0;
    record.DataUsed(total);
    ++sendSequence;
    if (seal != nullptr)
        *unsealed = *seal;
    return CypherOk;
}

void CryptoEngine::SetV2Bit(Binary& record)
{
    if (record.GetTotalSize() > kV2FlagByte)
        record.GetData()[kV2FlagByte] |= 0x80;
}

void CryptoEngine::ClearV2Bit(Binary& record)
{
    if (record.GetTotalSize() > kV2FlagByte)
        record.GetData()[kV2FlagByte] &= 0x7f;
}

bool CryptoEngine::TestV2Bit(Binary& record)
{
    if (record.GetTotalSize() <= kV2FlagByte)
        return false;
    const bool set = (record.GetData()[kV2FlagByte] & 0x80) != 0;
    ClearV2Bit(record);
    return set;
}

CryptoEngine::CypherError CryptoEngine::Decrypt(Binary& record, Binary& clear)
{
    if (record.GetTotalSize() <= kV2FlagByte)
        return ArgumentError;  // no length field to hold the flag
    if (TestV2Bit(record))
        return DecryptV2(record, clear);
    return DecryptV1(record, clear);
}

CryptoEngine::CypherError CryptoEngine::DecryptV1(Binary& record, Binary& clear)
{
    return DecryptRecord(record, clear, false);
}

CryptoEngine::CypherError CryptoEngine::DecryptV2(Binary& record, Binary& clear)
{
    return DecryptRecord(record, clear, true);
}

CryptoEngine::CypherError CryptoEngine::DecryptRecord(Binary& record, Binary& clear, bool v2)
{
    try {
        uint32_t cipherLength = 0;
        record.ReadULong(cipherLength);
        if (record.ReadAvail() < cipherLength) {
            logger.Write(Log::ERR, "Decryption error, bad argument: cypherBin: %s readAvail vs cypherLength: %d < %d",
                       ErrState(record), record.ReadAvail(), cipherLength);
            return ArgumentError;
        }
        const unsigned char* cipher = record.GetData() + record.GetReadPos();
        record.SetReadPos(record.GetReadPos() + cipherLength);

        uint16_t digestLength = 0;
        record.ReadUShort(digestLength);
        const unsigned char* digest = nullptr;
        if (!v2) {
            if (record.ReadAvail() < digestLength) {
                logger.Write(Log::ERR, "Decryption error, bad argument: cypherBin: %s readAvail vs hashLength: %d < %d",
                           ErrState(record), record.ReadAvail(), digestLength);
                return ArgumentError;
            }
            digest = record.GetData() + record.GetReadPos();
            record.SetReadPos(record.GetReadPos() + digestLength);
        }

        // The payload waits in the engine's decryption buffer until it is copied out.
        MutexLocker locker(&receiveLock);
        unsigned start = 0;
        unsigned length = 0;
        const CypherError result = DecryptCore(cipher, cipherLength, digest, digestLength, v2, &start, &length);

        // The writer's random-front flag: it tells whether the payload starts with 16 bytes
        // that are not the sender's data.
        unsigned skip = 0;
        if (record.ReadAvail() > 0) {
            bool front = false;
            record.ReadBool(front);
            if (front) {
                InsertIVAtFront = true;
                skip = std::min(kRandomFrontSize, length);
            }
        }
        TakePayload(result, start, length, skip, clear);
        return result;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in CryptoEngine::Decrypt");
        return ArgumentError;
    }
}

CryptoEngine::CypherError CryptoEngine::Decrypt(const unsigned char* cipher, unsigned int length,
                                                const unsigned char* digest, unsigned int digestLength, Binary& clear)
{
    MutexLocker locker(&receiveLock);
    unsigned start = 0;
    unsigned payloadLength = 0;
    const CypherError result = DecryptCore(cipher, length, digest, digestLength, false, &start, &payloadLength);
    TakePayload(result, start, payloadLength, 0, clear);
    return result;
}

CryptoEngine::CypherError CryptoEngine::DecryptWithHash(const unsigned char* cipher, unsigned int length,
                                                        unsigned int digestLength, Binary& clear)
{
    MutexLocker locker(&receiveLock);
    unsigned start = 0;
    unsigned payloadLength = 0;
    const CypherError result = DecryptCore(cipher, length, nullptr, digestLength, true, &start, &payloadLength);
    TakePayload(result, start, payloadLength, 0, clear);
    return result;
}

void CryptoEngine::TakePayload(CypherError result, unsigned start, unsigned length, unsigned skip, Binary& clear)
{
    if (result != CypherOk)
        return;  // DecryptCore has wiped the buffer already
    if (length > skip)
        clear.WriteBytes(plainBuffer.data() + start + skip, length - skip, false);
    WipePlain(start + length);
}

void CryptoEngine::WipePlain(unsigned length)
{
    OPENSSL_cleanse(plainBuffer.data(), std::min<size_t>(length, plainBuffer.size()));
}

CryptoEngine::CypherError CryptoEngine::DecryptCore(const unsigned char* cipher, unsigned int length,
                                                    const unsigned char* digest, unsigned int digestLength,
                                                    bool digestInside, unsigned* payloadStart,
                                                    unsigned* payloadLength)
{
    // Runs under the caller's hold of the lock (the payload stays in the engine's buffer).
    if (digestInside) {
        if (!validSymmetricKey || cipher == nullptr || length == 0 || digestLength == 0) {
            logger.Write(Log::ERR,
                       "Decryption error, bad argument: validSymmetricKey: %s data: %p dataLength: %d hashSize: %d",
                       validSymmetricKey ? "true" : "false", static_cast<const void*>(cipher), length, digestLength);
            return ArgumentError;
        }
    } else if (!validSymmetricKey || cipher == nullptr || length == 0 || digest == nullptr || digestLength == 0) {
        logger.Write(Log::ERR,
                   "Decryption error, bad argument: validSymmetricKey: %s data: %p dataLength: %d hash: %p hashSize: %d",
                   validSymmetricKey ? "true" : "false", static_cast<const void*>(cipher), length,
                   static_cast<const void*>(digest), digestLength);
        return ArgumentError;
    }
    if (length > kMaxPayload)
        return ArgumentError;

    if (plainBuffer.size() < length)
        plainBuffer.resize(length);
    unsigned char* plain = plainBuffer.data();
    if (CypherError e = RunCipher(false, cipher, length, plain); e != CypherOk) {
        WipePlain(length);
        return e;
    }

    // The pad count and, for V2, the digest must fit in the plaintext together with the
    // sequence number before any of them is taken off.
    const unsigned pad = plain[length - 1];
    const unsigned inside = digestInside ? digestLength : 0;
    if (pad == 0 || pad > kMaxPad || pad > length - 1 ||
        (digestInside && digestLength == kSha256Size && length - pad < kSeqSize + inside) ||
        (!digestInside && length - pad < kSeqSize)) {
        logger.Write(Log::INFO, "Decrypt error, bad pad byte: %d dataLength: %d keyLength: %d\n", pad, length,
                   static_cast<int>(keyBits.load()));
        WipePlain(length);
        return PadError;
    }
    if (hashAlgorithm != HashSha256)
        logger.Write(Log::EVENT, "%u hash algorithm not allowed, must be sha-256.",
                   static_cast<unsigned>(hashAlgorithm));
    if (digestLength != kSha256Size) {
        logger.Write(Log::INFO, "Decrypt error, bad cypher - invalid hash.\n");
        WipePlain(length);
        return HashError;
    }
    const unsigned covered = length - pad - inside;
    unsigned char md[kSha256Size];
    bool match = Sha256(decryptDigestCtx, plain, covered, md);
    if (match) {
        const unsigned char* expected = digestInside ? plain + covered : digest;
        match = CRYPTO_memcmp(md, expected, kSha256Size) == 0;
    }
    if (!match) {
        logger.Write(Log::INFO, "Decrypt error, bad cypher - invalid hash.\n");
        WipePlain(length);
        return HashError;
    }

    if (!AcceptSequence(SequenceNumber(GetU16(plain)))) {
        logger.Write(Log::INFO, "Decrypt error, bad cypher - packet replay.\n");
        WipePlain(length);
        return ReplayError;
    }
    *payloadStart = kSeqSize;
    *payloadLength = covered - kSeqSize;
    ++receiveCount;
    return CypherOk;
}

std::size_t CryptoEngine::OpenBatch(std::span<Opening> records)
{
    MutexLocker locker(&receiveLock);
    if (!validSymmetricKey || hashAlgorithm != HashSha256 || records.empty())
        return 0;
    batchRecords.clear();
    batchDigests.clear();
    if (batchMd.size() < records.size() * kSha256Size)
        batchMd.resize(records.size() * kSha256Size);

    // Deciphered and checked as DecryptV1 and its core do, up to the digest; the first record
    // that would fail there ends the batch (Decrypt then fails it with its own log lines).
    std::size_t n = 0;
    for (; n < records.size(); ++n) {
        Opening& o = records[n];
        Binary& r = *o.record;
        if (r.GetError() || r.GetReadPos() != kBlockHeaderSize)
            break;
        const unsigned char* p = r.GetData() + r.GetReadPos();
        const unsigned avail = r.ReadAvail();
        if (avail < kLengthFieldSize)
            break;
        const uint32_t field = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        if ((field & kV2Flag) != 0)
            break;
        const unsigned length = field;
        if (length == 0 || length > kMaxPayload || length % kBlockSize != 0 || length > o.room ||
            avail - kLengthFieldSize < length)
            break;
        unsigned at = kLengthFieldSize + length;
        if (avail - at < kDigestLengthFieldSize || GetU16(p + at) != kSha256Size)
            break;
        at += kDigestLengthFieldSize;
        if (avail - at < kSha256Size)
            break;
        const unsigned char* digest = p + at;
        at += kSha256Size;
        int front = -1;
        if (avail > at)
            front = p[at++] != 0 ? 1 : 0;
        if (RunCipher(false, p + kLengthFieldSize, length, o.plain) != CypherOk) {
            OPENSSL_cleanse(o.plain, length);
            break;
        }
        const unsigned pad = o.plain[length - 1];
        if (pad == 0 || pad > kMaxPad || pad > length - 1 || length - pad < kSeqSize) {
            OPENSSL_cleanse(o.plain, length);
            break;
        }
        batchRecords.push_back({length, digest, r.GetReadPos() + at, front});
        batchDigests.push_back({o.plain, length - pad, batchMd.data() + n * kSha256Size});
    }
    if (n != 0 && !Sha256Batch::Digest(batchDigests))
        n = 0;  // Decrypt gives each its result

    // In order: the digest, then the replay test, as Decrypt takes them.
    std::size_t opened = 0;
    for (; opened < n; ++opened) {
        Opening& o = records[opened];
        const BatchRecord& b = batchRecords[opened];
        const Sha256Batch::Message& m = batchDigests[opened];
        if (CRYPTO_memcmp(m.digest, b.digest, kSha256Size) != 0)
            break;
        const SequenceNumber number(GetU16(o.plain));
        if (!SequenceAcceptable(number))
            break;
        AcceptSequence(number);
        ++receiveCount;
        unsigned skip = 0;
        if (b.front == 1) {
            InsertIVAtFront = true;
            skip = std::min<unsigned>(kRandomFrontSize, static_cast<unsigned>(m.length) - kSeqSize);
        }
        o.start = kSeqSize + skip;
        o.length = static_cast<unsigned>(m.length) - kSeqSize - skip;
        o.record->SetReadPos(b.end);
    }
    for (std::size_t i = opened; i < n; ++i)
        OPENSSL_cleanse(records[i].plain, batchRecords[i].cipherLength);
    OPENSSL_cleanse(batchMd.data(), n * kSha256Size);
    return opened;
}

bool CryptoEngine::SequenceAcceptable(const SequenceNumber& number) const
{
    for (size_t i = 0; i < replayCount; ++i) {
        if (SequenceNumber(replayWindow[i]).Equivalent(number))
            return false;
    }
    return replayCount == 0 || !(number < SequenceNumber(replayWindow[0]));
}

void CryptoEngine::LogReplayWindow() const
{
    std::ostringstream os;
    for (size_t i = 0; i < replayCount; ++i)
        os << replayWindow[i] << ' ';
    logger.Write(Log::INFO, "%s", os.str().c_str());
}

bool CryptoEngine::ValidDecryptionSequence(const SequenceNumber& number)
{
    MutexLocker locker(&receiveLock);
    return AcceptSequence(number);
}

bool CryptoEngine::AcceptSequence(const SequenceNumber& number)
{
    for (size_t i = 0; i < replayCount; ++i) {
        const SequenceNumber member(replayWindow[i]);
        if (member.Equivalent(number)) {
            logger.Write(Log::INFO, "VPN duplicate packet sequence number: %d > %d, latest: %d, <: %s", number.value,
                       member.value, replayWindow[replayCount - 1], member < number ? "true" : "false");
            LogReplayWindow();
            return false;
        }
    }
    if (replayCount > 0 && number < SequenceNumber(replayWindow[0])) {
        logger.Write(Log::INFO, "VPN packet out of sequence: %d < %d", number.value, replayWindow[0]);
        LogReplayWindow();
        return false;
    }
    // Insert after every member that the number does not order before.
    size_t at = 0;
    while (at < replayCount && !(number < SequenceNumber(replayWindow[at])))
        ++at;
    std::copy_backward(replayWindow.begin() + at, replayWindow.begin() + replayCount,
                       replayWindow.begin() + replayCount + 1);
    replayWindow[at] = number.value;
    ++replayCount;
    if (replayCount > kReplayWindowSize) {
        std::copy(replayWindow.begin() + 1, replayWindow.begin() + replayCount, replayWindow.begin());
        --replayCount;
    }
    return true;
}

std::string CryptoEngine::ErrorMessage(CypherError error)
{
    switch (error) {
    case CypherOk: return "CypherOk";
    case ArgumentError: return "ArgumentError";
    case CtxNewError: return "CtxNewError";
    case KeyError: return "KeyError";
    case InitError: return "InitError";
    case SequenceError: return "SequenceError";
    case MemoryError: return "MemoryError";
    case ReplayError: return "ReplayError";
    case HashError: return "HashError";
    case PadError: return "PadError";
    case CreateHashError: return "CreateHashError";
    case EncryptError: return "EncryptError";
    case DecryptError: return "DecryptError";
    }
    return "UnknownError";
}
