#pragma once
// One certificate store's cache of private keys. Each entry is the key's unencrypted PEM text in
// a buffer of exactly its length, locked into RAM (mlock) for the entry's life and overwritten
// with zeros before it is released, and the key parsed once from that text. Requests get a
// reference to the parsed key rather than a new parse of the text: parsing costs hundreds of
// microseconds, and the key is only read (signing, decrypting) by its users.
//
// Thread-safe: every operation holds the cache's own recursive mutex. Lock order:
// CertStore::myMutex, then CertStore::keyFileLock, then a key store's mutex;
// KeyStore::mListMutex comes before a key store's mutex.

#include "CompositeCertName.h"
#include "Mutex.h"

#include <map>
#include <set>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>

class KeyStore {
public:
    KeyStore();   // registers in mKeyStoreList
    ~KeyStore();  // DeleteAllKeys, then unregisters
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // Caches the key (not taken over), replacing an entry of the same name. A failed mlock is
    // logged and the key is cached anyway.
    void AddKey(const CompositeCertName& name, EVP_PKEY* key);
    // A counted reference to the cached key (the caller frees it with EVP_PKEY_free; it stays
    // valid after the entry is replaced or deleted), or null. The key is shared: callers only
    // read it.
    EVP_PKEY* GetKey(const CompositeCertName& name);
    void DeleteKey(const CompositeCertName& name);
    void DeleteAllKeys();
    bool HasKey(const CompositeCertName& name);
    // Reads the key through CertStore::GetPrivateKey, which fills the cache, and frees the copy.
    bool LoadKey(const std::string& storeName, const CompositeCertName& name, const char* passPhrase);

    // DeleteAllKeys on every live key store.
    static void ClearAllStores();

    // Live for the whole process (never destroyed, so stores destroyed at exit can still use them).
    static std::set<KeyStore*>& mKeyStoreList;
    static Mutex& mListMutex;

private:
    struct Entry {
        EVP_PKEY* key = nullptr;
        unsigned char* buffer = nullptr;
        size_t length = 0;
        bool locked = false;
    };
    static void Release(Entry& e);

    std::map<CompositeCertName, Entry> mKeys;
    Mutex mMutex;
};
