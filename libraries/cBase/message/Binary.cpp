/*
 * Implements a growable byte block that starts with an 8-byte header, together with typed writers,
 * readers and conversions to hex, Base64, CSV and files. The length in the header is also the
 * write position: writers append there through AppendRaw and ResizeMyData, while readers advance
 * mReadPos after CheckRead. A write that cannot grow the block sets mError and drops its field; a
 * read that runs short sets mError and throws Binary::Exception, and later reads then fail as
 * well. mDirtyEnd bounds the bytes that may be nonzero, so clearing need not touch the whole
 * allocation. A block may also lie over a caller's bytes until growth copies them.
 */
#include "Binary.h"

#include "BaseOsUtils.h"
#include "ByteOrder.h"
#include "ErrorMessage.h"
#include "Log.h"
#include "OsUtils.h"
#include "UserTree.h"
#include "StringUtils.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>

namespace {

// Header layout, little-endian: a 32-bit total length that counts the header itself, then 16-bit
// flags and a 16-bit version.
constexpr unsigned int kLengthOffset = 0;
constexpr unsigned int kFlagsOffset = 4;
constexpr unsigned int kVersionOffset = 6;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Exception and the underrun report

Binary::Exception::~Exception() = default;

const char* Binary::Exception::what() const noexcept { return "Binary read exception"; }

// Logs the place of the failed read and leaves through the exception from _BreakPoint. It does not
// return, and CheckRead depends on that to stop a reader before it touches the data.
void _BreakHere(const char* file, unsigned int line) {
    int at = static_cast<int>(line);
    logger.Write(Log::ERR,
                 "Throwing Binary exception at %s:%d in 15 seconds,\n break on _BreakPoint to catch in debugger.",
                 file, at);
    logger.WriteStr(Log::ERR, "Binary Exception Report:\n");
    logger.Write(Log::ERR, "Throwing Binary exception at %s:%d,\n break on _BreakPoint to catch in debugger.",
                 file, at);
    _BreakPoint();
}

void _BreakPoint() {
    logger.Write(Log::FATAL, "Throwing Binary exception");
    throw Binary::Exception();
}

// ---------------------------------------------------------------------------------------------
// Construction

void Binary::NewBlock(unsigned int size) {
    mOwned.assign(size, 0);
    myData = mOwned.data();
    mAllocatedSize = size;
    mExternal = false;
    if (size >= kHeaderSize) {
        // An empty block has length 8, the header alone, so the first write lands at offset 8.
        tav::StoreLE32(myData + kLengthOffset, kHeaderSize);
        tav::StoreLE16(myData + kFlagsOffset, 0);
        tav::StoreLE16(myData + kVersionOffset, kCurrentVersion);
    }
    // The rest of the new block is known to be zero.
    mDirtyEnd = std::min(size, kHeaderSize);
    mReadPos = kHeaderSize;
}

Binary::Binary(bool csvMode) : mCsvMode(csvMode) { NewBlock(kInitialBlockSize); }

Binary::Binary(unsigned long maximum) : mMaximumBinarySize(maximum) {
    unsigned long first = std::min<unsigned long>(maximum, kInitialBlockSize);
    // A block smaller than its header cannot hold anything; keep the header at least.
    NewBlock(static_cast<unsigned int>(std::max<unsigned long>(first, kHeaderSize)));
}

Binary::Binary(const unsigned char* bytes, unsigned int n) {
    // One and a half times header plus payload, with kInitialBlockSize as the floor: 1000 bytes
    // give (3000 + 24) / 2 = 1512, which is 1008 x 3/2. The 64-bit factor keeps 3 * n from
    // wrapping.
    unsigned long long size = std::max<unsigned long long>(
        kInitialBlockSize, (3ULL * n + 24) / 2);
    // Compared by subtraction so that adding the header to n cannot overflow. Too much input
    // leaves an empty block with the error flag set.
    if (n > mMaximumBinarySize - kHeaderSize) {
        NewBlock(kInitialBlockSize);
        mError = true;
        return;
    }
    NewBlock(static_cast<unsigned int>(std::min(size, mMaximumBinarySize)));
    AppendRaw(bytes, n);
}

Binary::Binary(const std::vector<unsigned char>& bytes)
    : Binary(bytes.data(), static_cast<unsigned int>(bytes.size())) {}

Binary::Binary(std::span<unsigned char> received) {
    if (received.size() >= kHeaderSize) {
        unsigned int length = tav::LoadLE32(received.data());
        // With 20 bytes received, a length of 30 is refused, while 12 is accepted and the last 8
        // bytes are ignored.
        if (length >= kHeaderSize && length <= received.size() && length <= mMaximumBinarySize) {
            // No copy is made: the caller must keep the bytes alive, and writes that fit change
            // them in place. The first growth moves the block into its own storage.
            myData = received.data();
            // The capacity is the claimed length, not the span's size, so an append grows the
            // block instead of running into the bytes behind it.
            mAllocatedSize = length;
            mExternal = true;
            mReadPos = kHeaderSize;
            return;
        }
    }
    // A header that claims more than arrived (or less than itself) would let reads run past
    // the received bytes: refuse it.
    NewBlock(kInitialBlockSize);
    mError = true;
}

Binary::Binary(const char* csv) : mCsvMode(true) {
    NewBlock(kInitialBlockSize);
    // A null pointer is read as an empty text.
    CsvDataToMyData(csv ? std::string(csv) : std::string());
}

Binary::Binary(const std::string& csv) : mCsvMode(true) {
    NewBlock(kInitialBlockSize);
    CsvDataToMyData(csv);
}

// Assignment finds no block in the new object and allocates one, so a copy owns its bytes even
// when the source lies over foreign memory.
Binary::Binary(const Binary& other) { *this = other; }

Binary& Binary::operator=(const Binary& other) {
    if (this == &other) return *this;
    if (mAllocatedSize < other.mAllocatedSize || (!myData && other.myData))
        ResizeMyData(other.mAllocatedSize, other.mAllocatedSize);
    if (mError) return *this;
    if (other.myData && other.mAllocatedSize > 0) {
        // The header is part of the copied bytes, so length, flags and version come over with
        // them.
        std::memcpy(myData, other.myData, other.mAllocatedSize);
        // When the target is the larger block, its old bytes behind the copied part remain, so its
        // earlier bound has to be kept.
        mDirtyEnd = std::max(mDirtyEnd, other.DirtyEnd());
    }
    mReadPos = other.mReadPos;
    mError = other.mError;
    mCsvMode = other.mCsvMode;
    mCsvTokens = other.mCsvTokens;
    mMaximumBinarySize = other.mMaximumBinarySize;
    return *this;
}

Binary::~Binary() = default;

bool Binary::GetCypherDataFlg() const { return (GetFlags() & kCypherDataFlag) != 0; }

// ---------------------------------------------------------------------------------------------
// Growth

bool Binary::ResizeMyData(unsigned long long needed, unsigned long long target) {
    // needed is what the write requires, target what would be good to have. Both are checked,
    // since WriteByte asks for a larger target while its byte still fits.
    if (myData && needed <= mAllocatedSize && target <= mAllocatedSize) return true;
    unsigned long long n = std::max(needed, target);
    // The target (needed x 3/2) may pass the maximum while the needed size does not: such a
    // block still fits, so grow to the maximum instead of refusing it.
    if (n > mMaximumBinarySize && needed <= mMaximumBinarySize) n = mMaximumBinarySize;
    // A length field beyond the allocation is refused too, because the copy below would read past
    // the old block. On failure the contents stay as they were and mError is set.
    if (needed > mMaximumBinarySize || (myData && GetTotalSize() > mAllocatedSize) ||
        n > 0xffffffffULL) {
        logger.Write(Log::ERR, "Binary::ResizeMyData error");
        mError = true;
        return false;
    }
    // Capping can bring n down to the present size. With maximum and allocation both 1000, needed
    // 1000 and target 1500, the block already suffices.
    if (myData && n <= mAllocatedSize) return true;
    std::vector<unsigned char> block(n, 0);
    if (!myData) {
        if (n >= kHeaderSize) {
            tav::StoreLE32(block.data() + kLengthOffset, kHeaderSize);
            tav::StoreLE16(block.data() + kFlagsOffset, 0);
            tav::StoreLE16(block.data() + kVersionOffset, kCurrentVersion);
        }
        mReadPos = kHeaderSize;
    } else {
        // Copies up to the length field. Bytes written through ReserveDataPtr but not yet
        // committed with DataUsed are lost here.
        std::memcpy(block.data(), myData, std::min<unsigned long long>(GetTotalSize(), n));
    }
    // Worked out before myData changes: it depends on the old block's length and on whether there
    // was a block at all.
    mDirtyEnd = myData ? static_cast<unsigned int>(std::min<unsigned long long>(GetTotalSize(), n))
                       : static_cast<unsigned int>(std::min<unsigned long long>(n, kHeaderSize));
    // The old storage is freed on return, so pointers into the block, such as one from
    // ReserveDataPtr, must not be used after a growth.
    mOwned.swap(block);
    myData = mOwned.data();
    mAllocatedSize = static_cast<unsigned int>(n);
    mExternal = false;
    return true;
}

// Moves the write position without a bounds check; the caller must have a block and have compared
// n with the allocation. mDirtyEnd does not fall here, because a shorter length leaves old bytes
// behind it.
void Binary::SetTotalSize(unsigned int n) {
    tav::StoreLE32(myData + kLengthOffset, n);
    mDirtyEnd = std::max(mDirtyEnd, n);
}

unsigned int Binary::DirtyEnd() const {
    // A block over someone else's bytes is not known to be zero anywhere; and a length written
    // into the header directly still counts.
    if (mExternal) return mAllocatedSize;
    return std::min(mAllocatedSize, std::max(mDirtyEnd, GetTotalSize()));
}

// p must not point into this block, since growth frees the storage it would be read from.
void Binary::AppendRaw(const unsigned char* p, unsigned int n) {
    unsigned long long total = GetTotalSize();
    // Summed in 64 bits so that a large n cannot wrap past the size check.
    unsigned long long needed = total + n;
    if (!myData || needed > mAllocatedSize) {
        // Asking for half as much again keeps a run of small appends from reallocating each time.
        // If even the needed size is refused, nothing is appended.
        if (!ResizeMyData(needed, needed * 3 / 2)) return;
    }
    // With n at 0 the pointer is not used and may be null.
    if (n > 0) std::memcpy(myData + total, p, n);
    SetTotalSize(static_cast<unsigned int>(needed));
}

void Binary::AddToken(std::string token) {
    if (mCsvMode) mCsvTokens.push_back(std::move(token));
}

// ---------------------------------------------------------------------------------------------
// Writers

void Binary::WriteBool(bool v, bool csv) {
    unsigned char b = v ? 1 : 0;
    // One byte early, as for WriteByte.
    if (!myData || GetTotalSize() + 1ULL >= mAllocatedSize) {
        if (!ResizeMyData(GetTotalSize() + 1ULL, mAllocatedSize * 3ULL / 2)) return;
    }
    AppendRaw(&b, 1);
    if (csv && mCsvMode) AddToken(v ? "t" : "f");
}

void Binary::WriteByte(unsigned char v, bool csv) {
    // Grows once the byte would fill the block exactly: with 99 of 100 bytes used, it asks for 150
    // although the byte fits. At the maximum size ResizeMyData keeps the block and the byte is
    // still written.
    if (!myData || GetTotalSize() + 1ULL >= mAllocatedSize) {
        if (!ResizeMyData(GetTotalSize() + 1ULL, mAllocatedSize * 3ULL / 2)) return;
    }
    AppendRaw(&v, 1);
    if (csv && mCsvMode) AddToken("b" + std::to_string(v));
}

void Binary::WriteUShort(unsigned short v, bool csv) {
    unsigned char b[2];
    tav::StoreLE16(b, v);
    AppendRaw(b, 2);
    // The prefix tells CsvDataToMyData which width to write back.
    if (csv && mCsvMode) AddToken("us" + std::to_string(v));
}

void Binary::WriteShort(short v, bool csv) {
    // The inner call gets false so that a single token is recorded: -5 is stored as 65531 but its
    // token is "s-5", not "us65531".
    WriteUShort(static_cast<unsigned short>(v), false);
    if (csv && mCsvMode) AddToken("s" + std::to_string(v));
}

void Binary::WriteULong(unsigned int v, bool csv) {
    unsigned char b[4];
    tav::StoreLE32(b, v);
    AppendRaw(b, 4);
    if (csv && mCsvMode) AddToken("ul" + std::to_string(v));
}

void Binary::WriteLong(int v, bool csv) {
    WriteULong(static_cast<unsigned int>(v), false);
    if (csv && mCsvMode) AddToken("l" + std::to_string(v));
}

void Binary::WriteULongLong(unsigned long long v, bool csv) {
    unsigned char b[8];
    tav::StoreLE64(b, v);
    AppendRaw(b, 8);
    if (csv && mCsvMode) AddToken("ul" + std::to_string(v));
}

void Binary::WriteLongLong(long long v, bool csv) {
    WriteULongLong(static_cast<unsigned long long>(v), false);
    if (csv && mCsvMode) AddToken("l" + std::to_string(v));
}

void Binary::WriteLargeInteger(_LARGE_INTEGER v, bool csv) {
    WriteULongLong(static_cast<unsigned long long>(v.QuadPart), false);
    // CsvDataToMyData turns an "I" token back into 8 bytes.
    if (csv && mCsvMode) AddToken("I" + std::to_string(v.QuadPart));
}

void Binary::WriteBytes(const unsigned char* p, unsigned int n, bool csv) {
    // No length is stored, so the reader must know n from elsewhere.
    AppendRaw(p, n);
    if (csv && mCsvMode)
        for (unsigned int i = 0; i < n; ++i) AddToken("b" + std::to_string(p[i]));
}

void Binary::WriteBytes(const std::vector<unsigned char>& bytes) {
    WriteBytes(bytes.data(), static_cast<unsigned int>(bytes.size()), true);
}

void Binary::WriteBytes(const std::vector<char>& bytes) {
    WriteBytes(reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned int>(bytes.size()), true);
}

// "abc" takes 4 bytes. ReadString stops at the first NUL, so a string with a NUL inside does not
// come back whole, and the rest would be read as the next field.
void Binary::WriteString(const std::string& s, bool csv) {
    // The string and its NUL in one append, so that a failed growth loses the whole field.
    unsigned long long total = GetTotalSize();
    unsigned long long needed = total + s.size() + 1;
    if (!myData || needed > mAllocatedSize) {
        if (!ResizeMyData(needed, needed * 3 / 2)) return;
    }
    std::memcpy(myData + total, s.data(), s.size());
    myData[total + s.size()] = 0;
    SetTotalSize(static_cast<unsigned int>(needed));
    if (csv && mCsvMode) {
        std::string token = "\"";
        for (char c : s) {
            // Quote and backslash are escaped so that the CSV parser finds the real end of the
            // token. A comma can stay as it is, because the parser does not split inside quotes.
            switch (c) {
                case '\b': token += "\\b"; break;
                case '\n': token += "\\n"; break;
                case '\r': token += "\\r"; break;
                case '"': token += "\\\""; break;
                case '\\': token += "\\\\"; break;
                default: token += c;
            }
        }
        token += '"';
        AddToken(std::move(token));
    }
}

// Writes a 32-bit length and then the whole other block with its header, the layout ReadBinary
// expects from version 2 on. Five payload bytes in other give n = 13 and a field of 17 bytes.
void Binary::WriteBinary(const Binary& other) {
    unsigned int n = other.GetTotalSize();
    unsigned long long total = GetTotalSize();
    unsigned long long needed = total + 4 + n;
    if (!myData || needed > mAllocatedSize) {
        // Room for both parts is made first, so the field is written whole or not at all.
        if (!ResizeMyData(needed, needed * 3 / 2)) return;
    }
    WriteULong(n, true);
    if (n > 0) AppendRaw(other.myData, n);
    // AppendRaw records no tokens, so the bytes are added here; the length already has its token
    // from WriteULong.
    if (mCsvMode)
        for (unsigned int i = 0; i < n; ++i) AddToken("b" + std::to_string(other.myData[i]));
}

void Binary::Pack(Binary& out) const {
    // The block goes out as it stands, its own header serving as the length prefix that UnPack
    // reads back.
    if (myData) out.AppendRaw(myData, GetTotalSize());
}

// ---------------------------------------------------------------------------------------------
// Readers

void Binary::CheckRead(unsigned long long n, const char* file, int line) {
    // An earlier error makes each later checked read fail too, so a message is not read on from a
    // wrong position.
    if (mError || !myData) {
        mError = true;
        _BreakHere(file, static_cast<unsigned int>(line));
    }
    // Checked before the read position moves, so a read that is too long consumes nothing.
    if (ReadAvail() < n) {
        mError = true;
        _BreakHere(file, static_cast<unsigned int>(line));
    }
}

// As with the other fixed-size readers, the result is true whenever the call returns; failure
// comes as an exception. Any nonzero byte reads as true.
bool Binary::ReadBool(bool& v) {
    CheckRead(1, __FILE__, __LINE__);
    v = myData[mReadPos++] != 0;
    return true;
}

bool Binary::ReadByte(unsigned char& v) {
    CheckRead(1, __FILE__, __LINE__);
    v = myData[mReadPos++];
    return true;
}

bool Binary::ReadUShort(unsigned short& v) {
    CheckRead(2, __FILE__, __LINE__);
    v = tav::LoadLE16(myData + mReadPos);
    mReadPos += 2;
    return true;
}

bool Binary::ReadULong(unsigned int& v) {
    CheckRead(4, __FILE__, __LINE__);
    v = tav::LoadLE32(myData + mReadPos);
    mReadPos += 4;
    return true;
}

bool Binary::ReadULongLong(unsigned long long& v) {
    CheckRead(8, __FILE__, __LINE__);
    v = tav::LoadLE64(myData + mReadPos);
    mReadPos += 8;
    return true;
}

bool Binary::ReadBytes(unsigned char* p, unsigned int n) {
    // Returns before CheckRead, so a read of zero bytes succeeds even on a block in error, and p
    // may be null.
    if (n == 0) return true;
    CheckRead(n, __FILE__, __LINE__);
    std::memcpy(p, myData + mReadPos, n);
    mReadPos += n;
    return true;
}

bool Binary::ReadString(std::string& s) {
    s.clear();
    try {
        if (mError || !myData) {
            unsigned char c;
            ReadByte(c);  // fails at once and reports
        }
        const unsigned char* start = myData + mReadPos;
        unsigned int avail = ReadAvail();
        // The search is bounded by the unread bytes, so a missing NUL cannot lead it past the
        // block.
        const void* nul = std::memchr(start, 0, avail);
        if (nul) {
            unsigned int len = static_cast<unsigned int>(static_cast<const unsigned char*>(nul) - start);
            s.assign(reinterpret_cast<const char*>(start), len);
            // Steps over the NUL as well: with "ab", NUL and "c" unread, s becomes "ab" and the
            // position moves by 3.
            mReadPos += len + 1;
            return true;
        }
        // No NUL before the end: everything left is read, then the next byte read fails.
        s.assign(reinterpret_cast<const char*>(start), avail);
        mReadPos += avail;
        unsigned char c;
        // The position is at the end now, so this read sets mError and throws into the handler
        // below.
        ReadByte(c);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in Binary::ReadString");
    }
    // Reached through the handler alone: the failure is logged there and passed on as a new
    // exception. s keeps what was read.
    throw Binary::Exception();
}

bool Binary::ReadBinary(Binary& out) {
    out.Clear();
    unsigned int n = 0;
    ReadULong(n);
    // From version 2 on the n bytes carry their own header, so fewer than 8 cannot be a block.
    bool tooShortForBlock = GetVersion() >= 2 && n < kHeaderSize;
    // The claimed length is checked before anything is copied: 100 bytes claimed with 40 left is
    // an error.
    if (mError || ReadAvail() < n || tooShortForBlock) {
        mError = true;
        _BreakHere(__FILE__, __LINE__);
    }
    if (GetVersion() >= 2) {
        // The bytes replace the whole block in out, header included, so out takes over their flags
        // and version.
        out.PutSizeAndData(myData + mReadPos, n);
    } else {
        // Before version 2 the bytes are pure payload and go behind the header that out already
        // has.
        out.AppendRaw(myData + mReadPos, n);
    }
    // Moves on even if out could not grow. That failure shows in out's own error flag, and the
    // next field here is still read from the right place.
    mReadPos += n;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Whole blocks

bool Binary::UnPack(Binary& in) {
    try {
        Clear();
        unsigned int length = 0;
        unsigned short flags = 0;
        unsigned short version = 0;
        in.ReadULong(length);
        in.ReadUShort(flags);
        in.ReadUShort(version);
        // Refuses the length before it is used: below 8 the subtraction further down would wrap,
        // and above the maximum the block may not grow.
        if (length < kHeaderSize || length > mMaximumBinarySize) {
            Clear();
            return true;
        }
        if (!myData || length > mAllocatedSize) {
            if (!ResizeMyData(length, length * 3ULL / 2)) {
                Clear();
                return true;
            }
        }
        // Reads straight into the block. If the source is too short, the exception comes before a
        // byte is copied.
        in.ReadBytes(myData + kHeaderSize, length - kHeaderSize);
        SetTotalSize(length);
        // Clear does not touch flags and version, so both have to be taken from the source
        // explicitly.
        tav::StoreLE16(myData + kFlagsOffset, flags);
        tav::StoreLE16(myData + kVersionOffset, version);
        mReadPos = kHeaderSize;
        if (in.mError) {
            logger.Write(Log::ERR, "Binary::UnPack Binary exception");
            Clear();
            return true;
        }
        return false;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Binary::UnPack Binary exception");
        Clear();
        return true;
    }
}

void Binary::PutSizeAndData(const unsigned char* block, unsigned int n) {
    if (n < kHeaderSize) {
        // Not a block: keep the invariant that a block is at least its header.
        Clear();
        // Clear leaves the error flag alone, so it is set here explicitly.
        mError = true;
        return;
    }
    if (!myData || n > mAllocatedSize) {
        if (!ResizeMyData(n, std::max<unsigned long long>(kInitialBlockSize, 3ULL * n / 2))) return;
    }
    // memmove, because the source may overlap this block.
    std::memmove(myData, block, n);
    // The length is set to n whatever the copied header says: a header claiming 500 in a field of
    // 20 bytes becomes 20.
    SetTotalSize(n);
    mReadPos = kHeaderSize;
}

// ---------------------------------------------------------------------------------------------
// Sizes and positions

unsigned int Binary::GetTotalSize() const { return myData ? tav::LoadLE32(myData + kLengthOffset) : 0; }

// Relies on the length being at least 8; a smaller one would wrap to a huge size.
unsigned int Binary::GetDataSize() const { return myData ? GetTotalSize() - kHeaderSize : 0; }

unsigned int Binary::ReadAvail() const {
    if (!myData) return 0;
    unsigned int total = GetTotalSize();
    // DecWritePos can pull the end behind the read position; the comparison then gives 0 instead
    // of a wrapped number.
    return total > mReadPos ? total - mReadPos : 0;
}

// Peeks at the first 32 bits of the payload without moving the read position. If the payload
// starts with a block written by Pack, that is the block's total length; with fewer than 8 payload
// bytes the answer is 0.
unsigned int Binary::GetPackedBinarySize() const {
    if (!myData || GetTotalSize() < 16) return 0;
    return tav::LoadLE32(myData + kHeaderSize);
}

void Binary::IncWritePos(unsigned int n) {
    // Committing bytes beyond the block would let reads run past it.
    if (!myData || static_cast<unsigned long long>(GetTotalSize()) + n > mAllocatedSize) {
        mError = true;
        return;
    }
    SetTotalSize(GetTotalSize() + n);
}

void Binary::DecWritePos(unsigned int n) {
    // The header cannot be cut: at length 20, n = 12 leaves an empty block, while 13 sets the
    // error flag and changes nothing.
    if (!myData || GetTotalSize() < kHeaderSize + static_cast<unsigned long long>(n)) {
        mError = true;
        return;
    }
    SetTotalSize(GetTotalSize() - n);
}

// Gives room for n bytes at the write position without changing the length; DataUsed then commits
// what was filled. The result is null when the block cannot grow, and it is valid until the next
// growth.
unsigned char* Binary::ReserveDataPtr(unsigned int n) {
    unsigned long long needed = static_cast<unsigned long long>(GetTotalSize()) + n;
    if (!myData || needed > mAllocatedSize) {
        if (!ResizeMyData(needed, needed * 3 / 2)) return nullptr;
    }
    // The caller writes there before it says how much it used (DataUsed).
    mDirtyEnd = std::max(mDirtyEnd, static_cast<unsigned int>(needed));
    return myData + GetTotalSize();
}

void Binary::DataUsed(unsigned int n) {
    if (myData && static_cast<unsigned long long>(GetTotalSize()) + n <= mAllocatedSize) {
        // The count is held against the allocation, not against the amount reserved.
        SetTotalSize(GetTotalSize() + n);
    } else {
        mError = true;
    }
}

void Binary::ConsumeBytes(unsigned int n) {
    if (n == 0 || !myData) return;
    unsigned int payload = GetDataSize();
    if (n < payload) {
        unsigned int rest = payload - n;
        // With 100 payload bytes and n = 30, the last 70 move to offset 8, and offsets 78 to 107
        // are then zeroed.
        std::memmove(myData + kHeaderSize, myData + kHeaderSize + n, rest);
        std::memset(myData + kHeaderSize + rest, 0, n);
        SetTotalSize(GetTotalSize() - n);
        // The read position follows its byte: 50 becomes 20 after 30 bytes are dropped. A position
        // inside the dropped part goes to the start of the payload.
        mReadPos = (mReadPos < n + kHeaderSize) ? kHeaderSize : mReadPos - n;
    } else {
        // The whole block ends zero, header included; past DirtyEnd it already is.
        std::memset(myData, 0, DirtyEnd());
        // Reset first, since SetTotalSize raises it to 8 again. Flags and version end as zero on
        // this path, whereas Clear keeps them.
        mDirtyEnd = 0;
        SetTotalSize(kHeaderSize);
        mReadPos = kHeaderSize;
    }
}

// Drops what has been read so far, so that the unread bytes start right behind the header.
void Binary::ConsumeToReadPos() { ConsumeBytes(mReadPos - kHeaderSize); }

void Binary::Clear() {
    mCsvTokens.clear();
    if (myData && mAllocatedSize > kHeaderSize) {
        // Taken before the length is reset, because DirtyEnd depends on the length as well.
        const unsigned int end = DirtyEnd();
        // Zeroes the payload up to the last byte that may be in use. For a block over a caller's
        // bytes this wipes the caller's memory.
        if (end > kHeaderSize) std::memset(myData + kHeaderSize, 0, end - kHeaderSize);
        mDirtyEnd = kHeaderSize;
        SetTotalSize(kHeaderSize);
        mReadPos = kHeaderSize;
    }
}

bool Binary::operator==(const Binary& other) const {
    unsigned int n = GetTotalSize();
    if (n != other.GetTotalSize()) return false;
    if (n == 0) return true;
    // Flags and version take part in the comparison; read position, error flag and spare capacity
    // do not.
    return std::memcmp(myData, other.myData, n) == 0;
}

unsigned short Binary::GetVersion() const { return myData ? tav::LoadLE16(myData + kVersionOffset) : 0; }

void Binary::SetVersion(unsigned short version) {
    if (myData) tav::StoreLE16(myData + kVersionOffset, version);
}

unsigned short Binary::GetFlags() const { return myData ? tav::LoadLE16(myData + kFlagsOffset) : 0; }

void Binary::SetCypherDataFlg(bool on) {
    if (!myData) return;
    unsigned short flags = GetFlags();
    // The other flag bits are kept.
    flags = on ? (flags | kCypherDataFlag) : (flags & ~kCypherDataFlag);
    tav::StoreLE16(myData + kFlagsOffset, flags);
}

void Binary::SetReadPos(unsigned int pos) {
    // A position equal to the length is allowed and means that nothing is left to read. Any other
    // value outside the payload sets the error flag and leaves the position unchanged.
    if (!myData || pos < kHeaderSize || pos > GetTotalSize()) {
        mError = true;
        return;
    }
    mReadPos = pos;
}

// ---------------------------------------------------------------------------------------------
// Hex text form: "%08x" of the total length, then "%02x" of every byte from offset 4 on.

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::ostream& operator<<(std::ostream& os, const Binary& b) {
    unsigned int total = b.GetTotalSize();
    std::string text;
    text.reserve(8 + 2 * static_cast<std::size_t>(total > 4 ? total - 4 : 0));
    // Highest digit first, unlike the little-endian length in the block: 10 bytes give "0000000a"
    // and then 12 digits, 20 characters in all.
    for (int shift = 28; shift >= 0; shift -= 4) text += kHexDigits[(total >> shift) & 0xf];
    // Never past the block, whatever its length field says.
    unsigned int end = std::min(total, b.GetAllocatedSize());
    for (unsigned int i = 4; i < end; ++i) {
        text += kHexDigits[b.GetData()[i] >> 4];
        text += kHexDigits[b.GetData()[i] & 0xf];
    }
    return os << text;
}

std::istream& operator>>(std::istream& is, Binary& b) {
    // The text comes from outside: a length below 8, a non-hex digit or a text that ends before
    // the block does leaves the buffer as it was and fails the stream.
    unsigned long long n = 0;
    for (int i = 0; i < 8; ++i) {
        int c = is.get();
        int v = (c == std::char_traits<char>::eof()) ? -1 : StringUtils::HexDigitValue(c);
        if (v < 0) {
            is.setstate(std::ios::failbit);
            return is;
        }
        n = (n << 4) | static_cast<unsigned int>(v);
    }
    if (n < Binary::kHeaderSize) {
        is.setstate(std::ios::failbit);
        return is;
    }
    if (n > b.mMaximumBinarySize) {
        b.ResizeMyData(n, n);  // fails: logs and sets the error flag
        is.setstate(std::ios::failbit);
        return is;
    }
    std::vector<unsigned char> bytes;
    // The claimed length may be large while few digits follow, so the first reservation is limited
    // and the vector grows as bytes arrive.
    bytes.reserve(static_cast<std::size_t>(std::min<unsigned long long>(n, 65536)));
    for (unsigned long long off = 4; off < n; ++off) {
        int hi = is.get();
        // After an end of file in the first digit no second character is taken.
        int lo = (hi == std::char_traits<char>::eof()) ? hi : is.get();
        int vh = (hi == std::char_traits<char>::eof()) ? -1 : StringUtils::HexDigitValue(hi);
        int vl = (lo == std::char_traits<char>::eof()) ? -1 : StringUtils::HexDigitValue(lo);
        if (vh < 0 || vl < 0) {
            is.setstate(std::ios::failbit);
            return is;
        }
        bytes.push_back(static_cast<unsigned char>((vh << 4) | vl));
    }
    if (!b.myData || n > b.mAllocatedSize) {
        if (!b.ResizeMyData(n, n)) return is;
    }
    // The block is first touched here, once all digits have been checked. The bytes begin at
    // offset 4, so flags and version come from the text too.
    std::memcpy(b.myData + 4, bytes.data(), bytes.size());
    b.SetTotalSize(static_cast<unsigned int>(n));
    b.mReadPos = Binary::kHeaderSize;
    return is;
}

// ---------------------------------------------------------------------------------------------
// Base64 (RFC 4648, standard alphabet, "=" padding)

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Counted in characters: a line holds 48 bytes of input.
constexpr unsigned int kBase64LineLength = 64;

// Inverse of the alphabet table. The padding sign also gives -1, so PutBase64 has to cut it off
// beforehand.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Binary::GetBase64(bool withHeader, bool lineBreaks) const {
    if (!myData) return {};
    const unsigned char* in = withHeader ? myData : myData + kHeaderSize;
    std::size_t n = withHeader ? GetTotalSize() : GetDataSize();
    std::string plain;
    plain.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        // Three bytes form a 24-bit group that is split into four 6-bit digits. A single byte 0x4D
        // gives 0x4D0000, digits 19 and 16, and so "TQ==".
        unsigned int group = static_cast<unsigned int>(in[i]) << 16;
        if (i + 1 < n) group |= static_cast<unsigned int>(in[i + 1]) << 8;
        if (i + 2 < n) group |= in[i + 2];
        plain += kBase64Alphabet[(group >> 18) & 0x3f];
        plain += kBase64Alphabet[(group >> 12) & 0x3f];
        plain += (i + 1 < n) ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
        plain += (i + 2 < n) ? kBase64Alphabet[group & 0x3f] : '=';
    }
    if (!lineBreaks) return plain;
    std::string out;
    out.reserve(plain.size() + plain.size() / kBase64LineLength);
    for (std::size_t i = 0; i < plain.size(); i += kBase64LineLength) {
        // Breaks go between lines, with none after the last.
        if (i > 0) out += '\n';
        out.append(plain, i, kBase64LineLength);
    }
    return out;
}

bool Binary::PutBase64(const std::string& text) {
    // The old payload is gone even if the text proves invalid, and bytes decoded before a bad
    // character stay in the block.
    Clear();
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r') s += c;
    // The sign is looked for anywhere, but the cut is made at the end. One left in the middle is
    // then rejected by Base64Value.
    std::size_t padding = s.find("==") != std::string::npos ? 2 : (s.find('=') != std::string::npos ? 1 : 0);
    std::size_t len = s.size() >= padding ? s.size() - padding : 0;
    for (std::size_t i = 0; i < len; i += 4) {
        // The last group may be short, so "TQ" without padding decodes to the same byte 0x4D as
        // "TQ==".
        std::size_t count = std::min<std::size_t>(4, len - i);
        unsigned int group = 0;
        for (std::size_t k = 0; k < count; ++k) {
            int v = Base64Value(s[i + k]);
            if (v < 0) return false;
            // The first character fills the top 6 bits, with shifts of 18, 12, 6 and 0.
            group |= static_cast<unsigned int>(v) << (18 - 6 * k);
        }
        // Four characters give three bytes, three give two, two give one; a lone character
        // carries no whole byte.
        if (count >= 2) WriteByte(static_cast<unsigned char>(group >> 16), false);
        if (count >= 3) WriteByte(static_cast<unsigned char>(group >> 8), false);
        if (count == 4) WriteByte(static_cast<unsigned char>(group), false);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// CSV debugging form

void Binary::CsvDataToMyData(const std::string& csv) {
    if (!myData) {
        logger.Write(Log::ERR, "Binary::CsvDataToMyData - myData is NULL!  Cannot store CSV data into Binary object");
        return;
    }
    std::vector<std::string> tokens;
    std::string token;
    bool inQuote = false;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        char c = csv[i];
        if (inQuote) {
            token += c;
            if (c == '\\' && i + 1 < csv.size()) {
                // The character after a backslash is taken unseen, so an escaped quote does not
                // end the string. The escape itself is resolved later.
                token += csv[++i];
            } else if (c == '"') {
                inQuote = false;
            }
        } else if (c == ',') {
            // Empty tokens are dropped: "b1,,b2" gives two. Blanks are not trimmed, so a token
            // that starts with one matches no case below and is ignored.
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            // A quote opens a string just at the start of a token; elsewhere it is an ordinary
            // character.
            if (c == '"' && token.empty()) inQuote = true;
            token += c;
        }
    }
    if (!token.empty()) tokens.push_back(token);

    // No empty token was stored, so t[0] exists. For example, us1,b2,"a" writes the bytes 01 00 02
    // 61 00.
    for (const std::string& t : tokens) {
        const char* rest = t.c_str() + 1;
        switch (t[0]) {
            case '"': {
                std::string text;
                std::string inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string();
                for (std::size_t i = 0; i < inner.size(); ++i) {
                    if (inner[i] != '\\' || i + 1 >= inner.size()) {
                        text += inner[i];
                        continue;
                    }
                    char e = inner[++i];
                    switch (e) {
                        case '"': text += '"'; break;
                        case '\\': text += '\\'; break;
                        case 'b': text += '\b'; break;
                        case 'n': text += '\n'; break;
                        case 'r': text += '\r'; break;
                        default: break;  // unknown escape: both characters dropped
                    }
                }
                // Like the other writes in this loop it passes false, so parsing records no new
                // tokens.
                WriteString(text, false);
                break;
            }
            case 'I': {
                _LARGE_INTEGER v;
                v.QuadPart = std::strtoll(rest, nullptr, 10);
                WriteLargeInteger(v, false);
                break;
            }
            case 'b':
                // Keeps the low 8 bits: "b300" writes 44.
                WriteByte(static_cast<unsigned char>(static_cast<unsigned short>(std::strtoul(rest, nullptr, 10))), false);
                break;
            case 't': WriteBool(true, false); break;
            case 'f': WriteBool(false, false); break;
            case 'l':
                WriteULong(static_cast<unsigned int>(static_cast<int>(std::strtol(rest, nullptr, 10))), false);
                break;
            case 's':
                // A negative number is stored in two's complement: "s-1" writes FF FF.
                WriteUShort(static_cast<unsigned short>(static_cast<short>(std::strtol(rest, nullptr, 10))), false);
                break;
            case 'u':
                // The second letter selects the width, 4 bytes for "ul" and 2 for "us"; the digits
                // start after it.
                if (t.size() >= 2 && t[1] == 'l')
                    WriteULong(static_cast<unsigned int>(std::strtoul(rest + 1, nullptr, 10)), false);
                else if (t.size() >= 2 && t[1] == 's')
                    WriteUShort(static_cast<unsigned short>(std::strtoul(rest + 1, nullptr, 10)), false);
                break;
            default: break;
        }
    }
    mReadPos = kHeaderSize;
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

constexpr mode_t kStoredFileMode = 0700;

// Writes all n bytes; false when the file took fewer.
bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        // A signal can interrupt the call before a byte is written; the same bytes are then tried
        // again.
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 is a failure too, because retrying could loop forever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to n bytes; the number read (short only at end of file or on an error).
std::size_t ReadAll(int fd, unsigned char* p, std::size_t n, bool& failed) {
    std::size_t done = 0;
    failed = false;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

// Creates or truncates a stored file. The daemon writes as root into user-owned directories,
// so a symbolic link put in the file's place is never followed.
// A read that returned nothing; loading goes on.
void ReportEmptyRead(bool failed, int line) {
    if (failed)
        logger.Write(Log::ERR, "fread error in file %s at line %d", __FILE__, line);
    else
        logger.Write(Log::WARNING, "fread read 0 bytes and feof is true in file %s at line %d", __FILE__, line);
}

// Hands the file to the user named by "USER" (else "USERNAME") through its descriptor.
void HandToUser(int fd, const std::string& path) {
    const char* user = std::getenv("USER");
    if (user == nullptr || *user == '\0')
        user = std::getenv("USERNAME");
    int uid = 0;
    int gid = 0;
    // Without a known user the file quietly keeps its present owner.
    if (user == nullptr || *user == '\0' || !OsUtils::GetUserGroupId(user, uid, gid))
        return;
    if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        logger.Write(Log::ERR, "chown failed for [%s] in file %s at line %d", path.c_str(), __FILE__, __LINE__);
}

// Release hands over the bare descriptor, which the caller has to close.
int OpenForWriting(const std::string& path) {
    // Stored files may lie in a user's folder: no link on the way is followed, and only a
    // regular file is written.
    return UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, kStoredFileMode).Release();
}

}  // namespace

bool Binary::WriteDataToFile(const std::string& path) {
    int fd = OpenForWriting(path);
    if (fd < 0) {
        logger.Write(Log::ERR, "Error in Binary::WriteDataToFile, file %s", path.c_str());
        return true;  // nothing was written
    }
    // Writes the payload without the header. Like UnPackToFile, the method returns true on
    // failure.
    bool ok = WriteAll(fd, myData + kHeaderSize, GetDataSize());
    // The block counts as fully read afterwards, so ReadAvail gives 0.
    mReadPos = GetTotalSize();
    // The mode passed at opening is reduced by the umask and does not affect an existing file, so
    // it is set again here. The call stands before "&& ok" so that it runs even after a failed
    // write.
    ok = (::fchmod(fd, kStoredFileMode) == 0) && ok;
    // Some write errors are first reported when the file is closed, so this result counts too.
    ok = (::close(fd) == 0) && ok;
    return mError || !ok;
}

bool Binary::UnPackToFile(const std::string& path) {
    std::string directory;
    if (BaseOsUtils::GetDirectoryPart(path, directory) && !directory.empty()) {
        // A failure is just logged; the open that follows decides whether the file can be written.
        if (!OsUtils::MakeDir(directory, kStoredFileMode))
            logger.Write(Log::ERR, "Unable to create path %s", directory.c_str());
    }
    int fd = OpenForWriting(path);
    if (fd < 0) return true;  // reported as a failure: nothing was written
    // From version 2 on the file holds the complete block, which PackFromFile recognises by its
    // length field. Older versions store the payload alone.
    bool whole = GetVersion() >= 2;
    const unsigned char* from = whole ? myData : myData + kHeaderSize;
    std::size_t n = whole ? GetTotalSize() : GetDataSize();
    bool ok = WriteAll(fd, from, n);
    mReadPos = GetTotalSize();
    ok = (::fchmod(fd, kStoredFileMode) == 0) && ok;
    // Works on the open descriptor, so it has to come before the close. Its failure is logged and
    // does not change the result.
    HandToUser(fd, path);
    ok = (::close(fd) == 0) && ok;
    return mError || !ok;
}

bool Binary::PackFromFile(const std::string& path) {
    int fd = UserTree::OpenFile(path, O_RDONLY).Release();
    // The old payload is dropped even if the file cannot be opened. Unlike the two writers, this
    // method returns true on success.
    Clear();
    if (fd < 0) {
        ErrorMessage error;
        logger.Write(Log::WARNING, "Binary::PackFromFile %s FAILED TO OPEN FILE: Err: %d Mssg: %ls",
                     path.c_str(), static_cast<int>(error.GetCode()), error.c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    unsigned long long size = static_cast<unsigned long long>(st.st_size);
    if (size > mMaximumBinarySize) {
        logger.Write(Log::ERR, "Binary::PackFromFile -- file is larger (%d) than mMaximumBinarySize %d\n",
                     static_cast<int>(size), static_cast<int>(mMaximumBinarySize));
        ::close(fd);
        return false;
    }
    unsigned char first[4] = {};
    bool failed = false;
    // An empty file is reported, but loading goes on and ends with an empty block of length 8.
    if (ReadAll(fd, first, 4, failed) == 0) ReportEmptyRead(failed, __LINE__);
    ::lseek(fd, 0, SEEK_SET);
    // The file is taken as a complete block when its first four bytes equal its size: 20 bytes
    // starting 14 00 00 00 load as they are. With any other start they become the payload of a
    // 28-byte block.
    bool wholeBlock = size >= kHeaderSize && tav::LoadLE32(first) == size;
    unsigned long long total = wholeBlock ? size : size + kHeaderSize;
    // The added header can push the total over the maximum although the file passed the check
    // above; the load is then refused here.
    if (!ResizeMyData(total, total)) {
        ::close(fd);
        return false;
    }
    if (ReadAll(fd, wholeBlock ? myData : myData + kHeaderSize, size, failed) == 0)
        ReportEmptyRead(failed, __LINE__);
    // Sets the length, which a bare payload does not bring along, and marks the loaded bytes as in
    // use. Flags and version come from the file for a complete block and otherwise stay as they
    // were.
    SetTotalSize(static_cast<unsigned int>(total));
    mReadPos = kHeaderSize;
    ::close(fd);
    return true;
}
