/*
 * Asks registry servers for certificates, names, fingerprint verdicts and VPN address blocks on
 * behalf of the client, and keeps answers that would otherwise be fetched again. A registrar name
 * is usually turned into a host by GetRegistrarRegistry, and a request object built for that host
 * then does the asking. Host lookups are cached in memory; fingerprint verdicts are also kept in a
 * file under the user's home. These caches and the last VPN result are static, so all request
 * objects share them under mutexes. Code that goes through RegistryCalls, TopLevelNamesSource or
 * the VPN hook gets here only after InstallClient or InstallRegistryClient has run.
 */
#include "RegistryRequest.h"

#include "AppState.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "CompositeCertName.h"
#include "DnsInfo.h"
#include "EncodedCert.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "SecureName.h"
#include "ThumbPrint.h"
#include "TopLevelNamesSource.h"
#include "TrustedRoots.h"
#include "UserTree.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>

const char* const RegistryRequest::controller = "/api/v1/";
// Keyed by the composite certificate name as text. The time in an entry is not always when it was
// stored: UpdateFingerPrintCache backdates it to shorten an entry's life.
std::map<std::string, RegistryRequest::FingerprintEntry> RegistryRequest::mFingerPrintCache;
Mutex RegistryRequest::mFingerPrintCacheMutex;
Mutex RegistryRequest::registryMapMutex;
// Registrar name to its registry host and the moment that host was looked up. Guarded by
// registryMapMutex.
std::map<std::string, std::pair<std::string, TimeClass>> RegistryRequest::registryMap;
// Written only by the thread that holds gVpnMethodMutex; callers that waited for that mutex read
// it as their own result.
int RegistryRequest::sLastVpnReturn = RegistryRequest::NoData;

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The length is passed along, so the parser stops at the end of the text. Strings inside the tree
// live only as long as the JsonPtr, so callers copy them into std::string before it goes.
JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete); }

// The start of the window in which fingerprint checks ask nothing; set by the first check.
Mutex gStartMutex;
bool gStarted = false;
TimeClass gSecSinceStart;

// The first call sets the start and so returns about zero; later calls measure from that same
// moment until ResetFingerPrintState changes it.
long long ElapsedSinceFirstCheck() {
    MutexLocker lock(&gStartMutex);
    if (!gStarted) {
        gSecSinceStart.SetCurrentTime();
        gStarted = true;
    }
    return gSecSinceStart.GetElapsedSeconds();
}

Mutex gVpnMethodMutex;
// Atomic because a waiter counts itself before it holds gVpnMethodMutex, and VpnPassWaiters reads
// the count without a lock.
std::atomic<int> gVpnWaiters{0};
Mutex gSourceMutex;
RegistryRequest::RegistrarNamesSource gRegistrarNames;

std::set<std::string> RegistrarNamesOfIdentities() {
    std::set<std::string> names;
    for (X509* x509 : CertStore::GetCertsFromStore(CertStore::kMyStore)) {  // copies, ours to free
        CertificateInfo cert(x509, CertStore::kMyStore);
        // The CertificateInfo is still used after this free, so it must hold its own copy or
        // reference.
        X509_free(x509);
        std::string registrar = cert.GetRegistrar();
        // Lower case lets the set merge registrars that differ only in letter case, so the same
        // one is not looked up twice.
        std::transform(registrar.begin(), registrar.end(), registrar.begin(), ::tolower);
        if (!registrar.empty())
            names.insert(registrar);
    }
    return names;
}

// compare cuts its range at the end of the text, so a text shorter than the prefix gives false
// instead of reading past the end.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// ---- The seams this client fills ----

class ClientCalls : public RegistryCalls {
public:
    // Only kAskRegistry bypasses the cache; every other useType value is answered from it when
    // possible.
    int CheckFingerPrint(const CertificateInfo& cert, int useType) override {
        return RegistryRequest::CheckFingerPrint(cert, useType == kAskRegistry ? RegistryRequest::IgnoreCache
                                                                                : RegistryRequest::UseCache);
    }
    int CheckFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint,
                              bool ignoreExpiry) override {
        return RegistryRequest::CheckFingerPrintCache(name, fingerprint, ignoreExpiry);
    }
    std::string GetRegistrarRegistry(const std::string& name) override {
        return RegistryRequest::GetRegistrarRegistry(name);
    }
    // Asks the registry it is given and does no lookup, unlike LoadRegistrarCerts, which finds the
    // host from the name first.
    bool GetRegistrarCerts(const std::string& registry, const std::string& name) override {
        return RegistryRequest(registry).GetRegistrarCerts(name);
    }
    bool LoadRegistrarCerts(const std::string& name) override { return RegistryRequest::LoadRegistrarCerts(name); }
    // Finishes an enrolment that left a pending key, with the registry of the identity's region.
    int ReactivateName(const std::string& region, const std::string& secureName, const std::string& keyPath) override {
        // A region that yields no host ends here with RegistryNotFound, before a request object is
        // built for an empty host name.
        const OrganizationInfo org = RegistryRequest::ParseOrganization(region);
        if (org.host.empty())
            return RegistryNotFound;
        return RegistryRequest(org.host).ReactivateName(SecureName(secureName), keyPath);
    }
};

class ClientTopLevelNames : public TopLevelNamesSource {
public:
    std::string GetRootRegistry() override { return RegistryRequest::GetRootRegistry(); }
    bool GetTopLevelNames(const std::string& host, std::set<DomainName>& names) override {
        return RegistryRequest(host).GetTopLevelNames(names);
    }
};

// Never destroyed: tasks still running at process exit may call them.
ClientCalls& gClientCalls = *new ClientCalls;
ClientTopLevelNames& gClientTopLevelNames = *new ClientTopLevelNames;

std::string CaptivePortalGet(const std::string& host, const std::string& path, std::string& header) {
    HttpClient client(host, false);
    return client.HttpGet(path, header, true);
}

}  // namespace

RegistryRequest::RegistryRequest(const std::string& host) : HttpClient(host, true, kPort) {}

// Installs the registry hooks and also gives DnsInfo its HTTP getter. Use InstallRegistryClient
// alone where DnsInfo should keep the getter it has.
void RegistryRequest::InstallClient() {
    InstallRegistryClient();
    DnsInfo::SetHttpGetter(&CaptivePortalGet);
}

void RegistryRequest::InstallRegistryClient() {
    RegistryCalls::Install(&gClientCalls);
    TopLevelNamesSource::Install(&gClientTopLevelNames);
    BaseOsUtils::SetVpnAddressRequest(&RegistryRequest::RequestVpnAddresses);
}

// Clears all four hooks, including the DnsInfo getter, even if only InstallRegistryClient was
// called before.
void RegistryRequest::UninstallClient() {
    RegistryCalls::Install(nullptr);
    TopLevelNamesSource::Install(nullptr);
    BaseOsUtils::SetVpnAddressRequest(nullptr);
    DnsInfo::SetHttpGetter(nullptr);
}

// ---- Frame ----

std::string RegistryRequest::GetRootRegistry() {
    // The setting is read again on each call, so a change shows up here at once, while hosts
    // already in registryMap stay until they age out or ResetRegistryMap is called.
    std::string host;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), TopLevelNamesSource::kSettingsKey,
                                   TopLevelNamesSource::kRootRegistryName, host,
                                   TopLevelNamesSource::kDefaultRootRegistry);
    return host;
}

// Drops the first label of the root registry's host: "root.example.com" gives "example.com". A
// host without a dot is returned whole.
std::string RegistryRequest::GetServiceDomain() {
    const std::string root = GetRootRegistry();
    const size_t dot = root.find('.');
    return dot == std::string::npos ? root : root.substr(dot + 1);
}

// Accepts ASCII letters, digits, hyphens and single inner dots only. That shuts out slashes,
// colons, spaces and "@", so a checked name cannot carry a port, a path or a user part into a
// request. "us.example.com" passes; "a..b", ".a" and "a:80" do not.
bool RegistryRequest::IsValidHostName(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostName || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string::npos)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Replaces each slash that EncodeToUrl leaves in place, so that a name stays one path segment:
// "a/b" becomes "a%2fb" and cannot reach a different endpoint.
std::string RegistryRequest::EncodePathSegment(const std::string& text) const {
    std::string out;
    for (char c : EncodeToUrl(text))
        out += c == '/' ? std::string("%2f") : std::string(1, c);
    return out;
}

// Finds the registry host for a registrar, first in registryMap, then by asking the root registry.
// Each failure falls back to the root host and is not cached, so the next call asks again. The
// lock is held during the HTTP request: other callers wait, and then find the new entry instead of
// sending the same question.
std::string RegistryRequest::GetRegistrarRegistry(const std::string& name) {
    MutexLocker lock(&registryMapMutex);
    const auto found = registryMap.find(name);
    if (found != registryMap.end() && found->second.second.GetElapsedSeconds() <= kRegistrarLifeSeconds)
        return found->second.first;
    const std::string root = GetRootRegistry();
    // The root registrar is the root registry itself, so no request is needed to resolve it.
    if (name == CertificateInfo::kRootRegistrarName) {
        registryMap[name] = {root, TimeClass(0)};
        return root;
    }
    RegistryRequest request(root);
    const std::string reply =
        request.HttpGet(std::string(controller) + "pub/registrar/" + request.EncodePathSegment(name) + "/registry", true);
    if (reply.empty() || reply.find("API endpoint does not exist") != std::string::npos)
        return root;
    // The reply names the host that later requests (and their trust) go to: only a plain host
    // name is taken.
    std::string host = reply;
    // The whole body is the host name, and a line end or space after it would fail the host name
    // check below.
    while (!host.empty() && (host.back() == '\n' || host.back() == '\r' || host.back() == ' '))
        host.pop_back();
    if (!IsValidHostName(host)) {
        logger.Write(Log::ERR, "RegistryRequest::GetRegistrarRegistry: root[%s]: %s -> not a host name",
                     root.c_str(), name.c_str());
        return root;
    }
    registryMap[name] = {host, TimeClass(0)};
    logger.Write(Log::EVENT, "RegistryRequest::GetRegistrarRegestry: root[%s]: %s -> %s", root.c_str(), name.c_str(),
                 host.c_str());
    return host;
}

// Forces fresh lookups. Without it, a name resolved under an earlier root registry setting keeps
// its old host for up to kRegistrarLifeSeconds.
void RegistryRequest::ResetRegistryMap() {
    MutexLocker lock(&registryMapMutex);
    registryMap.clear();
}

int RegistryRequest::GetReturnCode(const std::string& replyHeader) { return GetStatus(replyHeader); }

// Returns true when the body reports an error. A body that is not JSON counts as one and leaves
// errorText empty, so callers cannot take an empty text for success. JSON without a usable message
// or reason gives false.
bool RegistryRequest::ParseResponseError(const std::string& replyBody, std::string& errorText) {
    errorText.clear();
    JsonPtr json = ParseJson(replyBody);
    if (!json)
        return true;
    const cJSON* errors = cJSON_GetObjectItemCaseSensitive(json.get(), "errors");
    if (cJSON_IsObject(json.get()) && cJSON_IsArray(errors)) {
        const cJSON* element = nullptr;
        cJSON_ArrayForEach(element, errors) {
            if (!cJSON_IsObject(element))
                continue;
            const cJSON* message = cJSON_GetObjectItemCaseSensitive(element, "message");
            // Messages are put in front and reasons at the end. Message "A" with reason "x",
            // followed by message "B", builds "A", then "A - Reason: x", then "B A - Reason: x".
            if (cJSON_IsString(message) && message->valuestring != nullptr)
                errorText = errorText.empty() ? std::string(message->valuestring)
                                              : std::string(message->valuestring) + " " + errorText;
            const cJSON* reason = cJSON_GetObjectItemCaseSensitive(element, "reason");
            if (cJSON_IsString(reason) && reason->valuestring != nullptr && reason->valuestring[0] != '\0')
                errorText = errorText.empty() ? std::string(reason->valuestring)
                                              : errorText + " - Reason: " + reason->valuestring;
        }
    }
    return !errorText.empty();
}

RegistryRequest::RegistryError RegistryRequest::ExtractTimeStamp(const std::string& replyHeader, TimeClass& time) {
    const size_t at = replyHeader.find("Date:");
    // The 6 covers "Date:" and the space after it. The size test keeps substr below from throwing
    // when the header ends right after the colon.
    if (at == std::string::npos || at + 6 > replyHeader.size())
        return ParseError;
    const size_t from = at + 6;
    // Stops at either line end character; if the date is the last thing in the header, the rest of
    // the text is taken.
    const size_t end = replyHeader.find_first_of("\r\n", from);
    std::string text = replyHeader.substr(from, end == std::string::npos ? std::string::npos : end - from);
    return time.PutHttpDateTime(text) ? NoError : ParseError;
}

std::string RegistryRequest::GetErrorStr(RegistryError code) {
    // Indexed by the enum's value, so the order here must follow RegistryError. A value outside 0
    // to 13 gives an empty string.
    static const char* const kTexts[] = {"NoError",           "Login error,",        "Version error.",
                                         "Parse error.",      "Private key error.",  "No data.",
                                         "Clock sync error.", "Availability error.", "Certificate error.",
                                         "Duplicate name.",   "Registry not found.", "User name not allowed.",
                                         "Authentication error.", "Missing information"};
    const int n = static_cast<int>(code);
    return n >= 0 && n < static_cast<int>(std::size(kTexts)) ? kTexts[n] : "";
}

std::string RegistryRequest::GetErrorStr(int code) {
    // Wording for plain integer codes, kept apart from the table above, so a new code has to be
    // added in both. Codes without a case, 2 among them, give "Unknown Error".
    switch (code) {
    case 0: return "No Error";
    case 1: return "Username/Password Error";
    case 3: return "Registrar Reply Parse Error";
    case 4: return "Private Key Error";
    case 5: return "No Data Returned";
    case 6: return "System Clock Error";
    case 7: return "Exceeding Allowed Device Count";
    case 8: return "Certificate Error";
    case 9: return "Duplicate name.";
    case 10: return "Registry Not Found";
    case 11: return "User nane not allowed.";
    case 12: return "Authenticate Error";
    case 13: return "Missing information";
    default: return "Unknown Error";
    }
}

// ---- Registrar and root certificates ----

bool RegistryRequest::LoadRegistrarCerts(const std::string& name) {
    // A signer's name is reduced to its registrar by cutting off the signer prefix, so both forms
    // of the name load the same certificates.
    const std::string prefix = CertificateInfo::kSignerPrefix;
    const std::string registrar = StartsWith(name, prefix) ? name.substr(prefix.size()) : name;
    // Validating a fetched certificate may ask for the same certificates again (the roots file
    // is missing while the roots are being fetched): such a nested call on this thread is
    // answered at once instead of fetching without end.
    thread_local std::set<std::string> loading;
    const std::string key = name == CertificateInfo::kRootRegistrarName ? name : registrar;
    if (!loading.insert(key).second) {
        logger.Write(Log::DEBUG1, "RegistryRequest::LoadRegistrarCerts: %s already being loaded", key.c_str());
        return false;
    }
    // Takes the key out again on every way out of the function, exceptions included. A key left
    // behind would make each later load of that name on this thread return false.
    struct Done {
        std::set<std::string>& set;
        std::string key;
        ~Done() { set.erase(key); }
    } done{loading, key};
    RegistryRequest request(GetRegistrarRegistry(registrar));
    // Root names share one request under the fixed root registrar name, and no signing
    // certificates are fetched for them.
    if (TrustedRoots::IsRootName(registrar) || name == CertificateInfo::kRootRegistrarName)
        return request.GetRegistrarCerts(CertificateInfo::kRootRegistrarName);
    if (!request.GetRegistrarCerts(registrar))
        return false;
    // The result is ignored on purpose of the return value: once the registrar's own certificates
    // are in, the load counts as done, with or without its signers.
    request.GetRegistrarSigningCerts(registrar);
    return true;
}

// Posts the name to this object's host, splits the PEM reply and stores each certificate that
// passes validation. Root certificates are also gathered as text for the shared roots file.
bool RegistryRequest::GetRegistrarCerts(const std::string& name) {
    const std::string path = "/registry/getcerts/pem";
    const std::string body = "name=" + EncodeToUrl(name);
    logger.Write(Log::INFO, "GetRegistrarCerts: HttpPost: \nmyUrl: %s \nurldat %s, \npostdat: %s", mHost.c_str(),
                 path.c_str(), body.c_str());
    const std::string reply = HttpPost(path, body);
    if (reply == "0" || reply.find("BEGIN CERTIFICATE") == std::string::npos) {
        logger.Write(Log::ERR, "HttpPost failed:\nmyUrl: %s, urldat %s, postdat: %s cert: \n%s", mHost.c_str(),
                     path.c_str(), body.c_str(), reply.c_str());
        return false;
    }
    std::vector<std::string> certs;
    ParseCertReturn(reply, certs);
    bool ok = true;
    int valid = 0;
    std::string roots;
    for (const std::string& pem : certs) {
        EncodedCert encoded;
        if (!encoded.PutBase64(pem)) {
            logger.Write(Log::ERR, "Failed to Load Signed Certificate\n");
            ok = false;
            continue;
        }
        CertificateInfo cert(encoded, "", false, false);
        if ((cert.mUsage & CertificateInfo::kRegistrarRoot) != 0 && cert.GetCertIssuer())
            logger.Write(Log::EVENT, "%s Loaded CertIssuer for %s+%x", "GetRegistrarCerts", cert.GetCommonName().c_str(),
                         CertificateInfo::GetCertId(cert.GetX509()));
        int err = 0;
        // A certificate that fails validation is skipped without clearing ok, whereas one that
        // cannot be decoded clears it. So true does not prove that something was stored.
        if (!cert.IsValidTavoriaCert(err, true)) {
            logger.Write(Log::EVENT, "Cert %s %x is invalid, not saving.", cert.GetCommonName().c_str(),
                         CertificateInfo::GetCertId(cert.GetX509()));
            continue;
        }
        // The constructor was given an empty store name, so the store must be chosen here before
        // mStoreId is tested and SaveToStore runs.
        cert.SetCertStore(true);
        if (cert.mStoreId == CertStore::kRootStore)
            roots += pem + "\n";
        // Once ok is false, the short circuit stops further saves. If the second of three
        // certificates cannot be decoded, the first stays stored and the third is not saved.
        const bool saved = ok && cert.SaveToStore(true);
        const std::string composite = cert.GetCompositeCertName().GetStr();
        if (saved && !cert.GetCommonName().empty()) {
            logger.Write(Log::EVENT,
                         "RegistryRequest::GetRegistrarCerts: Certificate %s install succeeded, registrar: %s myurl: %s",
                         composite.c_str(), name.c_str(), mHost.c_str());
            ok = true;
        } else {
            logger.Write(Log::ERR, "Certificate %s install failed, name=%s myurl: %s", composite.c_str(), name.c_str(),
                         mHost.c_str());
            ok = false;
        }
        ++valid;
    }
    const std::string root = GetRootRegistry();
    // Only a reply for the root registry, under one of its three names, may write the shared roots
    // file. With no roots in the reply the write is skipped, which leaves the present file as it
    // is.
    if ((name == CertificateInfo::kRootRegistrarName || name == root || name == GetServiceDomain()) && !roots.empty())
        WriteToRootCertsFile(roots);
    if (!ok)
        logger.Write(Log::ERR, "RegistryRequest::GetRegistrarCerts: %d out of %d certs installed.", valid,
                     static_cast<int>(certs.size()));
    return ok;
}

bool RegistryRequest::GetRegistrarSigningCerts(const std::string& registrar) {
    // The registrar is used both as the host to connect to and as part of the path, so it must be
    // a plain host name before either is built.
    if (!IsValidHostName(registrar))
        return false;
    RegistryRequest request(registrar);
    const std::string path =
        std::string(controller) + "system/signer." + registrar + "/cert?" + "format=pem&filter-use[]=" + "64";
    const std::string reply = request.HttpGet(path, true);
    if (reply == "0" || reply.find("BEGIN CERTIFICATE") == std::string::npos) {
        logger.Write(Log::ERR, "HttpGet failed:\nmyUrl: %s, urlStrm: %s, cert: %s", registrar.c_str(), path.c_str(),
                     reply.c_str());
        return false;
    }
    std::vector<std::string> certs;
    ParseCertReturn(reply, certs);
    logger.Write(Log::ERR, "GetRegistrar: %s", registrar.c_str());
    logger.Write(Log::ERR, "GetRegistar: %d certs parsed.", static_cast<int>(certs.size()));
    if (certs.empty())
        return true;
    bool ok = true;
    int processed = 0;
    for (const std::string& pem : certs) {
        ++processed;
        EncodedCert encoded;
        if (!encoded.PutBase64(pem)) {
            logger.Write(Log::ERR, "Failed to Load Certificate\n");
            ok = false;
            continue;
        }
        CertificateInfo cert(encoded, CertStore::kRegistrarStore, false, false);
        // Every TLS socket trusts this store: only a signer that chains to the registrar's root
        // goes in.
        cert.GetCertIssuer();
        int err = 0;
        // Both conditions are needed: the signer usage bit alone says nothing about the chain, and
        // a valid certificate of another kind does not belong in this store.
        const bool trusted = (cert.mUsage & CertificateInfo::kRegistrarSigner) != 0 && cert.IsValidTavoriaCert(err, true);
        if (!trusted)
            logger.Write(Log::ERR, "Cert %s %x is not a valid signer of %s, not saving.", cert.GetCommonName().c_str(),
                         CertificateInfo::GetCertId(cert.GetX509()), registrar.c_str());
        // An untrusted certificate clears ok further down, so those after it in the reply are not
        // saved either. This is stricter than GetRegistrarCerts, which skips an invalid one and
        // goes on.
        const bool saved = ok && trusted && cert.SaveToStore(true);
        const std::string composite = cert.GetCompositeCertName().GetStr();
        if (saved && !cert.GetCommonName().empty()) {
            logger.Write(Log::EVENT,
                         "RegistryRequest::GetRegistrarSigningCerts: Certificate %s install succeeded, registrar: %s "
                         "myurl: %s",
                         composite.c_str(), registrar.c_str(), registrar.c_str());
            ok = true;
        } else {
            logger.Write(Log::ERR, "Certificate %s install failed, name=%s myurl: %s", composite.c_str(),
                         registrar.c_str(), registrar.c_str());
            ok = false;
        }
    }
    if (!ok)
        logger.Write(Log::ERR, "RegistryRequest::GetRegistrarCerts: %d out of %d certs installed.", processed,
                     static_cast<int>(certs.size()));
    return ok;
}

// Cuts a reply into PEM blocks, markers included, with every line ending in a bare newline. Text
// outside the markers is ignored, and a block without its END line is dropped. Blocks are appended
// to certs, which is not cleared.
void RegistryRequest::ParseCertReturn(const std::string& text, std::vector<std::string>& certs) {
    std::istringstream in(text);
    std::string line;
    std::string block;
    bool inside = false;
    while (std::getline(in, line)) {
        // An overlong line ends the parse; blocks completed before it are kept. The length is
        // taken before a carriage return is removed, so that character counts too.
        if (line.size() > 127)
            return;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!inside) {
            if (line.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
                inside = true;
                block = line + "\n";
            }
            continue;
        }
        block += line + "\n";
        if (line.find("-----END CERTIFICATE-----") != std::string::npos) {
            certs.push_back(block);
            inside = false;
        }
    }
}

void RegistryRequest::WriteToRootCertsFile(const std::string& pemText) {
    const std::string path = CertStore::GetRootCertsPath();
    // Root's own file in root's folder: the roots are not the user's to replace.
    if (!UserTree::WriteFile(path, pemText, 0644, 0, 0))
        logger.Write(Log::ERR, "RegistryRequest::WriteToRootCerts: Failed to open %s", path.c_str());
}

// ---- Fingerprint check and cache ----

std::string RegistryRequest::CertFingerPrintsFile() { return OsUtils::GetMyFullHome() + "/.tavoria/cache/CertFingerPrints"; }

// Empties the cache in memory only; the file stays, and the next lookup reads it back. The
// argument decides whether the next check opens a new start window or finds it already over.
void RegistryRequest::ResetFingerPrintState(bool windowOver) {
    {
        MutexLocker lock(&mFingerPrintCacheMutex);
        mFingerPrintCache.clear();
    }
    MutexLocker lock(&gStartMutex);
    gStarted = windowOver;
    // Puts the start ten windows into the past, so elapsed time is at once well beyond
    // kStartWindowSeconds.
    if (windowOver)
        gSecSinceStart = TimeClass(-10 * kStartWindowSeconds);
}

// Returns 1 to accept and 0 to refuse. The steps go from cheap to costly: local checks, the cache,
// the start window, then the registrar's server. Only the server's clear answers are stored for
// the full life.
int RegistryRequest::CheckFingerPrint(const CertificateInfo& cert, FingerprintCacheUseType useType) {
    // Taken before the early returns, so that even a check refused at once starts the window.
    const long long elapsed = ElapsedSinceFirstCheck();
    if (cert.GetX509() == nullptr)
        return 0;
    // A registry root is judged by local trust alone; no server is asked about it and nothing is
    // cached.
    if ((cert.mUsage & CertificateInfo::kRegistryRoot) != 0)
        return cert.IsTrustedTavoriaRoot() ? 1 : 0;
    const std::string cn = cert.GetCommonName();
    const std::string issuer = cert.GetIssuerCommonName();
    if (cn.empty() || issuer.empty() || !DomainName::IsValidName(cn) || !DomainName::IsValidName(issuer)) {
        logger.Write(Log::WARNING, "RegistryRequest::CheckFingerPrint: cert: %s issuer: %s, not valid Tavoria cert",
                     cn.c_str(), issuer.c_str());
        return 0;
    }
    const CompositeCertName name = cert.GetCompositeCertName();
    const std::string fingerprint = cert.GetThumbPrint("sha256").GetStr();
    if (useType == UseCache) {
        // Inside the start window an expired entry still counts. Only a match returns here: a
        // different fingerprint (0) and a missing entry (-1) both go on to the steps below.
        if (CheckFingerPrintCache(name, fingerprint, elapsed < kStartWindowSeconds) == 1)
            return 1;
        logger.Write(Log::WARNING, "RegistryRequest::CheckFingerPrint cert: %s issuer: %s, not found in cache or expired",
                     cn.c_str(), issuer.c_str());
    }
    if (elapsed < kStartWindowSeconds) {
        UpdateFingerPrintCache(name, fingerprint, kFingerprintShortLife);
        return 1;
    }
    const std::string host = cert.GetRegistrar();
    const bool rootCert = (cert.mUsage & CertificateInfo::kRootOrRegistrarRootMask) != 0;
    // A registrar that is not a plain host name is never contacted; it gives -1, the same as no
    // clear answer.
    const int answer = IsValidHostName(host) ? RegistryRequest(host).ValidateRemoteFingerPrint(name, fingerprint, rootCert) : -1;
    if (answer == 1) {
        UpdateFingerPrintCache(name, fingerprint, kFingerprintLife);
        return 1;
    }
    if (answer == 0) {
        // Drops the refused fingerprint, so that a later UseCache check cannot accept it from the
        // cache.
        RemoveFingerPrintCache(name, fingerprint);
        logger.Write(Log::EVENT, "RegistryRequest::CheckFingerPrint: Registry SHA256 FAILED, Result: %d for %s FingerPrint: %s",
                     0, name.GetStr().c_str(), fingerprint.c_str());
        return 0;
    }
    // With no clear answer the certificate is accepted for kFingerprintShortLife only, after which
    // the cache no longer answers and the server is asked again.
    UpdateFingerPrintCache(name, fingerprint, kFingerprintShortLife);
    return 1;
}

int RegistryRequest::ValidateRemoteFingerPrint(const CompositeCertName& name, const std::string& fingerprint,
                                               bool rootCert) {
    // Past this limit no request is sent, and the caller gets the "no clear answer" result.
    if (AppState::IsPastLastSeenLimit())
        return -1;
    DomainName secureName;
    unsigned certId = 0;
    name.ParseName(secureName, certId);
    std::string lower = secureName.c_str();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Root and registrar root certificates are checked at a path outside the versioned controller
    // prefix.
    const std::string path = rootCert ? "/registry/checkfingerprint" : std::string(controller) + "checkfingerprint";
    // Both values are plain names and hex digits; they are encoded all the same, so that nothing
    // else could ride along in the form.
    const std::string reply = HttpPost(path, "name=" + EncodeToUrl(lower) + "&fingerprint=" + EncodeToUrl(fingerprint));
    logger.Write(Log::EVENT, "RegistryRequest::ValidateRemoteFingerPrint - [%s] for [%s] returned [%s]", path.c_str(),
                 name.GetStr().c_str(), reply.c_str());
    // Only the exact bodies "1" and "0" are verdicts. An empty body, an error page or even "1"
    // with a line end becomes -1.
    if (reply == "1")
        return 1;
    if (reply == "0")
        return 0;
    return -1;
}

// Returns 1 for the same fingerprint, 0 for a different one and -1 when there is no entry or it
// has expired, so callers can tell a mismatch from not knowing.
int RegistryRequest::CheckFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint,
                                           bool ignoreExpiry) {
    MutexLocker lock(&mFingerPrintCacheMutex);
    // An empty map means the file has not been read yet or holds nothing. ReadFingerPrintCache
    // locks the same mutex again, so Mutex must allow nested locking by one thread.
    if (mFingerPrintCache.empty())
        ReadFingerPrintCache();
    const auto found = mFingerPrintCache.find(name.GetStr());
    if (found == mFingerPrintCache.end()) {
        logger.Write(Log::WARNING, "RegistryRequest::CheckFingerPrintCache [%s] - %s", name.GetStr().c_str(),
                     "Not found in cache");
        return -1;
    }
    if (!ignoreExpiry && found->second.time.GetElapsedSeconds() > kFingerprintLife) {
        logger.Write(Log::WARNING, "RegistryRequest::CheckFingerPrintCache [%s] - %s", name.GetStr().c_str(),
                     "Cache expired (will revalidate)");
        return -1;
    }
    const bool same = found->second.fingerprint == fingerprint;
    logger.Write(Log::DEBUG1, "RegistryRequest::CheckFingerPrintCache for [%s] (ignoreTimeCheck=%s) is %s",
                 name.GetStr().c_str(), ignoreExpiry ? "true" : "false", same ? "valid (1)" : "invalid (0)");
    return same ? 1 : 0;
}

void RegistryRequest::UpdateFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint,
                                             long long validSeconds) {
    MutexLocker lock(&mFingerPrintCacheMutex);
    if (mFingerPrintCache.empty())
        ReadFingerPrintCache();
    // Expiry is always tested against kFingerprintLife, so a shorter life is made by backdating.
    // With a life of 100 and validSeconds of 10, the entry is stored as 90 seconds old and lapses
    // 10 seconds from now.
    mFingerPrintCache[name.GetStr()] = {fingerprint, TimeClass(-(kFingerprintLife - validSeconds))};
    WriteFingerPrintCache();
}

void RegistryRequest::RemoveFingerPrintCache(const CompositeCertName& name, const std::string& fingerprint) {
    MutexLocker lock(&mFingerPrintCacheMutex);
    if (mFingerPrintCache.empty())
        ReadFingerPrintCache();
    const auto found = mFingerPrintCache.find(name.GetStr());
    if (found == mFingerPrintCache.end())
        return;
    // An empty fingerprint removes the entry whatever it holds. Otherwise only a matching one
    // goes, so refusing one certificate does not drop the entry of another stored under the same
    // name.
    if (fingerprint.empty() || fingerprint == found->second.fingerprint)
        mFingerPrintCache.erase(found);
    // The file must follow the map: if the last entry was erased, the map is empty and the next
    // lookup reloads the file, which would bring the erased entry back.
    WriteFingerPrintCache();
}

TimeClass RegistryRequest::GetFingerPrintCacheExpiration(const CompositeCertName& name, const std::string&) {
    MutexLocker lock(&mFingerPrintCacheMutex);
    if (mFingerPrintCache.empty())
        ReadFingerPrintCache();
    const auto found = mFingerPrintCache.find(name.GetStr());
    // Without an entry the result is the current time, so it reads as expiring now. Otherwise the
    // backdated time makes the sum right: stored 90 seconds back with a life of 100, it gives 10
    // seconds from now.
    if (found == mFingerPrintCache.end())
        return TimeClass(0);
    return found->second.time + kFingerprintLife;
}

void RegistryRequest::ReadFingerPrintCache() {
    MutexLocker lock(&mFingerPrintCacheMutex);
    mFingerPrintCache.clear();
    // The layout is a count, then a key, a fingerprint and a time per entry, in the order
    // WriteFingerPrintCache puts them. A change to one needs the same change to the other.
    Binary block;
    if (!block.PackFromFile(CertFingerPrintsFile()))
        return;
    try {
        unsigned int count = 0;
        if (!block.ReadULong(count))
            throw Binary::Exception();
        // The count is not trusted beyond the data: the first read that fails throws and ends the
        // loop. Entries read before that stay in the map.
        for (unsigned int i = 0; i < count; ++i) {
            std::string key;
            std::string fingerprint;
            TimeClass time;
            if (!block.ReadString(key) || !block.ReadString(fingerprint))
                throw Binary::Exception();
            time.Inflate(block);
            if (block.GetError())
                throw Binary::Exception();
            // Entries with an empty key or a capital letter in it are left out, and so disappear
            // from the file at the next write. The fields were read first, which keeps the next
            // entry aligned.
            const bool upper = std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
            if (key.empty() || upper)
                continue;
            mFingerPrintCache.emplace(key, FingerprintEntry{fingerprint, time});
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "egistryRequest::ReadFingerPrintCache Binary exception");
    }
}

void RegistryRequest::WriteFingerPrintCache() {
    MutexLocker lock(&mFingerPrintCacheMutex);
    Binary block;
    block.WriteULong(static_cast<unsigned int>(mFingerPrintCache.size()));
    for (const auto& [key, entry] : mFingerPrintCache) {
        block.WriteString(key);
        block.WriteString(entry.fingerprint);
        entry.time.Flatten(block);
    }
    const std::string path = CertFingerPrintsFile();
    std::string directory;
    // The directory may not exist before the first write; it is created for its owner only, like
    // the file in it.
    if (BaseOsUtils::GetDirectoryPart(path, directory) && !directory.empty())
        OsUtils::MakeDir(directory, 0700);
    // The whole block, header included; only its owner may read which names were checked.
    const std::string bytes(reinterpret_cast<const char*>(block.GetData()), block.GetTotalSize());
    if (!UserTree::WriteFile(path, bytes, 0600)) {
        logger.Write(Log::ERR, "RegistryRequest::WriteFingerPrintCache: cannot write %s", path.c_str());
        return;
    }
    OsUtils::Chown(path, "");
}

// ---- Top-level names and VPN address blocks ----

bool RegistryRequest::ParseStringList(const std::string& reply, const char* key, std::vector<std::string>& out) {
    // Returns false only when the reply has no array under that key; an empty array is a valid
    // answer. Elements that are not strings are skipped, and out is added to, not cleared.
    JsonPtr json = ParseJson(reply);
    const cJSON* list = json ? cJSON_GetObjectItemCaseSensitive(json.get(), key) : nullptr;
    if (!cJSON_IsArray(list))
        return false;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, list) {
        if (cJSON_IsString(element) && element->valuestring != nullptr)
            out.emplace_back(element->valuestring);
    }
    return true;
}

bool RegistryRequest::GetTopLevelNames(std::set<DomainName>& names) {
    std::vector<std::string> labels;
    // The parse result can be ignored, because a bad reply leaves labels empty and that already
    // makes the function return false. Names the caller had in the set are kept.
    ParseStringList(HttpGet(std::string(controller) + "domains/toplevel", true), "toplevel", labels);
    for (const std::string& label : labels)
        names.insert(DomainName(label));
    return !labels.empty();
}

void RegistryRequest::SetRegistrarNamesSource(RegistrarNamesSource source) {
    MutexLocker lock(&gSourceMutex);
    gRegistrarNames = std::move(source);
}

int RegistryRequest::VpnPassWaiters() { return gVpnWaiters.load(); }

int RegistryRequest::RequestVpnAddresses(std::vector<std::string>& out) {
    // Only one pass runs at a time. A caller that comes during a pass waits for it and gets its
    // return code, but nothing is added to that caller's out.
    if (!gVpnMethodMutex.TryLock()) {
        // A pass is running: its result is the answer.
        ++gVpnWaiters;
        MutexLocker wait(&gVpnMethodMutex);
        --gVpnWaiters;
        return sLastVpnReturn;
    }
    sLastVpnReturn = NoData;
    RegistrarNamesSource source;
    {
        MutexLocker lock(&gSourceMutex);
        // Copied so that the source is called without gSourceMutex held; a slow source then does
        // not block SetRegistrarNamesSource.
        source = gRegistrarNames;
    }
    std::set<std::string> registrars = source ? source() : RegistrarNamesOfIdentities();
    int success = NoError;
    // With no registrars, the "us" host of the service domain is asked instead. The result stays
    // RegistryNotFound even if that host sends blocks, so the caller can still tell that no
    // registrar was known.
    if (registrars.empty()) {
        registrars.insert("us." + GetServiceDomain());
        sLastVpnReturn = RegistryNotFound;
        success = RegistryNotFound;
    }
    // Several registrars can resolve to one host, for instance when their lookups fail and each
    // falls back to the root registry. Each host is asked once, which also keeps its blocks from
    // being added twice.
    std::set<std::string> asked;
    const std::string path = std::string(controller) + "vpn/ip-addresses";
    for (const std::string& registrar : registrars) {
        const std::string host = GetRegistrarRegistry(registrar);
        if (!asked.insert(host).second)
            continue;
        const std::string reply = RegistryRequest(host).HttpGet(path, true);
        const std::string where = host + path;
        logger.Write(Log::INFO, "RequestVpnAddresses: %s -> \"%s\"", where.c_str(), reply.c_str());
        std::vector<std::string> blocks;
        if (!ParseStringList(reply, "vpn-addresses", blocks))
            continue;
        for (const std::string& block : blocks) {
            out.push_back(block);
            sLastVpnReturn = success;
        }
        for (const std::string& block : out)
            logger.Write(Log::EVENT, "RequestVpnAddresses: %s -> \"%s\"", where.c_str(), block.c_str());
        if (sLastVpnReturn != NoError)
            break;
    }
    // Copied while the mutex is still held, because the next pass resets sLastVpnReturn as soon as
    // it gets in.
    const int result = sLastVpnReturn;
    gVpnMethodMutex.Unlock();
    return result;
}
