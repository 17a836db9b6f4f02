/*
 * Frames clear data with pads, encrypts it with AES-CBC under a named key from the key store, and
 * reads the result back from a text file. To protect data, construct with a name and key size,
 * then call PutClearData, EncryptData and SaveToFile. To recover it, default-construct, then call
 * LoadFromFile, DecryptData and GetClearData. The two blocks are the state passed between these
 * steps: each step reads one block from its start and rebuilds the other. The key, its name and
 * its bit count belong together, and both cipher directions refuse to run when the key bytes do
 * not match the count.
 */
#include "EncryptedData.h"

#include <fcntl.h>

#include "BasicHash.h"
#include "Log.h"
#include "MacKeyStore.h"
#include "ProcessManager.h"
#include "Rand.h"
#include "UserFile.h"
#include "UserTree.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <unistd.h>

namespace {

// The largest text a file may hold: the hex form of the largest block, with room to spare.
constexpr std::size_t kMaxFileText = 2 * Binary::kDefaultMaximumBinarySize + 64;

// Sizes other than the three AES ones give null, which both cipher directions treat as failure. A
// default-constructed object, with key length 0, ends up here as well.
const EVP_CIPHER* CipherFor(int32_t bits) {
    switch (bits) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Lets the smart pointer free the context on each return path of RunCipher.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A byte buffer that is wiped before it is released.
class SecretBytes {
public:
    // The size is fixed at construction, so the vector never reallocates and leaves an unwiped
    // copy of its bytes behind.
    explicit SecretBytes(std::size_t n) : mBytes(n) {}
    ~SecretBytes() { OPENSSL_cleanse(mBytes.data(), mBytes.size()); }
    // Without copies there is just one buffer to wipe.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    unsigned char* data() { return mBytes.data(); }
    std::size_t size() const { return mBytes.size(); }

private:
    std::vector<unsigned char> mBytes;
};

// AES-CBC with an all-zero IV and PKCS#7 padding; out must hold inLen + 16 bytes.
bool RunCipher(bool encrypt, const EVP_CIPHER* cipher, const unsigned char* key,
               const unsigned char* in, std::size_t inLen, unsigned char* out, int& outLen) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    // EVP takes and returns int lengths, and encryption can add a whole padding block, so the
    // input must stay 16 bytes below the int limit.
    if (!ctx || inLen > static_cast<std::size_t>(INT32_MAX - EncryptedData::kCipherBlock))
        return false;
    const unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    int n1 = 0;
    int n2 = 0;
    // The final call writes behind what the update produced. When encrypting it emits the last
    // padded block; when decrypting it checks the padding, and that is where a wrong key normally
    // shows.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n1, in, static_cast<int>(inLen)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1)
        return false;
    outLen = n1 + n2;
    return true;
}

// BasicHash::Sha hands back an allocated digest that is freed here on success. Its length is
// compared before the copy because the caller's array holds exactly 32 bytes.
bool Sha256(const unsigned char* data, std::size_t length, unsigned char out[32]) {
    unsigned char* digest = nullptr;
    unsigned long digestLength = 0;
    if (!BasicHash::Sha(BasicHash::Sha256, data, length, &digest, &digestLength))
        return false;
    const bool ok = (digestLength == EncryptedData::kDigestLength);
    if (ok)
        std::memcpy(out, digest, EncryptedData::kDigestLength);
    delete[] digest;
    return ok;
}

// clear() alone would leave the key bytes in the vector's memory, so they are overwritten first.
void Wipe(std::vector<unsigned char>& key) {
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
    key.clear();
}

}  // namespace

EncryptedData::EncryptedData() = default;

EncryptedData::EncryptedData(const std::string& keyName, int keyBits)
    : mKeyLength(keyBits), mKeyName(keyName) {
    InitKey();
}

EncryptedData::~EncryptedData() {
    Wipe(mKey);
    mClearData.Clear();  // zeroes the clear payload
}

// The old key is wiped before anything else, so after a failure KeyLoaded() is false rather than
// true for a stale key. Creation is tried after any failed lookup, including one that failed on
// the key size.
bool EncryptedData::InitKey() {
    Wipe(mKey);
    if (mKeyName.empty()) {
        logger.Write(Log::ERR, "EncryptedData::InitKey failed for empty KeyName.");
        return false;
    }
    const auto bits = static_cast<unsigned int>(mKeyLength);
    if (GetKeyFromKeyStore(mKeyName, bits, mKey))
        return true;
    return CreateAndSaveKeyToKeyStore(mKeyName, bits, mKey);
}

bool EncryptedData::GetKeyFromKeyStore(std::string keyName, unsigned int keyBits,
                                       std::vector<unsigned char>& key) {
    std::string error;
    std::vector<unsigned char> found;
    if (!MacKeyStore::GetKey(keyName, found, error)) {
        logger.Write(Log::ERR, "EncryptedData::GetKeyFromKeyStore failed, MacKeyStore::GetKey failed: %s",
                     error.c_str());
        Wipe(found);
        return false;
    }
    // The remainder test matters because the division rounds down: 129 bits would otherwise match
    // a 16-byte key.
    if (found.size() != keyBits / 8 || keyBits % 8 != 0) {
        logger.Write(Log::ERR, "EncryptedData::GetKeyFromKeyStore failed (keyLength=%d size=%d): %s",
                     static_cast<int>(keyBits), static_cast<int>(found.size()), error.c_str());
        Wipe(found);
        return false;
    }
    // The caller's vector changes only now, after all checks. Wiping it before the swap means no
    // old key bytes pass into the local vector, which is not wiped on this path.
    Wipe(key);
    key.swap(found);
    return true;
}

bool EncryptedData::CreateAndSaveKeyToKeyStore(std::string keyName, unsigned int keyBits,
                                               std::vector<unsigned char>& key) {
    std::string error;
    if (!MacKeyStore::CreateAndSaveKey(keyName, keyBits, error)) {
        logger.Write(Log::ERR, "EncryptData::CreateAndSaveKeyToKeyStore failed: %s", error.c_str());
        return false;
    }
    // The new key is read back from the store, so it goes through the same size check as an
    // existing one.
    return GetKeyFromKeyStore(keyName, keyBits, key);
}

bool EncryptedData::KeyInstalled(const std::string& keyName) {
    std::string error;
    std::vector<unsigned char> key;
    // Only 32-byte keys count, so a key of another size is reported as not installed. The fetched
    // copy is wiped in either case.
    const bool ok = MacKeyStore::GetKey(keyName, key, error) && key.size() == 256 / 8;
    Wipe(key);
    return ok;
}

bool EncryptedData::DeleteKey(const std::string& /*keyName*/) {
    return false;
}

bool EncryptedData::PutClearData(const unsigned char* data, unsigned int length) {
    const unsigned int f = static_cast<unsigned int>(mKeyLength) / 8 & 0xffff;
    // The back pad brings the data up to a multiple of the front pad length. With a 256-bit key, f
    // is 32, and 45 data bytes need 32 - 13 = 19 more. For 64 bytes the inner term is 32, and the
    // outer remainder turns it into 0. The test for f == 0 prevents a division by zero when no key
    // length is set.
    const unsigned int b = (f == 0) ? 0 : (f - length % f) % f;
    mClearData.Clear();
    mClearData.ClearError();
    mClearData.WriteUShort(static_cast<unsigned short>(f), false);
    mClearData.WriteUShort(static_cast<unsigned short>(b), false);
    mClearData.WriteULong(length, false);
    // The cipher runs with a fixed IV, so this random front pad is what makes equal data encrypt
    // differently each time. It is at least one cipher block long for every supported key size.
    SecretBytes pad(f);
    Rand::Random(pad.data(), pad.size());
    mClearData.WriteBytes(pad.data(), f, false);
    if (length > 0 && data != nullptr)
        mClearData.WriteBytes(data, length, false);
    const std::vector<unsigned char> zeros(b, 0);
    mClearData.WriteBytes(zeros.data(), b, false);
    return true;
}

bool EncryptedData::GetClearData(unsigned char* buffer, unsigned int& length) {
    try {
        // Starting again at the first field lets a caller ask for the size with a null buffer and
        // then call a second time for the data.
        mClearData.SetReadPos(Binary::kHeaderSize);
        unsigned short f = 0;
        unsigned short b = 0;
        unsigned int n = 0;
        mClearData.ReadUShort(f);
        mClearData.ReadUShort(b);
        mClearData.ReadULong(n);
        if (buffer == nullptr) {
            length = n;
            return true;
        }
        // On entry the length is the capacity of the buffer; nothing is copied unless all of the
        // data fits.
        if (length < n)
            return false;
        mClearData.SetReadPos(mClearData.GetReadPos() + f);  // beyond the end: error flag
        mClearData.ReadBytes(buffer, n);
        length = n;
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in EncryptedData::GetClearData");
        return false;
    }
}

bool EncryptedData::EncryptData() {
    if (!KeyLoaded()) {
        logger.Write(Log::ERR, "EncryptedData::EncryptData failed, KEY NOT LOADED");
        return false;
    }
    try {
        mClearData.ClearError();
        // The pad and data lengths are taken from the clear block itself, so PutClearData or a
        // successful DecryptData has to come first.
        mClearData.SetReadPos(Binary::kHeaderSize);
        unsigned short f = 0;
        unsigned short b = 0;
        unsigned int n = 0;
        mClearData.ReadUShort(f);
        mClearData.ReadUShort(b);
        mClearData.ReadULong(n);
        const EVP_CIPHER* cipher = CipherFor(mKeyLength);
        if (cipher == nullptr || mKey.size() * 8 != static_cast<std::size_t>(mKeyLength))
            return false;
        // The sum is formed in 64 bits, so a large n cannot wrap around and slip past the
        // comparison with the bytes available. The cipher reads through a raw pointer and has no
        // bounds check of its own.
        const unsigned long long plainLen = 0ULL + f + n + b;
        if (plainLen > mClearData.ReadAvail()) {
            logger.Write(Log::ERR, "Caught Binary Exception in EncryptedData::EncryptData");
            return false;
        }
        // PKCS#7 adds 1 to 16 bytes, a full block when the input already ends on a block boundary:
        // 96 bytes become 112, and 72 become 80.
        const unsigned long long cipherLen = plainLen / kCipherBlock * kCipherBlock + kCipherBlock;
        const unsigned char* plain = mClearData.GetData() + mClearData.GetReadPos();

        mEncryptedData.Clear();
        mEncryptedData.ClearError();
        mEncryptedData.WriteString(mKeyName, false);
        mEncryptedData.WriteULong(static_cast<unsigned int>(mKeyLength), false);
        mEncryptedData.WriteUShort(f, false);
        mEncryptedData.WriteUShort(b, false);
        // The stored value is the ciphertext length less both pads, not the data length. For 45
        // data bytes with pads of 32 and 19 it is 112 - 32 - 19 = 61.
        mEncryptedData.WriteULong(static_cast<unsigned int>(cipherLen - f - b), false);
        unsigned char* out = mEncryptedData.ReserveDataPtr(static_cast<unsigned int>(cipherLen));
        int outLen = 0;
        // The length field was written from the predicted size, so a different cipher output would
        // make the block inconsistent.
        if (out == nullptr ||
            !RunCipher(true, cipher, mKey.data(), plain, plainLen, out, outLen) ||
            static_cast<unsigned long long>(outLen) != cipherLen)
            return false;
        mEncryptedData.DataUsed(static_cast<unsigned int>(outLen));

        unsigned char digest[kDigestLength];
        // The digest covers the data bytes alone, skipping both pads; DecryptData hashes the same
        // range.
        if (Sha256(plain + f, n, digest)) {
            mEncryptedData.WriteULong(kDigestLength, false);
            mEncryptedData.WriteBytes(digest, kDigestLength, false);
        }
        return !mEncryptedData.GetError();
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in EncryptedData::EncryptData");
        return false;
    }
}

// Decrypts with the key already held by the object and rebuilds the clear block in the layout of
// PutClearData. The clear block is replaced before the digest is compared, so its contents count
// only when this returns true.
bool EncryptedData::DecryptData() {
    if (!KeyLoaded() || mEncryptedData.GetDataSize() < 4) {
        logger.Write(Log::ERR,
                     "EncryptedData::DecryptData failed, KEY NOT LOADED or mEncryptedData empty");
        return false;
    }
    try {
        mEncryptedData.ClearError();
        mEncryptedData.SetReadPos(Binary::kHeaderSize);
        std::string name;
        unsigned int bits = 0;
        unsigned short f = 0;
        unsigned short b = 0;
        unsigned int m = 0;
        // The name and bit count are read here just to move on to the pad lengths; they do not
        // select the key.
        mEncryptedData.ReadString(name);
        mEncryptedData.ReadULong(bits);
        mEncryptedData.ReadUShort(f);
        mEncryptedData.ReadUShort(b);
        mEncryptedData.ReadULong(m);
        // The cipher follows the object's key length (set from this block when it was loaded).
        const EVP_CIPHER* cipher = CipherFor(mKeyLength);
        if (cipher == nullptr || mKey.size() * 8 != static_cast<std::size_t>(mKeyLength))
            return false;
        // The three lengths add up to the whole ciphertext, for example 32 + 19 + 61 = 112. The
        // 64-bit sum keeps large values from wrapping.
        const unsigned long long cipherLen = 0ULL + f + b + m;
        if (cipherLen > mEncryptedData.ReadAvail()) {
            logger.Write(Log::ERR, "Caught Binary Exception in EncryptedData::DecryptData");
            return false;
        }
        const unsigned char* in = mEncryptedData.GetData() + mEncryptedData.GetReadPos();
        SecretBytes plain(static_cast<std::size_t>(cipherLen) + kCipherBlock);
        int plainLen = 0;
        // Padded CBC output is never empty and always a whole number of blocks, so other lengths
        // are refused before the cipher runs.
        if (cipherLen == 0 || cipherLen % kCipherBlock != 0 ||
            !RunCipher(false, cipher, mKey.data(), in, cipherLen, plain.data(), plainLen))
            return false;  // a wrong key breaks the padding
        // The ciphertext was read through a pointer, so the read position has to be moved past it
        // to reach the digest.
        mEncryptedData.SetReadPos(mEncryptedData.GetReadPos() + static_cast<unsigned int>(cipherLen));
        // The subtraction below is unsigned and would wrap to a huge data length if the pads were
        // longer than the decrypted text.
        if (static_cast<unsigned int>(plainLen) < 0U + f + b) {
            logger.Write(Log::ERR, "EncryptedData::DecryptData: pad lengths exceed the clear data.");
            return false;
        }
        // The data length is derived from what was decrypted: 96 - 32 - 19 = 45.
        const unsigned int n = static_cast<unsigned int>(plainLen) - f - b;

        mClearData.Clear();
        mClearData.ClearError();
        mClearData.WriteUShort(f, false);
        mClearData.WriteUShort(b, false);
        mClearData.WriteULong(n, false);
        mClearData.WriteBytes(plain.data(), static_cast<unsigned int>(plainLen), false);

        unsigned int storedLength = 0;
        mEncryptedData.ReadULong(storedLength);
        unsigned char stored[kDigestLength];
        unsigned char digest[kDigestLength];
        bool match = storedLength == kDigestLength;
        // The stored length must be exactly 32 before that many bytes are read into the fixed
        // array. The digest also catches a wrong key whose output happens to end in valid padding.
        if (match) {
            mEncryptedData.ReadBytes(stored, kDigestLength);  // a short block throws
            match = Sha256(plain.data() + f, n, digest) &&
                    CRYPTO_memcmp(stored, digest, kDigestLength) == 0;
        }
        if (!match) {
            logger.Write(Log::ERR, "EncryptedData::DecryptData: Hash miss-match decrypt failed.");
            return false;
        }
        return !mClearData.GetError();
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in EncryptedData::DecryptData");
        return false;
    }
}

bool EncryptedData::SaveToFile(const std::string& path) {
    std::ostringstream text;
    text << mEncryptedData;
    const std::string s = text.str();
    // Key files live in directories their user controls: never through a planted link, never
    // readable by others while being written.
    const int fd = UserFile::CreateNew(path, 0600);
    if (fd < 0) {
        logger.Write(Log::ERR, "EncryptedData::SaveToFile Error file %s not opened.", path.c_str());
        return false;
    }
    bool ok = UserFile::WriteAll(fd, s.data(), s.size());
    // Some write errors are reported only on close, so a failed close counts as a failed save.
    if (::close(fd) != 0)
        ok = false;
    // A partly written file is removed, so that a later load does not find a truncated block.
    if (!ok) {
        logger.Write(Log::ERR, "EncryptedData::SaveToFile Error writing file %s.", path.c_str());
        UserTree::Unlink(path);
    }
    return ok;
}

bool EncryptedData::LoadFromFile(const std::string& path) {
    // An empty path is logged with the call stack, which shows where it came from; the open is
    // still attempted.
    if (path.empty()) {
        std::ostringstream stack;
        ProcessManager::BackTrace(stack);
        logger.WriteStr(Log::ERR, stack.str());
    }
    // Only a regular file, reached without a link: key files live in the user's folder.
    const int fd = UserTree::OpenFile(path, O_RDONLY).Release();
    FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        // fdopen takes over the descriptor only when it succeeds, so after a failure it is closed
        // here.
        if (fd >= 0)
            ::close(fd);
        logger.Write(Log::ERR, "EncryptedData::LoadFromFile Error file %s not opened.", path.c_str());
        return false;
    }
    std::string text;
    char piece[kFileReadPiece];
    std::size_t got = 0;
    // Reading stops once the text passes the limit, so at most one piece too many is held in
    // memory. The size test below then rejects it.
    while ((got = std::fread(piece, 1, sizeof piece, f)) > 0 && text.size() <= kMaxFileText)
        text.append(piece, got);
    std::fclose(f);
    try {
        if (text.size() > kMaxFileText)
            throw Binary::Exception();
        std::istringstream in(text);
        // Parsing into a local block leaves the object's encrypted block unchanged when the text
        // is malformed.
        Binary block;
        if (!(in >> block) || block.GetError())
            throw Binary::Exception();
        mEncryptedData = block;
        mEncryptedData.SetReadPos(Binary::kHeaderSize);
        std::string name;
        unsigned int bits = 0;
        mEncryptedData.ReadString(name);
        mEncryptedData.ReadULong(bits);
        // The key name and size come from the file and replace those of the object, so the key
        // loaded below is the one the block names.
        mKeyName = name;
        mKeyLength = static_cast<int32_t>(bits);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "EncryptedData::LoadFromFile Binary exception");
        return false;
    }
    // This has to come before InitKey, which would create a new key under a missing name, and a
    // new key could not decrypt the file.
    if (!KeyInstalled(mKeyName)) {
        logger.Write(Log::ERR, "EncryptedData::LoadFromFile: Encryption key %s not found in KeyStore",
                     mKeyName.c_str());
        return false;
    }
    InitKey();
    return true;
}

void EncryptedData::DebugPrint(std::ostream& out, std::string prefix) {
    out << prefix << "EncryptedData: " << "\n";
    out << prefix << "  mKeyName:         " << mKeyName << "\n";
    out << prefix << "  mKeyLength:       " << mKeyLength << "\n";
    // The clear block holds the secret itself: only its size is shown.
    out << prefix << "  mClearData:       " << "\n";
    out << "\"(" << mClearData.GetDataSize() << " clear bytes not shown)\"" << "\n";
    // The encrypted block is printed in the same text form that SaveToFile writes.
    out << prefix << "  mEncryptedData:       " << "\n";
    out << "\"" << mEncryptedData << "\"" << "\n";
}
