#include "RecordBatch.h"

#include <span>

namespace {

constexpr std::size_t kLengthFieldSize = 4;
constexpr std::size_t kDigestLengthFieldSize = 2;
constexpr std::size_t kSeqSize = 2;

// The ciphertext place of the record at `record`: its length field (the V2 flag masked off)
// gives the length; 0 when the field does not fit, claims more than is there or is not a whole
// number of cipher blocks (the cipher would leave such a record as it is, in the clear).
std::size_t CipherLength(const unsigned char* record, std::size_t available)
{
    if (record == nullptr || available < kLengthFieldSize)
        return 0;
    const std::size_t length = (static_cast<std::size_t>(record[0]) | static_cast<std::size_t>(record[1]) << 8 |
                                static_cast<std::size_t>(record[2]) << 16 |
                                static_cast<std::size_t>(record[3] & 0x7f) << 24);
    if (length > available - kLengthFieldSize || length % AesCbcBatch::kBlockSize != 0)
        return 0;
    return length;
}

// The digest the unsealed record at `record` (cipher place `length`) still needs: the plaintext
// before its pad, and the place after the u16 digest length. False when the record's fields do
// not fit in `available` or its pad count is not one the cipher writes; true with a null
// digest place when the record carries no digest (length 0).
bool DigestPlace(unsigned char* record, std::size_t length, std::size_t available, Sha256Batch::Message& out)
{
    const std::size_t at = kLengthFieldSize + length;
    if (available < at + kDigestLengthFieldSize)
        return false;
    const std::size_t digestLength = static_cast<std::size_t>(record[at]) | static_cast<std::size_t>(record[at + 1]) << 8;
    out = {nullptr, 0, nullptr};
    if (digestLength == 0)
        return true;
    if (digestLength != Sha256Batch::kDigestSize || available - at - kDigestLengthFieldSize < digestLength)
        return false;
    const unsigned char* plain = record + kLengthFieldSize;
    const std::size_t pad = plain[length - 1];
    if (pad == 0 || pad > AesCbcBatch::kBlockSize || length - pad < kSeqSize)
        return false;
    out = {plain, length - pad, record + at + kDigestLengthFieldSize};
    return true;
}

}  // namespace

RecordBatch::RecordBatch(std::size_t expected)
{
    mMessages.reserve(expected);
    mDigests.reserve(expected);
    mRuns.reserve(4);
}

RecordBatch::~RecordBatch() = default;

bool RecordBatch::Add(unsigned char* record, std::size_t available, const CryptoEngine::SealKey& key)
{
    const std::size_t length = CipherLength(record, available);
    Sha256Batch::Message digest{};
    if (length == 0 || !key || !DigestPlace(record, length, available, digest))
        return false;
    if (mRuns.empty() || mRuns.back().first != key)
        mRuns.emplace_back(key, mMessages.size());
    mMessages.push_back({record + kLengthFieldSize, length});
    if (digest.digest != nullptr)
        mDigests.push_back(digest);
    return true;
}

bool RecordBatch::Seal()
{
    // The digests are of the plaintext: made before the cipher overwrites it.
    const bool digested = Sha256Batch::Digest(mDigests);
    mDigests.clear();
    for (std::size_t r = 0; r < mRuns.size(); ++r) {
        const std::size_t first = mRuns[r].second;
        const std::size_t end = r + 1 < mRuns.size() ? mRuns[r + 1].second : mMessages.size();
        AesCbcBatch::Encrypt(*mRuns[r].first, std::span<const AesCbcBatch::Message>(mMessages).subspan(first, end - first));
    }
    mMessages.clear();
    mRuns.clear();
    return digested;
}

bool RecordBatch::SealOne(unsigned char* record, std::size_t available, const CryptoEngine::SealKey& key)
{
    const std::size_t length = CipherLength(record, available);
    Sha256Batch::Message digest{};
    if (length == 0 || !key || !DigestPlace(record, length, available, digest))
        return false;
    if (digest.digest != nullptr && !Sha256Batch::Digest(std::span<const Sha256Batch::Message>(&digest, 1)))
        return false;
    const AesCbcBatch::Message message{record + kLengthFieldSize, length};
    AesCbcBatch::Encrypt(*key, std::span<const AesCbcBatch::Message>(&message, 1));
    return true;
}
