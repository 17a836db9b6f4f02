/*
 * Gives the answers used while no registry client is installed, and switches between the two.
 * Callers go through Current, which reads the pointer set by Install and falls back to a built-in
 * RegistryCalls. The virtual methods here are that fallback, so an implementation that overrides
 * only some of them inherits these answers for the rest.
 */
#include "RegistryCalls.h"

#include "CertificateInfo.h"
#include "DomainName.h"
#include "Log.h"

#include <atomic>

namespace {
// Not owned: Install neither deletes the previous object nor takes over the new one.
std::atomic<RegistryCalls*> gInstalled{nullptr};
}  // namespace

RegistryCalls::~RegistryCalls() = default;

int RegistryCalls::CheckFingerPrint(const CertificateInfo& cert, int /*useType*/) {
    if (cert.mX509 == nullptr)
        return 0;
    // Roots are decided before the name test, so their names play no part.
    if ((cert.mUsage & CertificateInfo::kRegistryRoot) != 0)
        return cert.IsTrustedTavoriaRoot() ? 1 : 0;
    const std::string cn = cert.GetCommonName();
    const std::string issuer = cert.GetIssuerCommonName();
    if (cn.empty() || issuer.empty() || !DomainName::IsValidName(cn) || !DomainName::IsValidName(issuer)) {
        logger.Write(Log::WARNING, "RegistryRequest::CheckFingerPrint: cert: %s issuer: %s, not valid Tavoria cert",
                     cn.c_str(), issuer.c_str());
        return 0;
    }
    return 1;  // no registry gave an answer
}

int RegistryCalls::CheckFingerPrintCache(const CompositeCertName&, const std::string&, bool) { return -1; }

std::string RegistryCalls::GetRegistrarRegistry(const std::string&) { return {}; }

bool RegistryCalls::GetRegistrarCerts(const std::string&, const std::string&) { return false; }

bool RegistryCalls::LoadRegistrarCerts(const std::string&) { return false; }

int RegistryCalls::ReactivateName(const std::string&, const std::string&, const std::string&) {
    return RegistryNotFound;
}

std::string RegistryCalls::GetErrorStr(int code) {
    // Indexed by RegistryError, so the order must follow the enum: code 10 gives "Registry not
    // found.". A code added without a text here falls to the range test below.
    static const char* const kTexts[] = {"NoError",
                                         "Login error,",
                                         "Version error.",
                                         "Parse error.",
                                         "Private key error.",
                                         "No data.",
                                         "Clock sync error.",
                                         "Availability error.",
                                         "Certificate error.",
                                         "Duplicate name.",
                                         "Registry not found.",
                                         "User name not allowed.",
                                         "Authentication error.",
                                         "Missing information"};
    if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
        return "Unknown error.";
    return kTexts[code];
}

RegistryCalls& RegistryCalls::Current() {
    // Never destroyed: a task still running at process exit may ask for it.
    static RegistryCalls& builtIn = *new RegistryCalls;
    // Loaded once, so the null test and the dereference use the same pointer even if Install runs
    // in between.
    RegistryCalls* c = gInstalled.load();
    return c != nullptr ? *c : builtIn;
}

void RegistryCalls::Install(RegistryCalls* calls) { gInstalled.store(calls); }
