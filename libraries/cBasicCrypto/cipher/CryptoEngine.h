#pragma once
// The symmetric cipher of one key slot of a secure link's UDP data channel.
//
// A record is AES-CBC (128- or 256-bit key, zero IV, no cipher padding) over the plaintext
//   u16 sequence | [16 random bytes] | payload | [V2: SHA-256 of all before] | pad (p bytes of p)
// framed as
//   V1: u32 L | L cipher bytes | u16 D | D digest bytes | [u8 random-front flag]
//   V2: u32 (L | 0x80000000) | L cipher bytes | u16 D | [u8 random-front flag]
// The random front comes from the cryptographic generator: with the fixed zero IV it is what
// makes equal payloads encrypt differently.
//
// Per record the engine allocates nothing: one keyed cipher context and one digest context per
// direction (re-keyed when the key changes; every record still starts from the zero IV, see
// RunCipher, so records stay independent and decrypt in any order), a decryption buffer, and
// random fronts taken from a pool refilled from the generator a few hundred records at a time.
//
// A sender of many records at once (the interceptor's read pass) takes them unsealed
// (EncryptV1Unsealed): numbered, padded and framed here under the send lock, their digests and
// CBC left to a RecordBatch that digests the whole batch with interleaved SHA-256 streams
// (Sha256Batch) and runs the chains side by side. The bytes are those of EncryptV1; only the
// digests' and the cipher's latency is paid once per batch instead of per record.
//
// A receiver of many records at once (a link's turn of reading) opens them with OpenBatch:
// each decrypted where the caller wants its payload, their digests computed together, the
// replay test and every other rule applied record by record in order, as Decrypt would.
//
// Thread use: the two directions have a recursive lock each, so that one thread can encrypt
// while another decrypts with the same key. Encryption holds the send lock for its whole run
// (send sequence, random pool, encryption contexts), decryption the receive lock (replay
// window, decryption contexts and buffer). Whatever both read (the key, its size, the digest
// algorithm) changes only under both locks, taken send lock first. HasKey and GetKeyBits read
// atomics and take no lock. SetV2Bit, ClearV2Bit, TestV2Bit and ErrorMessage touch no engine
// state.

#include "AesCbcBatch.h"
#include "Binary.h"
#include "Sha256Batch.h"
#include "Mutex.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

class CryptoEngine {
public:
    enum CypherError {
        CypherOk = 0,
        ArgumentError = 1,
        CtxNewError = 2,
        KeyError = 3,
        InitError = 4,
        SequenceError = 5,
        MemoryError = 6,
        ReplayError = 7,
        HashError = 8,
        PadError = 9,
        CreateHashError = 10,
        EncryptError = 11,
        DecryptError = 12,
    };

    // The digest of a record; SHA-256 is the only one accepted.
    enum HashAlgorithm : uint32_t { HashSha256 = 256 };

    // A 16-bit record number with a circular order, so that the numbers at the top of the
    // range order before the small ones after a wrap. The order is not transitive (35 and
    // 65485 compare equal to each other), so it must never key a sorted container.
    class SequenceNumber {
    public:
        explicit SequenceNumber(uint16_t v = 0) : value(v) {}
        bool operator<(const SequenceNumber& other) const;
        // Neither orders before the other.
        bool Equivalent(const SequenceNumber& other) const;
        uint16_t value;
    };

    // Records per key: numbers 0 to kMaxSendSequence are written, then SequenceError.
    static constexpr uint16_t kMaxSendSequence = 32766;
    // Newest accepted numbers kept for the replay test.
    static constexpr size_t kReplayWindowSize = 10;
    static constexpr unsigned kRandomFrontSize = 16;
    static constexpr unsigned kSha256Size = 32;
    static constexpr unsigned kBlockSize = 16;
    static constexpr uint32_t kV2Flag = 0x80000000u;

    CryptoEngine();
    CryptoEngine(unsigned short keyBits, HashAlgorithm hashAlgorithm);
    virtual ~CryptoEngine();
    CryptoEngine(const CryptoEngine&) = delete;
    CryptoEngine& operator=(const CryptoEngine&) = delete;

    // Installs a key of 128, 192 or 256 bits: fresh random bytes when generate is set, else
    // the key bytes already held. Restarts the sequences and empties the replay window.
    bool GenerateSymmetricKey(unsigned short bits, bool generate);
    // Appends u16 key bits, u16 key length and the key bytes.
    bool PackSessionSecret(Binary& out) const;
    // Reads a pack at the read position and installs it; false (engine unchanged) when the
    // pack is short or its sizes are invalid.
    bool UnpackSessionSecret(Binary& in);
    // Whether a key is installed, and its size in bits.
    bool HasKey() const;
    uint16_t GetKeyBits() const;
    void SetHashAlgorithm(HashAlgorithm algorithm);

    CypherError Encrypt(const Binary& clear, Binary& record);
    CypherError Encrypt(const unsigned char* data, unsigned int length, Binary& record);
    CypherError EncryptV1(const unsigned char* data, unsigned int length, Binary& record);
    // Writes the V2 layout without its flag: the caller sets it with SetV2Bit.
    CypherError EncryptV2(const unsigned char* data, unsigned int length, Binary& record);

    // The round keys of records left unsealed, shared with whoever holds such records until
    // they are sealed (RecordBatch); wiped when the last holder lets go. Records made before a
    // key change are thus sealed with the key they were numbered under.
    using SealKey = std::shared_ptr<const AesCbcBatch::Schedule>;
    // As EncryptV1, with everything a record holds numbered and framed under the send lock, but
    // when the batch cipher (AesCbcBatch) is in use the ciphertext's place is left holding the
    // plaintext and the digest's place is left for its digest, and `key` gets the key that seals
    // it: the caller seals it (RecordBatch, which digests and enciphers), with others, before it
    // leaves. Without the batch cipher the record is sealed here and `key` is left empty.
    // Failures are EncryptV1's and leave the record and `key` as they were.
    CypherError EncryptV1Unsealed(const unsigned char* data, unsigned int length, Binary& record, SealKey& key);

    // The V2 flag: bit 7 of byte 11 of a block that holds a record at its payload start.
    static void SetV2Bit(Binary& record);
    static void ClearV2Bit(Binary& record);
    // Returns the flag and clears it.
    static bool TestV2Bit(Binary& record);

    // Decrypts the record at the start of the record block's payload (V1 or V2 by its flag,
    // which is cleared in place) and appends the payload to clear.
    CypherError Decrypt(Binary& record, Binary& clear);
    CypherError DecryptV1(Binary& record, Binary& clear);
    CypherError DecryptV2(Binary& record, Binary& clear);
    // The V1 core: ciphertext and the digest that travels beside it.
    CypherError Decrypt(const unsigned char* cipher, unsigned int length, const unsigned char* digest,
                        unsigned int digestLength, Binary& clear);
    // The V2 core: the digest is the digestLength plaintext bytes before the pad.
    CypherError DecryptWithHash(const unsigned char* cipher, unsigned int length,
                                unsigned int digestLength, Binary& clear);

    // The replay test; records an accepted number.
    bool ValidDecryptionSequence(const SequenceNumber& number);

    // One record of a receive batch (OpenBatch).
    struct Opening {
        Binary* record = nullptr;      // the record's block, read position at its payload start
        unsigned char* plain = nullptr;  // room for its plaintext: `room` bytes
        std::size_t room = 0;
        // Of a record opened: its payload (the random front skipped when the record says it
        // has one) at plain + start.
        unsigned start = 0;
        unsigned length = 0;
    };
    // Opens records from the first on, in order, each into its own room, the digests of all
    // computed together, and returns how many it opened. Each of them is a record Decrypt
    // would have accepted, with the same effects (replay window, receive count, random-front
    // flag) and, as there, no log line. It stops at the first record that Decrypt would refuse,
    // or that it does not take (a V2 record, a room too small, another digest than SHA-256):
    // that record and the rest are left as they came (read position back at the payload start,
    // rooms wiped), for Decrypt to give their results and log lines.
    std::size_t OpenBatch(std::span<Opening> records);

    static std::string ErrorMessage(CypherError error);

    // For the owner only; the engine never reads or changes these after construction. Atomic:
    // the owner reads them on its sending thread while its receiving thread sets them.
    std::atomic<bool> rotationEnabled{false};
    std::atomic<bool> keyConfirmed{false};
    // Whether records written here carry the random front. Set (never cleared) by a received
    // record whose trailing flag is true.
    std::atomic<bool> InsertIVAtFront{true};

private:
    // With `unsealed`, the record may be left for the caller to seal (EncryptV1Unsealed).
    CypherError EncryptRecord(const unsigned char* data, unsigned int length, bool v2, Binary& record,
                              SealKey* unsealed);
    // The send key's round keys for the batch cipher, made at first use after a key change;
    // empty when that cipher is not in use.
    const SealKey& CurrentSealKey();
    // The shared decryption core. The payload (random front included, from plaintext offset 2)
    // goes to payload; nothing is kept on failure.
    // The payload is left in the decryption buffer at [*payloadStart, *payloadStart + *payloadLength);
    // the caller copies it out and calls WipePlain.
    CypherError DecryptCore(const unsigned char* cipher, unsigned int length, const unsigned char* digest,
                            unsigned int digestLength, bool digestInside, unsigned* payloadStart,
                            unsigned* payloadLength);
    // Appends the payload of a successful DecryptCore to clear (skipping `skip` leading bytes)
    // and wipes the decryption buffer.
    void TakePayload(CypherError result, unsigned start, unsigned length, unsigned skip, Binary& clear);
    void WipePlain(unsigned length);
    // The next random front from the pool; false when the generator fails.
    bool NextRandomFront(unsigned char* out);
    // A freshly created context with the engine's key and a zero IV, or the one already keyed
    // with its IV reset.
    CypherError PrepareCipher(bool encrypt);
    // SHA-256 of the bytes into md (32 bytes) on the direction's reused digest context.
    bool Sha256(EVP_MD_CTX*& ctx, const unsigned char* data, unsigned length, unsigned char* md);
    void ForgetContexts();
    // The replay test, under the caller's hold of the lock.
    bool AcceptSequence(const SequenceNumber& number);
    // Whether AcceptSequence would accept the number; changes and logs nothing.
    bool SequenceAcceptable(const SequenceNumber& number) const;
    CypherError DecryptRecord(Binary& record, Binary& clear, bool v2);
    // Runs AES-CBC over whole blocks, in place allowed (out == in).
    CypherError RunCipher(bool encrypt, const unsigned char* in, unsigned int length, unsigned char* out);
    void LogReplayWindow() const;

    Binary workingKey;
    std::atomic<bool> validSymmetricKey{false};
    std::atomic<uint16_t> keyBits{128};
    HashAlgorithm hashAlgorithm = HashSha256;
    uint16_t receiveCount = 0;
    uint16_t sendSequence = 0;
    // The newest accepted numbers, lowest first in the circular order; a fixed array with the
    // rules applied member by member (see SequenceNumber).
    std::array<uint16_t, kReplayWindowSize + 1> replayWindow{};
    size_t replayCount = 0;
    uint16_t keySize = 0;
    // Taken both (send first) to change the key; see the thread use above.
    mutable Mutex sendLock;
    mutable Mutex receiveLock;
    std::vector<unsigned char> keyBytes;
    std::array<unsigned char, kRandomFrontSize> randomFront{};

    static constexpr unsigned kRandomPoolSize = 4096;
    EVP_CIPHER_CTX* encryptCtx = nullptr;
    EVP_CIPHER_CTX* decryptCtx = nullptr;
    bool encryptKeyed = false;
    bool decryptKeyed = false;
    // The IV each context goes on from: the last cipher block it handled (zero after keying).
    unsigned char encryptChain[kBlockSize] = {};
    unsigned char decryptChain[kBlockSize] = {};
    SealKey sealKey;  // see CurrentSealKey; dropped with the contexts
    EVP_MD_CTX* encryptDigestCtx = nullptr;
    EVP_MD_CTX* decryptDigestCtx = nullptr;
    std::vector<unsigned char> plainBuffer;  // the decryption buffer, wiped after every record
    // OpenBatch's digests and what it read of each record, kept from batch to batch.
    struct BatchRecord {
        unsigned cipherLength;
        const unsigned char* digest;
        unsigned end;  // read position after the record's last field
        int front;     // the trailing flag: -1 absent, else 0 or 1
    };
    std::vector<BatchRecord> batchRecords;
    std::vector<Sha256Batch::Message> batchDigests;
    std::vector<unsigned char> batchMd;
    std::unique_ptr<unsigned char[]> randomPool;
    unsigned randomPoolUsed = kRandomPoolSize;  // all used: the first front fills the pool
    unsigned randomPoolForks = 0;               // the process's fork count when it was filled
};
