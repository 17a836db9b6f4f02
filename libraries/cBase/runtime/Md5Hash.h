#pragma once
// MD5 of RFC 1321, handed out as 32 lower-case hexadecimal characters. Used for short
// fingerprints of data (the web token, packed records, files), never for security.

#include <cstdint>
#include <map>
#include <string>

class Binary;

class Md5Hash {
public:
    Md5Hash();
    Md5Hash(const Md5Hash&) = default;
    Md5Hash& operator=(const Md5Hash&) = default;
    virtual ~Md5Hash();

    void AddData(const unsigned char* data, unsigned long long length);
    // The finishing step on the object itself; afterwards the state holds the digest.
    void CompleteHash();
    // The digest of the data fed so far; more data may be fed afterwards.
    void GetHash(std::string& out);

    // The running state: A, B, C, D, the 64 buffer bytes, the buffered count, the total count.
    void Pack(Binary& out);
    bool Unpack(Binary& in);

    static bool Md5(const unsigned char* data, unsigned long length, std::string& out);
    // The whole block, header included.
    static bool Md5(const Binary& block, std::string& out);
    // The first size bytes of a file, with the digests of leading parts at each further quarter
    // stored in marks under their byte counts; false when the file cannot be opened.
    static bool Md5(const std::string& path, unsigned long long size,
                    std::map<unsigned long long, std::string>& marks);
    static bool Md5(const std::string& path, std::map<unsigned long long, std::string>& marks);
    static bool Md5(const std::string& path, unsigned long long size, std::string& out);
    static bool Md5(const std::string& path, std::string& out);

private:
    void Transform(const unsigned char* block);
    std::string HexDigest() const;

    std::uint32_t mState[4];
    unsigned char mBuffer[64];
    std::uint32_t mBuffered;
    std::uint64_t mTotal;
};
