#pragma once
// SHA-256 (FIPS 180-4) of many independent messages at once: exactly the digests OpenSSL gives
// one message at a time.
//
// The SHA instructions run one message as a chain: each pair of rounds waits for the pair
// before it, while the processor could start the next pair of another message in the same
// cycles. Here Lanes() messages run side by side, their rounds interleaved, so that wait is
// paid once per step for all of them. A lane whose message ends takes up the next one, so
// messages of mixed lengths keep the lanes busy.
//
// The kernel is chosen once, at first use, from the processor's instructions: the SHA
// extensions with four lanes where AVX-512 gives the registers to hold them, else two, or
// none, when every digest is OpenSSL's.
//
// Thread use: Digest is a pure function of its arguments, callable from any thread. Select is
// for tests and benchmarks, before the threads that digest start.

#include <cstddef>
#include <span>

class Sha256Batch {
public:
    // None: OpenSSL, one message at a time. ShaNi1/2/4: the SHA extensions with 1, 2 or 4
    // messages interleaved; ShaNi4Wide: 4, with the AVX-512 register file for the instructions
    // around the rounds (on a processor that has it; the best there).
    enum class Kernel { None, ShaNi1, ShaNi2, ShaNi4, ShaNi4Wide };

    static constexpr std::size_t kDigestSize = 32;

    // One message and the place its digest goes (32 bytes; may not overlap the message).
    struct Message {
        const unsigned char* data;
        std::size_t length;
        unsigned char* digest;
    };

    // The kernel in use, and the best this processor has.
    static Kernel Selected();
    static Kernel Best();
    // Uses kernel k from now on; refused (false, nothing changed) when the processor lacks it.
    static bool Select(Kernel k);
    // Whether this processor runs kernel k.
    static bool Has(Kernel k);
    static const char* Name(Kernel k);

    // The digest of every message, with the selected kernel; false only when OpenSSL's digest
    // failed (the digests are then not to be used).
    static bool Digest(std::span<const Message> messages);
    // As Digest, with kernel k whatever is selected (k must be one the processor has).
    static bool DigestWith(Kernel k, std::span<const Message> messages);
};
