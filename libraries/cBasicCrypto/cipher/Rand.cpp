#include "Rand.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace {
// The last value handed out. Kept process-wide so that a failed draw never hands out the
// start value 0; relaxed atomics are enough as the generator itself is thread-safe.
std::atomic<unsigned int> gLastRand{0};

bool DrawU32(unsigned int& v)
{
    return RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1;
}
}  // namespace

bool Rand::Random(unsigned char* buffer, unsigned long length)
{
    // RAND_bytes takes an int count: feed longer buffers in pieces.
    while (length > 0) {
        int piece = static_cast<int>(std::min<unsigned long>(length, INT_MAX));
        if (RAND_bytes(buffer, piece) != 1)
            return false;
        buffer += piece;
        length -= static_cast<unsigned long>(piece);
    }
    return true;
}

bool Rand::Rand_s(unsigned int* value)
{
    unsigned int v = gLastRand.load(std::memory_order_relaxed);
    while (v == 0) {
        if (!DrawU32(v))
            v = 0;
    }
    bool ok = DrawU32(v);
    gLastRand.store(v, std::memory_order_relaxed);
    *value = v;
    return ok;
}
