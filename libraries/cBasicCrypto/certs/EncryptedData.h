#pragma once
// At-rest encryption of a block of clear data under a named symmetric key of the key store
// (MacKeyStore), and its text file form.
//
// Clear block payload (little-endian): u16 front pad length F (= key bits / 8), u16 back pad
// length B (0 .. F-1, making F + N + B a multiple of F), u32 data length N, F random bytes, the
// N data bytes, B zero bytes.
// Encrypted block payload: key name + NUL, u32 key bits, u16 F, u16 B, u32 M, the AES-CBC
// ciphertext (all-zero IV, PKCS#7 padding) of front pad + data + back pad, F + B + M bytes long,
// u32 digest length (32), SHA-256 of the N data bytes.
// File form: the BinaryHexText form of the encrypted block and nothing else.
//
// One object is used by one thread at a time; objects share nothing but the key store.

#include "Binary.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class EncryptedData {
public:
    // Empty blocks, no key, key bits 0: for reading a file.
    EncryptedData();
    // Stores name and bits and loads the key (InitKey); the caller checks KeyLoaded().
    EncryptedData(const std::string& keyName, int keyBits);
    ~EncryptedData();
    EncryptedData(const EncryptedData&) = delete;
    EncryptedData& operator=(const EncryptedData&) = delete;

    // Loads the named key from the key store, creating it first when the store has none.
    bool InitKey();
    static bool GetKeyFromKeyStore(std::string keyName, unsigned int keyBits,
                                   std::vector<unsigned char>& key);
    static bool CreateAndSaveKeyToKeyStore(std::string keyName, unsigned int keyBits,
                                           std::vector<unsigned char>& key);
    // True when the key store holds a 256-bit key of that name.
    static bool KeyInstalled(const std::string& keyName);
    // Touches nothing and returns false: keys are removed with MacKeyStore::DeleteKey.
    static bool DeleteKey(const std::string& keyName);

    // Replaces the clear block with the framed data; always true.
    bool PutClearData(const unsigned char* data, unsigned int length);
    // Null buffer: length = N, true. Otherwise copies N bytes when length >= N (length = N, true);
    // false with length unchanged when the buffer is too small.
    bool GetClearData(unsigned char* buffer, unsigned int& length);
    bool EncryptData();
    bool DecryptData();
    bool SaveToFile(const std::string& path);
    bool LoadFromFile(const std::string& path);
    void DebugPrint(std::ostream& out, std::string prefix);

    bool KeyLoaded() const { return !mKey.empty(); }
    int GetKeyLength() const { return mKeyLength; }
    const std::string& GetKeyName() const { return mKeyName; }
    const Binary& GetEncryptedBlock() const { return mEncryptedData; }

    static constexpr unsigned int kDigestLength = 32;  // SHA-256
    static constexpr unsigned int kCipherBlock = 16;   // AES
    static constexpr std::size_t kFileReadPiece = 250;

private:
    Binary mClearData;
    Binary mEncryptedData;
    std::vector<unsigned char> mKey;  // the loaded key; empty while none is loaded
    int32_t mKeyLength = 0;
    std::string mKeyName;
};
