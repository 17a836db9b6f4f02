#pragma once
// One certificate as bytes with a tag for their encoding (1 = DER, 0 = not set), with Base64
// and PEM text forms. Carries certificates in signed messages, out of the registry's JSON
// replies and to and from PEM files.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class Binary;

class EncodedCert {
public:
    static constexpr uint32_t kEncodingDer = 1;
    // Largest certificate accepted from a packed block.
    static constexpr uint32_t kMaxPackedLength = 8191;
    // Longest PEM line read from a file.
    static constexpr size_t kMaxPemLine = 2047;

    EncodedCert();
    EncodedCert(uint32_t encoding, const unsigned char* bytes, uint32_t length);
    EncodedCert(const EncodedCert&) = default;
    EncodedCert& operator=(const EncodedCert&) = default;
    virtual ~EncodedCert();

    void PutCert(uint32_t encoding, const unsigned char* bytes, uint32_t length);
    bool operator==(const EncodedCert& other) const;

    // u32 encoding, u32 length, the bytes.
    void Pack(Binary& out) const;
    // True on failure; the certificate is then empty.
    bool UnPack(Binary& in);

    // Decodes PEM or Base64 text (JSON escapes allowed); false, bytes unchanged, on bad text.
    bool PutBase64(const std::string& text);
    // Base64 with a newline after every 64 characters when more follow.
    std::string GetBase64() const;
    // The PEM block, without a newline after its last line.
    std::string GetFile() const;
    bool SaveToFile(const std::string& path) const;
    bool LoadFromFile(const std::string& path);

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    uint32_t GetEncoding() const { return encoding; }
    const unsigned char* GetData() const { return data.empty() ? nullptr : data.data(); }
    uint32_t GetDataLength() const { return dataLength; }

private:
    uint32_t encoding = 0;
    std::vector<unsigned char> data;
    uint32_t dataLength = 0;
};
