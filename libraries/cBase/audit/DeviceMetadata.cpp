/*
 * Gathers build and network facts in the base class and turns all fields, including those a
 * system's collector fills, into one JSON text. GetDeviceForOS picks the collector, whose
 * CollectMetadata override runs the base version and adds the system's own facts; PackJSON then
 * only reads the fields. Fields nobody filled still appear as empty strings, whereas flags without
 * an answer are left out.
 */
#include "DeviceMetadata.h"

#include <cjson/cJSON.h>

#include "BaseOsUtils.h"
#include "MacOSDeviceMetadata.h"
#include "NetworkAdapter.h"
#include "tav_build_info.h"

DeviceMetadata::~DeviceMetadata() = default;

DeviceMetadata* DeviceMetadata::GetDeviceForOS()
{
    return new MacOSDeviceMetadata();
}

void DeviceMetadata::CollectMetadata()
{
    swVersion = TAV_VERSION_TEXT;
    buildDate = TAV_BUILD_DATE;
    // With major 3 and minor 2 the text starts "branch R3.2 - commit ", followed by the source
    // commit.
    commit = "branch R" + std::to_string(TAV_VERSION_MAJOR) + "." + std::to_string(TAV_VERSION_MINOR) +
             " - commit " + TAV_SOURCE_COMMIT;
    localIp = NetworkAdapter::GetPrimaryIPAddress(true).GetStr();
}

namespace {

void AddTrimmed(cJSON* object, const char* name, const std::string& value)
{
    // cJSON copies the string, so the trimmed temporary may end with this statement.
    cJSON_AddStringToObject(object, name, BaseOsUtils::Trim(value, " ").c_str());
}

void AddFlag(cJSON* object, const char* name, int flag)
{
    // Leaving out a negative flag keeps "unknown" distinct from "no": -1 adds nothing, 0 adds
    // false, 1 adds true.
    if (flag >= 0)
        cJSON_AddBoolToObject(object, name, flag != 0);
}

}  // namespace

void DeviceMetadata::PackJSON(std::string& out) const
{
    // Objects are built bottom-up and handed to their parent, so root ends up owning everything
    // and one cJSON_Delete releases it.
    cJSON* root = cJSON_CreateObject();
    AddTrimmed(root, "platform", platform);

    cJSON* os = cJSON_CreateObject();
    AddTrimmed(os, "name", osName);
    AddTrimmed(os, "details", osDetails);
    AddTrimmed(os, "version", osVersion);
    AddTrimmed(os, "build", osBuild);
    cJSON_AddItemToObject(root, "os", os);

    cJSON* system = cJSON_CreateObject();
    AddTrimmed(system, "type", systemType);
    AddTrimmed(system, "processor", processor);
    AddTrimmed(system, "processorDetails", processorDetails);
    AddTrimmed(system, "model", model);
    AddTrimmed(system, "hostname", hostname);
    cJSON_AddItemToObject(root, "system", system);

    // This list decides whether "security" appears at all, so a new flag belongs both here and
    // among the AddFlag calls. If only firewall is 0 and the rest are -1, the object holds just
    // "firewallEnabled": false.
    const int flags[] = {diskEncryption, screenLock, firewall, jailbrokenRooted,
                         rebootRequired, unappliedSecurityPatches, antivirus};
    bool anyFlag = false;
    for (int f : flags)
        anyFlag = anyFlag || f >= 0;
    if (anyFlag) {
        cJSON* security = cJSON_CreateObject();
        AddFlag(security, "diskEncryptionEnabled", diskEncryption);
        AddFlag(security, "screenLockEnabled", screenLock);
        AddFlag(security, "firewallEnabled", firewall);
        AddFlag(security, "jailbrokenRooted", jailbrokenRooted);
        AddFlag(security, "requiredReboot", rebootRequired);
        AddFlag(security, "unappliedSecurityPatches", unappliedSecurityPatches);
        AddFlag(security, "antivirusEnabled", antivirus);
        cJSON_AddItemToObject(root, "security", security);
    }

    cJSON* software = cJSON_CreateObject();
    cJSON* tavoria = cJSON_CreateObject();
    AddTrimmed(tavoria, "version", swVersion);
    AddTrimmed(tavoria, "buildDate", buildDate);
    AddTrimmed(tavoria, "commit", commit);
    AddTrimmed(tavoria, "app", app);
    // Written as the string "true", not as a JSON boolean like the security flags.
    cJSON_AddStringToObject(tavoria, "exportable", "true");
    cJSON_AddItemToObject(software, "tavoria", tavoria);
    cJSON_AddItemToObject(root, "software", software);

    cJSON* network = cJSON_CreateObject();
    AddTrimmed(network, "localIp", localIp);
    cJSON_AddItemToObject(root, "network", network);

    char* printed = cJSON_PrintUnformatted(root);
    if (printed != nullptr) {
        out = printed;
        cJSON_free(printed);
    } else {
        // The caller gets this plain text in place of JSON, so out is replaced on either path.
        out = kPrintError;
    }
    cJSON_Delete(root);
}
