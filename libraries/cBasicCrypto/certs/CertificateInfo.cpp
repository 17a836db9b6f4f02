#include "CertificateInfo.h"

#include "BasicHash.h"
#include "Binary.h"
#include "CertStore.h"
#include "EncodedCert.h"
#include "Log.h"
#include "MutexLocker.h"
#include "Rand.h"
#include "RegistryCalls.h"
#include "SslInit.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <vector>

std::map<CompositeCertName, CertificateInfo>& CertificateInfo::gCachedCerts =
    *new std::map<CompositeCertName, CertificateInfo>();
std::deque<CompositeCertName>& CertificateInfo::gCertQueue = *new std::deque<CompositeCertName>();
Mutex CertificateInfo::gCachedCertsMutex;

namespace {

// Certificates decoded from DER by the exact bytes they were decoded from, each held by one
// reference of its own. Every signed message of a link's set-up carries its signer's
// certificate, the same bytes each time, and decoding them (the public key above all) was a
// good part of each daemon's CPU in a set-up. Only the decoding is kept: every check of a
// record made from a kept certificate runs as it would on a fresh decode. The oldest goes
// first once the limit is reached.
class DerDecodes {
public:
    static DerDecodes& Shared() {
        static DerDecodes* decodes = new DerDecodes;  // never destroyed: threads may decode at exit
        return *decodes;
    }

    // A further reference to the certificate decoded from these bytes, or null.
    X509* Find(const unsigned char* bytes, size_t length) {
        const std::string key(reinterpret_cast<const char*>(bytes), length);
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mDecoded.find(key);
        if (it == mDecoded.end() || X509_up_ref(it->second) != 1)
            return nullptr;
        return it->second;
    }

    // Keeps a reference to x, decoded from these bytes, whose cached facts are already filled.
    void Keep(const unsigned char* bytes, size_t length, X509* x) {
        std::string key(reinterpret_cast<const char*>(bytes), length);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDecoded.count(key) != 0 || X509_up_ref(x) != 1)
            return;
        if (mOrder.size() >= kLimit) {
            auto oldest = mDecoded.find(mOrder.front());
            if (oldest != mDecoded.end()) {
                X509_free(oldest->second);
                mDecoded.erase(oldest);
            }
            mOrder.pop_front();
        }
        mOrder.push_back(key);
        mDecoded.emplace(std::move(key), x);
    }

private:
    static constexpr size_t kLimit = 64;
    std::mutex mMutex;
    std::map<std::string, X509*> mDecoded;
    std::deque<std::string> mOrder;
};

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(b, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

bool FindField(const X509_NAME* name, const std::string& field, std::string& out) {
    if (name == nullptr || field.empty())
        return false;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // Long name preferred, cut to the field-name limit.
        char type[CertificateInfo::kMaxFieldName + 1] = {};
        OBJ_obj2txt(type, sizeof type, X509_NAME_ENTRY_get_object(e), 0);
        if (field != type)
            continue;
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(v));
        const int len = ASN1_STRING_length(v);
        std::string value(bytes, static_cast<size_t>(len > 0 ? len : 0));
        out = value.substr(0, value.find('\0'));
        return true;
    }
    return false;
}

std::string TimeText(const ASN1_TIME* t) {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || t == nullptr || ASN1_TIME_print(b.get(), t) != 1)
        return {};
    return BioText(b.get());
}

// Seconds since the epoch of a certificate time, read as UTC whatever the local zone or locale;
// 0 when it cannot be read.
long long AsnEpoch(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return 0;
    return static_cast<long long>(timegm(&tm));
}

// Facts of a certificate that are functions of its bytes alone, kept on the certificate object
// itself (its extra data, freed with it): the SHA-1 and SHA-256 digests of its DER encoding and
// the certificate ids of its subject and issuer descriptions. Every look-up of a cached record,
// every fingerprint check, every root check and every chain check works them out again, and
// encoding the certificate back to DER and hashing it, or decoding a description, was a good part
// of a link set-up's certificate work. A certificate held by a record or a store is never changed
// once it is held (they share references to it), so what is kept is what a fresh computation
// gives. Another object of the same bytes (a new decode, a copy) starts without facts of its own.
// A description that does not decode is not kept: each reading of it fails and says so again.
//
// The names are read the same way: the subject's and the issuer's common name and description
// as found in the name, each description as read into its fields, the validity window as
// seconds since the epoch, and the composite name of the common name with one certificate id.
// Every signed message's check reads them several times over for the sender's certificate and
// each issuer above it (look-ups, fingerprint checks, chain and usage rules), and walking the
// name's entries, printing their types and decoding the description text was about as much as
// the rest of a check beside the signature's own verification.
struct KeptFacts {
    std::vector<unsigned char> sha1;
    std::vector<unsigned char> sha256;
    bool haveCertId = false;
    uint32_t certId = 0;
    bool haveIssuerCertId = false;
    uint32_t issuerCertId = 0;
    // A look-up of one name field: whether the name has it, and its value.
    struct Field {
        bool known = false;
        bool found = false;
        std::string value;
    };
    // A description read whole: the fields it gave (the short name only when it had one).
    struct Description {
        bool known = false;
        uint16_t version = 0;
        uint16_t usage = 0;
        uint32_t certId = 0;
        std::string region;
        std::string orgId;
        bool hasShortName = false;
        std::string shortName;
    };
    // Index 0: the subject name, 1: the issuer name.
    Field commonName[2];
    Field description[2];
    Description read[2];
    bool haveWindow = false;
    long long notBefore = 0;
    long long notAfter = 0;
    bool haveComposite = false;
    uint32_t compositeCertId = 0;
    CompositeCertName composite;
};

std::mutex gFactsMutex;  // the extra data of an object is not safe to read while it is set
std::atomic<unsigned long> gDigestsComputed{0};

void FreeKeptFacts(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                   void* /*argp*/) {
    delete static_cast<KeptFacts*>(ptr);
}

int FactsIndex() {
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, FreeKeptFacts);
    return index;
}

// The facts kept on x, or null; under gFactsMutex.
KeptFacts* FactsLocked(const X509* x, bool create) {
    const int index = FactsIndex();
    if (index < 0 || x == nullptr)
        return nullptr;
    X509* object = const_cast<X509*>(x);  // extra data only; the certificate is not touched
    auto* kept = static_cast<KeptFacts*>(X509_get_ex_data(object, index));
    if (kept == nullptr && create) {
        kept = new KeptFacts();
        if (X509_set_ex_data(object, index, kept) != 1) {
            delete kept;
            return nullptr;
        }
    }
    return kept;
}

// The digest kept on x for this algorithm, or empty.
std::vector<unsigned char> KeptDigest(const X509* x, bool sha256) {
    std::lock_guard<std::mutex> lock(gFactsMutex);
    const KeptFacts* kept = FactsLocked(x, false);
    if (kept == nullptr)
        return {};
    return sha256 ? kept->sha256 : kept->sha1;
}

void KeepDigest(const X509* x, bool sha256, const unsigned char* digest, size_t length) {
    if (length == 0)
        return;
    std::lock_guard<std::mutex> lock(gFactsMutex);
    if (KeptFacts* kept = FactsLocked(x, true))
        (sha256 ? kept->sha256 : kept->sha1).assign(digest, digest + length);
}

bool KeptId(const X509* x, bool issuer, uint32_t& id) {
    std::lock_guard<std::mutex> lock(gFactsMutex);
    const KeptFacts* kept = FactsLocked(x, false);
    if (kept == nullptr || !(issuer ? kept->haveIssuerCertId : kept->haveCertId))
        return false;
    id = issuer ? kept->issuerCertId : kept->certId;
    return true;
}

void KeepId(const X509* x, bool issuer, uint32_t id) {
    std::lock_guard<std::mutex> lock(gFactsMutex);
    KeptFacts* kept = FactsLocked(x, true);
    if (kept == nullptr)
        return;
    (issuer ? kept->haveIssuerCertId : kept->haveCertId) = true;
    (issuer ? kept->issuerCertId : kept->certId) = id;
}

// The kept look-up of a name field that is kept ("commonName" or "description"), or null.
KeptFacts::Field* KeptFieldLocked(KeptFacts* kept, bool issuer, const std::string& field) {
    if (kept == nullptr)
        return nullptr;
    if (field == "commonName")
        return &kept->commonName[issuer ? 1 : 0];
    if (field == "description")
        return &kept->description[issuer ? 1 : 0];
    return nullptr;
}

// FindField over the subject or issuer name of x, answered from what is kept on x for the
// fields that are kept.
bool FindNameField(const X509* x, bool issuer, const std::string& field, std::string& out) {
    if (x == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lock(gFactsMutex);
        const KeptFacts::Field* kept = KeptFieldLocked(FactsLocked(x, false), issuer, field);
        if (kept != nullptr && kept->known) {
            if (kept->found)
                out = kept->value;
            return kept->found;
        }
    }
    std::string value;
    const bool found = FindField(issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x), field, value);
    if (field == "commonName" || field == "description") {
        std::lock_guard<std::mutex> lock(gFactsMutex);
        if (KeptFacts::Field* kept = KeptFieldLocked(FactsLocked(x, true), issuer, field)) {
            kept->known = true;
            kept->found = found;
            kept->value = value;
        }
    }
    if (found)
        out = std::move(value);
    return found;
}

// Depth of nested issuer look-ups on this thread.
thread_local int tChainDepth = 0;

}  // namespace

// ------------------------------------------------------------------------------------------
// Construction

void CertificateInfo::SslInit() { ::SslInit::Run(); }

CertificateInfo::CertificateInfo() { SslInit(); }

CertificateInfo::CertificateInfo(const std::string& name, uint32_t certId, const std::string& storeId,
                                 bool /*flag*/, bool useCache)
    : mStoreId(storeId), mCertId(certId) {
    SslInit();
    const CompositeCertName key = CompositeCertName::OfName(name, certId);
    if (useCache) {
        CertificateInfo cached;
        if (GetCachedCert(key, cached, storeId) && cached.mStoreId == storeId) {
            *this = cached;
            mFingerprintValid = true;
            mFingerprintChecked = true;
            return;
        }
    }
    if (!FindCertificate(name, storeId, certId)) {
        logger.Write(Log::ERR, "CertificateInfo::CertificateInfo Could not find cert %s-%x",
                     name.c_str(), certId);
        return;
    }
    const int verdict = RegistryCalls::Current().CheckFingerPrint(
        *this, useCache ? RegistryCalls::kCacheFirst : RegistryCalls::kAskRegistry);
    mFingerprintChecked = true;
    if (verdict == 1) {
        mStoreId = storeId;
        AddCertToCache(key, *this);
        mFingerprintValid = true;
    }
}

CertificateInfo::CertificateInfo(const EncodedCert& cert, const std::string& storeId, bool save,
                                 bool loadIssuer)
    : mStoreId(storeId) {
    SslInit();
    const unsigned char* bytes = cert.GetData();
    const size_t length = cert.GetDataLength();
    if (bytes != nullptr && length > 0) {
        mX509 = DerDecodes::Shared().Find(bytes, length);
        if (mX509 == nullptr) {
            const unsigned char* p = bytes;
            mX509 = d2i_X509(nullptr, &p, static_cast<long>(length));
            // Its cached facts are filled now, before the record is shared: filled on first
            // use, two threads checking it at once would both write them, without a lock.
            if (mX509 != nullptr) {
                (void)X509_check_purpose(mX509, -1, 0);
                DerDecodes::Shared().Keep(bytes, length, mX509);
            }
        }
    }
    ERR_clear_error();
    ExtractDescriptionInfo();
    ExtractIssuerDescriptionInfo();
    if (loadIssuer)
        GetCertIssuer();
    if (save && mX509 != nullptr && !SaveToStore(false))
        Clear();
}

CertificateInfo::CertificateInfo(const X509* x509, const std::string& storeId) : mStoreId(storeId) {
    SslInit();
    AdoptCopy(x509);
    ExtractDescriptionInfo();
    ExtractIssuerDescriptionInfo();
    GetCertIssuer();
}

CertificateInfo::CertificateInfo(const X509* x509, bool ownOrPeer) {
    SslInit();
    AdoptCopy(x509);
    ExtractDescriptionInfo();
    ExtractIssuerDescriptionInfo();
    SetCertStore(ownOrPeer);
    GetCertIssuer();
}

CertificateInfo::CertificateInfo(const ThumbPrint& thumbPrint, const std::string& storeId)
    : mStoreId(storeId) {
    SslInit();
    if (FindCertificate(thumbPrint, storeId)) {
        ExtractDescriptionInfo();
        ExtractIssuerDescriptionInfo();
    } else {
        logger.Write(Log::INFO, "FindCertificate returned false in constructor\n");
    }
}

CertificateInfo::CertificateInfo(const CertificateInfo& other) { CopyFrom(other); }

CertificateInfo& CertificateInfo::operator=(const CertificateInfo& other) {
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

CertificateInfo::~CertificateInfo() { Clear(); }

// A record's certificate is never changed once it is held (every check and accessor only reads
// it, and the library guards its own lazily filled fields), so copies hold a further reference to
// the same certificate: duplicating it would encode and decode it again, public key included, at
// every copy, and records are copied at every look-up and every signed message.
X509* CertificateInfo::Share(const X509* x509) {
    X509* x = const_cast<X509*>(x509);
    if (x != nullptr && X509_up_ref(x) != 1)
        return nullptr;
    return x;
}

void CertificateInfo::CopyFrom(const CertificateInfo& other) {
    mX509 = Share(other.mX509);
    mIssuer = other.mIssuer ? std::make_unique<CertificateInfo>(*other.mIssuer) : nullptr;
    mStoreId = other.mStoreId;
    mUsage = other.mUsage;
    mVersion = other.mVersion;
    mCertId = other.mCertId;
    mRegion = other.mRegion;
    mOrgId = other.mOrgId;
    mOrgShortName = other.mOrgShortName;
    mIssuerUsage = other.mIssuerUsage;
    mIssuerVersion = other.mIssuerVersion;
    mIssuerCertId = other.mIssuerCertId;
    mIssuerRegion = other.mIssuerRegion;
    mIssuerOrgId = other.mIssuerOrgId;
    mIssuerOrgShortName = other.mIssuerOrgShortName;
}

void CertificateInfo::AdoptCopy(const X509* x509) {
    if (mX509 != nullptr)
        X509_free(mX509);
    mX509 = Share(x509);
}

void CertificateInfo::Clear() {
    mIssuer.reset();
    if (mX509 != nullptr)
        X509_free(mX509);
    mX509 = nullptr;
}

// ------------------------------------------------------------------------------------------
// Attribute access

bool CertificateInfo::FindSubjectField(const std::string& field, std::string& out, const X509* x509) {
    return FindNameField(x509, false, field, out);
}

bool CertificateInfo::FindIssuerField(const std::string& field, std::string& out, const X509* x509) {
    return FindNameField(x509, true, field, out);
}

bool CertificateInfo::ReadDescription(const std::string& text, uint16_t& version, uint16_t& usage,
                                      uint32_t& certId, std::string& region, std::string& orgId,
                                      std::string& shortName, const char* who, bool* readShortName) {
    if (readShortName != nullptr)
        *readShortName = false;
    if (text.empty()) {
        usage = 0;
        version = 0;
        certId = 0;
        return false;
    }
    try {
        std::istringstream in(text);
        Binary block;
        if (!(in >> block))
            throw Binary::Exception();
        unsigned short v = 0;
        unsigned short u = 0;
        block.ReadUShort(v);
        version = v;
        block.ReadUShort(u);
        usage = u;
        unsigned int id = 0;
        if (block.ReadAvail() > 0)
            block.ReadULong(id);
        certId = id;
        if (block.ReadAvail() > 0) {
            std::string r;
            std::string o;
            block.ReadString(r);
            region = r;
            block.ReadString(o);
            orgId = o;
        } else {
            region.clear();
            orgId.clear();
        }
        if (block.ReadAvail() > 0) {
            std::string s;
            block.ReadString(s);
            shortName = s;
            if (readShortName != nullptr)
                *readShortName = true;
        }
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in CertificateInfo::%s", who);
        return false;
    }
}

uint32_t CertificateInfo::DescriptionCertId(const X509* x509, bool issuer) {
    if (x509 == nullptr)
        return 0;
    uint32_t id = 0;
    if (KeptId(x509, issuer, id))
        return id;
    std::string d;
    const bool found = issuer ? FindIssuerField("description", d, x509) : FindSubjectField("description", d, x509);
    if (!found) {
        KeepId(x509, issuer, 0);
        return 0;
    }
    uint16_t version = 0, usage = 0;
    std::string r, o, s;
    if (d.empty()) {
        KeepId(x509, issuer, 0);
        return 0;
    }
    if (!ReadDescription(d, version, usage, id, r, o, s, issuer ? "GetIssuerCertId" : "GetCertId"))
        return 0;
    KeepId(x509, issuer, id);
    return id;
}

uint32_t CertificateInfo::GetCertId(const X509* x509) { return DescriptionCertId(x509, false); }

uint32_t CertificateInfo::GetIssuerCertId(const X509* x509) { return DescriptionCertId(x509, true); }

std::string CertificateInfo::GetCommonName(const X509* x509) {
    std::string cn;
    FindSubjectField("commonName", cn, x509);
    return cn;
}

std::string CertificateInfo::GetStartDate(const X509* x509) {
    return x509 == nullptr ? std::string() : TimeText(X509_get0_notBefore(x509));
}

std::string CertificateInfo::GetEndDate(const X509* x509) {
    return x509 == nullptr ? std::string() : TimeText(X509_get0_notAfter(x509));
}

std::string CertificateInfo::GetSerialNumber(const X509* x509) {
    if (x509 == nullptr)
        return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
    if (bn == nullptr)
        return {};
    char* dec = BN_bn2dec(bn);
    std::string out = dec != nullptr ? dec : "";
    OPENSSL_free(dec);
    BN_free(bn);
    return out;
}

bool CertificateInfo::CheckIssuer(X509* x509) {
    std::string d;
    if (!FindIssuerField("description", d, x509))
        return false;
    uint16_t version = 0, usage = 0;
    uint32_t id = 0;
    std::string r, o, s;
    if (!ReadDescription(d, version, usage, id, r, o, s, "ExtractIssuerDescriptionInfod"))
        return false;
    if ((usage & kRegistryRoot) != 0 && id == 0) {
        const std::string cn = GetCommonName(x509);
        const uint32_t certId = GetCertId(x509);
        logger.Write(Log::EVENT, "CheckIssuer %s+%x not a vaild root.", cn.c_str(), certId);
        CertStore::RemoveCertificateFile(cn, certId, X509_subject_name_hash(x509));
        return false;
    }
    return true;
}

// ------------------------------------------------------------------------------------------
// Record accessors

std::string CertificateInfo::GetCommonName() const { return GetCommonName(mX509); }

std::string CertificateInfo::GetIssuerCommonName() const {
    std::string cn;
    FindIssuerField("commonName", cn, mX509);
    return cn;
}

std::string CertificateInfo::GetEmail() const {
    std::string e;
    FindSubjectField("emailAddress", e, mX509);
    return e;
}

std::string CertificateInfo::GetSubject() const {
    if (mX509 == nullptr)
        return {};
    char buf[kMaxNameText + 1] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(mX509), NID_commonName, buf, sizeof buf) < 0)
        return {};
    return buf;
}

std::string CertificateInfo::GetIssuer() const {
    if (mX509 == nullptr)
        return {};
    char buf[kMaxNameText + 1] = {};
    X509_NAME_oneline(X509_get_issuer_name(mX509), buf, sizeof buf);
    return buf;
}

std::string CertificateInfo::GetSerialNumber() const { return GetSerialNumber(mX509); }

std::string CertificateInfo::GetSignatureAlgorithm() const {
    if (mX509 == nullptr)
        return {};
    const char* sn = OBJ_nid2sn(X509_get_signature_nid(mX509));
    return sn != nullptr ? sn : "";
}

ThumbPrint CertificateInfo::GetThumbPrint(const std::string& algorithm) const {
    if (mX509 == nullptr || (algorithm != "sha1" && algorithm != "sha256"))
        return ThumbPrint();
    const bool sha256 = algorithm == "sha256";
    const std::vector<unsigned char> kept = KeptDigest(mX509, sha256);
    if (!kept.empty())
        return ThumbPrint(algorithm, static_cast<unsigned int>(kept.size()), kept.data());
    unsigned char* der = nullptr;
    const int len = i2d_X509(mX509, &der);
    if (len <= 0)
        return ThumbPrint();
    unsigned char* digest = nullptr;
    unsigned long digestLength = 0;
    const bool ok = sha256 ? BasicHash::SHA256(der, static_cast<unsigned long>(len), &digest, &digestLength)
                           : BasicHash::SHA1(der, static_cast<unsigned long>(len), &digest, &digestLength);
    OPENSSL_free(der);
    if (!ok || digest == nullptr)
        return ThumbPrint();
    ++gDigestsComputed;
    KeepDigest(mX509, sha256, digest, digestLength);
    ThumbPrint tp(algorithm, static_cast<unsigned int>(digestLength), digest);
    delete[] digest;
    return tp;
}

unsigned long CertificateInfo::ThumbPrintsComputed() { return gDigestsComputed.load(); }

EncodedCert* CertificateInfo::GetEncodedCert() const {
    unsigned char* der = nullptr;
    const int len = mX509 != nullptr ? i2d_X509(mX509, &der) : 0;
    auto* out = new EncodedCert();
    if (len > 0)
        out->PutCert(EncodedCert::kEncodingDer, der, static_cast<uint32_t>(len));
    OPENSSL_free(der);
    return out;
}

CompositeCertName CertificateInfo::GetCompositeCertName() const {
    if (mX509 != nullptr) {
        std::lock_guard<std::mutex> lock(gFactsMutex);
        const KeptFacts* kept = FactsLocked(mX509, false);
        if (kept != nullptr && kept->haveComposite && kept->compositeCertId == mCertId)
            return kept->composite;
    }
    CompositeCertName name = CompositeCertName::OfName(GetCommonName(), mCertId);
    if (mX509 != nullptr) {
        std::lock_guard<std::mutex> lock(gFactsMutex);
        if (KeptFacts* kept = FactsLocked(mX509, true)) {
            kept->composite = name;
            kept->compositeCertId = mCertId;
            kept->haveComposite = true;
        }
    }
    return name;
}

BasicCrypto::AccountId CertificateInfo::GetAccountId() {
    if (mRegion.empty() || mOrgId.empty())
        ExtractDescriptionInfo();
    return BasicCrypto::AccountId(GetEmail(), mRegion, mOrgId);
}

bool CertificateInfo::ExtractDescription(const X509* x509, bool issuer, uint16_t& version, uint16_t& usage,
                                         uint32_t& certId, std::string& region, std::string& orgId,
                                         std::string& shortName, const char* who) {
    std::string d;
    if (!FindNameField(x509, issuer, "description", d))
        return false;
    {
        std::lock_guard<std::mutex> lock(gFactsMutex);
        const KeptFacts* kept = FactsLocked(x509, false);
        if (kept != nullptr && kept->read[issuer ? 1 : 0].known) {
            const KeptFacts::Description& k = kept->read[issuer ? 1 : 0];
            version = k.version;
            usage = k.usage;
            certId = k.certId;
            region = k.region;
            orgId = k.orgId;
            if (k.hasShortName)
                shortName = k.shortName;
            return true;
        }
    }
    // Only a description read whole is kept: one that is empty or does not decode is read (and
    // its failure said) at every reading.
    bool readShortName = false;
    if (!ReadDescription(d, version, usage, certId, region, orgId, shortName, who, &readShortName))
        return false;
    std::lock_guard<std::mutex> lock(gFactsMutex);
    if (KeptFacts* kept = FactsLocked(x509, true)) {
        KeptFacts::Description& k = kept->read[issuer ? 1 : 0];
        k.version = version;
        k.usage = usage;
        k.certId = certId;
        k.region = region;
        k.orgId = orgId;
        k.hasShortName = readShortName;
        k.shortName = readShortName ? shortName : std::string();
        k.known = true;
    }
    return true;
}

bool CertificateInfo::ExtractDescriptionInfo() {
    return ExtractDescription(mX509, false, mVersion, mUsage, mCertId, mRegion, mOrgId, mOrgShortName,
                              "ExtractDescriptionInfod");
}

bool CertificateInfo::ExtractIssuerDescriptionInfo() {
    return ExtractDescription(mX509, true, mIssuerVersion, mIssuerUsage, mIssuerCertId, mIssuerRegion,
                              mIssuerOrgId, mIssuerOrgShortName, "ExtractIssuerDescriptionInfod");
}

bool CertificateInfo::ValidityWindow(const X509* x509, long long& notBefore, long long& notAfter) {
    if (x509 == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lock(gFactsMutex);
        const KeptFacts* kept = FactsLocked(x509, false);
        if (kept != nullptr && kept->haveWindow) {
            notBefore = kept->notBefore;
            notAfter = kept->notAfter;
            return true;
        }
    }
    std::tm before{};
    std::tm after{};
    if (ASN1_TIME_to_tm(X509_get0_notBefore(x509), &before) != 1 ||
        ASN1_TIME_to_tm(X509_get0_notAfter(x509), &after) != 1)
        return false;
    notBefore = static_cast<long long>(timegm(&before));
    notAfter = static_cast<long long>(timegm(&after));
    std::lock_guard<std::mutex> lock(gFactsMutex);
    if (KeptFacts* kept = FactsLocked(x509, true)) {
        kept->notBefore = notBefore;
        kept->notAfter = notAfter;
        kept->haveWindow = true;
    }
    return true;
}

void CertificateInfo::GetUsages(std::set<std::string>& usages) const {
    static const std::pair<uint16_t, const char*> kNames[] = {
        {kUserAuthentication, "UserAuthentication"}, {kRelayService, "RelayService"},
        {kConnectionService, "ConnectionService"},   {kRelayManager, "RelayManager"},
        {kRegistryRoot, "RegistryRoot"},             {kRegistrarRoot, "RegistrarRoot"},
        {kRegistrarSigner, "RegistrarSigner"},       {kPremium, "Premium"}};
    for (const auto& [bit, name] : kNames)
        if ((mUsage & bit) != 0)
            usages.insert(name);
}

std::string CertificateInfo::GetTavoriaUseStr() const {
    logger.Write(Log::WARNING, "Cert use = %d\n", mUsage);
    static const std::pair<uint16_t, const char*> kOrder[] = {
        {kUserAuthentication, "UserAuthentication"}, {kConnectionService, "ConnectionService"},
        {kRelayService, "RelayService"},             {kRelayManager, "RelayManager"},
        {kPremium, "Premium"},                       {kRegistrarRoot, "RegistrarRoot"},
        {kRegistrarSigner, "RegistrarSigner"},       {kRegistryRoot, "RegistryRoot"}};
    std::string out;
    for (const auto& [bit, name] : kOrder) {
        if ((mUsage & bit) == 0)
            continue;
        if (!out.empty())
            out += " && ";
        out += name;
    }
    return out.empty() ? "Unknown" : out;
}

bool CertificateInfo::operator==(const CertificateInfo& other) const {
    return GetCommonName() == other.GetCommonName() && GetSerialNumber() == other.GetSerialNumber();
}

void CertificateInfo::SetCertStore(bool ownOrPeer) {
    if ((mUsage & kRegistryRoot) != 0)
        mStoreId = CertStore::kRootStore;
    else if ((mUsage & kRegistrarMask) != 0)
        mStoreId = CertStore::kRegistrarStore;
    else if (!ownOrPeer)
        mStoreId = CertStore::kMyStore;
    else
        mStoreId = CertStore::HasLocalPrivateKey(GetCompositeCertName()) ? CertStore::kMyStore
                                                                         : CertStore::kPeersStore;
}

// ------------------------------------------------------------------------------------------
// Look-ups

std::list<X509*> CertificateInfo::FindCertificates(const std::string& name, const std::string& storeId) {
    if (name.empty()) {
        logger.Write(Log::WARNING, "FindCertificate Error: cert_name.length == 0");
        return {};
    }
    if (storeId.empty()) {
        logger.Write(Log::WARNING, "FindCertificate Error: storeId.length == 0");
        return {};
    }
    return CertStore::GetCertsFromStore(storeId, DomainName(name), true);
}

size_t CertificateInfo::MostRecentCert(const std::vector<X509*>& certs) {
    size_t best = 0;
    long long bestTime = 0;
    for (size_t i = 0; i < certs.size(); ++i) {
        const long long t = certs[i] != nullptr ? AsnEpoch(X509_get0_notBefore(certs[i])) : 0;
        if (i == 0 || t > bestTime) {
            best = i;
            bestTime = t;
        }
    }
    return best;
}

bool CertificateInfo::FindCertificate(const std::string& name, const std::string& storeId,
                                      uint32_t certId, bool /*flag*/) {
    const std::string cn = name.empty() ? GetCommonName() : name;
    if (cn.empty()) {
        logger.Write(Log::WARNING, "FindCertificate Error: cert_name.length == 0");
        return false;
    }
    if (storeId.empty()) {
        logger.Write(Log::WARNING, "FindCertificate Error: storeId.length == 0");
        return false;
    }
    Clear();
    const std::list<X509*> found = CertStore::GetCertsFromStore(storeId, DomainName(cn), true);
    const std::vector<X509*> certs(found.begin(), found.end());
    logger.Write(Log::DEBUG2, "Found %d certs %s-%x from %s", static_cast<int>(certs.size()),
                 cn.c_str(), certId, storeId.c_str());
    X509* chosen = nullptr;
    if (!certs.empty()) {
        if (certId == kMostRecentCertId) {
            chosen = certs[MostRecentCert(certs)];
        } else if (certId == kRandomCertId) {
            unsigned int r = 0;
            Rand::Rand_s(&r);
            chosen = certs[r % certs.size()];
        } else {
            for (X509* c : certs)
                if (GetCertId(c) == certId) {
                    chosen = c;
                    break;
                }
        }
    }
    if (chosen != nullptr) {
        mX509 = Share(chosen);
        ExtractDescriptionInfo();
        ExtractIssuerDescriptionInfo();
        GetCertIssuer();
    }
    for (X509* c : certs)
        X509_free(c);
    return chosen != nullptr;
}

bool CertificateInfo::FindCertificate(const ThumbPrint& thumbPrint, const std::string& storeId) {
    Clear();
    const std::list<X509*> all = CertStore::GetCertsFromStore(storeId);
    bool found = false;
    for (X509* c : all) {
        if (!found) {
            CertificateInfo probe;
            probe.mX509 = Share(c);
            if (probe.GetThumbPrint("sha256") == thumbPrint) {
                mX509 = Share(c);
                found = true;
            }
        }
        X509_free(c);
    }
    return found;
}

bool CertificateInfo::RetrieveCertificates(const std::string& name, const std::string& storeId,
                                           std::list<CertificateInfo>& out) {
    const std::list<X509*> certs = FindCertificates(name, storeId);
    for (X509* c : certs) {
        out.emplace_back(c, true);
        X509_free(c);
    }
    return !certs.empty();
}

// ------------------------------------------------------------------------------------------
// The cache

void CertificateInfo::AddCertToCache(const CompositeCertName& name, const CertificateInfo& cert) {
    MutexLocker lock(&gCachedCertsMutex);
    if (gCertQueue.size() >= kMaxCachedCerts) {
        gCachedCerts.erase(gCertQueue.front());
        gCertQueue.pop_front();
    }
    gCachedCerts.insert_or_assign(name, cert);
    gCertQueue.push_back(name);
}

bool CertificateInfo::GetCachedCert(const CompositeCertName& name, CertificateInfo& out,
                                    const std::string& /*storeId*/) {
    MutexLocker lock(&gCachedCertsMutex);
    auto it = gCachedCerts.find(name);
    if (it == gCachedCerts.end())
        return false;
    const CertificateInfo& cached = it->second;
    if (RegistryCalls::Current().CheckFingerPrint(cached, RegistryCalls::kCacheFirst) != 1) {
        gCachedCerts.erase(it);
        return false;
    }
    if (!cached.mIssuer || cached.mIssuer->GetCommonName() != cached.GetIssuerCommonName()) {
        gCachedCerts.erase(it);
        return false;
    }
    out = cached;
    return true;
}

// ------------------------------------------------------------------------------------------
// Diagnostics

std::ostream& operator<<(std::ostream& os, const CertificateInfo& cert) {
    CertificateInfo c(cert);
    if (c.mRegion.empty() || c.mOrgShortName.empty() || c.mOrgId.empty())
        c.ExtractDescriptionInfo();
    os << "CompositeCertName  " << c.GetCompositeCertName().GetStr() << "\n";
    os << "Subject:           " << c.GetSubject() << "\n";
    os << "Region:            " << c.mRegion << "\n";
    os << "OrgShortName:      " << c.mOrgShortName << "\n";
    os << "OrgId:             " << c.mOrgId << "\n";
    os << "Email:             " << c.GetEmail() << "\n";
    os << "TavoriaCertUse:    " << c.GetTavoriaUseStr() << "\n";
    os << "TavoriaCertVer:    " << c.mVersion << "\n";
    os << "Issuer:            " << c.GetIssuer() << "\n";
    os << "Begins:            " << CertificateInfo::GetStartDate(c.mX509) << "\n";
    os << "Expires:           " << CertificateInfo::GetEndDate(c.mX509) << "\n";
    os << "Serial No:         " << c.GetSerialNumber() << "\n";
    os << "Version:           " << c.GetVersion() << "\n";
    os << "Signature Alg:     " << c.GetSignatureAlgorithm() << "\n";
    os << c.GetThumbPrint("sha256") << "\n";
    return os;
}

void CertificateInfo::PrintX509(std::ostream& out) const {
    if (mX509 == nullptr) {
        out << "X509 is NULL";
        return;
    }
    out << "issuer: " << GetIssuer() << "/\n";
    out << "subject: " << GetSubject() << "\n";
    out << "serial #: " << GetSerialNumber() << "\n";
    if (X509_check_ca(mX509) != 0) {
        const long pathLen = X509_get_pathlen(mX509);
        out << "CA:TRUE pathLen: " << pathLen << "\n";
    } else {
        out << "CA:FALSE\n";
    }
    out << "public key: ";
    BioPtr b(BIO_new(BIO_s_mem()));
    if (EVP_PKEY* pub = X509_get0_pubkey(mX509); b && pub != nullptr && PEM_write_bio_PUBKEY(b.get(), pub) == 1)
        out << BioText(b.get()).substr(0, kMaxPrintedKey);
    out << "\n";
}

void CertificateInfo::ShowSigningChain(std::ostream& out) const {
    for (const CertificateInfo* c = this; c != nullptr; c = c->mIssuer.get())
        out << c->GetCommonName() << "; ";
    out << "\n";
}

void CertificateInfo::ParseOidStr(const std::string& text, std::map<std::string, std::string>& out) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eq = text.find('=', pos);
        if (eq == std::string::npos)
            break;
        const std::string name = text.substr(pos, eq - pos);
        size_t p = eq + 1;
        const bool quoted = p < text.size() && text[p] == '"';
        std::string value;
        if (quoted) {
            for (++p; p < text.size();) {
                // A quote written between two single quotes does not close the value; it is
                // dropped together with them.
                if (text.compare(p, 3, "'\"'") == 0) {
                    p += 3;
                    continue;
                }
                if (text[p] == '"')
                    break;
                value += text[p++];
            }
            if (p < text.size())
                ++p;  // the closing quote
        }
        const size_t comma = text.find(", ", p);
        const size_t plus = text.find(" + ", p);
        const size_t sep = std::min(comma, plus);
        if (!quoted)
            value = text.substr(eq + 1, (sep == std::string::npos ? text.size() : sep) - (eq + 1));
        out[name] = value;
        if (sep == std::string::npos)
            break;
        pos = sep + (sep == comma ? 2 : 3);
    }
}

// Issuer look-ups nest one level per certificate of the chain; the guard keeps a loop of
// certificates that name each other as issuers from recursing without end.
std::unique_ptr<CertificateInfo> CertificateInfo::LookUpIssuer(const std::string& storeId) const {
    if (tChainDepth >= kMaxChainDepth) {
        logger.Write(Log::ERR, "CertificateInfo::GetCertIssuer: chain of %s longer than %d, not loaded",
                     GetCommonName().c_str(), kMaxChainDepth);
        return std::make_unique<CertificateInfo>();
    }
    ++tChainDepth;
    auto issuer = std::make_unique<CertificateInfo>(GetIssuerCommonName(), mIssuerCertId, storeId,
                                                    false, true);
    --tChainDepth;
    return issuer;
}
