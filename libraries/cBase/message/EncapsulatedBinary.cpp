/*
 * Frames blocks for sending and recovers them from a received byte stream. A receiver appends
 * data, calls HasFullBinary until it is true, then takes the block with ExtractBinary, or uses it
 * in place through GetCypherDataPtr and calls DropFirstBinary. Two pieces of state link these
 * calls: mResync says that a sync mark is still being sought, and mSyncOwed counts mark bytes that
 * had not arrived when their block was dropped.
 */
#include "EncapsulatedBinary.h"

#include "ByteOrder.h"

#include "Log.h"

#include <algorithm>
#include <cstring>

EncapsulatedBinary::EncapsulatedBinary() : Binary(false) {}

EncapsulatedBinary::EncapsulatedBinary(const Binary& block) : Binary(false) {
    if (block.GetData()) WriteBytes(block.GetData(), block.GetTotalSize(), false);
    WriteSyncMark();
}

EncapsulatedBinary::EncapsulatedBinary(const unsigned char* bytes, unsigned int n)
    : Binary(false) {
    WriteBytes(bytes, n, false);
    WriteSyncMark();
}

EncapsulatedBinary::EncapsulatedBinary(const EncapsulatedBinary& other)
    : Binary(other), mResync(other.mResync), mSyncOwed(other.mSyncOwed) {}

EncapsulatedBinary& EncapsulatedBinary::operator=(const EncapsulatedBinary& other) {
    Binary::operator=(other);
    return *this;
}

EncapsulatedBinary::~EncapsulatedBinary() = default;

void EncapsulatedBinary::WriteSyncMark() { WriteBytes(syncPattern.data(), syncPattern.size(), false); }

// The length is little-endian and counts the inner block's own header: bytes 14 00 00 00 mean a
// block of 20 bytes in all.
unsigned int EncapsulatedBinary::FirstBlockLength() const {
    if (GetDataSize() < 4) return 0;
    return tav::LoadLE32(GetData() + kHeaderSize);
}

bool EncapsulatedBinary::HasCypherData() const {
    // The flags of the first inner block lie at block offset 12.
    if (GetTotalSize() < kHeaderSize + 6) return false;
    unsigned short flags = static_cast<unsigned short>(GetData()[12] | (GetData()[13] << 8));
    return (flags & kCypherDataFlag) != 0;
}

bool EncapsulatedBinary::GetCypherDataPtr(unsigned char*& p, unsigned int& n) {
    if (!HasCypherData()) return false;
    unsigned int length = FirstBlockLength();
    // The caller decrypts the block in place: it must lie wholly inside the buffer.
    if (length < kHeaderSize || length > GetDataSize()) return false;
    // The pointer leads into this object's own buffer, so use it before the block is dropped or
    // more data is written.
    p = GetData() + kHeaderSize;
    n = length;
    return true;
}

// Example: if 5 mark bytes came with the last block, mSyncOwed is 3 and tail points at the mark's
// last 3 bytes. If 2 bytes arrive now and match, they are consumed and 1 stays owed for the next
// call.
void EncapsulatedBinary::SkipOwedSyncMark() {
    if (mSyncOwed == 0 || GetDataSize() == 0) return;
    const unsigned char* payload = GetData() + kHeaderSize;
    const unsigned char* tail = syncPattern.data() + (syncPattern.size() - mSyncOwed);
    unsigned int n = std::min(mSyncOwed, GetDataSize());
    if (std::memcmp(payload, tail, n) != 0) {
        mSyncOwed = 0;  // not the rest of the mark: data was lost, resynchronise as usual
        return;
    }
    ConsumeBytes(n);
    mSyncOwed -= n;
}

bool EncapsulatedBinary::HasFullBinary(unsigned long maximum) {
    // This must come first, since leftover mark bytes at the payload's start would otherwise be
    // read as a block length.
    SkipOwedSyncMark();
    for (;;) {
        unsigned long long total = GetTotalSize();
        if (total > maximum) {
            std::string text = "\n ----------------------------------------------------\n";
            text += "EncapsulatedBinary::HasFullBinary: Indicated binary size " + std::to_string(total) +
                    " exceeds expected maximum: " + std::to_string(maximum) + "\n";
            text += "NOTE: This may be a error in the UDP packet stream (e.g. dropped packet \n";
            text += "      or out of order packet) or encapsulated binary is larger than allowed.\n";
            text += " ----------------------------------------------------\n";
            logger.WriteStr(Log::ERR, text);
        }
        if (total > maximum || mResync) {
            // ConsumeToNextSyncMark does nothing on an empty payload, so without this exit an
            // oversized total could keep the loop running for ever.
            if (GetDataSize() == 0) return false;
            ConsumeToNextSyncMark();
            // No mark yet: the bytes stay in place, so a mark split between two chunks can be
            // found once the rest arrives.
            if (mResync) return false;
            continue;  // look again at the shortened buffer
        }
        if (total < kHeaderSize + 4 + 1) return false;  // wait for a length and one more byte
        unsigned int declared = FirstBlockLength();
        // An implausible length means the stream position is lost. With a maximum of 1000, a
        // declared 5000 starts a resync at once instead of waiting for bytes that may never come.
        // The result is false even if a mark was found; the next call examines what follows it.
        if (declared < kMinimumFrameBlock || declared > maximum) {
            ConsumeToNextSyncMark();
            return false;
        }
        // The mark after the block need not be here yet; DropFirstBinary records what is missing.
        return GetDataSize() >= declared;
    }
}

int EncapsulatedBinary::FindNextSyncMark() const {
    unsigned int total = GetTotalSize();
    if (total < kHeaderSize + syncPattern.size()) {
        logger.Write(Log::DEBUG1, "EncapsualtedBinary::FindNextSyncMark: Binary size less than offset + SyncMark: %d",
                     static_cast<int>(total));
        return -1;
    }
    const unsigned char* payload = GetData() + kHeaderSize;
    unsigned long long avail = GetDataSize();
    // Held in 64 bits so that adding the mark's 8 bytes cannot wrap, even for a damaged length
    // near the 32-bit limit.
    unsigned long long declared = FirstBlockLength();
    long long found = -1;
    // First where the declared length says the mark should be.
    if (avail >= declared + syncPattern.size() &&
        std::memcmp(payload + declared, syncPattern.data(), syncPattern.size()) == 0) {
        // The result points past the mark: a declared length of 20 puts the mark at 20 to 27 and
        // gives 28.
        found = static_cast<long long>(declared + syncPattern.size());
    } else {
        const unsigned char* end = payload + avail;
        // The declared length did not lead to a mark, so take the first one anywhere in the
        // payload; one at offset 3 gives 11.
        const unsigned char* at = std::search(payload, end, syncPattern.begin(), syncPattern.end());
        if (at != end) found = (at - payload) + static_cast<long long>(syncPattern.size());
    }
    if (found >= 0) {
        logger.Write(Log::DEBUG1,
                     "EncapsulatedBinary::FindNextSyncMark: Found: at %d firstBinLength: %d dataAvailable %d",
                     static_cast<int>(found), static_cast<int>(declared), static_cast<int>(avail));
    } else {
        logger.Write(Log::INFO, "EncapsulatedBinary::FindNextSyncMark: Not found: firstBinLength: %d dataAvailable %d",
                     static_cast<int>(declared), static_cast<int>(avail));
    }
    return static_cast<int>(found);
}

void EncapsulatedBinary::ConsumeToNextSyncMark() {
    if (GetDataSize() == 0) return;
    // Set before the search so that a failed search leaves it on, which makes HasFullBinary search
    // again on its next call.
    mResync = true;
    int at = FindNextSyncMark();
    if (at >= 0) {
        ConsumeBytes(static_cast<unsigned int>(at));
        mResync = false;
    }
}

void EncapsulatedBinary::ExtractBinary(Binary& out) {
    unsigned int declared = FirstBlockLength();
    if (declared < kHeaderSize || declared > GetDataSize()) {
        out.Clear();
        out.PutSizeAndData(nullptr, 0);  // refused: sets out's error flag
        return;
    }
    // Copy first: DropFirstBinary consumes the bytes being read here.
    out.PutSizeAndData(GetData() + kHeaderSize, declared);
    DropFirstBinary();
}

bool EncapsulatedBinary::DropFirstBinary() {
    const unsigned int declared = FirstBlockLength();
    if (declared < kHeaderSize || declared > GetDataSize()) return false;
    unsigned int frame = declared + static_cast<unsigned int>(syncPattern.size());
    unsigned int avail = GetDataSize();
    // When the datagram was cut inside the sync mark, its rest arrives with the next frame: note
    // how much of it is owed, so that it is skipped then rather than costing that frame.
    mSyncOwed = avail < frame ? frame - avail : 0;
    ConsumeBytes(frame);
    return true;
}
