#pragma once
// AES-CBC encryption of many independent messages at once, each in place and from a zero IV:
// exactly the bytes one EVP update per message (AES-128-CBC or AES-256-CBC, padding off) gives.
//
// CBC encryption of one message is a chain: every block waits for the cipher block before it,
// that is for all the AES rounds of the block before (about 40 cycles for AES-128, 56 for
// AES-256), while the processor could run several rounds per cycle. Here up to Lanes() chains
// run side by side, one block of each per step, so that wait is paid once per step for all of
// them. A chain that ends takes up the next message at once, so messages of mixed lengths keep
// the lanes full.
//
// The kernel is chosen once, at first use, from the processor's instructions: 16 chains in
// 256-bit VAES registers (with the AVX-512 register file), 8 chains in AES-NI registers, or
// none, when the caller keeps OpenSSL's EVP path.
//
// Thread use: Encrypt and Expand are pure functions of their arguments, callable from any
// thread. Select is for tests and benchmarks, before the threads that encrypt start.

#include <cstddef>
#include <span>

class AesCbcBatch {
public:
    enum class Kernel { None, AesNi, Vaes };

    static constexpr std::size_t kBlockSize = 16;
    static constexpr unsigned kMaxRounds = 14;

    // The round keys of one AES key, laid out as the AES instructions take them. Whoever holds
    // one wipes it (OPENSSL_cleanse) before freeing it.
    struct Schedule {
        alignas(32) unsigned char roundKeys[(kMaxRounds + 1) * kBlockSize];
        unsigned rounds;  // 10 (AES-128) or 14 (AES-256)
    };

    // One message: length a whole number of blocks (0 allowed), enciphered in place.
    struct Message {
        unsigned char* data;
        std::size_t length;
    };

    // The kernel in use, and the best this processor has.
    static Kernel Selected();
    static Kernel Best();
    // Uses kernel k from now on; refused (false, nothing changed) when the processor lacks it.
    static bool Select(Kernel k);
    // Chains run side by side by the selected kernel (1 for None).
    static unsigned Lanes();
    static const char* Name(Kernel k);

    // The round keys of a 128- or 256-bit key; false for another size or on a processor
    // without AES instructions (Best() is None).
    static bool Expand(const unsigned char* key, unsigned keyBits, Schedule& out);
    // Enciphers every message in place with one key, each from a zero IV, with the selected
    // kernel (the best one when None is selected: a schedule exists, so the processor has one).
    // A message that is not a whole number of blocks is left as it is.
    static void Encrypt(const Schedule& key, std::span<const Message> messages);
};
