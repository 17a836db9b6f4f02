#pragma once
// The few certificate-record services that the certificate stores call: subject fields, the
// certificate id carried in the "description" attribute, the serial number, the issuer filter
// applied to certificates read from PEM files, and the registrar fetch of a missing registrar
// certificate.
//
// The field readers are complete. The issuer filter and the registrar fetch belong to
// certificate validation and the registry client; until they are installed the filter passes
// every certificate and the fetch does nothing. Install hooks before the stores are first used
// (they are read without a lock).

#include <functional>
#include <string>

#include <openssl/x509.h>

class CertInfoSeam {
public:
    // The first subject entry whose attribute type (long name preferred, at most 24 characters)
    // equals field exactly: its value up to a first NUL. False, out unchanged, when absent.
    static bool FindSubjectField(const std::string& field, std::string& out, const X509* x509);
    static bool FindIssuerField(const std::string& field, std::string& out, const X509* x509);
    // The certificate id of the subject's (issuer's) description; 0 when missing, empty or
    // short; a malformed description is logged and gives 0.
    static unsigned int GetCertId(const X509* x509);
    static unsigned int GetIssuerCertId(const X509* x509);
    // Decimal text of the serial number; empty without a certificate.
    static std::string GetSerialNumber(const X509* x509);

    // Filter of certificates read from PEM files: false drops the certificate.
    static std::function<bool(X509*)> checkIssuer;
    // Fetches the registrar certificates of a name into the stores.
    static std::function<void(const std::string&)> loadRegistrarCerts;

    static bool CheckIssuer(X509* x509) { return checkIssuer ? checkIssuer(x509) : true; }
    static void LoadRegistrarCerts(const std::string& name) {
        if (loadRegistrarCerts)
            loadRegistrarCerts(name);
    }
};
