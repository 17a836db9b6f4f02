/*
 * Computes MD5 digests over data that arrives in pieces of any size. Input collects in a 64-byte
 * buffer, and each full buffer is folded into the four state words; finishing adds the padding and
 * bit length, and the state is then printed as hex. Reading a digest works on a state that is put
 * back afterwards, so partial digests can be taken while hashing goes on. The static functions
 * wrap this cycle for memory, packed blocks and files, with the file variants ending in one shared
 * read loop.
 */
#include "Md5Hash.h"

#include "Binary.h"
#include "Log.h"
#include "OsUtils.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace {

// File digests read the file in pieces of this size.
constexpr std::size_t kFilePieceSize = 1024;
// A progress mark is stored each time another quarter of the file has been hashed.
constexpr double kMarkStep = 0.25;

constexpr std::uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Per-step shift amounts and constants of RFC 1321.
constexpr unsigned int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The count must stay within 1 to 31, because a count of 0 would shift a 32-bit value by 32, which
// is undefined. The table's counts run from 4 to 23.
std::uint32_t RotateLeft(std::uint32_t x, unsigned int n)
{
    return (x << n) | (x >> (32 - n));
}

}  // namespace

Md5Hash::Md5Hash() : mBuffer{}, mBuffered(0), mTotal(0)
{
    std::memcpy(mState, kInit, sizeof(mState));
}

Md5Hash::~Md5Hash() = default;

// Folds exactly 64 bytes into mState. The buffered and total counts are left to the callers.
void Md5Hash::Transform(const unsigned char* block)
{
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Assembling each word byte by byte, lowest first, gives the same digest on hosts of
        // either byte order and needs no alignment of the block.
        m[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    for (unsigned int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        unsigned int g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round visits the 16 words in a different order: step 16 reads word 81 % 16 = 1,
            // step 32 word 101 % 16 = 5, and step 48 word 336 % 16 = 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Computed before the registers shift, since it needs the old a and b. The sums rely on
        // unsigned wraparound modulo 2^32.
        const std::uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
}

// Keeps mBuffered below 64 between calls. For example, 100 bytes fed to a fresh object fill and
// transform one block and leave 36 buffered, with mTotal at 64.
void Md5Hash::AddData(const unsigned char* data, unsigned long long length)
{
    while (length > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<unsigned long long>(length, sizeof(mBuffer) - mBuffered));
        std::memcpy(mBuffer + mBuffered, data, take);
        mBuffered += static_cast<std::uint32_t>(take);
        data += take;
        length -= take;
        if (mBuffered == sizeof(mBuffer)) {
            Transform(mBuffer);
            // mTotal counts transformed bytes only; those still waiting in the buffer are added
            // when the hash is completed.
            mTotal += sizeof(mBuffer);
            mBuffered = 0;
        }
    }
}

void Md5Hash::CompleteHash()
{
    // The length must be taken before padding, which is not part of the message.
    mTotal += mBuffered;
    const std::uint64_t bits = mTotal * 8;
    mBuffer[mBuffered++] = 0x80;
    // The last 8 bytes are reserved for the length. With 55 bytes buffered, the marker makes 56
    // and one block is enough; with 56 it makes 57, so this block is zero-filled and the length
    // goes into another one.
    if (mBuffered > sizeof(mBuffer) - 8) {
        std::memset(mBuffer + mBuffered, 0, sizeof(mBuffer) - mBuffered);
        Transform(mBuffer);
        mBuffered = 0;
    }
    std::memset(mBuffer + mBuffered, 0, sizeof(mBuffer) - 8 - mBuffered);
    for (int i = 0; i < 8; ++i) {
        // The bit count is stored lowest byte first, like the message words.
        mBuffer[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    Transform(mBuffer);
    mBuffered = 0;
}

// Prints each word lowest byte first, so 0x67452301 becomes "01234567". The result is the digest
// only once CompleteHash has run.
std::string Md5Hash::HexDigest() const
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint32_t word : mState) {
        for (int i = 0; i < 4; ++i) {
            const unsigned int byte = (word >> (8 * i)) & 0xff;
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

void Md5Hash::GetHash(std::string& out)
{
    // Completing overwrites the state, buffer and counts, so the whole object is copied first and
    // restored afterwards; without that, later AddData calls would continue from the padded state.
    const Md5Hash saved(*this);
    CompleteHash();
    out = HexDigest();
    *this = saved;
}

// The field order must match Unpack. Buffered bytes are written as they stand, so hashing can
// resume in the middle of a block.
void Md5Hash::Pack(Binary& out)
{
    for (std::uint32_t word : mState) {
        out.WriteULong(word, false);
    }
    out.WriteBytes(mBuffer, sizeof(mBuffer), false);
    out.WriteULong(mBuffered, false);
    out.WriteULongLong(mTotal, false);
}

// Returns true on failure, the opposite of the Md5 functions.
bool Md5Hash::Unpack(Binary& in)
{
    try {
        // Fields are read into locals first, so an exception or a rejected count leaves this
        // object unchanged.
        std::uint32_t state[4];
        unsigned char buffer[sizeof(mBuffer)];
        unsigned int buffered = 0;
        unsigned long long total = 0;
        for (std::uint32_t& word : state) {
            unsigned int v = 0;
            in.ReadULong(v);
            word = v;
        }
        in.ReadBytes(buffer, sizeof(buffer));
        in.ReadULong(buffered);
        in.ReadULongLong(total);
        // A buffered count beyond the buffer would make the next AddData write past it.
        if (buffered >= sizeof(mBuffer)) {
            logger.Write(Log::ERR, "Md5Hash::Unpack buffered count %u out of range", buffered);
            return true;
        }
        std::memcpy(mState, state, sizeof(mState));
        std::memcpy(mBuffer, buffer, sizeof(mBuffer));
        mBuffered = buffered;
        mTotal = total;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in Md5Hash::Unpack");
        return true;
    }
    return in.GetError();
}

bool Md5Hash::Md5(const unsigned char* data, unsigned long length, std::string& out)
{
    Md5Hash hash;
    hash.AddData(data, length);
    hash.GetHash(out);
    return true;
}

bool Md5Hash::Md5(const Binary& block, std::string& out)
{
    Md5Hash hash;
    const unsigned int total = block.GetTotalSize();
    if (total > 0) {
        hash.AddData(block.GetData(), total);
    }
    hash.GetHash(out);
    return true;
}

bool Md5Hash::Md5(const std::string& path, unsigned long long size,
                  std::map<unsigned long long, std::string>& marks)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return false;
    }
    Md5Hash hash;
    std::vector<unsigned char> piece(kFilePieceSize);
    unsigned long long done = 0;
    // With a size of 0 the loop, and its division by size, is skipped, and the digest of no data
    // is stored under key 0.
    while (done < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<unsigned long long>(kFilePieceSize, size - done));
        file.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(want));
        // A short read ends the loop without hashing that piece; the key of the final mark tells
        // how many bytes were covered.
        if (static_cast<std::size_t>(file.gcount()) != want) {
            break;
        }
        hash.AddData(piece.data(), want);
        done += want;
        const double fraction = static_cast<double>(done) / static_cast<double>(size);
        // The number of marks already stored selects the next threshold, so entries present at the
        // call count too. For 4096 bytes and an empty map, 1024 gives 0.25, which is not above
        // 0.25; marks follow at 2048, 3072 and 4096.
        if (fraction > static_cast<double>(marks.size() + 1) * kMarkStep) {
            std::string text;
            hash.GetHash(text);
            marks[done] = text;
            logger.Write(Log::DEBUG1, "[MD5] computed %lf partial hash %s for %lld bytes of file %s",
                         fraction, text.c_str(), static_cast<long long>(done), path.c_str());
        }
    }
    std::string text;
    hash.GetHash(text);
    // Leaves the map as it is when the loop already stored a mark at this byte count, as in the
    // 4096-byte case.
    marks.emplace(done, text);
    logger.Write(Log::DEBUG1, "[MD5] computed complete  hash %s for %lld bytes of file %s", text.c_str(),
                 static_cast<long long>(done), path.c_str());
    return true;
}

bool Md5Hash::Md5(const std::string& path, std::map<unsigned long long, std::string>& marks)
{
    // The size is taken once, before reading, so bytes appended later are not hashed.
    return Md5(path, static_cast<unsigned long long>(OsUtils::GetFSize(path)), marks);
}

bool Md5Hash::Md5(const std::string& path, unsigned long long size, std::string& out)
{
    std::map<unsigned long long, std::string> marks;
    if (!Md5(path, size, marks)) {
        return false;
    }
    if (!marks.empty()) {
        // The map is ordered by byte count, so its last entry is the digest of everything read;
        // the earlier marks are dropped.
        out = marks.rbegin()->second;
    }
    return true;
}

bool Md5Hash::Md5(const std::string& path, std::string& out)
{
    return Md5(path, static_cast<unsigned long long>(OsUtils::GetFSize(path)), out);
}
