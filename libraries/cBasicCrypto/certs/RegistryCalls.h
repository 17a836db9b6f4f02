#pragma once
// The calls that certificate validation and identity upkeep make into the client of the
// registry web service: revocation ("fingerprint") verdicts, the fingerprint cache, where a
// registrar's registry lives, fetching registrar and root certificates into the stores, and
// re-enrolment of an identity whose key is still pending.
//
// The registry client installs an implementation of its own (Install). Until then the built-in
// one reaches no registry: a fingerprint check answers as the client does for a registry that
// gives no answer (accepted, except that roots are judged by their pinned thumbprints and
// certificates without valid names are refused), nothing is cached, no registrar is known, no
// certificate can be fetched and a re-enrolment reports the registry as not found.
//
// Threads: Install and Current from any thread; an installed implementation stays alive while it
// is installed and must be callable from any thread, possibly with CertificateInfo's cache lock
// held (a fingerprint re-check runs under it).

#include <string>

class CertificateInfo;
class CompositeCertName;

class RegistryCalls {
public:
    enum FingerprintCacheUseType : int { kCacheFirst = 0, kAskRegistry = 1 };

    // Error codes of the registry client.
    enum RegistryError : int {
        NoError = 0,
        LoginError = 1,
        VersionError = 2,
        ParseError = 3,
        PrivateKeyError = 4,
        NoData = 5,
        ClockSyncError = 6,
        AvailabilityError = 7,
        CertificateError = 8,
        DuplicateName = 9,
        RegistryNotFound = 10,
        UserNameNotAllowed = 11,
        AuthenticationError = 12,
        MissingInformation = 13,
    };

    RegistryCalls() = default;
    virtual ~RegistryCalls();
    RegistryCalls(const RegistryCalls&) = delete;
    RegistryCalls& operator=(const RegistryCalls&) = delete;

    // 1: valid (or accepted for want of an answer); 0: revoked, invalid or unknown.
    virtual int CheckFingerPrint(const CertificateInfo& cert, int useType);
    // 1 fresh and equal, 0 fresh and different, -1 no entry or expired.
    virtual int CheckFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint,
                                      bool ignoreExpiry);
    // The registry host serving a registrar; empty when none is known.
    virtual std::string GetRegistrarRegistry(const std::string& name);
    // Fetches and installs a registrar's certificates from the given registry host.
    virtual bool GetRegistrarCerts(const std::string& registry, const std::string& name);
    // Fetches the certificates of a registrar ("signer." dropped) or the roots ("root" or a
    // trusted root name) into the stores.
    virtual bool LoadRegistrarCerts(const std::string& name);
    // Re-enrols the identity with the registry of the region, signing with the key at keyPath;
    // a RegistryError code (0 on success).
    virtual int ReactivateName(const std::string& region, const std::string& secureName,
                               const std::string& keyPath);

    // The text of an error code.
    static std::string GetErrorStr(int code);

    static RegistryCalls& Current();
    // Installs an implementation; nullptr goes back to the built-in one.
    static void Install(RegistryCalls* calls);
};
