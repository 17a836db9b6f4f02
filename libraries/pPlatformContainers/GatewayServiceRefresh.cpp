// The app refresh of a server product: sign in, fetch the published resources, compare them with
// the resource services the device runs, then install the changes or only describe them; and
// the device's list of server names.

#include "GatewayService.h"

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RegistryRequest.h"
#include "UnconnectedSeam.h"
#include "VendraRefreshHost.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Set through SetVendraRefreshHost and not owned here: nothing in this code deletes the host, so
// it must outlive its registration. Atomic because it is read without a lock.
std::atomic<VendraRefreshHost*> sRefreshHost{nullptr};
// The registered host; a process without one logs its seam as unconnected, once.
VendraRefreshHost* RefreshHost() {
    // Read once into a local, so the null check and the returned pointer agree even if another
    // thread registers a different host in between.
    VendraRefreshHost* host = sRefreshHost;
    if (host == nullptr) tav::UnconnectedSeam("VendraRefreshHost");
    return host;
}
// Set by the first refresh of the process that got a readable answer; that refresh reinstalls
// every fetched group.
std::atomic<bool> sFirstRun{false};

// The list of server names lies below ConnectionSettingsKey; the three values after it are read
// and written below ServiceSettingsKey.
constexpr const char* kVendraSecureNames = "VendraSecureNames";
constexpr const char* kAutoInstallTime = "AutoUpdateAutoInstallTime";
constexpr const char* kAutoInstall = "AutoUpdateAutoInstall";
constexpr const char* kUpdatesReady = "UpdatesReadyToBeInstalled";

// A number member of the server record, truncated; 0 when missing or not a finite number in range.
int Number(const cJSON* object, const char* key) {
    // Converting a double outside int's range is undefined, so the range is checked first. The
    // bounds are exclusive and one wider than int on the negative side because the cast truncates:
    // -2147483648.5 becomes -2147483648. NaN fails both comparisons and gives 0.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item) || !(item->valuedouble > -2147483649.0 && item->valuedouble < 2147483648.0))
        return 0;
    return static_cast<int>(item->valuedouble);
}

// Map keys, the stored name list and the log lines use this one spelling, so the same identity in
// different case finds the same entry.
std::string Lower(const SecureName& name) { return name.GetLowerCase(); }

// "TCP 444 -> 10.0.0.5:443 - https": the first mapped port, the target and the first target port.
std::string PortText(const char* protocol, const PortPairList& mapped, const std::string& target,
                     const PortPairList& targetPorts, const std::string& description) {
    // Only the first pair of each list is shown, and an empty list shows port 0. The caller's
    // protocol text carries its own trailing space: "TCP " gives "TCP 444", "TCP" would give
    // "TCP444".
    const unsigned first = mapped.empty() ? 0 : mapped.front().first;
    const unsigned firstTarget = targetPorts.empty() ? 0 : targetPorts.front().first;
    std::string text = std::string(protocol) + std::to_string(first) + " -> " + target + ":" + std::to_string(firstTarget);
    if (!description.empty())
        text += " - " + description;
    return text;
}

}  // namespace

// Null unregisters the host: refreshes then fail with an error and RefreshVendraServerDetails
// returns false.
void GatewayService::SetVendraRefreshHost(VendraRefreshHost* host) { sRefreshHost = host; }

// Filled and compared by RefreshVendraServerDetails; each access here holds gVendraServersMutex.
std::map<std::string, GatewayService::VendraServer> GatewayService::gVendraServers;
Mutex GatewayService::gVendraServersMutex;

// After this the next refresh with a readable answer counts as the first again, and the next
// RefreshVendraServerDetails of each identity reports a change because its cached record is gone.
void GatewayService::ResetVendraRefresh() {
    sFirstRun = false;
    MutexLocker lock(&gVendraServersMutex);
    gVendraServers.clear();
}

// Scans in name order with operator==. An installed service with id 12 called "web" matches a
// fetched one with id 12 called "portal"; with an id of 0 on either side the names must agree, so
// a rename goes unnoticed. When nothing matches, out is left as it was.
bool GatewayService::_GetRenamedService(NamedServiceMap::const_iterator& out, const NamedServiceMap& fetched,
                                        const GatewayService& installed) {
    for (auto it = fetched.begin(); it != fetched.end(); ++it) {
        if (it->second == installed) {
            out = it;
            return true;
        }
    }
    return false;
}

// Works in two passes: installed services against the fetched ones (deleted, updated, unchanged),
// then fetched names that are not installed (added). Both passes fill one change object per group,
// handed to changeList at the end. Nothing is installed or removed here; the sets tell
// InstallAllResources what to do. If the resources cannot be converted, it returns false with the
// sets and changeList untouched.
bool GatewayService::_ParseResouceChanges(const SecureName& identity, const cJSON* resources, cJSON* changeList,
                                          bool verify, std::set<std::string>& quietRemovals,
                                          std::set<std::string>& retryRemovals, std::set<std::string>& added,
                                          std::set<std::string>& unchanged) {
    // A snapshot, so the comparison runs without the registry's mutex and does not see services
    // added or removed meanwhile.
    NamedServiceMap installed;
    GetAllServices(installed);
    NamedServiceMap fetched;
    if (!ConvertAllResourcesAsNamedMap(identity, resources, fetched))
        return false;
    std::map<std::string, JsonPtr> changes;  // by group name
    // Takes ownership of object. The erase is needed because emplace keeps an existing entry:
    // without it a second object for the same group would be dropped and the older one kept.
    auto store = [&](const std::string& group, cJSON* object) {
        changes.erase(group);
        changes.emplace(group, JsonPtr(object, cJSON_Delete));
    };
    bool found = false;
    for (const auto& [name, s] : installed) {
        // Only services made from a resource and owned by this identity are compared, so manually
        // added services and those of other identities are not put up for removal.
        if (!s.mIsResouce || s.mOwners.count(identity) == 0)
            continue;
        NamedServiceMap::const_iterator match = fetched.find(name);
        // Gone by name and by id, so the group is to be removed. With verify it goes into
        // quietRemovals, otherwise into retryRemovals; InstallAllResources passes that choice to
        // RemoveResourceGroup as retry false or true.
        if (match == fetched.end() && !_GetRenamedService(match, fetched, s)) {
            // Several services of one group share a single change object; the first one met
            // describes the group.
            if (changes.count(s.mResourceGroup) == 0) {
                cJSON* object = cJSON_CreateObject();
                cJSON_AddStringToObject(object, "mode", "delete");
                cJSON_AddStringToObject(object, "name", s.mResourceGroup.c_str());
                cJSON_AddStringToObject(object, "description", s.mResourceDescription.c_str());
                store(s.mResourceGroup, object);
            }
            (verify ? quietRemovals : retryRemovals).insert(s.mResourceGroup);
            found = true;
            continue;
        }
        const GatewayService& f = match->second;
        if (!f.SameService(s)) {
            if (changes.count(s.mResourceGroup) == 0) {
                cJSON* object = cJSON_CreateObject();
                cJSON_AddStringToObject(object, "mode", "update");
                // The name is written only when the group was renamed, as "old --> new"; an update
                // without a "name" member keeps its group name.
                if (f.mResourceGroup != s.mResourceGroup)
                    cJSON_AddStringToObject(object, "name", (s.mResourceGroup + " --> " + f.mResourceGroup).c_str());
                if (f.mResourceDescription != s.mResourceDescription) {
                    // An empty old description is shown as "N/A", so a first description "Web
                    // shop" reads "N/A --> Web shop".
                    const std::string old = s.mResourceDescription.empty() ? "N/A" : s.mResourceDescription;
                    cJSON_AddStringToObject(object, "description", (old + " --> " + f.mResourceDescription).c_str());
                }
                // Stored under the fetched group's name, because the second pass looks entries up
                // by that name and adds the ports of new services to this same object.
                store(f.mResourceGroup, object);
            }
            // An update is a removal of the installed group followed by a fresh installation, so
            // the old group name is queued here, whatever verify says.
            quietRemovals.insert(s.mResourceGroup);
            found = true;
            continue;
        }
        if (installed.count(s.mResourceGroup) == 0) {
            logger.Write(Log::EVENT, "GatewayService - ProcessVendraRefresh - No changes detected for [%s]",
                         s.mResourceGroup.c_str());
            unchanged.insert(s.mResourceGroup);
        }
    }
    // The map runs in order of service name. The port number starts again at 1 whenever the group
    // differs from the previous new service's group, so two new services in a row from one group
    // give "port_1" and "port_2".
    std::string previousGroup;
    bool first = true;
    int number = 1;
    for (const auto& [name, f] : fetched) {
        if (installed.count(name) != 0)
            continue;
        if (first || f.mResourceGroup != previousGroup) {
            added.insert(f.mResourceGroup);
            number = 1;
            previousGroup = f.mResourceGroup;
            first = false;
        }
        // An "update" or "delete" object from the first pass is reused if the group has one; only
        // a group without an entry gets mode "add".
        auto it = changes.find(f.mResourceGroup);
        if (it == changes.end()) {
            cJSON* object = cJSON_CreateObject();
            cJSON_AddStringToObject(object, "mode", "add");
            cJSON_AddStringToObject(object, "name", f.mResourceGroup.c_str());
            cJSON_AddStringToObject(object, "description", f.mResourceDescription.c_str());
            it = changes.emplace(f.mResourceGroup, JsonPtr(object, cJSON_Delete)).first;
            number = 1;
        }
        const std::string key = "port_" + std::to_string(number);
        if (!f.mMappedTcpPorts.empty())
            cJSON_AddStringToObject(it->second.get(), key.c_str(),
                                    PortText("TCP ", f.mMappedTcpPorts, f.mTargetIp, f.mTargetTcpPorts,
                                             f.mPortDescription).c_str());
        if (!f.mMappedUdpPorts.empty())
            cJSON_AddStringToObject(it->second.get(), key.c_str(),
                                    PortText("UDP ", f.mMappedUdpPorts, f.mTargetIp, f.mTargetUdpPorts,
                                             f.mPortDescription).c_str());
        ++number;
        found = true;
    }
    // Objects are appended in order of group name. release() hands each one to the array, which
    // frees it from then on; with a null changeList they stay in the map and are freed with it.
    for (auto& [group, object] : changes)
        if (changeList != nullptr)
            cJSON_AddItemToArray(changeList, object.release());
    return found;
}

// Called by InstallAllResources when the device has no identity in a resource's domain. The new
// name keeps the identity's device and user labels and swaps the domain: "box.ann.corp.example"
// with domain "shop.example" becomes "box.ann.shop.example". The enrolment uses the existing
// identity's certificate and token.
bool GatewayService::_ActivateIdentityForService(const SecureName& identity, const DomainName& domain,
                                                 const std::string& token) {
    VendraRefreshHost* host = RefreshHost();
    CertificateInfo cert;
    if (host == nullptr || !host->LoadIdentityCertificate(identity, cert)) {
        logger.Write(Log::ERR, "_ActivateIdentityForService failed. Error: [no certificate of %s]",
                     Lower(identity).c_str());
        return false;
    }
    const std::string name = DomainName(std::string(identity.GetDevice()) + "." + std::string(identity.GetUser()) +
                                        "." + std::string(domain))
                                 .GetLowerCase();
    // The domain comes from the registry's resource: only a plain secure name is enrolled.
    if (!DomainName::IsValidName(name) || !SecureName::IsValidFormat(name)) {
        logger.Write(Log::ERR, "_ActivateIdentityForService failed. Error: [%s] is not a valid name", name.c_str());
        return false;
    }
    // 0 is success; other values are error numbers that GetErrorStr turns into text. The new
    // identity is started only after success, so a failed enrolment leaves nothing running.
    const int result = host->ActivateName(cert, SecureName(name), token);
    if (result != 0) {
        logger.Write(Log::ERR, "_ActivateIdentityForService failed. Error: [%s]",
                     RegistryRequest::GetErrorStr(result).c_str());
        return false;
    }
    host->StartActivatedIdentity(SecureName(name));
    return true;
}

// Removals come before additions: an updated group is in quietRemovals and is also fetched again,
// so its old services must be out of the registry before the new ones are registered under the
// same names.
bool GatewayService::InstallAllResources(const SecureName& identity, const std::string& token,
                                         const cJSON* resources, const std::set<std::string>& quietRemovals,
                                         const std::set<std::string>& retryRemovals,
                                         const std::set<std::string>& unchanged) {
    for (const std::string& group : quietRemovals)
        RemoveResourceGroup(group, identity, false);
    for (const std::string& group : retryRemovals)
        RemoveResourceGroup(group, identity, true);
    ResourceGroupMap groups;
    // Fails when resources is not an array or holds no readable resource. An empty array is valid
    // and ends below as a success, with the removals already done.
    if (!ConvertAllResourcesAsResourceGroupMap(identity, resources, groups))
        return false;
    if (groups.empty())
        return true;
    // Three results of the loop: outcome is that of the latest group added or skipped as up to
    // date, anyFailed remembers a failure from an earlier group, and enrolled notes that a new
    // identity was activated.
    bool outcome = false;
    bool anyFailed = false;
    bool enrolled = false;
    auto add = [&](const std::set<GatewayService>& services, const std::string& group) {
        const bool ok = AddResourceGroup(services, group, identity);
        logger.Write(Log::DEBUG1, ok ? "InstallAllResources - AddGatewayServiceResouceGroup SUCCESS for [%s]"
                                     : "nstallAllResources - AddGatewayServiceResouceGroup FAILED for [%s]",
                     group.c_str());
        outcome = ok;
        anyFailed = anyFailed || !ok;
    };
    for (const auto& [group, services] : groups) {
        // On the first refresh of the process the caller has emptied this set, so no group is
        // skipped then.
        if (unchanged.count(group) != 0) {
            logger.Write(Log::EVENT,
                         "InstallAllResources - Skipping AddGatewayServiceResouceGroup for [%s] - Already installed (up-to-date)",
                         group.c_str());
            outcome = true;
            continue;
        }
        // A resource without services has no domain to look at: nothing to install.
        if (services.empty())
            continue;
        // The services of a group come from one resource, so the first one's domain stands for the
        // whole group.
        const DomainName domain = services.begin()->mResourceDomain;
        SecureName owner;
        // Only whether the device has an identity in the domain matters here; the group is still
        // added for identity, not for owner. A group with an empty domain and no such identity is
        // passed over without counting as a failure.
        if (GetIdentityForService(domain, owner)) {
            logger.Write(Log::EVENT, "InstallAllResources - Calling AddGatewayServiceResouceGroup for [%s]", group.c_str());
            add(services, group);
        } else if (!domain.empty()) {
            logger.Write(Log::INFO, "InstallAllResources [%s] - Identity for [%s] needs to be activated",
                         Lower(identity).c_str(), static_cast<const std::string&>(domain).c_str());
            if (_ActivateIdentityForService(identity, domain, token)) {
                enrolled = true;
                logger.Write(Log::INFO, "InstallAllResources [%s] - Now calling AddGatewayServiceResouceGroup for [%s]",
                             Lower(identity).c_str(), group.c_str());
                add(services, group);
            } else {
                anyFailed = true;  // the group is not installed
            }
        }
    }
    // Signalled once after the loop, however many identities were enrolled. The pointer is read
    // directly because an unconnected host was already logged by RefreshHost.
    VendraRefreshHost* host = sRefreshHost;
    if (enrolled && host != nullptr)
        host->SignalServerThread();
    // One group that failed fails the installation, even when a later group succeeded.
    return outcome && !anyFailed;
}

// The caller passes error empty and code 0: neither is reset here, and the end of the method
// judges the outcome by them. The return value is not the success flag: a failed installation
// still returns true with error and code set, and "up to date" returns false with code 200.
bool GatewayService::ProcessVendraRefresh(const SecureName& identity, const std::string& token, cJSON* changeList,
                                          bool install, bool verify, std::string& error, int& code) {
    const std::string id = Lower(identity);
    const char* doneText = "";
    bool result = false;
    // The steps run in a lambda so that each early return still reaches the common end, which
    // settles code and writes the final log line.
    [&] {
        VendraRefreshHost* host = RefreshHost();
        CertificateInfo cert;
        // Sets error but no code, so the common end turns it into 500.
        if (host == nullptr || !host->LoadIdentityCertificate(identity, cert)) {
            error = "Unable to load the certificate of this Vendra Server.";
            return;
        }
        const OrganizationInfo org = RegistryRequest::ParseOrganization(cert.mRegion);
        RegistryRequest request(org.host);
        std::string accessToken = token;
        if (!accessToken.empty()) {
            logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 1/4 User is authenticated", id.c_str());
        } else {
            logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 1/4 Authenticating user.", id.c_str());
            std::string reason;
            // A 200 reply without a token also counts as a failed sign-in, since the later
            // requests need the token.
            if (host->AuthenticateSdn(identity, org.host, accessToken, reason) != 200 || accessToken.empty()) {
                code = 401;
                error = reason.empty() ? "Authentication failed. Only Vendra Servers can fetch & apply updates." : reason;
                return;
            }
        }
        logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 2/4 Fetching the lastest app configuration.", id.c_str());
        std::string reply;
        std::string fetchError;
        const int status = request.FetchVendraServerApps(identity, accessToken, cert.mOrgId, reply, fetchError);
        if (status != 200) {
            // An HTTP status is passed on, such as 404; zero or a negative value is not one and
            // becomes 500.
            code = status > 0 ? status : 500;
            error = fetchError.empty() ? "Unable to fetch latest updates for this Vendra Server." : fetchError;
            return;
        }
        // Parsed by length, so the reply needs no terminating NUL. Malformed text gives null,
        // which the array check rejects as well.
        JsonPtr body(cJSON_ParseWithLength(reply.data(), reply.size()), cJSON_Delete);
        if (!cJSON_IsArray(body.get())) {
            code = 301;
            error = "Unable to parse the response returned from the server.";
            return;
        }
        logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 3/4 Processing the configuration changes. [%s] verify=[%s]",
                     id.c_str(), install ? "Updates will be installed now" : "Updates will only be displayed",
                     verify ? "yes" : "no");
        std::set<std::string> quiet, retry, added, unchanged;
        const bool changed = _ParseResouceChanges(identity, body.get(), changeList, verify, quiet, retry, added, unchanged);
        // exchange reads and sets the flag in one step, so of several threads refreshing at once
        // just one is the first. That one goes on even when nothing changed; a later refresh
        // without changes ends here as a success.
        if (!sFirstRun.exchange(true)) {
            unchanged.clear();  // the first refresh of the process reinstalls every group
        } else if (!changed) {
            logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 4/4 No changes to process. Everything is up to date!",
                         id.c_str());
            doneText = "Everything is up to date.";
            return;
        }
        // From here on the call returns true, for a review as well as for an installation that
        // fails.
        result = true;
        if (!install) {
            logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 4/4 Success! Updates ready to review.", id.c_str());
            return;
        }
        if (!InstallAllResources(identity, accessToken, body.get(), quiet, retry, unchanged)) {
            code = 301;
            error = "Failed to install the latest updates.";
            return;
        }
        logger.Write(Log::INFO, "ProcessVendraRefresh [%s] - 4/4 Success! Updates installed!", id.c_str());
        doneText = "Installed latest app configuration.";
        std::string modeError;
        // Only the second number carries a value; by the log text it sets AppsPending to 0. The
        // result goes into modeError, not error, so a failure here is logged but the finished
        // installation still counts as a success.
        request.ChangeVendraServerUpdateMode(identity, accessToken, -1, 0, -1, cert, modeError);
        if (!modeError.empty())
            logger.Write(Log::ERR, "ProcessVendraRefresh [%s] - Update Vendra Server (AppsPending=0) Failed! [%s]",
                         id.c_str(), modeError.c_str());
    }();
    // error alone decides. On success code is set to 200 whatever it held; on failure an existing
    // code such as 401 is kept.
    if (error.empty()) {
        code = 200;
        logger.Write(Log::EVENT, "ProcessVendraRefresh [%s] - Success! Refresh Complete. %s", id.c_str(), doneText);
    } else {
        if (code == 0)
            code = 500;
        logger.Write(Log::ERR, "ProcessVendraRefresh [%s] - Vendra Server refresh apps failed. Code: [%d] Error: [%s]",
                     id.c_str(), code, error.c_str());
    }
    return result;
}

// On return names holds the list after the operation. Any operation other than "find", "add",
// "del" and "clear" only reads, as "get" does. The result does not tell whether a write to the
// settings worked.
bool GatewayService::VendraServerNames(const SecureName& identity, const std::string& operation,
                                       std::vector<std::string>& names) {
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    const char* key = BaseOsUtils::ConnectionSettingsKey;
    names.clear();
    // The value is created empty on first use, even for "get" and "find", so it exists for the
    // read that follows.
    if (!BaseOsUtils::CheckRegistryValExists(hive, key, kVendraSecureNames))
        BaseOsUtils::SetRegistryMultiString(hive, key, kVendraSecureNames, {});
    BaseOsUtils::GetRegistryMultiString(hive, key, kVendraSecureNames, names, {});
    // The search is an exact text comparison, so it relies on entries being stored in lower case,
    // as "add" does.
    const std::string name = Lower(identity);
    const auto at = std::find(names.begin(), names.end(), name);
    if (operation == "find")
        return at != names.end();
    // The settings are written only when the list changes: adding a listed name or deleting an
    // unlisted one leaves them alone and still returns true.
    if (operation == "add" && at == names.end()) {
        names.push_back(name);
        BaseOsUtils::SetRegistryMultiString(hive, key, kVendraSecureNames, names);
    } else if (operation == "del" && at != names.end()) {
        names.erase(at);
        BaseOsUtils::SetRegistryMultiString(hive, key, kVendraSecureNames, names);
    } else if (operation == "clear") {
        names.clear();
        BaseOsUtils::SetRegistryMultiString(hive, key, kVendraSecureNames, names);
    }
    return true;
}

// False covers both a failed read and an unchanged record, so callers cannot tell them apart by
// the result. A failure leaves server as it was; after a successful read it holds the new record
// even when false is returned.
bool GatewayService::RefreshVendraServerDetails(const SecureName& identity, const std::string& token,
                                                VendraServer& server) {
    VendraRefreshHost* host = RefreshHost();
    CertificateInfo cert;
    if (host == nullptr || !host->LoadIdentityCertificate(identity, cert) || token.empty())
        return false;
    RegistryRequest request(RegistryRequest::ParseOrganization(cert.mRegion).host);
    std::string reply;
    std::string error;
    if (request.GetVendraServerDetails(identity, token, cert.mOrgId, reply, error) != 200)
        return false;
    JsonPtr body(cJSON_ParseWithLength(reply.data(), reply.size()), cJSON_Delete);
    // The answer is an array and its first element is the record. An empty array gives null, which
    // the object check below turns into a failure.
    const cJSON* record = cJSON_IsArray(body.get()) ? cJSON_GetArrayItem(body.get(), 0) : nullptr;
    if (!cJSON_IsObject(record))
        return false;
    // A missing or unusable number becomes 0 here, so -1 is left only in a record that was not
    // read.
    server.serverId = Number(record, "id");
    server.appsPending = Number(record, "appsPending");
    server.appsInstall = Number(record, "appsInstall");
    server.autoUpdate = Number(record, "TV1Update");
    server.updatePending = Number(record, "TV1Pending");
    const cJSON* time = cJSON_GetObjectItemCaseSensitive(record, "TV1UpdateTime");
    server.autoUpdateTime = cJSON_IsString(time) && time->valuestring != nullptr ? time->valuestring : "00:00:00";

    const std::string hive = BaseOsUtils::GetDefaultHKey();
    const char* key = BaseOsUtils::ServiceSettingsKey;
    bool changed = false;
    {
        MutexLocker lock(&gVendraServersMutex);
        auto it = gVendraServers.find(Lower(identity));
        // The first record seen for an identity counts as a change, so the settings are written at
        // least once per process after a successful read.
        if (it == gVendraServers.end()) {
            gVendraServers.emplace(Lower(identity), server);
            changed = true;
        } else {
            VendraServer& cached = it->second;
            // Compared with the cached record before it is replaced below. Pending apps count as a
            // change on each call, even when the number is the same as last time.
            changed = server.appsPending != 0 || server.updatePending != cached.updatePending ||
                      server.autoUpdate != cached.autoUpdate || server.autoUpdateTime != cached.autoUpdateTime;
            // Nothing new from the server, so the device's own count is checked against it. With 2
            // updates ready here and updatePending 0, the request reports 2; once the server
            // returns 2, the next call sees it differ from the cached 0 and reports a change. The
            // mutex stays held during the request.
            if (!changed) {
                unsigned int ready = 0;
                BaseOsUtils::GetRegistryULong(hive, key, kUpdatesReady, ready, 0);
                if (static_cast<int>(ready) != server.updatePending) {
                    std::string modeError;
                    request.ChangeVendraServerUpdateMode(identity, token, -1, -1, static_cast<int>(ready), cert,
                                                         modeError);
                }
            }
            cached = server;
        }
    }
    if (!changed)
        return false;
    // Reached only for a new or changed record, after the mutex is released.
    BaseOsUtils::SetRegistryString(hive, key, kAutoInstallTime, server.autoUpdateTime);
    // A missing setting is created as 1 (enabled), while an existing 0 is kept. In this method the
    // value only selects the log text.
    unsigned int autoInstall = 1;
    if (!BaseOsUtils::CheckRegistryValExists(hive, key, kAutoInstall))
        BaseOsUtils::SetRegistryULong(hive, key, kAutoInstall, 1);
    BaseOsUtils::GetRegistryULong(hive, key, kAutoInstall, autoInstall, 1);
    const std::string state = autoInstall == 0
                                  ? std::string("[disabled]")
                                  : "[enabled]. When available, updates will be installed @ " + server.autoUpdateTime;
    logger.Write(Log::EVENT, "RefreshVendraServerDetails - Setting AutoUpdate to %s.", state.c_str());
    return true;
}
