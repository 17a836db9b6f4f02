/*
 * Turns an identity's fields into a signed PKCS#10 request, recovers those fields from a request,
 * and issues X.509 certificates from the request an object holds. GetBase64Request makes a key,
 * hands it to CertStore, builds and signs the subject and keeps the result as the held request.
 * The loaders parse PEM and pass through Load to Init, which reads the subject back. IssueCert
 * needs a held request from either route, while IssueSelfCert makes its own first and then fetches
 * the saved key. The held X509_REQ belongs to the object, so copies duplicate it and each
 * replacement frees the old one.
 */
#include "CertificateRequest.h"
#include "UserTree.h"

#include <fcntl.h>
#include <unistd.h>

#include "Binary.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "CompositeCertName.h"
#include "Log.h"
#include "OsUtils.h"
#include "TimeClass.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// These deleters tie OpenSSL objects to unique_ptr, so the many early returns below need no
// cleanup code. Where an object must outlive its function, release() hands it over.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

const char* KeyTypeText(CryptoKeyType type) {
    switch (type) {
    case RSA_2048:
        return "RSA-2048";
    case ECDSA_P256:
        return "ECDSA-P256";
    case ECDSA_P384:
        return "ECDSA-P384";
    case ECDSA_P521:
        return "ECDSA-P521";
    }
    return "UNKNOWN";
}

// A new key of the type, or null (unknown types are logged).
EVP_PKEY* GenerateKey(CryptoKeyType type) {
    // A curve of 0 stands for RSA in the rest of this function; OpenSSL uses NID 0 for an
    // undefined object, so no real curve can collide with it.
    int curve = 0;
    switch (type) {
    case RSA_2048:
        break;
    case ECDSA_P256:
        curve = NID_X9_62_prime256v1;
        break;
    case ECDSA_P384:
        curve = NID_secp384r1;
        break;
    case ECDSA_P521:
        curve = NID_secp521r1;
        break;
    default:
        logger.Write(Log::ERR, "CertificateRequest::GetBase64Request: Unknown key type.");
        return nullptr;
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(curve == 0 ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr));
    // The context must be initialised for key generation before the size or curve can be set.
    // These calls report failure as 0 or a negative number, hence the tests for <= 0 rather than
    // for false.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return nullptr;
    if (curve == 0 ? EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), CertificateRequest::kRsaBits) <= 0
                   : EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve) <= 0)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    // The caller owns the key; GetBase64Request wraps it in a KeyPtr at once.
    return key;
}

// The first -1 lets OpenSSL measure the value up to its NUL, the second appends at the end, and
// the 0 starts a new name component. The order of the calls is therefore the order of the subject.
// OpenSSL also applies its own length limits to known fields: a country of "USA" is refused,
// because countryName must have exactly two characters.
bool AddEntry(X509_NAME* name, const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
}

// A new version 3 certificate whose serial number is the current time in seconds.
X509Ptr NewCertificate() {
    // The version field counts from zero, so 2 means version 3, which is the version that may
    // carry the extensions added later. Two certificates made within the same second get the same
    // serial number.
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(static_cast<uint32_t>(std::time(nullptr)))) != 1)
        return nullptr;
    return x;
}

// X509_gmtime_adj takes an offset from the present, not an absolute time, so the current time is
// subtracted first. With now at 1000 and notBefore at 940 the offset is -60, which gives 940
// again. Dates in the past are thus allowed.
bool SetValidity(X509* x, const TimeClass& notBefore, const TimeClass& notAfter) {
    const long long now = static_cast<long long>(std::time(nullptr));
    return X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(notBefore.mSeconds - now)) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(notAfter.mSeconds - now)) != nullptr;
}

// A CA key kept in a key directory: the plain PEM file, or the encrypted form that reading a
// plain key file leaves in its place.
EVP_PKEY* ReadDirectoryKey(const std::string& pemPath, const char* passcode) {
    // A failed read may still have set the key, so it is freed and reset before the second
    // attempt. The caller owns the key that is returned.
    EVP_PKEY* key = nullptr;
    logger.Write(Log::EVENT, "CAKey: %s", pemPath.c_str());
    if (CertStore::GetPrivateKeyFromPEMFile(&key, pemPath, passcode))
        return key;
    EVP_PKEY_free(key);
    key = nullptr;
    // The path must end in a four-character suffix, which is cut off here: "/k/root+1f.pem"
    // becomes "/k/root+1f.epem".
    const std::string epem = pemPath.substr(0, pemPath.size() - 4) + ".epem";
    if (CertStore::GetAndDecryptPrivateKey(&key, epem, passcode))
        return key;
    EVP_PKEY_free(key);
    return nullptr;
}

}  // namespace

// The "Unknown" entry has no bits, so the mask test skips it, and a usage of 0 gives an empty
// string. Bits without an entry in the table are left out silently.
std::string BasicCrypto::GetCertUsageString(unsigned short usage) {
    // Ordered by name, so that the text lists the names alphabetically.
    static const std::map<std::string, unsigned short> names = {
        {"Unknown", 0},
        {"UserAuthentication", CertificateInfo::kUserAuthentication},
        {"RelayService", CertificateInfo::kRelayService},
        {"ConnectionService", CertificateInfo::kConnectionService},
        {"RelayManager", CertificateInfo::kRelayManager},
        {"RegistryRoot", CertificateInfo::kRegistryRoot},
        {"RegistrarRoot", CertificateInfo::kRegistrarRoot},
        {"RegistrarSigner", CertificateInfo::kRegistrarSigner},
        {"Premium", CertificateInfo::kPremium},
        {"RegistrarDataSigner", CertificateInfo::kRegistrarDataSigner},
    };
    std::string out;
    for (const auto& [name, bit] : names) {
        if ((usage & bit) == 0)
            continue;
        if (!out.empty())
            out += " ";
        out += name;
    }
    return out;
}

CertificateRequest::CertificateRequest(unsigned short usage, const std::string& reg, const std::string& org,
                                       const std::string& id, CryptoKeyType type)
    : tavoriaCertUse(usage), keyType(type), region(reg), organization(org), orgId(id) {
    // The mask covers bits 1 to 6: a usage of 0x02 draws a random id, while 0x01 or 0x80 leaves
    // certId at 0.
    if ((usage & kRandomCertIdMask) != 0) {
        // Zero means "no id" in a composite name, and the two CertificateInfo constants are
        // reserved values, so the draw is repeated until it hits none of them.
        do {
            unsigned char bytes[4] = {};
            OsUtils::Random(bytes, sizeof bytes);
            std::memcpy(&certId, bytes, sizeof certId);
        } while (certId == 0 || certId == CertificateInfo::kRandomCertId || certId == CertificateInfo::kMostRecentCertId);
        logger.Write(Log::EVENT, "CeertificateRequest generated ar random certId %x", certId);
    }
}

// The request is duplicated, not shared, because each object's destructor frees its own. If the
// duplication fails, the copy has its fields but a null request.
CertificateRequest::CertificateRequest(const CertificateRequest& other)
    : commonName(other.commonName),
      email(other.email),
      company(other.company),
      department(other.department),
      city(other.city),
      state(other.state),
      country(other.country),
      certVersion(other.certVersion),
      tavoriaCertUse(other.tavoriaCertUse),
      certId(other.certId),
      keyType(other.keyType),
      region(other.region),
      organization(other.organization),
      orgId(other.orgId),
      request(other.request != nullptr ? X509_REQ_dup(other.request) : nullptr) {}

CertificateRequest& CertificateRequest::operator=(const CertificateRequest& other) {
    if (this == &other)
        return *this;
    // The duplicate is made before the old request is freed and stored right after, so the pointer
    // never refers to freed memory while the strings are being assigned.
    X509_REQ* copy = other.request != nullptr ? X509_REQ_dup(other.request) : nullptr;
    X509_REQ_free(request);
    request = copy;
    commonName = other.commonName;
    email = other.email;
    company = other.company;
    department = other.department;
    city = other.city;
    state = other.state;
    country = other.country;
    certVersion = other.certVersion;
    tavoriaCertUse = other.tavoriaCertUse;
    certId = other.certId;
    keyType = other.keyType;
    region = other.region;
    organization = other.organization;
    orgId = other.orgId;
    return *this;
}

CertificateRequest::~CertificateRequest() { X509_REQ_free(request); }

// The order and widths of these writes are a wire format that Init reads back in the same
// sequence. A new field can only go at the end, and Init must treat it as optional. Note that
// orgId comes before organization, unlike the constructor's parameters.
std::string CertificateRequest::DescriptionText() const {
    Binary blob;
    blob.WriteUShort(certVersion);
    blob.WriteUShort(tavoriaCertUse);
    blob.WriteULong(certId);
    blob.WriteString(region);
    blob.WriteString(orgId);
    blob.WriteString(organization);
    std::ostringstream text;
    text << blob;
    return text.str();
}

std::string CertificateRequest::GetBase64Request(bool pending, const char* passcode, const char* keyDirectory) {
    // The key lives only until this function returns; afterwards it can be had only from where
    // SavePrivateKey put it. If no key or request can be made, the function returns before
    // touching the held request.
    KeyPtr key(GenerateKey(keyType));
    if (!key)
        return {};
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    if (!req)
        return {};
    // A pending key is looked up by the secure name alone until the certificate arrives, so it
    // is saved under certId 0 whatever id the request carries; otherwise it could never become
    // permanent. The request goes out whatever became of the key file (the store logs it).
    const bool pendingInStore = pending && keyDirectory == nullptr;
    CertStore::SavePrivateKey(key.get(), commonName, pendingInStore ? 0 : certId, pending, passcode, keyDirectory);

    // PKCS#10 version 1 is encoded as 0.
    X509_REQ_set_version(req.get(), 0);
    X509_REQ_set_pubkey(req.get(), key.get());
    // The name is the request's own, so entries added to it go straight into the request and it
    // must not be freed here.
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    const std::pair<const char*, const std::string*> before[] = {
        {"C", &country}, {"ST", &state}, {"L", &city}, {"O", &company}, {"OU", &department}};
    bool ok = true;
    // Once an entry is refused, ok stays false and the short-circuit skips the later ones, so a
    // request with an incomplete subject is never signed.
    for (const auto& [field, value] : before)
        if (!value->empty())
            ok = ok && AddEntry(name, field, *value);
    ok = ok && AddEntry(name, "CN", commonName);
    if (!email.empty())
        ok = ok && AddEntry(name, "emailAddress", email);
    ok = ok && AddEntry(name, "description", DescriptionText());

    std::string pem;
    // Signing comes last because the signature covers the subject and the public key; a change
    // after it would make Verify fail. The call returns the signature's length, so success is any
    // value above zero.
    if (ok && X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0) {
        std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
        if (mem && PEM_write_bio_X509_REQ(mem.get(), req.get()) == 1) {
            char* text = nullptr;
            // The text points into the BIO's own buffer and has no terminating NUL, so it is
            // copied by length before the BIO is freed.
            const long n = BIO_get_mem_data(mem.get(), &text);
            if (text != nullptr && n > 0)
                pem.assign(text, static_cast<size_t>(n));
        }
    } else if (!ok) {
        logger.Write(Log::ERR, "CertificateRequest::GetBase64Request: a subject field was refused.");
    }
    // OpenSSL keeps a queue of errors per thread; emptying it keeps a failure here from being
    // taken for one of a later, unrelated call.
    ERR_clear_error();
    // The new request replaces the held one even when signing or encoding failed, so callers must
    // judge success by the returned text and not by GetRequest.
    X509_REQ_free(request);
    request = req.release();
    return pem;
}

// Creates a new pending key pair as well as the file: each call replaces the held request. The
// file is opened first, so a path that can't be opened costs no key and leaves the object as it
// was.
bool CertificateRequest::SaveToFile(const std::string& path) {
    // Through UserTree: the path may lie in a user's folder.
    const int fd = UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).Release();
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes both. If it fails,
    // the descriptor is still open and has to be closed by hand.
    FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            ::close(fd);
        logger.Write(Log::ERR, "CertificateRequest failed to open file %s\n", path.c_str());
        return false;
    }
    const std::string pem = GetBase64Request(true, nullptr, nullptr);
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
    return true;
}

// The caller must delete the result. Null covers a file that can't be opened, one without a PEM
// request, and a request that Init rejects.
CertificateRequest* CertificateRequest::LoadFromFile(const std::string& path) {
    const int fd = UserTree::OpenFile(path, O_RDONLY).Release();
    FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_X509_REQ(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    ERR_clear_error();
    return req ? Load(req.get()) : nullptr;
}

// Despite the name, the text is PEM with its BEGIN and END lines, as GetBase64Request returns it.
// It needs no terminating NUL, since the length is given.
CertificateRequest* CertificateRequest::LoadBase64(const char* text, unsigned long length) {
    // The memory BIO takes its length as an int, so a larger value would not survive the cast
    // below.
    if (text == nullptr || length > static_cast<unsigned long>(INT32_MAX))
        return nullptr;
    const std::vector<char> copy(text, text + length);
    std::unique_ptr<BIO, BioFree> mem(BIO_new_mem_buf(copy.data(), static_cast<int>(copy.size())));
    if (!mem)
        return nullptr;
    std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(mem.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return req ? Load(req.get()) : nullptr;
}

// Init may have filled some fields before it fails, so the half-built object is deleted instead of
// returned. The default constructor is private, which leaves this as the way to get an object
// without giving its usage and key type.
CertificateRequest* CertificateRequest::Load(X509_REQ* req) {
    auto* out = new CertificateRequest();
    out->certVersion = 0;
    if (!out->Init(req)) {
        delete out;
        return nullptr;
    }
    return out;
}

// Replaces the held request with a copy of req and fills the fields from it. A common name and a
// description are required; the other subject fields keep their former value when absent. A false
// return can leave fields and request already changed. keyType is not derived from the public key,
// so a loaded object keeps its default.
bool CertificateRequest::Init(X509_REQ* req) {
    if (req == nullptr)
        return false;
    X509_REQ_free(request);
    request = X509_REQ_dup(req);
    std::string description;
    const bool haveCn = FindSubjectField("commonName", commonName, request);
    const bool haveDescription = haveCn && FindSubjectField("description", description, request);
    FindSubjectField("countryName", country, request);
    FindSubjectField("stateOrProvinceName", state, request);
    FindSubjectField("localityName", city, request);
    FindSubjectField("organizationName", company, request);
    FindSubjectField("organizationalUnitName", department, request);
    FindSubjectField("emailAddress", email, request);
    if (!haveCn || !haveDescription)
        return false;
    try {
        // The attribute holds the blob as text; the stream operator turns it back into binary and
        // sets the fail state if it can't.
        std::istringstream text(description);
        Binary blob;
        text >> blob;
        if (text.fail())
            return false;
        blob.ReadUShort(certVersion);
        blob.ReadUShort(tavoriaCertUse);
        // Everything after version and usage is optional. A payload of just those 4 bytes gets a
        // random certId, one of 8 bytes supplies the certId but no strings, and a longer one goes
        // on with region and orgId as a pair, then organization if bytes remain.
        if (blob.ReadAvail() > 0) {
            blob.ReadULong(certId);
        } else {
            unsigned char bytes[4] = {};
            OsUtils::Random(bytes, sizeof bytes);
            std::memcpy(&certId, bytes, sizeof certId);
        }
        if (blob.ReadAvail() > 0) {
            blob.ReadString(region);
            blob.ReadString(orgId);
        }
        if (blob.ReadAvail() > 0)
            blob.ReadString(organization);
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in CertificateRequest::Init");
        return false;
    }
}

// Checks the signature with the public key inside the request itself, which shows that the signer
// held the matching private key but says nothing about who that is. Init and the issuing methods
// don't call it, so it is a separate step for the caller. The key is borrowed from the request and
// not freed.
bool CertificateRequest::Verify(X509_REQ* req) {
    if (req == nullptr)
        return false;
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    const bool ok = key != nullptr && X509_REQ_verify(req, key) == 1;
    ERR_clear_error();
    return ok;
}

// The first matching entry wins, and value is left untouched when there is none.
bool CertificateRequest::FindSubjectField(const std::string& field, std::string& value, X509_REQ* req) {
    if (req == nullptr)
        return false;
    const X509_NAME* name = X509_REQ_get_subject_name(req);
    const int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char objName[kMaxFieldName + 1] = {};
        // With a last argument of 0 OpenSSL gives the long name when it knows one, so callers ask
        // for "commonName", not "CN". Longer names are cut to 24 characters; the longest one Init
        // asks for, "organizationalUnitName", has 22.
        OBJ_obj2txt(objName, sizeof objName, X509_NAME_ENTRY_get_object(entry), 0);
        if (field != objName)
            continue;
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
        const int length = ASN1_STRING_length(data);
        // An ASN.1 string carries its own length and may contain NUL bytes, so the value ends at
        // the first NUL or at that length, whichever comes first: the five bytes "ab", NUL, "cd"
        // give "ab".
        value.assign(bytes, bytes != nullptr && length > 0 ? strnlen(bytes, static_cast<size_t>(length)) : 0);
        return true;
    }
    return false;
}

// The value is in OpenSSL's configuration syntax. "hash" is computed from the subject's public
// key, so that key must already be set; "keyid" refers to the issuer's subject key identifier.
// With no configuration database, the value can't refer to other sections.
bool CertificateRequest::AddExt(const X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, const_cast<X509*>(issuer), subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
    if (ext == nullptr) {
        ERR_clear_error();
        return false;
    }
    // X509_add_ext stores a copy at the end of the list, so the extension made here is freed
    // whether or not it was added.
    const bool added = X509_add_ext(subject, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// Subject and public key come from the held request, the issuer name and signing key from issuer.
// An empty keyDirectory counts as none. Only the identifier extensions are added unless isCA is
// set; extensions asked for in the request are not carried over.
X509* CertificateRequest::IssueCert(const CertificateInfo& issuer, TimeClass& notBefore, TimeClass& notAfter,
                                    const char* keyDirectory, bool isCA) {
    const bool useDirectory = keyDirectory != nullptr && *keyDirectory != '\0';
    if (useDirectory)
        logger.Write(Log::EVENT, "CAKey: %s", keyDirectory);
    if (request == nullptr || issuer.GetX509() == nullptr)
        return nullptr;
    X509Ptr x = NewCertificate();
    if (!x || X509_set_subject_name(x.get(), X509_REQ_get_subject_name(request)) != 1 ||
        X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.GetX509())) != 1 ||
        !SetValidity(x.get(), notBefore, notAfter) || X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(request)) != 1)
        return nullptr;
    if (!AddExt(issuer.GetX509(), x.get(), NID_subject_key_identifier, "hash") ||
        !AddExt(issuer.GetX509(), x.get(), NID_authority_key_identifier, "keyid") ||
        (isCA && !AddExt(issuer.GetX509(), x.get(), NID_basic_constraints, "CA:TRUE")))
        return nullptr;
    // KeyPtr frees the key in both cases, so GetPrivateKey has to return one that the caller owns.
    // The directory key is read without a passcode, from a file named after the issuer's composite
    // name.
    KeyPtr key(useDirectory ? ReadDirectoryKey(std::string(keyDirectory) + "/" + issuer.GetCompositeCertName().GetStr() +
                                                   ".pem",
                                               nullptr)
                            : issuer.GetPrivateKey());
    // The signature covers the whole certificate body, so nothing may be added to x after this.
    if (!key || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return x.release();
}

X509* CertificateRequest::IssueSelfCert(TimeClass& notBefore, TimeClass& notAfter, const char* passcode,
                                        const std::string& keyDirectory) {
    X509Ptr x = NewCertificate();
    // Makes a fresh key pair each time and saves it as permanent, not pending. Any request held
    // before is replaced, and the lookup below depends on the key having been saved here.
    if (!x || GetBase64Request(false, passcode, nullptr).empty() || request == nullptr)
        return nullptr;
    // Subject and issuer are the same name, which is what marks the certificate as self-issued.
    if (X509_set_subject_name(x.get(), X509_REQ_get_subject_name(request)) != 1 ||
        X509_set_issuer_name(x.get(), X509_REQ_get_subject_name(request)) != 1 ||
        !SetValidity(x.get(), notBefore, notAfter) || X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(request)) != 1)
        return nullptr;
    // The certificate is its own issuer here, so its subject key identifier must be in place
    // before the authority identifier, which is taken from it.
    if (!AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash") ||
        !AddExt(x.get(), x.get(), NID_authority_key_identifier, "keyid") ||
        !AddExt(x.get(), x.get(), NID_basic_constraints, "CA:TRUE"))
        return nullptr;
    // commonName and certId are the same pair that GetBase64Request saved the key under, so
    // neither may change in between.
    const CompositeCertName name(DomainName(commonName), certId);
    EVP_PKEY* found = nullptr;
    if (!keyDirectory.empty())
        found = ReadDirectoryKey(keyDirectory + "/" + name.GetStr() + ".pem", passcode);
    else if (!CertStore::GetPrivateKey(CertStore::kRootStore, name, &found, passcode))
        found = nullptr;
    KeyPtr key(found);
    if (!key) {
        logger.Write(Log::ERR, "CertificateRequest::IssueSelf failed to retrieve private key");
        return nullptr;
    }
    // A self-signed certificate signed by any other key than its own would never verify.
    if (X509_check_private_key(x.get(), key.get()) != 1) {
        ERR_clear_error();
        logger.Write(Log::ERR, "CertificateRequest::IssueSelf private key does not match the request");
        return nullptr;
    }
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return x.release();
}

void CertificateRequest::DebugPrint(std::ostream& os, const std::string& prefix) const {
    // The longest text is "0x" with eight digits and the NUL, 11 bytes.
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", certId);
    os << prefix << "<CertificateRequest>\n";
    os << prefix << "commonName:      " << commonName << "\n";
    os << prefix << "email:           " << email << "\n";
    os << prefix << "company:         " << company << "\n";
    os << prefix << "department:      " << department << "\n";
    os << prefix << "city:            " << city << "\n";
    os << prefix << "state:           " << state << "\n";
    os << prefix << "country:         " << country << "\n";
    os << prefix << "certVersion:     " << certVersion << "\n";
    os << prefix << "tavoriaCertUse:  " << BasicCrypto::GetCertUsageString(tavoriaCertUse) << "\n";
    os << prefix << "certId:          " << id << "\n";
    // A loaded request shows the default key type here, whatever key it really contains.
    os << prefix << "keyType:         " << KeyTypeText(keyType) << "\n";
    os << prefix << "region:          " << region << "\n";
    os << prefix << "orgainization:   " << organization << "\n";
    os << prefix << "orgId:           " << orgId << "\n";
}
