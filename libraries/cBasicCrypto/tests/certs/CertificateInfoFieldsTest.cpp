/*
 * Builds throwaway self-signed certificates in memory and checks what CertificateInfo reads back
 * from them: the ids packed in the description attribute, subject fields and the serial number.
 * Each test gets its certificate from Make, queries it through static CertificateInfo calls and
 * frees it itself. Where decoding matters, captured log output is compared as well, because a
 * returned id of 0 alone does not tell an absent id from a broken description.
 */
#include "KeyTestUtil.h"
#include "CertificateInfo.h"

#include <openssl/evp.h>

using keytest::CountContaining;

namespace {

// A self-signed certificate whose subject is CN=cn plus, when given, description=desc.
X509* Make(const std::string& cn, const char* desc) {
    X509* x = X509_new();
    EVP_PKEY* k = EVP_EC_gen("P-256");
    // This points at the name inside the certificate, so the entries added below change x directly
    // and nothing has to be set back or freed.
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    if (desc != nullptr)
        X509_NAME_add_entry_by_txt(n, "description", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(desc), -1, -1, 0);
    // The issuer is a copy of the subject, so this must follow both entries or the issuer would
    // lack the description.
    X509_set_issuer_name(x, n);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4660);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    // Signing comes last because the signature covers the names, serial, dates and public key set
    // above.
    X509_sign(x, k, EVP_sha256());
    // The certificate holds its own reference to the key; the caller must free the returned x.
    EVP_PKEY_free(k);
    return x;
}

}  // namespace

TEST(CertificateInfoFields, CertIdFromHandWrittenDescriptions) {
    struct Case {
        const char* name;
        // The length is big-endian and counts itself: 0x10 is 4 + 2 + 2 + 2 + 2 + 4 bytes. The id
        // is little-endian, so 1f000000 gives 0x1f.
        const char* desc;  // BinaryHexText: length, flags 0000, version 0b00, payload
        unsigned expected;
        bool logged;
    } cases[] = {
        {"no attribute", nullptr, 0, false},
        {"version and usage only", "0000000c" "0000" "0b00" "0100" "0100", 0, false},
        {"id 0x1f", "00000010" "0000" "0b00" "0100" "0100" "1f000000", 0x1f, false},
        {"id 0xfffffffd with strings", "00000013" "0000" "0b00" "0100" "0200" "fdffffff" "000000",
         0xfffffffdu, false},
        {"ends inside the id", "0000000e" "0000" "0b00" "0100" "0100" "1f00", 0, true},
        {"ends inside usage", "0000000b" "0000" "0b00" "0100" "01", 0, true},
        {"not hex", "zz", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X509* x = Make("dev.acme.tcom", c.desc);
        LogCapture log;
        EXPECT_EQ(CertificateInfo::GetCertId(x), c.expected);
        EXPECT_EQ(CountContaining(log, Log::ERR, "Caught Binary Exception in CertificateInfo::GetCertId") > 0, c.logged);
        // Self-signed: the issuer carries the same description.
        EXPECT_EQ(CertificateInfo::GetIssuerCertId(x), c.expected);
        // Asked again (a well-formed id is then known without reading the description): the same
        // id, and a description that does not decode fails and says so every time.
        LogCapture again;
        EXPECT_EQ(CertificateInfo::GetCertId(x), c.expected);
        EXPECT_EQ(CertificateInfo::GetIssuerCertId(x), c.expected);
        EXPECT_EQ(CountContaining(again, Log::ERR, "Caught Binary Exception in CertificateInfo::GetCertId") > 0, c.logged);
        EXPECT_EQ(CountContaining(again, Log::ERR, "Caught Binary Exception in CertificateInfo::GetIssuerCertId") > 0,
                  c.logged);
        // Another object of the same bytes gives the same answers.
        X509* copy = X509_dup(x);
        EXPECT_EQ(CertificateInfo::GetCertId(copy), c.expected);
        EXPECT_EQ(CertificateInfo::GetIssuerCertId(copy), c.expected);
        X509_free(copy);
        X509_free(x);
    }
}

TEST(CertificateInfoFields, SubjectFieldsByLongNameAndDecimalSerial) {
    X509* x = Make("dev.acme.tcom", "00000010" "0000" "0b00" "0100" "0100" "01000000");
    std::string v = "unchanged";
    EXPECT_TRUE(CertificateInfo::FindSubjectField("commonName", v, x));
    EXPECT_EQ(v, "dev.acme.tcom");
    v = "unchanged";
    EXPECT_FALSE(CertificateInfo::FindSubjectField("CN", v, x));  // long names only
    EXPECT_FALSE(CertificateInfo::FindSubjectField("emailAddress", v, x));
    EXPECT_FALSE(CertificateInfo::FindSubjectField("commonName", v, nullptr));
    // One check covers the three failed lookups above: none of them may touch the output string.
    EXPECT_EQ(v, "unchanged");
    EXPECT_EQ(CertificateInfo::GetSerialNumber(x), "4660");
    EXPECT_EQ(CertificateInfo::GetSerialNumber(nullptr), "");
    X509_free(x);
}
