/*
 * Folds the bytes one by one into a local 32-bit value and stores it in Value at the end, so each
 * call starts afresh.
 */
#include "JenkinsHash.h"

bool JenkinsHash::Compute(const char* bytes, int length)
{
    // Unsigned, so sums wrap modulo 2^32; a byte 0x80 adds 0xFFFFFF80.
    uint32_t h = 0;
    for (int i = 0; i < length; ++i) {
        // Sign-extended on purpose: see the header.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
        h += h << 10;
        h ^= h >> 6;
    }
    if (length >= 1) {
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
    }
    Value = h;
    return true;
}

void JenkinsHash::DebugPrint(std::ostream& os, std::string prefix) const
{
    os << prefix << "JenkinsHash" << '\n' << prefix << "Value = " << Value << '\n';
}
