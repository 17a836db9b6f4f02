/*
 * Reports the service's health as JSON, mixing two sources. The connection states, version and
 * times are fields the caller fills before packing. The log level, group logging, top-level names
 * and upgrade text are read from process-wide state while PackJSON runs, so two packings of one
 * reply can differ.
 */
#include "SystemStatusReply.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <set>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "MutexLocker.h"
#include "SecureName.h"
#include "mtype.h"

namespace {

// Atomic because it is shared by the whole process and may be installed while another thread packs
// a reply; null means no source is installed.
std::atomic<SystemStatusReply::UpgradeSource> gUpgradeSource{nullptr};

// The valid top-level names, each followed by ","; made by the first reply that finds names and
// kept for the life of the process.
std::string TopLevelNamesText() {
    static Mutex mutex;
    static std::string sTlds;
    // Held over the check, the filling and the copy made for the return value, so no thread sees a
    // half-built text.
    MutexLocker lock(&mutex);
    // An empty text counts as not yet made, so a call that finds no names leaves the next one to
    // try again.
    if (sTlds.empty())
        for (const DomainName& name : SecureName::GetTopLevelNames())
            sTlds += static_cast<const std::string&>(name) + ",";
    return sTlds;
}

}  // namespace

SystemStatusReply::SystemStatusReply() : WebMessage(mtype::SystemStatusReply) {}

void SystemStatusReply::SetUpgradeSource(UpgradeSource source) { gUpgradeSource.store(source); }

std::string SystemStatusReply::StatusToStr(int status) {
    switch (status) {
        case GREEN: return "GREEN";
        case YELLOW: return "YELLOW";
        case RED: return "RED";
        case GRAY: return "GRAY";
        default: return "";
    }
}

// RED is tested on both servers before YELLOW, so connect YELLOW with relay RED gives "RED". GRAY
// has no test here and does not change the overall colour.
std::string SystemStatusReply::GetSystemStatus() const {
    if (connectServer == RED || relayServer == RED) return "RED";
    if (connectServer == YELLOW || relayServer == YELLOW) return "YELLOW";
    return "GREEN";
}

void SystemStatusReply::PackJSON(std::string& out) const {
    // Built by hand because CreateBaseJSON would add "ver" and "error", which this reply does not
    // carry.
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "SYSTEMSTATUSREPLY");
    cJSON_AddNumberToObject(object, "updatesReady", updatesReady ? 1 : 0);
    // cJSON stores numbers as doubles, which hold whole seconds exactly up to 2 to the power 53.
    cJSON_AddNumberToObject(object, "time", static_cast<double>(time.mSeconds));
    cJSON_AddStringToObject(object, "status", GetSystemStatus().c_str());
    cJSON_AddStringToObject(object, "connectServer", StatusToStr(connectServer).c_str());
    cJSON_AddStringToObject(object, "relayServer", StatusToStr(relayServer).c_str());
    cJSON_AddStringToObject(object, "version", version.c_str());
    cJSON_AddStringToObject(object, "startupStatus", startupStatus.c_str());
    cJSON_AddStringToObject(object, "runningTime", runningTime.c_str());
    cJSON_AddStringToObject(object, "sTlds", TopLevelNamesText().c_str());
    cJSON_AddNumberToObject(object, "developer", developer ? 1 : 0);
    cJSON_AddStringToObject(object, "updateChannel", updateChannel.c_str());
    cJSON_AddStringToObject(object, "wireguard", wireguard ? "enabled" : "disabled");
    // The registry client's enrolment state, which nothing in the system moves from 0.
    cJSON_AddNumberToObject(object, "activateNameState", 0);
    cJSON_AddStringToObject(object, "logLevel", Log::LogLevelToString(logger.GetLogLevel()).c_str());
    std::map<mtype::MessageGroup, unsigned int> groups;
    BaseMessage::GetGroupLogging(groups, BaseOsUtils::ServiceSettingsKey);
    cJSON* list = cJSON_AddArrayToObject(object, "groupLogging");
    for (const auto& [group, state] : groups) {
        cJSON* entry = cJSON_CreateObject();
        // The group value is used directly as an index, so the name table must cover each group
        // that GetGroupLogging returns.
        cJSON_AddStringToObject(entry, "name", BaseMessage::gMessageGroupNames[group]);
        cJSON_AddNumberToObject(entry, "id", static_cast<int>(group));
        cJSON_AddNumberToObject(entry, "state", state);
        cJSON_AddItemToArray(list, entry);
    }
    // Loaded once into a local, so the pointer tested is the pointer called even if
    // SetUpgradeSource runs in between.
    if (UpgradeSource source = gUpgradeSource.load()) {
        const std::string text = source();
        if (!text.empty()) cJSON_AddStringToObject(object, "upgradeRequired", text.c_str());
    }
    PrintJSON(object, out);
}
