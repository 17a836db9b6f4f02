// Certificates and their "description" attribute from outside: the input is read as a DER
// certificate, and also placed as the description text of a certificate made here, so that the
// description reader sees every byte sequence; distinguished-name texts go through ParseOidStr.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <openssl/x509.h>

#include "EncodedCert.h"
#include "FuzzSupport.h"
#include "CertificateInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EncodedCert der(EncodedCert::kEncodingDer, data, static_cast<uint32_t>(size));
    CertificateInfo decoded(der, "Tavoria-Peers", false, false);
    decoded.GetCommonName();
    decoded.GetIssuerCommonName();
    decoded.GetSerialNumber();
    CertificateInfo::GetStartDate(decoded.GetX509());

    const std::string text(reinterpret_cast<const char*>(data), size);
    X509* x = X509_new();
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("a.b"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "description", MBSTRING_ASC, data, static_cast<int>(size), -1, 0);
    X509_set_issuer_name(x, n);
    CertificateInfo::GetCertId(x);
    CertificateInfo::GetIssuerCertId(x);
    CertificateInfo record;
    record.mX509 = x;  // the record frees it
    record.ExtractDescriptionInfo();
    record.ExtractIssuerDescriptionInfo();
    record.GetTavoriaUseStr();

    std::map<std::string, std::string> fields;
    CertificateInfo::ParseOidStr(text, fields);
    return 0;
}
