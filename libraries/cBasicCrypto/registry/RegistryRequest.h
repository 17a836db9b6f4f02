#pragma once
// The client of the registry web service: an HTTPS client of one registry host on port 443,
// with the registry's path prefix, host lookups, status, error and date readers, and the
// operations on registrar and root certificates, fingerprint (revocation) checks, top-level
// names and VPN address blocks.
//
// Threads: operations run synchronously on the caller's thread; an object serves one operation
// (or a short run on one host) and is not shared. registryMapMutex serialises registrar lookups,
// network request included; the fingerprint cache has its own lock, never held across a request.

#include "HttpClient.h"
#include "OrganizationInfo.h"
#include "RegistryCalls.h"
#include "ResourceData.h"

#include "DomainName.h"
#include "Mutex.h"
#include "TimeClass.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CertificateInfo;
class CompositeCertName;
class SecureName;
struct EnrolmentCard;
struct cJSON;

class RegistryRequest : public HttpClient {
public:
    using RegistryError = RegistryCalls::RegistryError;
    using enum RegistryCalls::RegistryError;
    enum FingerprintCacheUseType : int { UseCache = 0, IgnoreCache = 1 };

    static const char* const controller;  // "/api/v1/"
    static constexpr unsigned short kPort = 443;
    static constexpr long long kRegistrarLifeSeconds = 3599;
    static constexpr size_t kMaxHostName = 253;
    // Fingerprint cache: the life of a confirmed entry, of an acceptance without an answer, and
    // the window after the first check in which nothing is asked.
    static constexpr long long kFingerprintLife = 14400;
    static constexpr long long kFingerprintShortLife = 60;
    static constexpr long long kStartWindowSeconds = 20;
    static constexpr unsigned short kFingerprintFileVersion = 11;

    explicit RegistryRequest(const std::string& host);
    RegistryRequest(const RegistryRequest& other) = default;

    // ---- Frame ----
    // The root registry's host: the setting "RootRegistry" (default written back when missing).
    static std::string GetRootRegistry();
    // The maker's service domain: the root registry's host without its first label.
    static std::string GetServiceDomain();
    // The registry host serving the registrar; the root host when none is known.
    static std::string GetRegistrarRegistry(const std::string& registrarName);
    static int GetReturnCode(const std::string& replyHeader);
    static bool ParseResponseError(const std::string& replyBody, std::string& errorText);
    static RegistryError ExtractTimeStamp(const std::string& replyHeader, TimeClass& time);
    static std::string GetErrorStr(RegistryError code);
    static std::string GetErrorStr(int code);
    // Letters, digits, "-" and "." only, at most 253 characters, no empty label.
    static bool IsValidHostName(const std::string& host);
    // EncodeToUrl that also encodes "/" (a value placed as one path segment).
    std::string EncodePathSegment(const std::string& text) const;

    // ---- Registrar and root certificates ----
    static bool LoadRegistrarCerts(const std::string& registrarName);
    bool GetRegistrarCerts(const std::string& name);
    bool GetRegistrarSigningCerts(const std::string& registrarName);
    static void ParseCertReturn(const std::string& text, std::vector<std::string>& certs);
    static void WriteToRootCertsFile(const std::string& pemText);

    // ---- Fingerprint check and cache ----
    static int CheckFingerPrint(const CertificateInfo& cert, FingerprintCacheUseType useType);
    static int CheckFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint,
                                     bool ignoreExpiry);
    int ValidateRemoteFingerPrint(const CompositeCertName& name, const std::string& fingerprint, bool rootCert);
    static void UpdateFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint,
                                       long long validSeconds);
    static void RemoveFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint);
    static TimeClass GetFingerPrintCacheExpiration(const CompositeCertName& name, const std::string& fingerprint);
    static void ReadFingerPrintCache();
    static void WriteFingerPrintCache();
    // "~/.tavoria/cache/CertFingerPrints".
    static std::string CertFingerPrintsFile();
    // Forgets the cache in memory and the start window (tests: a fresh process); with windowOver
    // the first check is taken to have been made long ago.
    static void ResetFingerPrintState(bool windowOver = false);

    // ---- Account login and identity listing ----
    // The user record of the login and sign-up replies ("user"); each field named after its key.
    struct UserInfo {
        std::string id, userName, firstName, lastName, middleName, prefixName, suffixName, displayName, nickName,
            title, email, phoneNumber, userType, preferredLaguage, profileUrl, locale, timeZone, active,
            organization_name;
    };
    // The identities an account may enrol on this device: (full user name, device label) pairs.
    struct IdentitiesData {
        std::vector<std::pair<DomainName, DomainName>> identities;
        TimeClass timestamp;  // zero until read; server time of the list (seconds only)
        std::string statusText;
    };
    // Substitute results of RequestAuthenticate besides the HTTP statuses.
    static constexpr int kAuthUnusableReply = 301;
    static constexpr int kAuthTimestampError = 405;
    static constexpr int kAuthHardwareKey = 4281;
    static constexpr int kIdentitiesUnusableReply = 301;

    // "REGION-SHORTNAME", "REGION" or "" (the default organisation) to the region, its registry
    // host and the organisation's short name; all empty for anything else.
    static OrganizationInfo ParseOrganization(const std::string& locator);
    int RequestUserLookup(const std::string& orgShortName, const std::string& userName, unsigned& nextStep,
                          std::string& orgId, std::string& statusText);
    int RequestPasswordlessToken(const std::string& orgId, const std::string& email);
    // Password, one-time code or (second round) multi-factor code. 200, 301, 401, 405, 4281 or
    // the HTTP status (428: a multi-factor code is required).
    int RequestAuthenticate(const std::string& orgId, const std::string& userName, const std::string& password,
                            const std::string& otp, const std::string& mfaCode, std::string& accessToken,
                            TimeClass& expiry, UserInfo& user);
    int RequestSignUp(const std::string& orgId, const std::string& email, const std::string& givenName,
                      const std::string& familyName, const std::string& domain, const std::string& password,
                      const std::string& otp, std::string& accessToken, TimeClass& expiry, UserInfo& user);
    int RequestIdentities(const std::string& deviceName, const std::string& deviceId, const std::string& accessToken,
                          IdentitiesData& data);
    int ChangePassword(const std::string& orgId, const std::string& accessToken, const std::string& userId,
                       const std::string& newPassword);
    static bool ParseUserLookupReply(const std::string& reply, unsigned& nextStep, std::string& orgId,
                                     std::string& statusText);
    static bool ParseAuthenticate(const std::string& reply, std::string& accessToken, TimeClass& expiry,
                                  UserInfo& user, std::string& error);
    static bool ParseIdentitiesReply(const std::string& reply, IdentitiesData& data);

    // ---- Identity sign-in and enrolment ----
    // A sign-in that is answered 404 is sent this many times in all, this far apart.
    static constexpr int kSignInAttempts = 5;
    static constexpr unsigned kSignInRetryMs = 400;
    // Server and device clocks may differ by this much for an enrolment or a renewal.
    static constexpr long long kClockSlackSeconds = 1800;
    // Usage bits of an identity's certificate request: user authentication and 128.
    static constexpr unsigned short kIdentityUsage = 129;

    // The signed sign-in message of an identity: formatted JSON of "timestamp", "sdn" (lower
    // case) and "random".
    static std::string BuildSignInMessage(const std::string& secureName, long long now, const std::string& random);
    // Signs the identity in with its own key (certificate id 0 of "Tavoria-My"): 0, 3 or 12.
    static int AuthenticateSdn(const std::string& secureName, std::string& accessToken, TimeClass& expiry,
                               std::string& userJson, std::string& reason);
    // The sign-in request itself (the user name only names the account in log lines).
    int AuthenticateSdn(const std::string& region, const std::string& orgId, const std::string& userName,
                        const std::string& message, const std::string& signature, std::string& accessToken,
                        TimeClass& expiry, std::string& userJson, std::string& reason);
    // 0, 3 (unusable reply) or 6 (issue time outside the window); outputs set on 0 only.
    static int ParseAuthenticateSdn(const std::string& reply, std::string& accessToken, TimeClass& expiry,
                                    std::string& userJson);
    // Signs in with an enrolled identity's message and signature and enrols each name of the
    // list in order; 0, 3, 12 or the code of the first enrolment that failed.
    int AuthenticateAndActivate(const std::string& region, const std::string& orgShortName, const std::string& orgId,
                                const std::string& userName, const std::string& message, const std::string& signature,
                                const EnrolmentCard& card, const std::vector<SecureName>& names);
    // Enrols one name on the registry of the region with an access token: 0, 1, 4, 6, 8 or 13.
    static int ActivateName(const std::string& region, const std::string& orgShortName, const std::string& orgId,
                            const std::string& userName, const SecureName& name, const std::string& deviceId,
                            const TimeClass& serverTime, const std::string& accessToken, std::string& errorText);
    int _ActivateName(const std::string& region, const std::string& orgShortName, const std::string& orgId,
                      const std::string& userName, const SecureName& name, const std::string& deviceId,
                      const TimeClass& serverTime, const std::string& accessToken, std::string& errorText);
    // Installs a signed certificate (PEM) into "Tavoria-My"; the error text, empty on success.
    // With expectedName, a certificate of another name is refused.
    static std::string ImportCertificate(const std::string& reply, const std::string& expectedName = "");

    // ---- Identity renewal ----
    // A new certificate for an identity that has one, vouched for by its own key or by the
    // private key in keyFile (PEM, or the encrypted form of a pending key): 0, 1, 3, 4, 6 or 8.
    int ReactivateName(const SecureName& name, const std::string& keyFile);
    // Asks the registry for the name's certificate fields and builds a new request (and pending
    // key): 0, 1, 3, 4 or 6.
    int GenerateRequest(const std::string& region, const std::string& orgShortName, const std::string& orgId,
                        const SecureName& name, std::string& request);
    // The "requestsigned" reply "name,e-mail,server seconds": 0, or 3 when it has fewer parts,
    // names another identity or its time is not a number.
    static int ParseUserDataReply(const std::string& reply, const std::string& name, std::string& commonName,
                                  std::string& email, long long& serverSeconds);

    // ---- Device metadata upload ----
    // Uploads the metadata JSON text signed by the identity: 3, 12 or the length of the reply.
    static int SendDeviceMetadata(const std::string& secureName, const std::string& metadata);
    static std::string BuildDeviceMetadataPayload(const std::string& secureName, const std::string& metadata);
    static std::string BuildDeviceMetadataPayload(const std::string& secureName, const std::string& metadata,
                                                  const std::string& random);
    int _SendDeviceMetadata(const std::string& accessToken, const std::string& orgId, const std::string& payload,
                            const std::string& signature, const std::string& secureName);

    // ---- Server-product records and their published resources ----
    // Results besides the HTTP statuses: nothing to change (nothing sent), the request could not
    // be signed.
    using ResourceData = ::ResourceData;
    static constexpr int kUpdateModeNothingToDo = 5;
    static constexpr int kUpdateModeSigningFailed = 8;
    // The account that owns the server and the secure name the server may take: 200, 301 (no
    // usable answer) or 500 (an error reply).
    int RequestVendraServerOwner(const std::string& orgId, const std::string& accessToken, std::string& userName,
                                 std::string& availableName);
    int CreateVendraServer(const std::string& orgId, const std::string& accessToken, const std::string& secureName,
                           const std::string& friendlyName, const std::string& description, uint16_t appsInstall,
                           std::string& errorText);
    // The resources published for a secure name, and a server record, as reply text.
    int FetchVendraServerApps(const std::string& secureName, const std::string& accessToken, const std::string& orgId,
                              std::string& reply, std::string& errorText);
    int GetVendraServerDetails(const std::string& serverName, const std::string& accessToken,
                               const std::string& orgId, std::string& reply, std::string& errorText);
    // Each flag 0 or 1 is sent, any other value leaves its setting as it is; the request is signed
    // with the key of cert (the server identity's certificate, which also gives the org id).
    int ChangeVendraServerUpdateMode(const std::string& serverName, const std::string& accessToken, int appsInstall,
                                     int appsPending, int tv1Pending, CertificateInfo& cert, std::string& errorText);
    static std::string UpdateModeBody(int appsInstall, int appsPending, int tv1Pending, const std::string& signature);
    // One resource object; the three lists are appended to, and text gains the names of the
    // lists that were missing. True when the value is an object with all three lists.
    static bool ParseResourceReply(const SecureName& owner, const cJSON* value, std::string& text, ResourceData& out);
    // One resource object as text, owned by the active identity; sets out.statusText.
    static bool ParseResourceReply(const std::string& reply, ResourceData& out);
    // Where the active identity comes from (client services install theirs); none: empty.
    using ActiveIdentitySource = std::function<SecureName()>;
    static void SetActiveIdentitySource(ActiveIdentitySource source);

    // ---- Top-level names and VPN address blocks ----
    bool GetTopLevelNames(std::set<DomainName>& names);
    // The strings of the array member key of a JSON reply (other elements skipped); false when
    // the reply is not JSON or has no such array.
    static bool ParseStringList(const std::string& reply, const char* key, std::vector<std::string>& out);
    static int RequestVpnAddresses(std::vector<std::string>& out);
    // Where the registrar names of the device's identities come from (client services install
    // theirs); the default reads the identity store.
    using RegistrarNamesSource = std::function<std::set<std::string>()>;
    static void SetRegistrarNamesSource(RegistrarNamesSource source);
    // Callers waiting for a running pass of RequestVpnAddresses (tests).
    static int VpnPassWaiters();

    // Forgets the registrar-to-registry map (tests: a fresh process).
    static void ResetRegistryMap();

    // Hands this client to the code that calls the registry through its seams: certificate
    // validation, the top-level-name refresh, the VPN address-block request and the
    // captive-portal probe. Called once at program start; Uninstall puts the stand-ins back.
    static void InstallClient();
    static void UninstallClient();
    // The same without the captive-portal probe: certificate validation, the top-level-name
    // refresh and the VPN address-block request (the daemon's start).
    static void InstallRegistryClient();

    struct FingerprintEntry {
        std::string fingerprint;
        TimeClass time;
    };
    static std::map<std::string, FingerprintEntry> mFingerPrintCache;
    static Mutex mFingerPrintCacheMutex;
    static Mutex registryMapMutex;
    static std::map<std::string, std::pair<std::string, TimeClass>> registryMap;

private:
    static int sLastVpnReturn;
};
