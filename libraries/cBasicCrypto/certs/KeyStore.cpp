/*
 * Caches private keys in memory by certificate name, each as PEM text in a locked buffer together
 * with a key object parsed from it. Each store guards its map with its own mutex, and a global
 * list of the live stores lets ClearAllStores empty them all. Where both locks are held, the list
 * mutex is taken first and the store's mutex second; keep that order to avoid a deadlock.
 */
#include "KeyStore.h"

#include "CertStore.h"
#include "Log.h"
#include "MutexLocker.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

// The list and its mutex are allocated and never destroyed, so stores that are destroyed during
// program exit can still remove themselves.
std::set<KeyStore*>& KeyStore::mKeyStoreList = *new std::set<KeyStore*>();
Mutex& KeyStore::mListMutex = *new Mutex();

KeyStore::KeyStore() {
    MutexLocker lock(&mListMutex);
    mKeyStoreList.insert(this);
}

KeyStore::~KeyStore() {
    DeleteAllKeys();
    MutexLocker lock(&mListMutex);
    mKeyStoreList.erase(this);
}

void KeyStore::Release(Entry& e) {
    EVP_PKEY_free(e.key);  // users that still hold a reference keep it
    e.key = nullptr;
    if (e.buffer != nullptr) {
        // The text is wiped while its pages are still locked; after munlock they could be swapped
        // out with the key in them.
        OPENSSL_cleanse(e.buffer, e.length);
        if (e.locked)
            ::munlock(e.buffer, e.length);
        std::free(e.buffer);
        e.buffer = nullptr;
    }
}

void KeyStore::AddKey(const CompositeCertName& name, EVP_PKEY* key) {
    MutexLocker lock(&mMutex);
    // DeleteKey locks mMutex again on the same thread, so the mutex must allow nested locking. The
    // old entry goes first, so a null key or a later failure leaves the name without a key.
    DeleteKey(name);
    if (key == nullptr)
        return;
    // The temporary text is wiped when its BIO is freed.
    BIO* tmp = BIO_new(BIO_s_secmem());
    if (tmp == nullptr)
        return;
    if (PEM_write_bio_PrivateKey(tmp, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(tmp);
        return;
    }
    char* text = nullptr;
    const long len = BIO_get_mem_data(tmp, &text);
    if (len <= 0 || len > INT32_MAX) {
        BIO_free(tmp);
        return;
    }
    Entry e;
    e.length = static_cast<size_t>(len);
    e.buffer = static_cast<unsigned char*>(std::malloc(e.length));
    if (e.buffer == nullptr) {
        logger.Write(Log::ERR, "KeyStore::AddKey: malloc failed.");
        BIO_free(tmp);
        return;
    }
    // Locking keeps the key text out of swap. A failure is only logged, and the flag stops Release
    // from unlocking pages that were not locked.
    if (::mlock(e.buffer, e.length) == 0)
        e.locked = true;
    else
        logger.Write(Log::ERR, "KeyStore::AddKey: mlock failed (%s); key cached in ordinary memory.",
                     std::strerror(errno));
    std::memcpy(e.buffer, text, e.length);
    BIO_free(tmp);
    // The cached key is parsed from the cache's own text: an object of its own, which the
    // caller's later changes to its key cannot reach.
    BIO* bio = BIO_new_mem_buf(e.buffer, static_cast<int>(e.length));
    if (bio != nullptr)
        e.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);  // a read-only memory BIO does not free the buffer it reads
    if (e.key == nullptr) {
        Release(e);
        return;
    }
    // The name is free after DeleteKey above, so the insert takes place and the map now owns the
    // buffer and the key.
    mKeys.emplace(name, e);
}

EVP_PKEY* KeyStore::GetKey(const CompositeCertName& name) {
    MutexLocker lock(&mMutex);
    auto it = mKeys.find(name);
    if (it == mKeys.end())
        return nullptr;
    // The reference is taken under the lock, so another thread cannot delete the key in between.
    // The caller must free it with EVP_PKEY_free.
    if (EVP_PKEY_up_ref(it->second.key) != 1)
        return nullptr;
    return it->second.key;
}

void KeyStore::DeleteKey(const CompositeCertName& name) {
    MutexLocker lock(&mMutex);
    auto it = mKeys.find(name);
    if (it == mKeys.end())
        return;
    // The map holds raw pointers, so erasing alone would neither free nor wipe them.
    Release(it->second);
    mKeys.erase(it);
}

void KeyStore::DeleteAllKeys() {
    MutexLocker lock(&mMutex);
    for (auto& [name, e] : mKeys)
        Release(e);
    mKeys.clear();
}

bool KeyStore::HasKey(const CompositeCertName& name) {
    MutexLocker lock(&mMutex);
    return mKeys.count(name) != 0;
}

bool KeyStore::LoadKey(const std::string& storeName, const CompositeCertName& name,
                       const char* passPhrase) {
    EVP_PKEY* key = nullptr;
    const bool ok = CertStore::GetPrivateKey(storeName, name, &key, passPhrase);
    // Only the success matters here, so the reference is dropped at once; a null key is accepted.
    EVP_PKEY_free(key);
    return ok;
}

void KeyStore::ClearAllStores() {
    // Holding the list lock throughout makes a store that is being destroyed wait in its
    // destructor, so its pointer stays valid during the loop.
    MutexLocker lock(&mListMutex);
    for (KeyStore* ks : mKeyStoreList)
        ks->DeleteAllKeys();
}
