#pragma once
// Cryptographic random bytes and 32-bit random values from OpenSSL's RAND_bytes.

class Rand {
public:
    // Fills the buffer; true when the generator reported success.
    static bool Random(unsigned char* buffer, unsigned long length);
    // One fresh non-predictable 32-bit value; true when its draw succeeded.
    static bool Rand_s(unsigned int* value);
};
