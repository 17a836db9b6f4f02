/*
 * Computes digests through two workers: DigestMemory, which yields raw bytes, and DigestFile,
 * which reads a file piece by piece and yields hexadecimal text. Both begin with StartDigest,
 * which creates a context and sets it up with the digest object from DigestByName. The public
 * methods choose the digest name and the style of logging, convert raw bytes to text where needed,
 * or compare the text with an expected one. The only state shared between calls is the set of
 * digest objects, fetched on the first one.
 */
#include "BasicHash.h"

#include "Binary.h"
#include "Log.h"
#include "SslInit.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace {

constexpr unsigned kRawDigestArraySize = 64;  // room for any digest offered here
constexpr size_t kFileChunk = 1024;

// Lets a unique_ptr own the context, so each early return below frees it.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Fetched once per name and kept for the process: fetching by name on every call would cost
// a provider lookup per digest, and the data channel digests every packet.
const EVP_MD* DigestByName(const char* name)
{
    // Must come before the statics: their initialisers run on the first pass through here and
    // already use the library.
    SslInit::Run();
    // Initialisation of a local static is thread-safe, so concurrent first callers share one
    // fetch. A null from a failed fetch is kept as well, and StartDigest reports it as a failure.
    static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "md5", nullptr);
    static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "sha1", nullptr);
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "sha256", nullptr);
    std::string n(name);
    if (n == "md5")
        return md5;
    if (n == "sha1")
        return sha1;
    return sha256;
}

const char* ShaName(BasicHash::ShaAlg alg) { return alg == BasicHash::Sha256 ? "sha256" : "sha1"; }

// High half of the byte first: 0xa7 becomes "a7", and the 32 bytes of a SHA-256 become 64
// characters. Earlier contents of hex are dropped.
void ToHex(const unsigned char* d, unsigned n, std::string& hex)
{
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    hex.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        hex.push_back(digits[d[i] >> 4]);
        hex.push_back(digits[d[i] & 0xf]);
    }
}

// Creates the context and looks the digest up, with the log lines of the caller's kind.
MdCtx StartDigest(const char* name, const char* owner, bool md5Form, int lookupLevel)
{
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) {
        logger.Write(Log::ERR, "BasicHash::%s: EVP_MD_CTX_new returned NULL", owner);
        return nullptr;
    }
    const EVP_MD* md = DigestByName(name);
    if (md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        if (md5Form)
            logger.Write(static_cast<Log::LOG_LEVEL>(lookupLevel), "could not load MD5\n");
        else
            logger.Write(static_cast<Log::LOG_LEVEL>(lookupLevel), "could not load %s\n", name);
        return nullptr;
    }
    return ctx;
}

bool DigestMemory(const char* name, const char* owner, bool md5Form, const unsigned char* data,
                  unsigned long length, unsigned char* out, unsigned* outLen)
{
    MdCtx ctx = StartDigest(name, owner, md5Form, Log::INFO);
    if (!ctx)
        return false;
    // Empty input skips the update, so data may be null when length is 0; the result is then the
    // digest of the empty message.
    if (length > 0 && EVP_DigestUpdate(ctx.get(), data, length) != 1)
        return false;
    return EVP_DigestFinal_ex(ctx.get(), out, outLen) == 1;
}

bool DigestFile(const char* name, const char* owner, bool md5Form, const std::string& path,
                std::string& hex)
{
    // Opened before the digest is set up, so a file that cannot be opened ends here; only the MD5
    // form logs it, the SHA form just returns false.
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "r"));
    if (!file) {
        if (md5Form)
            logger.Write(Log::ERR, "failed to open file %s", path.c_str());
        return false;
    }
    // A failed lookup is logged at ERR for the MD5 of a file, but at INFO for SHA, as DigestMemory
    // does for both.
    MdCtx ctx = StartDigest(name, owner, md5Form, md5Form ? Log::ERR : Log::INFO);
    if (!ctx)
        return false;
    unsigned char buf[kFileChunk];
    size_t got;
    // The file passes through a fixed buffer, so its size does not affect memory use: 2500 bytes
    // arrive as 1024, 1024 and 452, and the next read returns 0 and ends the loop.
    while ((got = std::fread(buf, 1, sizeof buf, file.get())) > 0)
        if (EVP_DigestUpdate(ctx.get(), buf, got) != 1)
            return false;
    // fread returns 0 on a read error as well as at the end of the file. Without this check the
    // digest of only the part read so far would pass for that of the whole file.
    if (std::ferror(file.get()))
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1)
        return false;
    // hex is first touched here, so every failure above leaves the caller's string as it was.
    ToHex(md, mdLen, hex);
    return true;
}

}  // namespace

bool BasicHash::MD5(const Binary& block, std::string& hex)
{
    return MD5(block.GetData(), block.GetTotalSize(), hex);
}

bool BasicHash::MD5(const unsigned char* data, unsigned long length, std::string& hex)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    if (!DigestMemory("md5", "MD5", true, data, length, md, &mdLen))
        return false;
    ToHex(md, mdLen, hex);
    return true;
}

bool BasicHash::MD5(const std::string& path, std::string& hex)
{
    return DigestFile("md5", "MD5", true, path, hex);
}

bool BasicHash::MD5Equals(const Binary& block, const std::string& expected)
{
    std::string hex;
    // A digest that could not be computed counts as not equal. The comparison is exact, so
    // expected must be in lower case with no surrounding spaces.
    return MD5(block, hex) && hex == expected;
}

bool BasicHash::MD5Equals(const std::string& path, const std::string& expected)
{
    std::string hex;
    return MD5(path, hex) && hex == expected;
}

bool BasicHash::Sha(ShaAlg alg, const std::string& path, std::string& hex)
{
    return DigestFile(ShaName(alg), "Sha", false, path, hex);
}

bool BasicHash::SHA1(const std::string& path, std::string& hex) { return Sha(Sha1, path, hex); }

bool BasicHash::SHA256(const std::string& path, std::string& hex) { return Sha(Sha256, path, hex); }

bool BasicHash::SHA1Equals(const std::string& path, const std::string& expected)
{
    std::string hex;
    return SHA1(path, hex) && hex == expected;
}

bool BasicHash::SHA256Equals(const std::string& path, const std::string& expected)
{
    std::string hex;
    return SHA256(path, hex) && hex == expected;
}

bool BasicHash::Sha(ShaAlg alg, const unsigned char* data, unsigned long length,
                    unsigned char** digest, unsigned long* digestLength)
{
    // Owned by a unique_ptr until the digest has succeeded, so the failure return frees the array.
    // mdLen tells how many of its bytes are filled: 20 for SHA-1, 32 for SHA-256.
    auto out = std::make_unique<unsigned char[]>(kRawDigestArraySize);
    unsigned mdLen = 0;
    if (!DigestMemory(ShaName(alg), "Sha", false, data, length, out.get(), &mdLen))
        return false;
    *digest = out.release();
    *digestLength = mdLen;
    return true;
}

bool BasicHash::SHA1(const unsigned char* data, unsigned long length, unsigned char** digest,
                     unsigned long* digestLength)
{
    return Sha(Sha1, data, length, digest, digestLength);
}

bool BasicHash::SHA256(const unsigned char* data, unsigned long length, unsigned char** digest,
                       unsigned long* digestLength)
{
    return Sha(Sha256, data, length, digest, digestLength);
}
