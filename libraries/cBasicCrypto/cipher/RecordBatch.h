#pragma once
// Data-channel records left unsealed by CryptoEngine::EncryptV1Unsealed, held until they leave
// and then sealed together: their digests computed as interleaved streams (Sha256Batch), then
// their CBC chains run side by side (AesCbcBatch), so a batch of records costs far less than
// its records' serial chains one after the other.
//
// A record is added where it lies, already in the buffer it leaves from; Seal turns its
// plaintext into its ciphertext in place. Every record must be sealed before its bytes go
// anywhere: the holder seals right before each send.
//
// Thread use: one thread per batch. The key of each record is held (and kept from being wiped)
// until the batch is sealed or dropped.

#include "AesCbcBatch.h"
#include "CryptoEngine.h"
#include "Sha256Batch.h"

#include <cstddef>
#include <utility>
#include <vector>

class RecordBatch {
public:
    // Room for this many records before any allocation.
    explicit RecordBatch(std::size_t expected = 64);
    ~RecordBatch();
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    // Holds the unsealed record that starts (with its u32 length field) at `record`, of which
    // `available` bytes are the caller's; false (nothing held) when its length field claims
    // more than that, its pad or digest fields do not fit, or the key is empty.
    bool Add(unsigned char* record, std::size_t available, const CryptoEngine::SealKey& key);
    // Digests and seals every record held, in order, and lets go of them and their keys. False
    // when a digest could not be made: no record held may then leave.
    bool Seal();
    // Seals one record as Add would take it; false when Add would refuse it or its digest could
    // not be made.
    static bool SealOne(unsigned char* record, std::size_t available, const CryptoEngine::SealKey& key);
    std::size_t Count() const { return mMessages.size(); }
    bool Empty() const { return mMessages.empty(); }

private:
    std::vector<AesCbcBatch::Message> mMessages;
    std::vector<Sha256Batch::Message> mDigests;
    // Each key with the index of its first record; a key change in a batch starts a new run.
    std::vector<std::pair<CryptoEngine::SealKey, std::size_t>> mRuns;
};
