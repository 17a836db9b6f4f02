#include "RecordBatch.h"

#include <span>

namespace {

constexpr std::size_t kLengthFieldSize = 4;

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

}  // namespace

RecordBatch::RecordBatch(std::size_t expected)
{
    mMessages.reserve(expected);
    mRuns.reserve(4);
}

RecordBatch::~RecordBatch() = default;

bool RecordBatch::Add(unsigned char* record, std::size_t available, const CryptoEngine::SealKey& key)
{
    const std::size_t length = CipherLength(record, available);
    if (length == 0 || !key)
        return false;
    if (mRuns.empty() || mRuns.back().first != key)
        mRuns.emplace_back(key, mMessages.size());
    mMessages.push_back({record + kLengthFieldSize, length});
    return true;
}

void RecordBatch::Seal()
{
    for (std::size_t r = 0; r < mRuns.size(); ++r) {
        const std::size_t first = mRuns[r].second;
        const std::size_t end = r + 1 < mRuns.size() ? mRuns[r + 1].second : mMessages.size();
        AesCbcBatch::Encrypt(*mRuns[r].first, std::span<const AesCbcBatch::Message>(mMessages).subspan(first, end - first));
    }
    mMessages.clear();
    mRuns.clear();
}

bool RecordBatch::SealOne(unsigned char* record, std::size_t available, const CryptoEngine::SealKey& key)
{
    const std::size_t length = CipherLength(record, available);
    if (length == 0 || !key)
        return false;
    const AesCbcBatch::Message message{record + kLengthFieldSize, length};
    AesCbcBatch::Encrypt(*key, std::span<const AesCbcBatch::Message>(&message, 1));
    return true;
}
