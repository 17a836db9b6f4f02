#pragma once
// The processor's instructions that the batch ciphers and digests choose their kernels by, and
// whether the operating system saves the registers those instructions use. Read once (cpuid,
// xgetbv); all false on other processors.

struct X86Features {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool aes = false;
    bool sha = false;
    bool avx2 = false;
    bool avx512f = false;
    bool avx512vl = false;
    bool vaes = false;
    // The system saves the SSE and AVX state (XCR0 bits 1 and 2) ...
    bool avxState = false;
    // ... and the opmask and the upper and extra vector registers (XCR0 bits 5, 6 and 7).
    bool avx512State = false;

    // AVX-512 (F, VL) with AVX2, its 32 registers saved by the system.
    bool Avx512Usable() const { return avxState && avx512State && avx2 && avx512f && avx512vl; }
};

const X86Features& ReadX86Features();
