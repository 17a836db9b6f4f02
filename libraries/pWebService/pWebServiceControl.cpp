// Service control, status and settings commands: EXIT, RESTARTSOCKETS, RESTART_PROXY,
// PROXYSTATUS, GETAPPSTATE, GETSYSTEMSTATUS, GETCPUUSAGE, SETDEVELOPERFLAG, GETINIVAL, SETINIVAL.

#include <cjson/cJSON.h>
#include <unistd.h>

#include <thread>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ProxyStatusReply.h"
#include "RunFunctionThread.h"
#include "Socket.h"
#include "StringUtils.h"
#include "SystemStatusReply.h"
#include "VpnHandshakeHandler.h"
#include "WebMessage.h"
#include "pClientServices.h"
#include "pPlatformService.h"
#include "pWebService.h"
#include "tav_build_info.h"

namespace {

const std::string& Hive() { return BaseOsUtils::GetDefaultHKey(); }

// Last step of the replies that are put together directly with cJSON in these handlers.
std::string Print(cJSON* object) {
    std::string out;
    WebMessage::PrintJSON(object, out);
    return out;
}

// Edits the text in place and joins what stood on either side of a break: "a\r\nb" becomes "ab".
void StripLineBreaks(std::string& text) {
    std::erase(text, '\n');
    std::erase(text, '\r');
}

}  // namespace

// --- EXIT ---

std::string pWebService::ProcessExit(mg_connection* connection, const Request* request, const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    logger.Write(Log::ERR, "Processing GUI EXIT message.");
    (new RunFunctionThread(&StopApp, nullptr, "pWebService::StopApp"))->Start(nullptr);
    // The stop runs on its own thread, so the handler can return to the web server first. The
    // reply is empty, and a client cannot tell from it when the stop is done.
    return "";
}

// Thread body started by ProcessExit, which passes nullptr; the argument is only logged.
void pWebService::StopApp(char* argument) {
    logger.Write(Log::ERR, "Running StopFunction %p", static_cast<void*>(argument));
    pPlatformService::InterruptApplication(2);
}

// --- RESTARTSOCKETS ---

std::string pWebService::ProcessRestartSockets(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                               void*) {
    WebValidation v(connection, request, true);
    bool checkSocket = false;
    v.GetBool("checkSocket", checkSocket, false, false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // With checkSocket false or left out, a true result from CheckVpnSocket ends the command
    // without a restart. With checkSocket true the test is skipped and the restart goes ahead
    // whatever state the socket is in.
    if (!checkSocket && pClientServices::CheckVpnSocket())
        return "{\"m\": \"SOCKETS NOT RESTARTED\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"\",\r\n\" }\r\n";
    (new RunFunctionThread(&_RestartSockets, nullptr, "pWebService::_RestartSockets"))->Start(nullptr);
    // Sent while the restart is still to come: it confirms that the thread was started, not that
    // the sockets are back.
    return "{\"m\": \"RESTARTING SOCKETS\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"\",\r\n\" }\r\n";
}

// Restarts the sockets by playing a sleep and a wake through the platform service. It takes at
// least 2.2 seconds (200 ms + 2000 ms), which is why it has a thread of its own instead of holding
// up the request path.
void pWebService::_RestartSockets(char*) {
    logger.Write(Log::ERR, "_RestartSockets");
    // Gives the reply of ProcessRestartSockets time to go out before the sleep handler runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartFirstWaitMs));
    {
        // The command asks for a restart: the sleep handler acts only on a requested sleep.
        MutexLocker lock(&pPlatformService::sleepWakeMutex);
        pPlatformService::mShouldSleep = true;
    }
    // The lock ended with the block above, so sleepWakeMutex is not held by this thread during the
    // call.
    pPlatformService::OnSleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartSleepWaitMs));
    // Has to follow every OnSleep made here, or the daemon would stay in its sleep state. Keep
    // early returns out of the lines between the two.
    pPlatformService::OnWake();
}

// --- RESTART_PROXY and PROXYSTATUS ---

std::string pWebService::ProcessRestartProxy(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                             void*) {
    // Checked like every other command: without it any page or process could restart the proxy.
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    // Only raises the flag and does not wait, so the reply confirms the request and not a finished
    // restart.
    VpnHandshakeHandler::restart = true;
    return "{\"m\": \"RESTART_PROXY\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"\"}\r\n";
}

// Changes the proxy settings when asked to, then answers with the current status in every case. A
// missing action means "get"; that and any unknown action match no branch below, so they change
// nothing and report no error.
std::string pWebService::ProcessProxyStatus(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    std::string action, state, server, servers;
    v.GetStr("action", action, "get", false);
    v.GetStr("state", state, "", false);
    v.GetStr("server", server, "", false);
    v.GetStr("servers", servers, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;

    std::vector<std::string> list;
    size_t start = 0;
    // Splits at commas without trimming. "a,b" gives {a, b}, "a,,b" keeps the empty middle entry,
    // and "a," gives just {a}, because start then equals the size and nothing is left to add. An
    // empty text gives an empty list, which "add" and "delete" turn into an error.
    while (start <= servers.size()) {
        const size_t comma = servers.find(',', start);
        if (comma == std::string::npos) {
            if (start < servers.size()) list.push_back(servers.substr(start));
            break;
        }
        list.push_back(servers.substr(start, comma - start));
        start = comma + 1;
    }
    VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
    std::string error;
    if (action == "set") {
        // Only "disabled" may come without a server. Any other state, an empty one included, needs
        // one, and both texts are then passed on as received.
        if (state == "disabled" || !server.empty())
            handler->_SetProxyState(state, server);
        else
            error = "When enabling proxy, the 'server' parameter is required";
    } else if (action == "add") {
        if (list.empty())
            error = "When adding servers, the 'servers' parameter is required";
        else
            handler->_AddProxyServers(list);
    } else if (action == "delete") {
        if (list.empty())
            error = "When deleting servers, the 'servers' parameter  is required";
        else
            handler->_DeleteProxyServers(list);
    } else if (action == "clear") {
        // Takes no parameters: "servers" is ignored here.
        handler->_ClearProxyServers();
    }
    std::string current, defaultServer;
    std::vector<std::string> local, remote;
    // Read after the action, so the reply shows the result of a change. A rejected action changed
    // nothing and still gets the full status, with the reason in mError.
    handler->_GetProxyStatus(current, local, remote, defaultServer);
    ProxyStatusReply reply(current, local, remote, defaultServer);
    reply.mError = error;
    reply.PackJSON(out);
    return out;
}

// --- GETAPPSTATE, GETSYSTEMSTATUS, GETCPUUSAGE, SETDEVELOPERFLAG ---

std::string pWebService::ProcessGetAppState(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "GETAPPSTATEREPLY");
    cJSON_AddBoolToObject(object, "hasNetworkConnnection", AppState::HasNetworkConnection());
    return Print(object);
}

// Filled in two steps: first the client services, then the service instance given as user data.
// Without user data the second step is left out, and the reply lacks version, update channel and
// developer flag from FillInSystemStatusReply. Also used by ProcessSetDeveloperFlag, so both
// commands answer in the same form.
std::string pWebService::SystemStatus(void* userData) {
    SystemStatusReply reply;
    pClientServices::GetSingleton()->FillInMessage(reply);
    if (userData != nullptr) static_cast<pWebService*>(userData)->FillInSystemStatusReply(reply);
    std::string out;
    reply.PackJSON(out);
    return out;
}

void pWebService::FillInSystemStatusReply(SystemStatusReply& reply) {
    // "RELEASE" is the default handed to the lookup for a channel that has not been set.
    BaseOsUtils::GetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, "AutoUpdateChannel", reply.updateChannel,
                                   "RELEASE");
    reply.developer = mDeveloperFlag != 0;
    // One text holds version, build date, branch and commit. The first part is made a std::string
    // so that the + signs join text; two plain literals cannot be added.
    reply.version = std::string(TAV_VERSION_TEXT) + " exportable " + TAV_BUILD_DATE + " branch " + TAV_SOURCE_BRANCH +
                    " - commit " + TAV_SOURCE_COMMIT;
    reply.time = lastUpdate;
    reply.startupStatus = pClientServices::GetSingleton()->GetLoadingStatusStr();
    // Measured anew for each request, from the start time kept by the platform service.
    reply.runningTime = pPlatformService::mStartTime.GetElapsedTime();
    std::map<mtype::MessageGroup, unsigned int> groups;
    BaseMessage::GetGroupLogging(groups, BaseOsUtils::ServiceSettingsKey);
    // Cleared first so that the map holds just the groups read now. The group enum becomes a plain
    // int key for the reply.
    reply.groupLogging.clear();
    for (const auto& [group, state] : groups) reply.groupLogging[static_cast<int>(group)] = state;
    unsigned int ready = 0;
    BaseOsUtils::GetRegistryULong(Hive(), BaseOsUtils::ServiceSettingsKey, "UpdatesReadyToBeInstalled", ready, 0);
    // Exactly 1 means ready. A missing value reads as 0 and gives false, and so would any other
    // number.
    reply.updatesReady = ready == 1;
}

std::string pWebService::ProcessGetSystemStatus(mg_connection* connection, const Request* request,
                                                const tav::IPAddr&, void* userData) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    return SystemStatus(userData);
}

std::string pWebService::ProcessGetCpuUsage(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    // Usage and thread list are ready-made texts from BaseThread and go into the reply as single
    // strings.
    std::string usage, threads;
    BaseThread::GetCpuUsages(usage);
    BaseThread::GetUndeletedThreads(threads);
    std::vector<std::string> sockets;
    Socket::GetCurrentSocketInfos(sockets);
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "CPUREPLYMSG");
    cJSON_AddStringToObject(object, "error", "");
    cJSON_AddStringToObject(object, "ver", "1.0");
    cJSON_AddStringToObject(object, "usage", usage.c_str());
    cJSON_AddStringToObject(object, "undeletedThreads", threads.c_str());
    // One array item per socket line; without sockets the array is present but empty.
    cJSON* list = cJSON_AddArrayToObject(object, "sockets");
    for (const std::string& line : sockets) cJSON_AddItemToArray(list, cJSON_CreateString(line.c_str()));
    return Print(object);
}

std::string pWebService::ProcessSetDeveloperFlag(mg_connection* connection, const Request* request,
                                                 const tav::IPAddr&, void* userData) {
    WebValidation v(connection, request, true);
    bool flag = false;
    // The flag is optional and defaults to false, so a call without it switches developer mode
    // off. "flag=Yes" gives 1, while "flag=2" gives 0, as it is not one of the accepted words.
    v.GetBool("flag", flag, false, false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // Set both in memory, where FillInSystemStatusReply reads it, and in the settings. Both come
    // before SystemStatus is built, so the reply already shows the new state.
    mDeveloperFlag = flag ? 1 : 0;
    BaseOsUtils::SetRegistryULong(Hive(), BaseOsUtils::ConnectionSettingsKey, "Developer",
                                  static_cast<unsigned int>(mDeveloperFlag));
    return SystemStatus(userData);
}

// --- GETINIVAL and SETINIVAL ---

std::string pWebService::ProcessGetIniVal(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                          void*) {
    WebValidation v(connection, request, true);
    std::string subKey, valueName;
    v.GetStr("subKey", subKey, "", true);
    v.GetStr("valueName", valueName, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // Only the key is decoded here; valueName is used as it was read. The reply echoes subKey
    // undecoded: a subKey of "a%2Fb" is looked up as "a/b" but returned as "a%2Fb".
    // ProcessSetIniVal returns the decoded form instead.
    const std::string key = StringUtils::DecodeUrl(subKey);
    std::string value;
    // With "" as the default, a value that does not exist and one stored empty give the same
    // reply.
    BaseOsUtils::GetRegistryString(Hive(), key, valueName, value, "");
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "INIREPLY");
    cJSON_AddStringToObject(object, "error", "");
    cJSON_AddStringToObject(object, "subKey", subKey.c_str());
    cJSON_AddStringToObject(object, "valueName", valueName.c_str());
    cJSON_AddStringToObject(object, "value", value.c_str());
    return Print(object);
}

std::string pWebService::ProcessSetIniVal(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                          void*) {
    WebValidation v(connection, request, true);
    std::string subKey, valueName, value;
    v.GetStr("subKey", subKey, "", true);
    v.GetStr("valueName", valueName, "", true);
    v.GetStr("value", value, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    std::string key = StringUtils::DecodeUrl(subKey);
    // Must come after the decoding: a "%0A" in the key turns into a line break only there, and
    // stripping earlier would let it through. Name and value are stripped too, so all three parts
    // stay on one line.
    StripLineBreaks(key);
    StripLineBreaks(valueName);
    StripLineBreaks(value);
    BaseOsUtils::SetRegistryString(Hive(), key, valueName, value);
    // The value is dropped and read back, so the reply shows what the settings now hold and not
    // merely what was sent. "error" is always empty here, so a client checks a write by comparing
    // "value" with its own text, less any line breaks.
    value.clear();
    BaseOsUtils::GetRegistryString(Hive(), key, valueName, value, "");
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "INIREPLY");
    cJSON_AddStringToObject(object, "error", "");
    // The key as it was used for the write, decoded and without line breaks, which may differ from
    // the subKey the client sent.
    cJSON_AddStringToObject(object, "subKey", key.c_str());
    cJSON_AddStringToObject(object, "valueName", valueName.c_str());
    cJSON_AddStringToObject(object, "value", value.c_str());
    return Print(object);
}
