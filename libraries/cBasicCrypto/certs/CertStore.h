#pragma once
// Named certificate stores and the private-key files of the device's identities.
//
// A store is a directory HOME/.tavoria/certs/<store name> holding one PEM file per certificate
// (named by the lower-case CompositeCertName of common name and certificate id) and one hashed
// symbolic link per certificate (OpenSSL's subject-name hash, "%08lx.0"), so that a store
// directory can serve as a CA path. Each store is mirrored in memory by one CertStore in the
// process-wide registry myStores, loaded from the directories on first use.
//
// Private keys live under HOME/.tavoria/keys: "<composite name>.epem" (an EncryptedData file
// under the key "Tavoria-DataKey" whose clear data is PKCS#8 PEM), plain "<composite name>.pem"
// files of earlier installations (converted on first read), and "pending/<secure name>.epem"
// while a certificate request waits for its certificate. Read keys are cached in each store's
// KeyStore.
//
// Threads: any. CertStore::myMutex (recursive) guards the registry and every store's
// certificates; the static operations hold it for the whole operation, file writes included.
// CertStore::keyFileLock serialises plain key-file reads and writes and key-file removal. Lock
// order: myMutex, then keyFileLock, then a KeyStore's mutex.
//
// Ownership: every X509 or EVP_PKEY handed out belongs to the caller; every X509 handed in is
// copied. A certificate in memory belongs to exactly one store list.
//
// Files: the daemon runs as root and writes into the user's directories, so every file is
// created afresh (O_EXCL | O_NOFOLLOW after removing what was there, a link at the path is
// refused), owners and modes are set on the open descriptor, links are handed over with lchown,
// and a common name or key name that would not be a plain file name (empty, ".", "..", or
// holding "/", NUL or a control character) is refused.

#include "CompositeCertName.h"
#include "DomainName.h"
#include "KeyStore.h"
#include "Mutex.h"

#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

class CertStore {
public:
    using CertList = std::list<X509*>;

    // ---- Registry (static) ----
    static void InitStores();
    static void LoadAllStores();
    static void ClearAllStores();
    static void ReloadStore(const std::string& storeName);
    static bool StoreExists(const std::string& storeName);
    static std::list<std::string> GetStores();
    static unsigned int CertCount(const std::string& storeName);
    static CertList GetCertsFromStore(const std::string& storeName, const DomainName& name,
                                      bool fetchMissing);
    static CertList GetCertsFromStore(const std::string& storeName);
    static bool SaveCertToStore(const std::string& storeName, X509* x509);
    static void SaveCertInStoreAsPem(const std::string& storeName, const DomainName& name);
    static bool RemoveCertFromStore(const std::string& storeName, const DomainName& name,
                                    unsigned int certId);
    static void RemoveCertificateFile(const std::string& commonName, unsigned int certId,
                                      unsigned long subjectHash);
    static void DeleteCertStore(const std::string& storeName);
    static void CreateStore(const std::string& storeName);
    static bool AddCertsFromFile(const std::string& storeName, const std::string& path, bool save);
    static void CheckHashLink(const std::string& path, X509* x509);
    static void RemoveCertWithCertId(CertList& certs, unsigned int certId);
    static std::string GetCertStorePath(const std::string& storeName, bool create);
    static std::string GetKeyStorePath(bool create);
    static std::string GetRootCertsPath();
    static std::string GetCertStoreLockingFile();
    static std::string GetStorePath();
    static DomainName GetCommonName(const X509* x509);
    static unsigned int GetCertId(const X509* x509);
    static unsigned int GetIssuerCertId(const X509* x509);
    static std::string GetSerialNumber(const X509* x509);
    static void PrintStore(std::ostream& out, const std::string& storeName);
    static void PrintX509(std::ostream& out, X509* x509);
    // Whether a name may become a file name: not empty, ".", "..", no "/", NUL or control
    // character.
    static bool IsSafeFileName(const std::string& name);

    // ---- One store ----
    explicit CertStore(const std::string& storeName);
    CertStore(const CertStore& other);
    CertStore& operator=(const CertStore& other);
    bool operator==(const CertStore& other) const { return mName == other.mName; }
    bool operator<(const CertStore& other) const { return mName < other.mName; }
    ~CertStore();

    void Reload();
    void Clear();
    void Delete();
    bool SaveCertToPEM(X509* x509);
    bool SaveCert(X509* x509) { return SaveCertToPEM(x509); }
    void SaveStore();
    bool RemoveCert(const DomainName& name, unsigned int certId);
    static CertList GetCertsFromPFX(const std::string& path);
    static CertList GetCertsFromPEM(const std::string& path);
    void Print(std::ostream& out);
    const std::string& GetName() const { return mName; }

    // ---- Private keys ----
    static bool GetPrivateKey(const std::string& storeName, const CompositeCertName& name,
                              EVP_PKEY** key, const char* passPhrase);
    bool GetPrivateKey(const CompositeCertName& name, EVP_PKEY** key, const char* passPhrase) const;
    bool GetPublicKey(const CompositeCertName& name, EVP_PKEY** key) const;
    static bool GetKeys(const std::string& storeName, const CompositeCertName& name,
                        EVP_PKEY** publicKey, EVP_PKEY** privateKey, bool validate);
    bool GetKeys(const CompositeCertName& name, EVP_PKEY** publicKey, EVP_PKEY** privateKey,
                 bool validate);
    static bool ValidateKeysMatch(EVP_PKEY* a, EVP_PKEY* b);
    static bool ValidateKeyPair(const std::string& storeName, const CompositeCertName& name);
    static bool LoadPrivateKey(const std::string& storeName, const CompositeCertName& name,
                               const char* passPhrase);
    static void UnloadPrivateKey(const std::string& storeName, const CompositeCertName& name);
    static bool GetAndDecryptPrivateKey(EVP_PKEY** key, const std::string& path,
                                        const char* passPhrase);
    static bool GetPrivateKeyFromPEMFile(EVP_PKEY** key, const std::string& path,
                                         const char* passPhrase);
    static bool EncryptKey(EVP_PKEY* key, const std::string& path, const char* passPhrase);
    static bool EncryptAndSavePrivateKey(EVP_PKEY* key, const std::string& path,
                                         const char* passPhrase);
    static bool SavePrivateKey(EVP_PKEY* key, const std::string& secureName, unsigned int certId,
                               bool pending, const char* passPhrase, const char* directory);
    static bool SavePrivateKeyToPEMFile(EVP_PKEY* key, const std::string& path,
                                        const char* passPhrase);
    static bool HasLocalPrivateKey(const CompositeCertName& name);
    static bool HasPendingKey(const CompositeCertName& name, std::string& path);
    static void DeletePendingKey(const CompositeCertName& name);
    static bool MakePrivateKeyPermanent(const CompositeCertName& name);
    static void ConvertKeyNamesToLowerCase();

    // The key cache of this store (tests and the record class look at it).
    KeyStore& GetKeyCache() const { return mKeyCache; }

    // ---- Class statics ----
    // The registry. Never destroyed, so that no certificate is freed after the TLS library's
    // own clean-up at exit; ClearAllStores empties it.
    static std::map<std::string, std::unique_ptr<CertStore>>& myStores;
    static Mutex myMutex;
    static bool storesInitialized;
    static Mutex keyFileLock;

    static constexpr const char* kMyStore = "Tavoria-My";
    static constexpr const char* kPeersStore = "Tavoria-Peers";
    static constexpr const char* kRegistrarStore = "Tavoria-Registrar";
    static constexpr const char* kRootStore = "root";
    // Mode of the folders of the root and registrar stores (owned by root).
    static constexpr unsigned kTrustedStoreMode = 0700;
    static constexpr const char* kRootCertsFile = "root-certs.pem";
    static constexpr const char* kDataKeyName = "Tavoria-DataKey";
    static constexpr int kDataKeyBits = 256;
    static constexpr size_t kMaxErrorQueueText = 512;

private:
    static CertStore* Find(const std::string& storeName);
    // Reads a PEM or PKCS#12 file into this store; true when it yielded a certificate.
    bool AddCerts(const std::string& path, bool save);
    void RemoveKeyFile(const CompositeCertName& name);
    std::string StoreDir() const { return GetCertStorePath(mName, false); }

    std::string mName;
    std::map<DomainName, CertList> mCertificates;
    mutable KeyStore mKeyCache;
};
