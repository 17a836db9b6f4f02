#pragma once
// The system's record of one X.509 identity certificate: the certificate, its store, the values
// of its "description" attribute (usage bits, certificate id, organisation) and those of its
// issuer, and, once loaded, the issuer's own record, so that a record heads a chain up to a
// trusted root. Also the platform's trust rules (a trusted root issues registrar roots, a
// registrar root issues its signer "signer.<registrar>", a signer or a registrar root issues
// end-entity certificates), the process-wide cache of validated records, and the upkeep of the
// identity stores and of the keys that belong to a certificate.
//
// Threads: a record is used by one thread at a time and handed between threads by copy. The
// statics are guarded: gCachedCertsMutex guards the cache (and is held while a cached record's
// fingerprint is re-checked, which may ask the registry), mTrustedRootsMutex the trusted-root
// table, gRegistryFetchMutex the per-registry fetch table; the two time gates are atomics.
//
// The registry is reached through RegistryCalls (revocation verdicts, registrar certificates,
// re-enrolment).

#include "CertType.h"
#include "CompositeCertName.h"
#include "DomainName.h"
#include "Mutex.h"
#include "RWMutex.h"
#include "ThumbPrint.h"
#include "TimeClass.h"
#include "AccountId.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

class CertStore;
class EncodedCert;

class CertificateInfo {
public:
    // Usage bits of the description.
    static constexpr uint16_t kUserAuthentication = 1;
    static constexpr uint16_t kRelayService = 2;
    static constexpr uint16_t kConnectionService = 4;
    static constexpr uint16_t kRelayManager = 8;
    static constexpr uint16_t kRegistryRoot = 16;
    static constexpr uint16_t kRegistrarRoot = 32;
    static constexpr uint16_t kRegistrarSigner = 64;
    static constexpr uint16_t kPremium = 128;
    static constexpr uint16_t kRegistrarDataSigner = 256;
    static constexpr uint16_t kEndEntityMask = 0x0F;
    static constexpr uint16_t kRegistrarMask = 0x60;
    static constexpr uint16_t kRootOrRegistrarRootMask = 0x30;

    // Certificate-id selectors of the look-ups.
    static constexpr uint32_t kMostRecentCertId = 0xFFFFFFFE;
    static constexpr uint32_t kRandomCertId = 0xFFFFFFFF;

    static constexpr size_t kMaxCachedCerts = 1000;
    static constexpr size_t kMaxFieldName = 24;
    static constexpr size_t kMaxNameText = 255;
    static constexpr size_t kMaxPrintedKey = 1024;
    // Depth passed as the first failed depth of a chain check.
    static constexpr int kNoFailedDepth = 8;
    // Throttles of registry fetches.
    static constexpr long long kIssuerGateSeconds = 60;
    static constexpr long long kIssuerGateStartSeconds = 100;
    static constexpr long long kCallbackGateSeconds = 60;
    static constexpr long long kCallbackGateStartSeconds = 65;
    static constexpr long long kRegistryRetryMs = 5000;
    // A chain of the platform has four levels; a longer one (or a loop of certificates that
    // issue each other) stops loading here.
    static constexpr int kMaxChainDepth = 8;
    static constexpr const char* kSignerPrefix = "signer.";
    static constexpr const char* kRootRegistrarName = "root";

    // ---- Construction ----
    // An empty record (no certificate, store "").
    CertificateInfo();
    // The main look-up: the cache first when useCache is set, else (or on a miss) the store,
    // then the fingerprint check. `flag` has no effect.
    CertificateInfo(const std::string& name, uint32_t certId, const std::string& storeId,
                    bool flag = false, bool useCache = true);
    CertificateInfo(const EncodedCert& cert, const std::string& storeId, bool save, bool loadIssuer);
    // Keep a copy of the certificate, read both descriptions and load the issuer chain.
    CertificateInfo(const X509* x509, const std::string& storeId);
    CertificateInfo(const X509* x509, const char* storeId)
        : CertificateInfo(x509, std::string(storeId == nullptr ? "" : storeId)) {}
    // The store is chosen by SetCertStore(ownOrPeer) before the issuer chain is loaded.
    CertificateInfo(const X509* x509, bool ownOrPeer);
    CertificateInfo(const ThumbPrint& thumbPrint, const std::string& storeId);
    CertificateInfo(const CertificateInfo& other);
    CertificateInfo& operator=(const CertificateInfo& other);
    virtual ~CertificateInfo();

    // ---- Attribute access (static) ----
    static bool FindSubjectField(const std::string& field, std::string& out, const X509* x509);
    static bool FindIssuerField(const std::string& field, std::string& out, const X509* x509);
    static uint32_t GetCertId(const X509* x509);
    static uint32_t GetIssuerCertId(const X509* x509);
    static std::string GetCommonName(const X509* x509);
    static std::string GetStartDate(const X509* x509);
    static std::string GetEndDate(const X509* x509);
    static std::string GetSerialNumber(const X509* x509);
    // The filter applied to every certificate read from a PEM file: false drops it.
    static bool CheckIssuer(X509* x509);

    // ---- Record accessors ----
    std::string GetCommonName() const;
    std::string GetIssuerCommonName() const;
    std::string GetEmail() const;
    std::string GetSubject() const;
    std::string GetIssuer() const;
    std::string GetSerialNumber() const;
    std::string GetSignatureAlgorithm() const;
    ThumbPrint GetThumbPrint(const std::string& algorithm) const;
    // How many thumbprints were computed from a certificate's encoding rather than taken from
    // those kept on the certificate object, for tests.
    static unsigned long ThumbPrintsComputed();
    EncodedCert* GetEncodedCert() const;
    CompositeCertName GetCompositeCertName() const;
    BasicCrypto::AccountId GetAccountId();
    bool ExtractDescriptionInfo();
    bool ExtractIssuerDescriptionInfo();
    void GetUsages(std::set<std::string>& usages) const;
    std::string GetTavoriaUseStr() const;
    std::string GetVersion() const { return "Unknown"; }
    bool operator==(const CertificateInfo& other) const;
    bool operator!=(const CertificateInfo& other) const { return !(*this == other); }
    void SetCertStore(bool ownOrPeer);
    void Clear();
    const X509* GetX509() const { return mX509; }
    const CertificateInfo* GetIssuerRecord() const { return mIssuer.get(); }

    // ---- Look-ups ----
    bool FindCertificate(const std::string& name, const std::string& storeId, uint32_t certId,
                         bool flag = false);
    bool FindCertificate(const ThumbPrint& thumbPrint, const std::string& storeId);
    static std::list<X509*> FindCertificates(const std::string& name, const std::string& storeId);
    static size_t MostRecentCert(const std::vector<X509*>& certs);
    static bool RetrieveCertificates(const std::string& name, const std::string& storeId,
                                     std::list<CertificateInfo>& out);

    // ---- The cache ----
    static void AddCertToCache(const CompositeCertName& name, const CertificateInfo& cert);
    static bool GetCachedCert(const CompositeCertName& name, CertificateInfo& out,
                              const std::string& storeId);

    static void SslInit();

    // ---- Diagnostics ----
    void PrintX509(std::ostream& out) const;
    void ShowSigningChain(std::ostream& out) const;
    static void ParseOidStr(const std::string& text, std::map<std::string, std::string>& out);
    std::string GetChainTrustStatusStr() const { return "Unknown"; }

    // ---- Validation and trusted roots ----
    bool GetCertIssuer();
    bool IsValidTimeFrame() const;
    bool IsValidTrustedCert(int failedDepth) const;
    bool GetMissingRegistrarCert(int depth) const;
    bool IsValidTavoriaCert(int& err, bool checkFingerprint) const;
    bool IsTrustedTavoriaRoot() const;
    static void DeclareTrustedTavoriaRoots();
    static bool RootCertsInstalled();
    static int VerifyCertCallback(int preverify, X509_STORE_CTX* ctx);
    static std::string GetRootPath();
    static std::string GetRegistrarPath();
    std::string GetRegistrar() const;
    BasicCrypto::CertType GetCertType();
    static std::string GetCertTypeStr(unsigned int kind);
    // How many chain checks ran the TLS library's verification, for tests. The checks of one
    // trust decision (IsValidTavoriaCert, GetCertType) see the files as its first chain check
    // found them: an issuer above it whose exact certificate that check verified, as part of the
    // chain it built at that moment, is not verified again.
    static unsigned long ChainVerifications();
    // How many chain checks were answered by a kept verdict (the files unchanged since it was
    // reached and its chain in time), for tests.
    static unsigned long KeptTrustVerdicts();
    // How many times a chain check looked at the root file or an issuer's file on disk rather
    // than knowing it is there from an earlier look that no change has followed, for tests.
    static unsigned long TrustFileLookups();

    // ---- Store maintenance and keys ----
    bool SaveToStore(bool force);
    int CheckCurrentStoredVersion();
    bool DeleteFromStore();
    static std::map<BasicCrypto::CertType, std::list<CertificateInfo>> ListCertificates(
        const std::string& storeId, bool validate);
    void CheckForPendingActivation();
    EVP_PKEY* GetPrivateKey() const;
    EVP_PKEY* GetPublicKey() const;
    void UnloadPrivateKey() const;
    bool InitializeSslCtx(SSL_CTX* ctx);
    bool InstallKey();
    bool EncryptData(const unsigned char* bytes, size_t length, std::vector<unsigned char>& out) const;
    bool DecryptData(const unsigned char* bytes, size_t length, std::vector<unsigned char>& out) const;
    static void CleanupTavoriaStores();
    static void DeleteNonQualifyingCerts(const std::string& storeId, unsigned int kinds);
    static bool OpenTavoriaStores();
    static void CloseTavoriaStores() {}
    static void ReleaseStore(CertStore&) {}
    // Whether a re-enrolment answer is a definite refusal (the pending key and the identity
    // go), rather than a passing failure such as an unreachable registry (both are kept).
    static bool IsDefiniteRefusal(int registryError);

    // ---- Fields ----
    X509* mX509 = nullptr;
    // Loaded by GetCertIssuer; a chain check may replace it with a freshly fetched issuer.
    mutable std::unique_ptr<CertificateInfo> mIssuer;
    std::string mStoreId;
    uint16_t mUsage = 0;
    uint16_t mVersion = 1;
    uint32_t mCertId = 0;
    std::string mRegion;
    std::string mOrgId;
    std::string mOrgShortName;
    uint16_t mIssuerUsage = 0;
    uint16_t mIssuerVersion = 1;
    uint32_t mIssuerCertId = 0;
    std::string mIssuerRegion;
    std::string mIssuerOrgId;
    std::string mIssuerOrgShortName;
    bool mFingerprintValid = false;
    bool mFingerprintChecked = false;

    // ---- Process-wide state ----
    static std::map<CompositeCertName, CertificateInfo>& gCachedCerts;
    static std::deque<CompositeCertName>& gCertQueue;
    static Mutex gCachedCertsMutex;
    static std::map<std::string, std::list<ThumbPrint>>& trustedTavoriaRoots;
    static RWMutex mTrustedRootsMutex;
    // Seconds since the epoch when each gate was last closed; 0 until first use.
    static std::atomic<long long> gIssuerRetrievalGate;
    static std::atomic<long long> gCallbackGate;
    // Registry host -> when its certificates were last requested.
    static std::map<std::string, TimeClass>& gRegistryFetchTimes;
    static Mutex gRegistryFetchMutex;

private:
    void CopyFrom(const CertificateInfo& other);
    // A further reference to x509 (null for null).
    static X509* Share(const X509* x509);
    // Reads a description text into the given fields; see the attribute's rules.
    // readShortName (when given) tells whether the short name was read (else it was left).
    static bool ReadDescription(const std::string& text, uint16_t& version, uint16_t& usage,
                                uint32_t& certId, std::string& region, std::string& orgId,
                                std::string& shortName, const char* who, bool* readShortName = nullptr);
    // Reads the subject (issuer false) or issuer description of x509 into the given fields, as
    // ExtractDescriptionInfo and ExtractIssuerDescriptionInfo do.
    static bool ExtractDescription(const X509* x509, bool issuer, uint16_t& version, uint16_t& usage,
                                   uint32_t& certId, std::string& region, std::string& orgId,
                                   std::string& shortName, const char* who);
    // notBefore and notAfter in seconds since the epoch (UTC); false when either cannot be read.
    static bool ValidityWindow(const X509* x509, long long& notBefore, long long& notAfter);
    void AdoptCopy(const X509* x509);
    // The certificate id of the subject or the issuer description; see GetCertId.
    static uint32_t DescriptionCertId(const X509* x509, bool issuer);
    // The name constructor's record of an issuer.
    std::unique_ptr<CertificateInfo> LookUpIssuer(const std::string& storeId) const;
    bool IssuerGateOpen() const;
    static void CloseIssuerGate();
};

std::ostream& operator<<(std::ostream& os, const CertificateInfo& cert);
