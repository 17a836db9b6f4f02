/*
 * Signs byte blocks with a private key and checks signatures with a public key, SHA-256 only,
 * through OpenSSL's EVP digest-sign calls. The overloads taking names, certificates, text or files
 * find the key and end in the one Sign and the one Verify that take an EVP_PKEY. Those two get
 * their context from ContextFor, which copies a prepared one kept on the key. Sign stores its
 * result in the object, Verify checks the signature the object holds, and Pack and UnPack carry it
 * with its algorithm name through a Binary.
 */
#include "ShortSignature.h"

#include "BaseOsUtils.h"
#include "Binary.h"
#include "CertificateInfo.h"
#include "Log.h"
#include "StringUtils.h"
#include "methodName.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kSha256 = "sha256";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// EVP_PKEY_free drops one reference, so a KeyPtr must be given a reference of its own, not a
// borrowed key.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Takes the oldest entry off the calling thread's OpenSSL error queue. A caller has to clear the
// queue before the calls it reports on, or an old, unrelated error is shown.
std::string FirstSslError() {
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return "SSL Error not available.";
    char buf[257] = {};
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(buf).substr(0, 256);
}

// Signing and verifying contexts made ready once per key and copied for each use. Making a
// context ready looks the key's algorithms up in the library's tables by name, which cost about
// as much again as a P-256 verification's own arithmetic, at every signature of every signed
// message. The ready contexts are kept on the key object itself (its extra data, freed with it)
// and hold a copy of the key of their own, so that keeping them does not keep the key object
// alive. A key is only read once it is handed to signing or verifying, so a context made from it
// signs and verifies as one made afresh would. Only SHA-256 contexts are kept.
struct ReadyContexts {
    EVP_PKEY* key = nullptr;  // the copy the contexts use
    EVP_MD_CTX* sign = nullptr;
    EVP_MD_CTX* verify = nullptr;
    // The free functions accept null, so an object with only some members filled can be deleted.
    ~ReadyContexts() {
        EVP_MD_CTX_free(sign);
        EVP_MD_CTX_free(verify);
        EVP_PKEY_free(key);
    }
};

std::mutex gReadyMutex;  // the extra data of a key is not safe to read while it is set

// OpenSSL calls this when a key is freed, with a null pointer for a key that never got ready
// contexts; deleting null does nothing.
void FreeReadyContexts(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                       void* /*argp*/) {
    delete static_cast<ReadyContexts*>(ptr);
}

int ReadyIndex() {
    // The static is initialized once even when threads race here, so one slot number serves the
    // whole process. A failed registration gives a negative number and is remembered, and
    // ContextFor then returns null each time.
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EVP_PKEY, 0, nullptr, nullptr, nullptr, FreeReadyContexts);
    return index;
}

// A context for one signature (sign true) or one verification with key, copied from the key's
// ready one (made first when there is none); null when none can be made, and the caller then
// makes its own as before.
EVP_MD_CTX* ContextFor(EVP_PKEY* key, bool sign) {
    const int index = ReadyIndex();
    // Verify calls in before its own null test of the key, so a null key has to be handled here.
    if (index < 0 || key == nullptr)
        return nullptr;
    // Held to the end of the function: two threads using a new key at the same time must not both
    // attach contexts, nor fill the same slot twice.
    std::lock_guard<std::mutex> lock(gReadyMutex);
    auto* ready = static_cast<ReadyContexts*>(EVP_PKEY_get_ex_data(key, index));
    if (ready == nullptr) {
        ready = new ReadyContexts();
        // The copy is made before ready is attached. No duplicate callback is registered for the
        // slot, so a copy made afterwards could carry the same pointer and free it a second time.
        ready->key = EVP_PKEY_dup(key);
        // Once this succeeds the key owns ready and frees it through FreeReadyContexts; until then
        // it must be deleted here.
        if (ready->key == nullptr || EVP_PKEY_set_ex_data(key, index, ready) != 1) {
            delete ready;
            // The caller goes on with a context of its own, so the errors of this attempt must not
            // stay in the queue for a later report.
            ERR_clear_error();
            return nullptr;
        }
    }
    // A reference to the member itself, so that the assignment below is kept on the key. Only the
    // side asked for is prepared: a key used just for verifying never has a signing context made.
    EVP_MD_CTX*& slot = sign ? ready->sign : ready->verify;
    if (slot == nullptr) {
        EVP_MD_CTX* made = EVP_MD_CTX_new();
        const int ok = made == nullptr ? 0
                       : sign          ? EVP_DigestSignInit(made, nullptr, EVP_sha256(), nullptr, ready->key)
                                       : EVP_DigestVerifyInit(made, nullptr, EVP_sha256(), nullptr, ready->key);
        // On failure ready stays attached with this slot still null, so the next call tries again.
        if (ok != 1) {
            EVP_MD_CTX_free(made);
            ERR_clear_error();
            return nullptr;
        }
        // Stored only after a successful init, so a slot that is not null can be copied.
        slot = made;
    }
    // The context in the slot is never fed data or finished itself. Each caller gets a copy with
    // nothing hashed yet, which it updates, finishes and frees.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, slot) != 1) {
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

// The stores a signer's certificate is looked for in, nearest first.
const char* const kSearchStores[] = {"Tavoria-Peers", "Tavoria-Registrar", "Tavoria-My", "root"};

} // namespace

ShortSignature::ShortSignature(const std::string& hashAlgorithm) : mHashAlgorithm(hashAlgorithm) {}

ShortSignature::ShortSignature(const ShortSignature& other)
    : mSignature(other.mSignature), mLength(other.mLength), mHashAlgorithm(other.mHashAlgorithm) {}

ShortSignature& ShortSignature::operator=(const ShortSignature& other) {
    // Without this test, clearing below would destroy the signature that is about to be copied.
    if (this == &other)
        return *this;
    mHashAlgorithm = other.mHashAlgorithm;
    // Emptied before copying, so a failed allocation leaves no signature rather than the old one
    // under the new algorithm name.
    mSignature.clear();
    mLength = 0;
    if (other.mSignature.empty() || other.mLength == 0)
        return *this;
    try {
        mSignature = other.mSignature;
        mLength = other.mLength;
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "ShortSignature::operator=: malloc failed.");
        mSignature.clear();
        mLength = 0;
    }
    return *this;
}

ShortSignature::~ShortSignature() = default;

// Compares length and bytes only; the algorithm name takes no part. Two empty signatures are
// equal.
bool ShortSignature::operator==(const ShortSignature& other) const {
    if (mLength != other.mLength)
        return false;
    if (mLength == 0)
        return true;
    return std::equal(mSignature.begin(), mSignature.begin() + mLength, other.mSignature.begin());
}

bool ShortSignature::PutSignature(const unsigned char* bytes, uint16_t length) {
    try {
        // Copied aside and then swapped in, so a failed allocation leaves the old signature in
        // place. Null bytes or a zero length store an empty signature and still give true.
        std::vector<unsigned char> copy;
        if (bytes != nullptr && length > 0)
            copy.assign(bytes, bytes + length);
        mSignature.swap(copy);
        mLength = static_cast<uint16_t>(mSignature.size());
        return true;
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "ShortSignature::PutSignature malloc failed.");
        return false;
    }
}

bool ShortSignature::PutSignature(const std::string& hex) {
    // Each byte needs two digits. Refused text, here or in the loop, leaves the stored signature
    // as it was, because the digits are decoded into a separate buffer.
    if (hex.size() % 2 != 0)
        return false;
    const uint16_t length = static_cast<uint16_t>(static_cast<uint16_t>(hex.size()) / 2);
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(length);
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "ShortSignature::PutSignature malloc failed.");
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const int hi = StringUtils::HexDigitValue(hex[2 * i]);
        const int lo = StringUtils::HexDigitValue(hex[2 * i + 1]);
        // A non-hexadecimal character would give a made-up byte: refuse the text instead.
        if (hi < 0 || lo < 0)
            return false;
        // First digit high: "3f" gives 3 * 16 + 15 = 63.
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    mSignature.swap(bytes);
    mLength = length;
    return true;
}

std::string ShortSignature::GetSignature() const {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(mLength * 2u);
    for (size_t i = 0; i < mLength && i < mSignature.size(); ++i) {
        // High half first, in lower case: the byte 63 gives "3f", the form the text overload of
        // PutSignature reads.
        out.push_back(digits[mSignature[i] >> 4]);
        out.push_back(digits[mSignature[i] & 0x0f]);
    }
    return out;
}

void ShortSignature::Pack(Binary& out) const {
    // Length, bytes, then the algorithm name if the stream's version has it; UnPack must read the
    // same fields in the same order.
    out.WriteUShort(mLength);
    if (mLength > 0)
        out.WriteBytes(mSignature.data(), mLength);
    if (out.GetVersion() >= kAlgorithmVersion)
        out.WriteString(mHashAlgorithm);
}

bool ShortSignature::UnPack(Binary& in) {
    // The old signature is dropped first, so it does not survive a failure.
    mSignature.clear();
    mLength = 0;
    uint16_t length = 0;
    in.ReadUShort(length);
    // Checked before the buffer is sized from a number in the stream. Zero is refused too, so what
    // Pack writes for an empty signature cannot be read back. This case throws, while the other
    // failures return true; callers must be ready for both.
    if (length == 0 || length > kMaxPackedLength)
        throw Binary::Exception();
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(length);
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "ShortSignature::UnPack malloc failed.");
        return true;
    }
    in.ReadBytes(bytes.data(), length);
    // Older versions carry no algorithm name. They are marked "sha1", which Verify then refuses,
    // as it takes only SHA-256.
    if (in.GetVersion() >= kAlgorithmVersion)
        in.ReadString(mHashAlgorithm);
    else
        mHashAlgorithm = "sha1";
    if (in.GetError()) {
        logger.Write(Log::ERR, "ShortSignature::UnPack binary exception");
        return true;
    }
    // Stored only after the error test, so a block that was cut short leaves the signature empty.
    mSignature.swap(bytes);
    mLength = length;
    return false;
}

void ShortSignature::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "ShortSignature\n";
    os << prefix << "  HashAlgoirithm:      " << mHashAlgorithm << "\n";
    os << prefix << "  SigLength:           " << mLength << "\n";
    os << prefix << "  Signature:           \n";
    BaseOsUtils::DumpHexData(os, GetData(), mLength, prefix + "    ");
}

bool ShortSignature::Sign(const unsigned char* bytes, uint32_t length, EVP_PKEY* privKey) {
    if (privKey == nullptr) {
        logger.Write(Log::ERR, "ShortSignature::Sign: Error privKey == NULL");
        return false;
    }
    // The key's ready context; one of this signature's own when none can be kept.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(ContextFor(privKey, true));
    // A context from ContextFor is already initialized; a fallback one still needs
    // EVP_DigestSignInit below.
    const bool ready = ctx != nullptr;
    if (!ready) {
        ctx.reset(EVP_MD_CTX_new());
        if (!ctx) {
            logger.Write(Log::ERR, "ShortSignature::Sign: Error EVP_MD_CTX_new returnd NULL");
            return false;
        }
    }
    // ContextFor prepares SHA-256 without looking at mHashAlgorithm, so this test keeps a SHA-256
    // signature from being stored under another algorithm's name.
    if (mHashAlgorithm != kSha256) {
        logger.Write(Log::ERR, "ShortSignature::Sign Unsupported hash algorithm: %s, (sha256 only)",
                     mHashAlgorithm.c_str());
        return false;
    }
    const std::string op = methodName("bool ShortSignature::Sign(const BYTE *, UINT32, EVP_PKEY *)");
    // Makes sure FirstSslError reports an error of the calls below and not one left over from
    // earlier work on this thread.
    ERR_clear_error();
    if (!ready) {
        if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, privKey) != 1) {
            logger.Write(Log::EVENT, "%s EVP_SignFinal using %s failed: %s", op.c_str(), mHashAlgorithm.c_str(),
                         FirstSslError().c_str());
            return false;
        }
    }
    // An empty message is signed without an update, so bytes may be null when length is 0.
    if (length > 0 && EVP_DigestSignUpdate(ctx.get(), bytes, length) != 1) {
        logger.Write(Log::EVENT, "%s EVP_SignFinal using %s failed: %s", op.c_str(), mHashAlgorithm.c_str(),
                     FirstSslError().c_str());
        return false;
    }
    // Failures before this point leave the previous signature in place; later ones leave the
    // object without a signature.
    mSignature.clear();
    mLength = 0;
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(kSignBufferSize);
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "ShortSignature::Sign malloc failed.");
        return false;
    }
    // The buffer is fixed; a key whose signatures could overrun it is refused before finishing.
    size_t sigLen = buffer.size();
    // EVP_PKEY_get_size gives the largest signature the key can make, such as 256 bytes for
    // RSA-2048. EVP_DigestSignFinal takes the buffer's capacity in sigLen and replaces it with the
    // length written.
    if (EVP_PKEY_get_size(privKey) <= 0 || static_cast<unsigned>(EVP_PKEY_get_size(privKey)) > kSignBufferSize ||
        EVP_DigestSignFinal(ctx.get(), buffer.data(), &sigLen) != 1) {
        logger.Write(Log::EVENT, "%s EVP_SignFinal using %s failed: %s", op.c_str(), mHashAlgorithm.c_str(),
                     FirstSslError().c_str());
        return false;
    }
    // ECDSA signatures vary in length from one to the next, so the buffer is cut to what was
    // really written.
    buffer.resize(sigLen);
    mSignature.swap(buffer);
    mLength = static_cast<uint16_t>(sigLen);
    return true;
}

bool ShortSignature::Sign(const unsigned char* bytes, uint32_t length, const CertificateInfo& cert) {
    // The certificate's key reference is released on return. A null key is passed on and refused
    // by the overload that takes the key.
    KeyPtr key(cert.GetPrivateKey());
    return Sign(bytes, length, key.get());
}

bool ShortSignature::Sign(const unsigned char* bytes, uint32_t length, const std::string& name, uint32_t certId,
                          const std::string& storeName) {
    CertificateInfo cert(name, certId, storeName);
    return Sign(bytes, length, cert);
}

bool ShortSignature::Sign(const std::string& text, const std::string& name, uint32_t certId,
                          const std::string& storeName) {
    return Sign(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), name,
                certId, storeName);
}

bool ShortSignature::Sign(const Binary& block, const std::string& name, uint32_t certId,
                          const std::string& storeName) {
    const unsigned char* data = block.GetData();
    // Signing starts 8 bytes into the block's buffer. The Verify overload for a Binary uses the
    // same offset, so the two must change together. Null is passed on as null, because adding to
    // it would give a bogus pointer.
    return Sign(data == nullptr ? nullptr : data + 8, block.GetDataSize(), name, certId, storeName);
}

bool ShortSignature::Sign(const unsigned char* bytes, uint32_t length, const std::string& keyFile) {
    FILE* f = std::fopen(keyFile.c_str(), "r");
    if (f == nullptr) {
        logger.Write(Log::ERR, "ShortSignature::Sign: Error keyFile %s not opened.", keyFile.c_str());
        return false;
    }
    // No pass phrase is supplied, so the key is expected to be unencrypted; for an encrypted one
    // OpenSSL's default callback asks at the terminal. A file without a readable key gives null,
    // which the final Sign reports.
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return Sign(bytes, length, key.get());
}

bool ShortSignature::Verify(const unsigned char* bytes, uint32_t length, EVP_PKEY* pubKey) const {
    // An object without a signature fails quietly, before any context is made.
    if (mSignature.empty() || mLength == 0)
        return false;
    // The key's ready context; one of this verification's own when none can be kept.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(ContextFor(pubKey, false));
    const bool ready = ctx != nullptr;
    if (!ready) {
        ctx.reset(EVP_MD_CTX_new());
        if (!ctx) {
            logger.Write(Log::ERR, "ShortSignature::Verify: Error EVP_MD_CTX_new returnd NULL");
            return false;
        }
    }
    if (pubKey == nullptr) {
        logger.Write(Log::ERR, "ShortSignature::Verify: pubKey missing.");
        return false;
    }
    if (mHashAlgorithm != kSha256) {
        logger.Write(Log::ERR, "ShortSignature::Verify Unsupported hash algorithm: %s, (sha256 only)",
                     mHashAlgorithm.c_str());
        return false;
    }
    // As in Sign, only a fallback context still has to be initialized with the key.
    if (!ready) {
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pubKey) != 1) {
            ERR_clear_error();
            logger.Write(Log::ERR, "ShortSignature::Verify: VerifyInit failed - algorithm: %s", mHashAlgorithm.c_str());
            return false;
        }
    }
    if (length > 0 && EVP_DigestVerifyUpdate(ctx.get(), bytes, length) != 1) {
        logger.Write(Log::ERR, "ShortSignature::Verify: VerifyUpdate failed.");
        return false;
    }
    // The result is 1 for a match, 0 for a mismatch and can be negative for other errors, so only
    // an exact 1 counts as verified.
    if (EVP_DigestVerifyFinal(ctx.get(), mSignature.data(), mLength) != 1) {
        // A failed check leaves entries in this thread's error queue, where later OpenSSL calls
        // could take them for their own.
        ERR_clear_error();
        logger.Write(Log::ERR, "ShortSignature::Verify: VerifyFinal failed.");
        return false;
    }
    return true;
}

bool ShortSignature::Verify(const unsigned char* bytes, uint32_t length, const CertificateInfo& cert) const {
    KeyPtr key(cert.GetPublicKey());
    if (!key) {
        logger.Write(Log::ERR, "ShortSignature::Verify: pubkey missing.");
        return false;
    }
    return Verify(bytes, length, key.get());
}

bool ShortSignature::Verify(const unsigned char* bytes, uint32_t length, const std::string& name,
                            uint32_t certId) const {
    // The first store with a valid certificate decides. If the signature does not match there, the
    // result is false and the remaining stores are not tried.
    for (const char* store : kSearchStores) {
        CertificateInfo cert(name, certId, store);
        int err = 0;
        if (cert.IsValidTavoriaCert(err, true))
            return Verify(bytes, length, cert);
    }
    logger.Write(Log::ERR, "%s Could not find %s certId: %x", "Verify", name.c_str(), certId);
    return false;
}

bool ShortSignature::Verify(const unsigned char* bytes, uint32_t length, const std::string& name, uint32_t certId,
                            const std::string& storeName) const {
    CertificateInfo cert(name, certId, storeName);
    return Verify(bytes, length, cert);
}

bool ShortSignature::Verify(const std::string& text, const std::string& name, uint32_t certId,
                            const std::string& storeName) const {
    return Verify(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), name,
                  certId, storeName);
}

bool ShortSignature::Verify(const Binary& block, const std::string& name, uint32_t certId,
                            const std::string& storeName) const {
    const unsigned char* data = block.GetData();
    // The same 8-byte offset as in Sign for a Binary.
    return Verify(data == nullptr ? nullptr : data + 8, block.GetDataSize(), name, certId, storeName);
}

bool ShortSignature::VerifyFromFile(const unsigned char* bytes, uint32_t length, const std::string& pemFile) const {
    FILE* f = std::fopen(pemFile.c_str(), "r");
    if (f == nullptr) {
        logger.Write(Log::ERR, "ShortSignature::Verify: Failed to open public key from PEM file %s", pemFile.c_str());
        return false;
    }
    // Expects a bare "PUBLIC KEY" block, as WriteEvpKeyToPEM makes, not a certificate.
    KeyPtr key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key) {
        logger.Write(Log::ERR, "ShortSignature::Verify: Failed to read public key from PEM file %s", pemFile.c_str());
        return false;
    }
    return Verify(bytes, length, key.get());
}

bool ShortSignature::WriteEvpKeyToPEM(EVP_PKEY* pubKey, std::string& out) {
    if (pubKey == nullptr) {
        logger.Write(Log::ERR, "ShortSignature::WriteEvpKeyToPEM: pubKey is NULL");
        return false;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        logger.Write(Log::ERR, "ShortSignature::WriteEvpKeyToPEM: BIO_new failed.");
        return false;
    }
    if (PEM_write_bio_PUBKEY(bio.get(), pubKey) != 1) {
        logger.Write(Log::ERR, "ShortSignature::WriteEvpKeyToPEM: PEM_write failed.");
        return false;
    }
    char* p = nullptr;
    // p points into memory that the BIO owns and that has no terminating zero, so the text is
    // copied by length before bio is freed on return. On the earlier failures out is left
    // unchanged.
    const long n = BIO_get_mem_data(bio.get(), &p);
    out.assign(p == nullptr ? "" : p, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

bool ShortSignature::ReadEvpKeyFromPEM(const std::string& pem, EVP_PKEY*& out) {
    // The BIO reads pem's bytes in place without copying them, so pem must stay unchanged until
    // the key is parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        logger.Write(Log::ERR, "ShortSignature::ReadEvpKeyFromPEM: BIO_new failed.");
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        logger.Write(Log::ERR, "ShortSignature::ReadEvpKeyFromPEM: PEM_read failed.");
        return false;
    }
    // Set only on success. The caller then owns the key and frees it with EVP_PKEY_free; a key
    // that out already pointed to is not released here.
    out = key;
    return true;
}
