/*
 * Queries the processor through cpuid and, where the system permits it, xgetbv, then keeps the
 * answer in a function-local static: the first caller pays for the reading, and later callers on
 * any thread get the same constant object.
 */
#include "X86Features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

__attribute__((target("xsave"))) X86Features Read()
{
    X86Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return f;
    f.sse2 = (d & (1u << 26)) != 0;
    f.ssse3 = (c & (1u << 9)) != 0;
    f.sse41 = (c & (1u << 19)) != 0;
    f.aes = (c & (1u << 25)) != 0;
    // Taken here because the leaf 7 query below overwrites c.
    const bool osxsave = (c & (1u << 27)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
        f.sha = (b & (1u << 29)) != 0;
        f.avx2 = (b & (1u << 5)) != 0;
        f.avx512f = (b & (1u << 16)) != 0;
        f.avx512vl = (b & (1u << 31)) != 0;
        f.vaes = (c & (1u << 9)) != 0;
    }
    // xgetbv faults where the system has not enabled it.
    if (osxsave) {
        const unsigned long long xcr0 = _xgetbv(0);
        // Both bits must be set: an XCR0 of 0x3 masks to 0x2, so avxState stays false.
        f.avxState = (xcr0 & 0x6) == 0x6;
        f.avx512State = (xcr0 & 0xe0) == 0xe0;
    }
    return f;
}

}  // namespace

const X86Features& ReadX86Features()
{
    static const X86Features features = Read();
    return features;
}

#else

const X86Features& ReadX86Features()
{
    static const X86Features features;
    return features;
}

#endif
