/*
 * Builds and splits integers one byte at a time with shifts, so results depend on neither the
 * host's byte order nor the pointer's alignment; nothing checks length, so the caller guarantees
 * the full width at p.
 */
#pragma once
// Loads and stores of fixed-width integers at unaligned byte positions. Message blocks carry
// little-endian fields; IP headers and addresses carry big-endian (network order) ones.

#include <cstdint>

namespace tav {

inline std::uint16_t LoadLE16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t LoadLE32(const unsigned char* p)
{
    // Widening to unsigned first matters: a promoted p[3] of 0x80 or more, shifted by 24, would
    // reach int's sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline std::uint64_t LoadLE64(const unsigned char* p)
{
    // The upper half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return std::uint64_t{LoadLE32(p)} | (std::uint64_t{LoadLE32(p + 4)} << 32);
}

inline void StoreLE16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void StoreLE32(unsigned char* p, std::uint32_t v)
{
    // The cast keeps the low eight bits, so 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void StoreLE64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint16_t LoadBE16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t LoadBE32(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void StoreBE16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void StoreBE32(unsigned char* p, std::uint32_t v)
{
    // Highest byte first: 0x7F000001 becomes 7F 00 00 01, the address 127.0.0.1.
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace tav
