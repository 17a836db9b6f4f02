/*
 * Creates, reads and deletes named keys by passing the work on to platform::KeyFileStore. Each
 * status the store returns goes through Result, which turns it into the bool and error text the
 * caller sees and logs refusals. Nothing is kept here between calls.
 */
#include "MacKeyStore.h"

#include "KeyFileStore.h"
#include "Log.h"
#include "Rand.h"

#include <openssl/crypto.h>

namespace {

constexpr std::size_t kMaxErrorText = 254;

bool Result(platform::KeyFileStore::Status status, const std::string& detail,
            std::string& errorText) {
    using platform::KeyFileStore;
    if (status == KeyFileStore::Status::Ok) {
        errorText.clear();
        return true;
    }
    errorText = std::string(KeyFileStore::StatusText(status)) + ": " + detail;
    if (errorText.size() > kMaxErrorText)
        errorText.resize(kMaxErrorText);
    // A store with a wrong owner or mode is someone's doing, not a missing key: say so always.
    if (status == KeyFileStore::Status::Refused || status == KeyFileStore::Status::BadName)
        logger.Write(Log::ERR, "MacKeyStore: key store refused: %s", errorText.c_str());
    return false;
}

}  // namespace

bool MacKeyStore::CreateAndSaveKey(std::string keyName, unsigned int keyBits,
                                   std::string& errorText) {
    const unsigned int bytes = keyBits / 8;
    // The whole-byte test is needed because the division drops the remainder: 129 / 8 gives 16,
    // which would make a 128-bit key without a word.
    if (keyBits == 0 || keyBits % 8 != 0 || bytes > platform::KeyFileStore::kMaxItemBytes) {
        errorText = "invalid key size " + std::to_string(keyBits) + " bits";
        return false;
    }
    std::vector<unsigned char> key(bytes);
    if (!Rand::Random(key.data(), key.size())) {
        errorText = "no random bytes for the new key";
        return false;
    }
    std::string detail;
    const auto status = platform::KeyFileStore::Add(keyName, key, detail);
    // Wiped whether or not Add succeeded, while the vector still owns the memory.
    OPENSSL_cleanse(key.data(), key.size());
    return Result(status, detail, errorText);
}

bool MacKeyStore::GetKey(std::string keyName, std::vector<unsigned char>& key,
                         std::string& errorText) {
    // The caller's old key bytes are wiped first, since clear only sets the size to zero and
    // leaves them in memory.
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
    key.clear();
    std::string detail;
    const auto status = platform::KeyFileStore::Get(keyName, key, detail);
    return Result(status, detail, errorText);
}

bool MacKeyStore::DeleteKey(std::string keyName, std::string& errorText) {
    std::string detail;
    const auto status = platform::KeyFileStore::Remove(keyName, detail);
    return Result(status, detail, errorText);
}
