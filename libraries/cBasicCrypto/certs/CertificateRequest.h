#pragma once
// The key pair and PKCS#10 request of an identity: a new RSA or ECDSA key (saved through the
// private-key store), a subject of the identity's fields and the "description" attribute that
// carries the system's own certificate attributes (version, usage bits, certId, region and
// organisation), signed with SHA-256 and given out as PEM text. A request can also be read back,
// verified, its fields recovered, and a certificate issued from it locally (by another identity's
// key, or self-signed as a certificate authority).
//
// Subject order: C, ST, L, O, OU (each only when not empty), CN (always), emailAddress (when not
// empty), description (always).
//
// Description blob: a Binary block whose payload is u16 certVersion, u16 tavoriaCertUse,
// u32 certId, then region, orgId and organization as NUL-terminated strings; the attribute holds
// its BinaryHexText form.
//
// A request is used by one thread at a time. The private key never stays in the object.

#include <cstdint>
#include <ostream>
#include <string>

#include <openssl/x509.h>

class CertificateInfo;
class TimeClass;

enum CryptoKeyType : int {
    RSA_2048 = 1,
    ECDSA_P256 = 2,
    ECDSA_P384 = 3,
    ECDSA_P521 = 4,
};

namespace BasicCrypto {
// The names of the usage bits that are set, in alphabetical order, separated by one blank.
std::string GetCertUsageString(unsigned short usage);
}  // namespace BasicCrypto

class CertificateRequest {
public:
    static constexpr int kRsaBits = 2048;
    // Usages of the server and registry roles, whose requests get a random certId.
    static constexpr unsigned short kRandomCertIdMask = 0x7e;
    // Longest object name compared by FindSubjectField.
    static constexpr size_t kMaxFieldName = 24;

    CertificateRequest(unsigned short usage, const std::string& region, const std::string& organization,
                       const std::string& orgId, CryptoKeyType keyType);
    CertificateRequest(const CertificateRequest& other);
    CertificateRequest& operator=(const CertificateRequest& other);
    virtual ~CertificateRequest();

    // A new key pair (saved with the pending flag, passcode and directory given) and a new signed
    // request, kept as the held request; its PEM text, or empty on failure.
    std::string GetBase64Request(bool pending, const char* passcode, const char* keyDirectory);
    bool SaveToFile(const std::string& path);
    static CertificateRequest* LoadFromFile(const std::string& path);
    static CertificateRequest* LoadBase64(const char* text, unsigned long length);
    // A new request with the fields of req (the caller keeps req), or null.
    static CertificateRequest* Load(X509_REQ* req);
    bool Init(X509_REQ* req);
    static bool Verify(X509_REQ* req);
    static bool FindSubjectField(const std::string& field, std::string& value, X509_REQ* req);
    static bool AddExt(const X509* issuer, X509* subject, int nid, const char* value);
    // Certificates from the held request (the caller frees them), or null.
    X509* IssueCert(const CertificateInfo& issuer, TimeClass& notBefore, TimeClass& notAfter,
                    const char* keyDirectory, bool isCA);
    X509* IssueSelfCert(TimeClass& notBefore, TimeClass& notAfter, const char* passcode,
                        const std::string& keyDirectory);
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    X509_REQ* GetRequest() const { return request; }

    std::string commonName;
    std::string email;
    std::string company;
    std::string department;
    std::string city;
    std::string state;
    std::string country;
    unsigned short certVersion = 1;
    unsigned short tavoriaCertUse = 0;
    uint32_t certId = 0;
    CryptoKeyType keyType = RSA_2048;
    std::string region;
    std::string organization;
    std::string orgId;

private:
    CertificateRequest() = default;
    std::string DescriptionText() const;
    X509_REQ* request = nullptr;
};
