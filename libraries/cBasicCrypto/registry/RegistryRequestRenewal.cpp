// Identity renewal: a new certificate for an identity that has one, vouched for by the
// identity's own key (or by a pending key that an earlier enrolment left behind) instead of
// account credentials.

#include "RegistryRequest.h"

#include "CertStore.h"
#include "CertificateInfo.h"
#include "CertificateRequest.h"
#include "CompositeCertName.h"
#include "EnrolmentServices.h"
#include "Log.h"
#include "SecureName.h"
#include "ShortSignature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The early return is needed because substr with npos as its start would throw. For "  ab \n" the
// first kept character is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters are returned.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The length is tested first, since the subtraction would wrap around for a text shorter than the
// tail.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lets a unique_ptr own an OpenSSL key, so every return of ReactivateName frees it.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

// Expects name, email and the server's time in seconds, separated by commas, as in "pc1, mail,
// 1700000000"; further parts are ignored. The outputs are set only once all three parts have been
// accepted.
int RegistryRequest::ParseUserDataReply(const std::string& reply, const std::string& name, std::string& commonName,
                                        std::string& email, long long& serverSeconds) {
    const std::vector<std::string> parts = Split(reply, ",");
    if (parts.size() < 3)
        return ParseError;
    // The first part names the key file and the certificate: it must be this identity.
    const std::string cn = Trimmed(parts[0]);
    if (cn.empty() || Lower(cn) != Lower(name)) {
        logger.Write(Log::ERR, "RegistryRequest::GenerateRequest: the reply names %s, not %s", cn.c_str(), name.c_str());
        return ParseError;
    }
    const std::string timeText = Trimmed(parts[2]);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for an overflow here.
    errno = 0;
    const long long seconds = std::strtoll(timeText.c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at the x and is refused. Empty text needs its
    // own test, because strtoll turns it into 0 with end at the terminating zero.
    if (timeText.empty() || end == nullptr || *end != '\0' || errno == ERANGE)
        return ParseError;
    commonName = cn;
    email = Trimmed(parts[1]);
    serverSeconds = seconds;
    return NoError;
}

// The identity signs its own name to ask the registry for its user data, and the certificate
// request is built from the answer. The order keeps the old pending key until the reply and the
// clocks have been checked.
int RegistryRequest::GenerateRequest(const std::string& region, const std::string& orgShortName,
                                     const std::string& orgId, const SecureName& name, std::string& request) {
    logger.Write(Log::INFO, "Getting User Information for Certificate Request\n");
    const std::string text = name.c_str();
    ShortSignature signature("sha256");
    if (!signature.Sign(text, text, 0, CertStore::kMyStore)) {
        logger.Write(Log::ERR, "RegistryRequest::GenerateRequest: no key of %s to sign with", text.c_str());
        return LoginError;
    }
    const std::string path = std::string(controller) + "requestsigned";
    const std::string reply =
        HttpPost(path, "name=" + EncodeToUrl(text) + "&sig=" + EncodeToUrl(signature.GetSignature()));
    // Only an empty reply is caught here. Other text goes on to ParseUserDataReply, which refuses
    // it unless it has the expected parts and names this identity.
    if (reply.empty()) {
        logger.Write(Log::ERR, "HttpPost failed, possibly bad username/password\n");
        // The signature stands for the identity: the repeat command leaves it out.
        logger.Write(Log::ERR, "HttpPost failed:\ncurl -X POST --data-urlencode 'name=%s' --data-urlencode 'sig=****' https://%s%s",
                     text.c_str(), mHost.c_str(), path.c_str());
        return LoginError;
    }
    logger.Write(Log::INFO, "Got User Information Generating Request: %s\n", reply.c_str());
    std::string commonName;
    std::string email;
    long long serverSeconds = 0;
    if (ParseUserDataReply(reply, text, commonName, email, serverSeconds) != NoError)
        return ParseError;
    const TimeClass now(0);
    // Both times are cut to 32 bits and widened again before the subtraction, so the difference
    // cannot overflow. A server time of 1700000000 against a local 1700000200 gives -200, which
    // llabs turns into 200 for the comparison.
    const long long difference = static_cast<long long>(static_cast<int32_t>(serverSeconds)) -
                                 static_cast<long long>(static_cast<int32_t>(now.mSeconds));
    if (std::llabs(difference) > kClockSlackSeconds) {
        TimeClass server;
        server.mSeconds = serverSeconds;
        logger.Write(Log::WARNING, "Inconsistent(1) clocks. Server: %s Client: %s", server.GetDateTime(false).c_str(),
                     now.GetDateTime(false).c_str());
        return ClockSyncError;
    }
    // Name and email come from the registry's reply, so the request carries the registry's
    // spelling; the parser has made sure that the name differs from the local one in case at most.
    CertificateRequest certRequest(kIdentityUsage, region, orgShortName, orgId, ECDSA_P256);
    certRequest.commonName = commonName;
    certRequest.email = email;
    request = certRequest.GetBase64Request(true, nullptr, nullptr);
    if (request.empty()) {
        logger.Write(Log::ERR, "RegistryRequest::GenerateRequest: no certificate request for %s", text.c_str());
        return PrivateKeyError;
    }
    return NoError;
}

// Runs in two rounds: GenerateRequest fetches the user data and makes a new key and request, then
// the request is signed with the existing key and posted for a certificate. With a keyFile that
// key signs the request; without one, the identity's key in the store does.
int RegistryRequest::ReactivateName(const SecureName& name, const std::string& keyFile) {
    logger.Write(Log::EVENT, "RegistryRequest::ReactivateName: %s", name.c_str());
    CertificateInfo cert(name.c_str(), 0, CertStore::kMyStore);
    if (cert.mRegion.empty() || cert.mOrgId.empty())
        cert.ExtractDescriptionInfo();
    // Read before the new request replaces the pending key, so that a pending key can sign.
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    if (!keyFile.empty()) {
        EVP_PKEY* read = nullptr;
        // A pending key is kept encrypted; a plain PEM key file is read as such.
        const bool ok = EndsWith(keyFile, ".epem") ? CertStore::GetAndDecryptPrivateKey(&read, keyFile, nullptr)
                                                   : CertStore::GetPrivateKeyFromPEMFile(&read, keyFile, nullptr);
        // Ownership is taken before the result is tested, so a key that was read is freed even if
        // the call reported a failure.
        key.reset(read);
        if (!ok || read == nullptr) {
            logger.Write(Log::ERR, "RegistryRequest::ReactivateName: Error failed to retrieve private key.");
            return PrivateKeyError;
        }
    }
    std::string request;
    const int code = GenerateRequest(cert.mRegion, cert.mOrgShortName, cert.mOrgId, name, request);
    if (code != NoError) {
        logger.Write(Log::ERR,
                     "RegistryRequest::ReactivateName GenerateRequest FAILED, returned %s, region: %s orgId: %s name: %s "
                     "device: %s",
                     GetErrorStr(code).c_str(), cert.mRegion.c_str(), cert.mOrgId.c_str(), name.c_str(),
                     name.GetDevice().c_str());
        return code;
    }
    ShortSignature signature("sha256");
    // The signature covers the base64 request as it stands, before it is encoded for the form. An
    // empty key pointer means no file was given.
    const bool signedOk =
        key ? signature.Sign(reinterpret_cast<const unsigned char*>(request.data()), static_cast<uint32_t>(request.size()),
                             key.get())
            : signature.Sign(request, name.c_str(), 0, CertStore::kMyStore);
    // The key is not needed after signing, so it is freed before the network call instead of at
    // the end of the method.
    key.reset();
    if (!signedOk) {
        logger.Write(Log::ERR, "RegistryRequest::ReactivateName: the request of %s could not be signed", name.c_str());
        return PrivateKeyError;
    }
    const std::string deviceId = EnrolmentServices::Current().GetDeviceId(cert.mOrgId);
    const std::string reply =
        HttpPost(std::string(controller) + "signsig", "request=" + EncodeToUrl(request) + "&sig=" +
                                                          EncodeToUrl(signature.GetSignature()) +
                                                          "&deviceId=" + EncodeToUrl(deviceId));
    // Success is recognised by the certificate marker in the reply, not by a status code. The
    // error text of ImportCertificate is not passed on; the caller sees only CertificateError.
    if (reply.find("BEGIN CERTIFICATE") != std::string::npos) {
        if (ImportCertificate(reply, name.c_str()).empty())
            return NoError;
        // Deleted only when a certificate came back but could not be installed. A reply without a
        // certificate takes the path below, which leaves the new pending key in place.
        CertStore::DeletePendingKey(CompositeCertName(name, 0));
        return CertificateError;
    }
    // The request and its signature are the identity's credentials: only their lengths go to the log.
    logger.Write(Log::ERR,
                 "RegistryRequest::ReactivateName: FAILED\nreq:\n****(%zu bytes)\nsig:\n****(%zu bytes)\ndeviceId:\n%s\n"
                 "sigsign reply:\n%s",
                 request.size(), signature.GetSignature().size(), deviceId.c_str(), reply.c_str());
    return CertificateError;
}
