// Deleting devices: DEVICEACTION DELETE (one local identity's device) and
// DELETE_ALL_LOCAL_DEVICES (every local identity, all VPNs and the per-user cache).

#include <set>
#include <string>
#include <vector>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "BasePacketIntercept.h"
#include "CSSocketManager.h"
#include "CertificateInfo.h"
#include "GatewayService.h"
#include "Log.h"
#include "OsUtils.h"
#include "SecureName.h"
#include "UserTree.h"
#include "pClientServices.h"
#include "pWebService.h"

namespace {

constexpr const char* kIdentityStore = "Tavoria-My";
constexpr const char* kVendraSecureNames = "VendraSecureNames";
// The longest wait for the connect server's answer to each deletion of DELETE_ALL_LOCAL_DEVICES.
constexpr unsigned int kDeleteAllWaitMs = 500;

std::string DeviceLabel(const SecureName& name) { return static_cast<const std::string&>(name.GetDevice()); }

// Deletes the device part of the identity through client services and, on success, waits for an
// UpdateDeviceInfo message before returning, so that consecutive deletions are spaced by the
// server's answer or by the time limit. A failed deletion is logged without waiting, and the
// caller's loop goes on to the next identity.
void DeleteOne(pClientServices* services, const SecureName& identity) {
    const std::string device = DeviceLabel(identity);
    if (services->DeleteDevice(identity, device)) {
        logger.Write(Log::ERR, "Deleted device [identity: %s, name: %s]", identity.c_str(), device.c_str());
        BaseMessage::WaitForMessage(mtype::UpdateDeviceInfo, kDeleteAllWaitMs);
    } else {
        logger.Write(Log::ERR, "Failed to delete device [identity: %s, name: %s]", identity.c_str(), device.c_str());
    }
}

}  // namespace

// Gives the distinct organisation ids of the local identities. The set folds duplicates, so three
// identities in two organisations yield two ids, and a certificate with no organisation id is left
// out.
std::set<std::string> pWebService::IdentityOrganisationIds() {
    // Client services' organisation list holds the certificates' regions; device ids are kept per
    // organisation id, so the ids are read from the certificates here.
    std::vector<std::string> names;
    pClientServices::GetSingleton()->GetIdentitiesAsStrings(names);
    std::set<std::string> out;
    for (const std::string& name : names) {
        CertificateInfo cert(name, 0, kIdentityStore, false, true);
        // The description is parsed as a fallback, when the certificate object did not already
        // carry the id.
        if (cert.mOrgId.empty()) cert.ExtractDescriptionInfo();
        if (!cert.mOrgId.empty()) out.insert(cert.mOrgId);
    }
    return out;
}

// Returns false when client services are absent, the name is empty or the deletion fails; in those
// cases neither the device id nor the gateway configuration is touched.
bool pWebService::_DeleteDevice(const std::string& sdn) {
    pClientServices* services = pClientServices::GetSingleton();
    if (services == nullptr || sdn.empty()) return false;
    const SecureName name(sdn);
    // Read before the deletion, because the organisation id is still needed afterwards for the new
    // device id.
    CertificateInfo cert(sdn, 0, kIdentityStore, false, true);
    if (cert.mOrgId.empty()) cert.ExtractDescriptionInfo();
    const std::string account = static_cast<const std::string&>(name.GetFullUserName());
    const std::string device = DeviceLabel(name);
    if (!services->DeleteDevice(name, device)) {
        logger.Write(Log::ERR, "Failed to delete device [account: %s, device: %s]", account.c_str(), device.c_str());
        return false;
    }
    logger.Write(Log::ERR, "Deleted device [account: %s, device: %s]", account.c_str(), device.c_str());
    // The device id is replaced once no identity is left; while another remains, the current id
    // stays in use.
    if (!services->HasOneOrMoreIdentity()) pClientServices::CreateNewDeviceId(cert.mOrgId);
    GatewayService::VerifyAllConfig();
    return true;
}

std::string pWebService::ProcessDeleteAllLocalDevices(mg_connection* connection, const Request* request,
                                                      const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    pClientServices* services = pClientServices::GetSingleton();
    // Organisations and identities are collected before anything is deleted, since both are
    // derived from the identities that the loops below remove.
    const std::set<std::string> organisations = IdentityOrganisationIds();
    std::vector<std::string> identities;
    services->GetIdentitiesAsStrings(identities);
    std::set<SecureName> connected;
    CSSocketManager::GetSingleton()->GetSocketCommonNames(connected);

    // Identities without a socket go first and the connected ones follow in the next loop. The
    // connected set is a snapshot, so the test gives the same answer throughout the loop.
    for (const std::string& identity : identities)
        if (connected.count(SecureName(identity)) == 0) DeleteOne(services, SecureName(identity));
    for (const SecureName& identity : connected) DeleteOne(services, identity);
    for (const std::string& organisation : organisations) pClientServices::CreateNewDeviceId(organisation);
    BasePacketIntercept::DeleteAllVpns(false);
    GatewayService::VerifyAllConfig();
    // The cache is below the user's home: removed without following any link placed in it.
    const std::string home = OsUtils::GetMyFullHome();
    // An empty home would turn the path into /.tavoria/cache at the root of the file system, hence
    // the test.
    if (!home.empty()) UserTree::RemoveTree(home + "/.tavoria/cache");
    BaseOsUtils::DeleteRegistryValue(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                     kVendraSecureNames);
    return GetDevices("", "", "");
}
