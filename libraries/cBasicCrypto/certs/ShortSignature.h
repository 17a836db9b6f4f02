#pragma once
// A detached signature over a byte range: the signature bytes and the name of the hash
// algorithm. Signing and verifying accept only "sha256"; "sha1" is what old peers send.

#include <openssl/evp.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class Binary;
class CertificateInfo;

class ShortSignature {
public:
    // Longest signature accepted from a packed block.
    static constexpr uint16_t kMaxPackedLength = 8191;
    // Room for a freshly made signature; no key in use makes a longer one.
    static constexpr unsigned kSignBufferSize = 1024;
    // Blocks below this header version carry no algorithm name.
    static constexpr unsigned short kAlgorithmVersion = 7;

    explicit ShortSignature(const std::string& hashAlgorithm = "sha256");
    ShortSignature(const ShortSignature& other);
    ShortSignature& operator=(const ShortSignature& other);
    virtual ~ShortSignature();

    bool operator==(const ShortSignature& other) const;

    bool PutSignature(const unsigned char* bytes, uint16_t length);
    // Pairs of hexadecimal digits; an odd-length text is refused (false) and nothing changes.
    bool PutSignature(const std::string& hex);
    std::string GetSignature() const;

    void Pack(Binary& out) const;
    // False on success. A bad length raises Binary::Exception with the signature left empty.
    bool UnPack(Binary& in);
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    bool Sign(const unsigned char* bytes, uint32_t length, EVP_PKEY* privKey);
    bool Sign(const unsigned char* bytes, uint32_t length, const CertificateInfo& cert);
    bool Sign(const unsigned char* bytes, uint32_t length, const std::string& name, uint32_t certId,
              const std::string& storeName);
    bool Sign(const std::string& text, const std::string& name, uint32_t certId, const std::string& storeName);
    bool Sign(const Binary& block, const std::string& name, uint32_t certId, const std::string& storeName);
    bool Sign(const unsigned char* bytes, uint32_t length, const std::string& keyFile);

    bool Verify(const unsigned char* bytes, uint32_t length, EVP_PKEY* pubKey) const;
    bool Verify(const unsigned char* bytes, uint32_t length, const CertificateInfo& cert) const;
    bool Verify(const unsigned char* bytes, uint32_t length, const std::string& name, uint32_t certId) const;
    bool Verify(const unsigned char* bytes, uint32_t length, const std::string& name, uint32_t certId,
                const std::string& storeName) const;
    bool Verify(const std::string& text, const std::string& name, uint32_t certId,
                const std::string& storeName) const;
    bool Verify(const Binary& block, const std::string& name, uint32_t certId, const std::string& storeName) const;
    bool VerifyFromFile(const unsigned char* bytes, uint32_t length, const std::string& pemFile) const;

    static bool WriteEvpKeyToPEM(EVP_PKEY* pubKey, std::string& out);
    static bool ReadEvpKeyFromPEM(const std::string& pem, EVP_PKEY*& out);

    const unsigned char* GetData() const { return mSignature.empty() ? nullptr : mSignature.data(); }
    uint16_t GetLength() const { return mLength; }
    const std::string& GetHashAlgorithm() const { return mHashAlgorithm; }

private:
    std::vector<unsigned char> mSignature;
    uint16_t mLength = 0;
    std::string mHashAlgorithm;
};
