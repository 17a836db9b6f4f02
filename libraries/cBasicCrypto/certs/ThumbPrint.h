#pragma once
// A certificate digest together with the name of its algorithm as OpenSSL knows it
// ("sha1" or "sha256"). Identifies certificates in the cache, the trusted-root test and the
// revocation check.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

class Binary;

class ThumbPrint {
public:
    // Largest digest accepted from a packed thumbprint.
    static constexpr uint32_t kMaxPackedHashLength = 256;

    ThumbPrint();
    ThumbPrint(const std::string& algorithm, unsigned int length, const unsigned char* bytes);
    ThumbPrint(const ThumbPrint& other);
    ThumbPrint& operator=(const ThumbPrint& other);
    virtual ~ThumbPrint();

    // Same name (case-sensitive), same length, same bytes.
    bool operator==(const ThumbPrint& other) const;
    bool operator!=(const ThumbPrint& other) const { return !(*this == other); }

    // Every byte as two lower-case hex digits, no separators.
    std::string GetStr() const;

    // Name and NUL, u32 length, the bytes.
    void Pack(Binary& out) const;
    // True on failure; a length outside 1..256 or a damaged block leaves it without bytes.
    bool UnPack(Binary& in);

    virtual void DebugPrint(std::ostream& os) const;

    std::string hashAlgorithm;
    uint32_t hashLength = 0;
    std::unique_ptr<unsigned char[]> hash;
};

std::ostream& operator<<(std::ostream& os, const ThumbPrint& tp);
