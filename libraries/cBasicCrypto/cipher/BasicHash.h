#pragma once
// MD5, SHA-1 and SHA-256 digests of memory, of a Binary block or of a file, as raw bytes or as
// lower-case hexadecimal text, through OpenSSL's EVP digests looked up by name.
// All operations are static and keep no shared state besides the looked-up digest objects.

#include <string>

class Binary;

class BasicHash {
public:
    // 1 selects SHA-1, 256 selects SHA-256; any other value is treated as SHA-1.
    enum ShaAlg : unsigned { Sha1 = 1, Sha256 = 256 };

    // Hex text of the MD5 of the whole block, header included.
    static bool MD5(const Binary& block, std::string& hex);
    static bool MD5(const unsigned char* data, unsigned long length, std::string& hex);
    // Hex text of the MD5 of a file's contents.
    static bool MD5(const std::string& path, std::string& hex);
    static bool MD5Equals(const Binary& block, const std::string& expected);
    static bool MD5Equals(const std::string& path, const std::string& expected);

    // Hex text of a file's digest.
    static bool Sha(ShaAlg alg, const std::string& path, std::string& hex);
    static bool SHA1(const std::string& path, std::string& hex);
    static bool SHA256(const std::string& path, std::string& hex);
    static bool SHA1Equals(const std::string& path, const std::string& expected);
    static bool SHA256Equals(const std::string& path, const std::string& expected);

    // Raw digest of memory into a new 64-byte array that the caller frees with delete[];
    // digestLength gets 20 or 32. On failure *digest is left as it was.
    static bool Sha(ShaAlg alg, const unsigned char* data, unsigned long length,
                    unsigned char** digest, unsigned long* digestLength);
    static bool SHA1(const unsigned char* data, unsigned long length,
                     unsigned char** digest, unsigned long* digestLength);
    static bool SHA256(const unsigned char* data, unsigned long length,
                       unsigned char** digest, unsigned long* digestLength);
};
