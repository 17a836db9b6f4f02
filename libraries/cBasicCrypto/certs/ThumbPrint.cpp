/*
 * Keeps a digest as an owned byte buffer with its algorithm name, and copies, compares, packs and
 * prints it. Everything rests on one invariant: hashLength is either 0 or the exact size of the
 * buffer in hash, so loops and copies run on hashLength without testing the pointer. Pack and
 * UnPack must keep the same field order.
 */
#include "ThumbPrint.h"

#include "Binary.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
std::string HexByte(unsigned char b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x ", b);
    return buf;
}
}  // namespace

ThumbPrint::ThumbPrint() = default;

ThumbPrint::ThumbPrint(const std::string& algorithm, unsigned int length, const unsigned char* bytes)
    : hashAlgorithm(algorithm)
{
    // A zero length or null bytes gives an empty digest that still keeps its algorithm name.
    if (length > 0 && bytes != nullptr) {
        hash = std::make_unique<unsigned char[]>(length);
        std::memcpy(hash.get(), bytes, length);
        hashLength = length;
    }
}

ThumbPrint::ThumbPrint(const ThumbPrint& other) : ThumbPrint(other.hashAlgorithm, other.hashLength, other.hash.get())
{
}

ThumbPrint& ThumbPrint::operator=(const ThumbPrint& other)
{
    if (this != &other) {
        // Copying first means a failed allocation leaves this object unchanged; the old buffer is
        // freed with the temporary.
        ThumbPrint copy(other);
        hashAlgorithm.swap(copy.hashAlgorithm);
        hashLength = copy.hashLength;
        hash.swap(copy.hash);
    }
    return *this;
}

ThumbPrint::~ThumbPrint() = default;

bool ThumbPrint::operator==(const ThumbPrint& other) const
{
    if (hashAlgorithm != other.hashAlgorithm || hashLength != other.hashLength)
        return false;
    // Two empty digests match here, so memcmp isn't given their null pointers.
    return hashLength == 0 || std::memcmp(hash.get(), other.hash.get(), hashLength) == 0;
}

std::string ThumbPrint::GetStr() const
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(hashLength * 2);
    for (uint32_t i = 0; i < hashLength; ++i) {
        // High nibble first: 0x3f gives "3f".
        s.push_back(digits[hash[i] >> 4]);
        s.push_back(digits[hash[i] & 0xf]);
    }
    return s;
}

void ThumbPrint::Pack(Binary& out) const
{
    out.WriteString(hashAlgorithm, false);
    out.WriteULong(hashLength, false);
    if (hashLength > 0)
        out.WriteBytes(hash.get(), hashLength, false);
}

bool ThumbPrint::UnPack(Binary& in)
{
    hash.reset();
    hashLength = 0;
    try {
        in.ReadString(hashAlgorithm);
        uint32_t length = 0;
        in.ReadULong(length);
        // Checked before allocating, so a damaged length cannot request a huge buffer. Zero fails
        // too, so what Pack writes for an empty digest is reported as a failure.
        if (length < 1 || length > kMaxPackedHashLength)
            return true;
        auto bytes = std::make_unique<unsigned char[]>(length);
        in.ReadBytes(bytes.get(), length);
        hash = std::move(bytes);
        hashLength = length;
        return false;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "ThumbPrint::UnPack Binary exception");
        hash.reset();
        hashLength = 0;
        return true;
    }
}

void ThumbPrint::DebugPrint(std::ostream& os) const
{
    os << "ThumbPrint:" << '\n';
    os << "hashAlgorithm = " << hashAlgorithm << '\n';
    os << "hashLength = " << hashLength << '\n';
    os << "hash = ";
    for (uint32_t i = 0; i < hashLength; ++i) {
        // Ten bytes a row; later rows start with the 1-based position of their first byte, so i =
        // 10 prints "0011".
        if (i > 0 && i % 10 == 0) {
            char num[16];
            std::snprintf(num, sizeof num, "%04u   ", i + 1);
            os << '\n' << num;
        }
        os << HexByte(hash[i]);
    }
    os << '\n';
}

std::ostream& operator<<(std::ostream& os, const ThumbPrint& tp)
{
    os << "ThumbPrint:" << '\n';
    os << "  Hash Algorithm: " << tp.hashAlgorithm << '\n';
    os << "  Hash Length:    " << tp.hashLength << '\n';
    os << "  Hash:           ";
    for (uint32_t i = 0; i < tp.hashLength; ++i) {
        // Eight bytes a row, indented 18 columns to line up under the first.
        if (i > 0 && i % 8 == 0)
            os << '\n' << std::string(18, ' ');
        os << HexByte(tp.hash[i]);
    }
    os << '\n';
    return os;
}
