/*
 * Reads single fields out of X.509 names and derives certificate ids and serial numbers from
 * certificates. The subject and issuer readers share one search, FindField. The id readers run its
 * result for "description" through DescriptionCertId, where a missing or malformed value becomes
 * 0, so callers can't tell the two apart by the result. The two hooks start out empty.
 */
#include "CertInfoSeam.h"

#include "Binary.h"
#include "Log.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <memory>
#include <sstream>

std::function<bool(X509*)> CertInfoSeam::checkIssuer;
std::function<void(const std::string&)> CertInfoSeam::loadRegistrarCerts;

namespace {

constexpr int kMaxFieldName = 24;

bool FindField(const X509_NAME* name, const std::string& field, std::string& out) {
    if (name == nullptr || field.empty())
        return false;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        char type[kMaxFieldName + 1] = {};
        // Writes the long name if there is one, else the short name, else the dotted number, cut
        // to the buffer. The entry and its object still belong to the certificate and are not
        // freed.
        OBJ_obj2txt(type, sizeof type, X509_NAME_ENTRY_get_object(e), 0);
        if (field != type)
            continue;
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(v));
        const int len = ASN1_STRING_length(v);
        // ASN.1 strings carry their own length and may contain NULs, so the value is built from
        // the length and then cut at the first NUL.
        std::string value(bytes, static_cast<size_t>(len > 0 ? len : 0));
        out = value.substr(0, value.find('\0'));
        return true;
    }
    return false;
}

// The certificate id of a description: BinaryHexText of a block with u16 version, u16 usage,
// then u32 id when bytes remain.
unsigned int DescriptionCertId(const std::string& text, const char* who) {
    if (text.empty())
        return 0;
    try {
        std::istringstream in(text);
        Binary block;
        // Text that does not parse is thrown into the same handler as a block that fails while
        // being read.
        if (!(in >> block))
            throw Binary::Exception();
        unsigned short version = 0;
        unsigned short usage = 0;
        unsigned int id = 0;
        block.ReadUShort(version);
        block.ReadUShort(usage);
        // A block holding only version and usage is valid and leaves the id at 0.
        if (block.ReadAvail() > 0)
            block.ReadULong(id);
        return id;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in CertificateInfo::%s", who);
        return 0;
    }
}

}  // namespace

bool CertInfoSeam::FindSubjectField(const std::string& field, std::string& out, const X509* x509) {
    return x509 != nullptr && FindField(X509_get_subject_name(x509), field, out);
}

bool CertInfoSeam::FindIssuerField(const std::string& field, std::string& out, const X509* x509) {
    return x509 != nullptr && FindField(X509_get_issuer_name(x509), field, out);
}

unsigned int CertInfoSeam::GetCertId(const X509* x509) {
    std::string d;
    if (!FindSubjectField("description", d, x509))
        return 0;
    return DescriptionCertId(d, "GetCertId");
}

unsigned int CertInfoSeam::GetIssuerCertId(const X509* x509) {
    std::string d;
    if (!FindIssuerField("description", d, x509))
        return 0;
    return DescriptionCertId(d, "GetIssuerCertId");
}

std::string CertInfoSeam::GetSerialNumber(const X509* x509) {
    if (x509 == nullptr)
        return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
    if (bn == nullptr)
        return {};
    // Both the number and its text are allocated for the caller. The text is copied before it is
    // released, and OPENSSL_free accepts null.
    char* dec = BN_bn2dec(bn);
    std::string out = dec != nullptr ? dec : "";
    OPENSSL_free(dec);
    BN_free(bn);
    return out;
}
