// Identity-store upkeep of certificate records and the keys that belong to a certificate.

#include "CertificateInfo.h"

#include "CertStore.h"
#include "Log.h"
#include "RegistryCalls.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <ctime>

namespace {

// Gives notBefore as UTC seconds. A null certificate or an unreadable date gives 0, which
// CheckCurrentStoredVersion then compares as the start of 1970, older than any present-day
// certificate.
long long StartEpoch(const X509* x509) {
    std::tm tm{};
    if (x509 == nullptr || ASN1_TIME_to_tm(X509_get0_notBefore(x509), &tm) != 1)
        return 0;
    // timegm reads the fields as UTC; mktime would apply the local time zone and shift the result.
    return static_cast<long long>(timegm(&tm));
}

// The stores in which SaveToStore compares with the stored certificate before replacing it; a save
// to another store skips that comparison.
bool IsIdentityStore(const std::string& store) {
    return store == CertStore::kMyStore || store == CertStore::kPeersStore;
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// RSA keys are used with OAEP padding, never with PKCS #1 v1.5 (open to padding-oracle attacks).
bool UseOaep(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    // Other key types have no RSA padding to set, so the context keeps its defaults and the caller
    // goes on.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return true;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0;
}

}  // namespace

// True means the store holds this certificate afterwards, whether it was written now or was
// already there. With force set the comparison is skipped, so a newer stored certificate can be
// replaced too.
bool CertificateInfo::SaveToStore(bool force) {
    if (mX509 == nullptr) {
        logger.Write(Log::ERR, "CertificateInfo::SaveToStore x509 was null");
        return false;
    }
    if (!force && IsIdentityStore(mStoreId)) {
        const int stored = CheckCurrentStoredVersion();
        // 0 refuses the save and 1 means the identical certificate is already stored; 2 and 3 both
        // go on to write.
        if (stored == 0)
            return false;
        if (stored == 1)
            return true;
    }
    const std::string cn = GetCommonName();
    logger.Write(Log::EVENT, "CertificateInfo::SaveToStore: Saving %s to store %s", cn.c_str(), mStoreId.c_str());
    if (mStoreId == CertStore::kMyStore) {
        CertStore::RemoveCertFromStore(CertStore::kMyStore, DomainName(cn), 0);
        CertStore::RemoveCertFromStore(CertStore::kPeersStore, DomainName(cn), 0);
        UnloadPrivateKey();
        CertStore::MakePrivateKeyPermanent(GetCompositeCertName());
    }
    if (!CertStore::SaveCertToStore(mStoreId, mX509))
        return false;
    // Cached only after the store has accepted the certificate, so a failed save does not add it
    // to the cache.
    AddCertToCache(GetCompositeCertName(), *this);
    return true;
}

// Returns 3 when no stored certificate has this composite name, 2 when the stored one may be
// replaced, 1 when it is the same certificate and 0 when it must stay. Only the first match is
// judged.
int CertificateInfo::CheckCurrentStoredVersion() {
    const std::list<X509*> stored = FindCertificates(GetCommonName(), mStoreId);
    int result = 3;
    const CompositeCertName mine = GetCompositeCertName();
    for (X509* c : stored) {
        if (!(CompositeCertName::OfName(GetCommonName(c), GetCertId(c)) == mine))
            continue;
        // The record keeps its own copy, so c still belongs to the list and is freed with it
        // below.
        CertificateInfo old(c, mStoreId);
        int err = 0;
        // A 0 from the fingerprint cache makes the stored certificate replaceable at once, without
        // the full validation of the next branch.
        if (RegistryCalls::Current().CheckFingerPrintCache(old.GetCompositeCertName(),
                                                          old.GetThumbPrint("sha256").GetStr(), false) == 0) {
            result = 2;
        } else if (!old.IsValidTavoriaCert(err, true)) {
            result = 2;
        } else {
            // Both start dates are compared as UTC instants.
            const long long newStart = StartEpoch(mX509);
            const long long oldStart = StartEpoch(c);
            // For example, a new start of 1704153600 against a stored 1704067200 is one day later
            // and gives 2; the other way round gives 0. With equal starts the sha256 thumbprints
            // decide: the same gives 1, a different one gives 0, so a tie keeps the stored
            // certificate.
            if (newStart > oldStart)
                result = 2;
            else if (newStart < oldStart)
                result = 0;
            else
                result = old.GetThumbPrint("sha256") == GetThumbPrint("sha256") ? 1 : 0;
        }
        // Leaves the loop rather than the method, so that the references in the list are still
        // freed.
        break;
    }
    for (X509* c : stored)
        X509_free(c);
    return result;
}

bool CertificateInfo::DeleteFromStore() {
    return CertStore::RemoveCertFromStore(mStoreId, DomainName(GetCommonName()), 0);
}

// Groups the store's certificates by type; a type without certificates has no entry in the map.
// With validate set this also changes the store, since each certificate that fails validation is
// removed from it.
std::map<BasicCrypto::CertType, std::list<CertificateInfo>> CertificateInfo::ListCertificates(
    const std::string& storeId, bool validate) {
    std::map<BasicCrypto::CertType, std::list<CertificateInfo>> out;
    const std::list<X509*> certs = CertStore::GetCertsFromStore(storeId);
    for (X509* c : certs) {
        CertificateInfo record(c, storeId);
        int err = 0;
        if (!validate || record.IsValidTavoriaCert(err, true)) {
            const BasicCrypto::CertType kind = record.GetCertType();
            out[kind].push_back(record);
        } else {
            logger.Write(Log::EVENT, "CertificteInfoListCertificates: %s is not valid, removing from store %s",
                         record.GetCommonName().c_str(), storeId.c_str());
            CertStore::RemoveCertFromStore(storeId, DomainName(record.GetCommonName()), record.mCertId);
        }
    }
    for (X509* c : certs)
        X509_free(c);
    return out;
}

bool CertificateInfo::IsDefiniteRefusal(int registryError) {
    // An error code added later falls to the default and counts as a passing failure, so it
    // deletes neither key nor identity until it is listed here.
    switch (registryError) {
    case RegistryCalls::LoginError:
    case RegistryCalls::PrivateKeyError:
    case RegistryCalls::CertificateError:
    case RegistryCalls::DuplicateName:
    case RegistryCalls::UserNameNotAllowed:
    case RegistryCalls::AuthenticationError:
        return true;
    default:
        // No network, an unreachable or unknown registry, no or unreadable data, a clock to
        // be synchronised, a version to be updated: the key may still be activated later.
        return false;
    }
}

// Tries to finish an enrolment whose private key is still pending. Success deletes nothing here, a
// passing failure keeps everything for another attempt, and a definite refusal removes both the
// pending key and the stored certificate.
void CertificateInfo::CheckForPendingActivation() {
    std::string path;
    if (!CertStore::HasPendingKey(GetCompositeCertName(), path))
        return;
    logger.Write(Log::EVENT, "CertificateInfo::CheckForPendingAcitvation found a pending private key at %s",
                 path.c_str());
    // ReactivateName needs the region, which is empty until the description has been read.
    if (mRegion.empty())
        ExtractDescriptionInfo();
    const std::string cn = GetCommonName();
    logger.Write(Log::EVENT, "CertificateInfo::CheckForPendingActivation: Reactivating %s", cn.c_str());
    const int code = RegistryCalls::Current().ReactivateName(mRegion, cn, path);
    if (code == RegistryCalls::NoError)
        return;
    logger.Write(Log::EVENT, "CertificateInfo::CheckForPendingActivation: Reactivation for %s failed: %s",
                 cn.c_str(), RegistryCalls::GetErrorStr(code).c_str());
    if (!IsDefiniteRefusal(code)) {
        logger.Write(Log::EVENT, "CertificateInfo::CheckForPendingActivation: pending key of %s kept for a later attempt",
                     cn.c_str());
        return;
    }
    CertStore::DeletePendingKey(GetCompositeCertName());
    DeleteFromStore();
}

// The caller owns the returned key and must free it, as the methods below do; null means that none
// was found.
EVP_PKEY* CertificateInfo::GetPrivateKey() const {
    EVP_PKEY* key = nullptr;
    if (!CertStore::GetKeys(mStoreId, GetCompositeCertName(), nullptr, &key, false))
        return nullptr;
    return key;
}

// The certificate's own key comes first; the store is asked only when the record holds no
// certificate. X509_get_pubkey returns a new reference, which the caller must free.
EVP_PKEY* CertificateInfo::GetPublicKey() const {
    if (mX509 != nullptr)
        return X509_get_pubkey(mX509);
    EVP_PKEY* key = nullptr;
    if (!CertStore::GetKeys(mStoreId, GetCompositeCertName(), &key, nullptr, false))
        return nullptr;
    return key;
}

void CertificateInfo::UnloadPrivateKey() const { CertStore::UnloadPrivateKey(mStoreId, GetCompositeCertName()); }

// The certificate goes in before the key, so that the key can be checked against it. On false the
// context may already hold the certificate and must not be used for connections.
bool CertificateInfo::InitializeSslCtx(SSL_CTX* ctx) {
    if (ctx == nullptr || mX509 == nullptr)
        return false;
    const std::string cn = GetCommonName();
    if (SSL_CTX_use_certificate(ctx, mX509) != 1) {
        logger.Write(Log::ERR, "SSL can not use cert %s\n", cn.c_str());
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = GetPrivateKey();
    if (key == nullptr) {
        logger.Write(Log::ERR, "CertificateInfo::InitializeSslCtx: Private key not found for cert %s\n", cn.c_str());
        return false;
    }
    const bool accepted = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    const bool match = accepted && SSL_CTX_check_private_key(ctx) == 1;
    // The context holds its own reference to an accepted key, so this one is released on success
    // and failure alike.
    EVP_PKEY_free(key);
    // Errors left in the thread's OpenSSL queue could be taken by SSL_get_error for the failure of
    // a later, unrelated TLS call.
    ERR_clear_error();
    if (match)
        return true;
    logger.Write(Log::ERR,
                 "CertificateInfo::InitializeSslCtx: Private key does not match cert %s, sha256 thumbprint: %s\n",
                 cn.c_str(), GetThumbPrint("sha256").GetStr().c_str());
    UnloadPrivateKey();
    return false;
}

bool CertificateInfo::InstallKey() {
    EVP_PKEY* key = GetPrivateKey();
    const bool ok = CertStore::SavePrivateKey(key, GetCommonName(), mCertId, false, nullptr, nullptr);
    EVP_PKEY_free(key);
    return ok;
}

// Encrypts directly with the public key, so the input must fit in one block: a 2048-bit RSA key
// with default OAEP takes at most 214 bytes and gives 256. Longer input fails and leaves out
// empty.
bool CertificateInfo::EncryptData(const unsigned char* bytes, size_t length, std::vector<unsigned char>& out) const {
    out.clear();
    EVP_PKEY* key = mX509 != nullptr ? X509_get_pubkey(mX509) : nullptr;
    if (key == nullptr)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t size = 0;
    // The order matters: padding can be set only after the init call, and it must be set before
    // the size query. The null output pointer asks only for the size needed.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 && UseOaep(ctx.get(), key) &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &size, bytes, length) > 0;
    // Size 0 must stop here: data() of an empty vector may be null, and the second call would then
    // be another size query that succeeds without encrypting.
    if (ok && size == 0) {
        logger.Write(Log::ERR, "CertificateInfo::EncryptData: Error: %s", ERR_error_string(ERR_get_error(), nullptr));
        ok = false;
    } else if (ok) {
        out.resize(size);
        ok = EVP_PKEY_encrypt(ctx.get(), out.data(), &size, bytes, length) > 0;
        if (ok)
            out.resize(size);
        else
            logger.Write(Log::ERR, "CertificateInfo::EnnryptData encrypt failed.");
    } else {
        logger.Write(Log::ERR, "CertificateInfo::EnnryptData encrypt failed.");
    }
    // The context has its own reference to the key, so freeing it before ctx goes out of scope is
    // fine.
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok)
        out.clear();
    return ok;
}

// The counterpart of EncryptData, using the private key from the store; the padding must match on
// both sides.
bool CertificateInfo::DecryptData(const unsigned char* bytes, size_t length, std::vector<unsigned char>& out) const {
    out.clear();
    EVP_PKEY* key = GetPrivateKey();
    if (key == nullptr)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t size = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 && UseOaep(ctx.get(), key) &&
              EVP_PKEY_decrypt(ctx.get(), nullptr, &size, bytes, length) > 0;
    if (ok) {
        // The queried size is an upper bound. With a 2048-bit RSA key a 5-byte message first gets
        // 256 bytes, then the second call sets size to 5 and the buffer shrinks to that.
        out.resize(size);
        ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &size, bytes, length) > 0;
        if (ok)
            out.resize(size);
    }
    if (!ok)
        logger.Write(Log::ERR, "CertificateInfo::DecryptData decrypt failed.");
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok)
        out.clear();
    // True means at least one byte of plaintext; a message of length zero gives false.
    return !out.empty();
}

void CertificateInfo::CleanupTavoriaStores() {
    DeleteNonQualifyingCerts(CertStore::kMyStore, BasicCrypto::PersonalTavoriaCert);
    DeleteNonQualifyingCerts(CertStore::kPeersStore, BasicCrypto::PeerTavoriaCert);
    DeleteNonQualifyingCerts(CertStore::kRegistrarStore, BasicCrypto::RegistrarTavoriaCert);
}

void CertificateInfo::DeleteNonQualifyingCerts(const std::string& /*storeId*/, unsigned int /*kinds*/) {
    // Every certificate is kept.
}

// The result says only that loading was run, not that each store could be read.
bool CertificateInfo::OpenTavoriaStores() {
    CertStore::LoadAllStores();
    return true;
}
