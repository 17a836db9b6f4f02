/*
 * Runs the local web API. One service, created on first use, reads its settings, sets up a web
 * server and registers a static handler for each message name, with itself as the handlers' user
 * data. A message is checked by the authentication callback and by a preprocessor whose empty
 * answer lets it go on and whose other answers are the reply. The singleton pointer is guarded by
 * singletonLocker and the server's setup by mMutex, which must be recursive because methods
 * holding it call others that lock it again. All setup has to be done before the server starts.
 */
#include "pWebService.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PortPairList.h"
#include "RegistryRequest.h"
#include "WebMessage.h"
#include "pClientServices.h"
#include "pPlatformService.h"

pWebService* pWebService::singleton = nullptr;
Mutex pWebService::singletonLocker;
int pWebService::mDeveloperFlag = 0;
TimeClass pWebService::lastUpdate;
Mutex pWebService::mWebServiceProcessMutex;

namespace {

// The enrolment state that the client applications show; nothing in this daemon changes it.
constexpr int kActivateNameState = 0;
// Names the server instance both when the constructor gets it and when the destructor deletes it,
// so the two must use the same value.
constexpr const char* kServerName = "GUI";
constexpr const char* kMessageUri = "/tavoria";
constexpr const char* kLogFilesPattern = "/logfiles/*";
constexpr const char* kAccessDeniedPage = "HTTP/1.1 401 Unauthorized\r\nContent-type: text/html\r\n\r\n\r\nAccess Denied\r\n";


// Messages that skip the identity and version checks, though not the readiness check. Entries must
// be in upper case because the preprocessor raises the message name before looking it up.
const std::set<std::string>& PassList() {
    static const std::set<std::string> names = {
        "USERLOOKUP",   "REQUESTIDENTITIES", "SIGNUP",           "VENDRASETUP",  "CHECKFORUPDATES",
        "INSTALLUPDATES", "GETSYSTEMSTATUS", "LOGLEVEL",         "ENABLEMESSAGELOG", "GETUPDATECHANNELSTRING",
        "SETUPDATECHANNELSTRING", "GETUPDATEURL", "GETINIVAL",   "SETINIVAL"};
    return names;
}

}  // namespace

// --- Singleton ---

pWebService* pWebService::GetSingleton() {
    // Held until the server has started, so a second caller waits and does not get a half-built
    // service. A service that was stopped is still the singleton and is returned as it is, without
    // being started again.
    MutexLocker lock(&singletonLocker);
    if (singleton == nullptr) {
        singleton = new pWebService();
        singleton->StartWebServer();
    }
    return singleton;
}

// Returns null if no service was ever created, which lets a caller stop the service without
// creating it first.
pWebService* pWebService::GetExisting() {
    MutexLocker lock(&singletonLocker);
    return singleton;
}

void pWebService::DeleteSingleton() {
    MutexLocker lock(&singletonLocker);
    delete singleton;
    singleton = nullptr;
}

// Gets the server and the settings but does not start anything; GetSingleton does that afterwards.
// RetrieveIniValues locks mMutex again while it is held here.
pWebService::pWebService() {
    logger.Write(Log::INFO, "NewWebService - constructor for pWebService");
    MutexLocker lock(&mMutex);
    mServer = WebServer::GetInstance(kServerName);
    RetrieveIniValues();
    lastUpdate = TimeClass(0);
}

pWebService::~pWebService() {
    logger.Write(Log::EVENT, "pWebService::Stop()");
    // The server is stopped before its instance is deleted, as its callbacks hold this object as
    // their user data.
    StopWebServer();
    WebServer::DeleteInstance(kServerName);
    mServer = nullptr;
}

void pWebService::RetrieveIniValues() {
    MutexLocker lock(&mMutex);
    unsigned int flag = static_cast<unsigned int>(mDeveloperFlag);
    // The current flag is passed as the default too, so it is kept when no setting is stored. The
    // unsigned copy is there because the call does not take an int.
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "Developer", flag,
                                  flag);
    mDeveloperFlag = static_cast<int>(flag);
    // The VPN adapter is not touched here: the web API starts before the start sequence sets the
    // adapter up in its own step, and bringing it up this early would run ahead of that step.
}

void pWebService::DismissNotifications(const SecureName&, const std::string&) {}

// Each pair yields one port: the lower of the two, or the first if the second is 0. So 8080 with
// 80 gives 80, 443 with 0 gives 443, and 0 with 443 gives 0 and is dropped. Port 80 is used if
// nothing remains, so the list is never empty.
std::vector<unsigned short> pWebService::Ports() {
    std::string text;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey,
                                   BaseOsUtils::kWebPortsValue, text, BaseOsUtils::kDefaultWebPorts);
    std::istringstream in(text);
    PortPairList list;
    in >> list;
    std::vector<unsigned short> ports;
    for (const auto& [first, second] : list) {
        const unsigned short low = second != 0 ? std::min(first, second) : first;
        if (low != 0) ports.push_back(low);
    }
    if (ports.empty()) ports.push_back(80);
    return ports;
}

void pWebService::StartWebServer() {
    MutexLocker lock(&mMutex);
    std::string text;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey,
                                   BaseOsUtils::kWebPortsValue, text, BaseOsUtils::kDefaultWebPorts);
    // Tested here because Ports() cannot report it: for an empty text it would fall back to port
    // 80, and the server would start without a setting.
    if (text.empty()) {
        logger.Write(Log::ERR, "DID NOT START WEB GUI, NO SETTING IN REGISTRY\n");
        logger.Write(Log::ERR, "Requires HKEY_LOCAL_MACHINE/%s\n", BaseOsUtils::ServiceSettingsKey);
        logger.Write(Log::ERR, "Keys: WebPorts(string), WebRoot(string), WebClient(string)\n");
        return;
    }
    unsigned int threads = WebServer::kDefaultWorkers;
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "WebThreads",
                                  threads, WebServer::kDefaultWorkers);
    mServer->SetWorkerCount(threads);
    mServer->SetUpServer(Ports());
    (void)BaseOsUtils::GetWebToken();
    mServer->EnableMessageHandler(kMessageUri);
    mServer->RegisterMessagePreHandler(&MessagePreprocessor, this);
    mServer->SetRefererSecurity("");
    mServer->AddCustomWebCallback(kLogFilesPattern, &LogFilesCallBack, this);
    RegisterAllMessages();
    logger.Write(Log::INFO, "WebServer::WebServer: Starting up webServer");
    // Comes last, so that the first request already finds the ports, the preprocessor and all
    // message handlers in place.
    mServer->StartServer();
}

void pWebService::Stop() {
    logger.Write(Log::EVENT, "pWebService::Stop()");
    StopWebServer();
}

// Logs before and after taking the lock, so a log that ends with the first line shows a thread
// still waiting for mMutex. The destructor also comes through here, so this can run again after
// Stop().
void pWebService::StopWebServer() {
    logger.Write(Log::EVENT, "pWebService::StopWebServer() - Getting lock...");
    MutexLocker lock(&mMutex);
    logger.Write(Log::EVENT, "pWebService::StopWebServer() - Got lock. Calling StopServer()");
    if (mServer == nullptr) return;
    // Stopped before its setup is cleared, so that callbacks are not taken away from a running
    // server.
    mServer->StopServer();
    logger.Write(Log::EVENT, "WebService - Stopped server");
    mServer->ClearSetup();
    logger.Write(Log::INFO, "ClearSetup");
}

bool pWebService::RegisterAllMessages() {
    MutexLocker lock(&mMutex);
    if (mServer == nullptr) return false;
    mServer->RegisterAuthenticationHandler(&AuthCallBack, this);
    // Must be the same address that StartWebServer enables for messages, or the referer check
    // would cover a different one.
    mServer->AddRefererProtectedUri(kMessageUri);
    const std::vector<std::pair<const char*, WebServer::MessageHandler>> table = {
        {"EXIT", &ProcessExit},
        {"SETACCOUNT", &ProcessSetAccount},
        {"ENABLEMESSAGELOG", &ProcessEnableMessageLog},
        {"GETSYSTEMSTATUS", &ProcessGetSystemStatus},
        {"RESTART_PROXY", &ProcessRestartProxy},
        {"GETAPPSTATE", &ProcessGetAppState},
        {"RESTARTSOCKETS", &ProcessRestartSockets},
        {"LOGLEVEL", &ProcessLogLevel},
        {"GETDEVICESTATUS", &ProcessGetDeviceStatus},
        {"GETACCOUNTS", &ProcessGetAccounts},
        {"GETDEVICES", &ProcessGetDevices},
        {"GETPEERS", &ProcessGetPeers},
        {"GETPOLICIES", &ProcessGetPolicies},
        {"ADDPEER", &ProcessAddPeer},
        {"REMOVEPEER", &ProcessRemovePeer},
        {"DEVICEACTION", &ProcessDeviceAction},
        {"CHECKFORUPDATES", &ProcessCheckForUpdates},
        {"INSTALLUPDATES", &ProcessInstallUpdates},
        {"GETUPDATEURL", &ProcessGetUpdateUrl},
        {"GETCPUUSAGE", &ProcessGetCpuUsage},
        {"GETINIVAL", &ProcessGetIniVal},
        {"SETINIVAL", &ProcessSetIniVal},
        {"SETUPDATECHANNELSTRING", &ProcessSetUpdateChannelString},
        {"GETUPDATECHANNELSTRING", &ProcessGetUpdateChannelString},
        {"GETCNAMES", &ProcessGetCNames},
        {"ADDCNAME", &ProcessAddCName},
        {"DELETECNAME", &ProcessDeleteCName},
        {"GETGATEWAYS", &ProcessGetGateways},
        {"REGENERATEVPNADDRESSES", &ProcessRegenerateVpnAddresses},
        {"GETIPADDRESSES", &ProcessGetIPAddresses},
        {"PROXYSTATUS", &ProcessProxyStatus},
        {"SETDEVELOPERFLAG", &ProcessSetDeveloperFlag},
        {"LOGMESSAGE", &ProcessLogMessage},
        {"AUDIT", &ProcessAudit},
        {"GETCERTDETAILS", &ProcessGetCertDetails},
        {"FORCECERTRENEWAL", &ProcessForceCertRenewal},
        {"DELETE_ALL_LOCAL_DEVICES", &ProcessDeleteAllLocalDevices},
        {"GETLOCALSERVICES", &ProcessGetLocalServices},
        {"SETLOCALSERVICE", &ProcessSetLocalService},
        {"ADDLOCALSERVICEACCESS", &ProcessAddLocalServiceAccess},
        {"REMOVELOCALSERVICEACCESS", &ProcessRemoveLocalServiceAccess},
        {"REMOVELOCALSERVICE", &ProcessRemoveLocalService},
        {"USERLOOKUP", &ProcessUserLookup},
        {"REQUESTIDENTITIES", &ProcessRequestIdentities},
        {"SIGNUP", &ProcessSignup},
        {"AUTHENTICATE", &ProcessAuthenticate},
        {"CHANGEPASSWORD", &ProcessChangePassword},
    };
    for (const auto& [name, handler] : table) mServer->RegisterMessageCallback(name, handler, this);
    return true;
}

// --- Checks ---

bool pWebService::AuthCallBack(mg_connection* connection, const Request* request, void* userData) {
    if (userData == nullptr) return false;
    return CheckAuth(connection, request);
}

// Admits loopback and this machine's own addresses. A refused client gets the complete 401 page
// from here, so the caller has nothing left to send.
bool pWebService::CheckAuth(mg_connection* connection, const Request* request) {
    const tav::IPAddr client = WebServer::GetIP(request);
    const std::string text = request != nullptr ? request->remoteAddress : std::string();
    if (text == "127.0.0.1" || text == "localhost" || (client.IsValid() && NetworkAdapter::IsMyAddress(client)))
        return true;
    logger.Write(Log::ERR, "Web Access Failed for %s Client\n", text.c_str());
    WebServer::Send(connection, kAccessDeniedPage);
    return false;
}

bool pWebService::WebGuiAuth(mg_connection*, const Request* request) {
    const std::string text = request != nullptr ? request->remoteAddress : std::string();
    const bool local = text == "127.0.0.1" || text == "localhost" || WebServer::GetHost(request) == "localhost";
    if (!local) {
        const tav::IPAddr client = WebServer::GetIP(request);
        if (!client.IsValid() || !NetworkAdapter::IsMyAddress(client)) return false;
    }
    std::string token;
    WebServer::GetVar(request, "token", token);
    // Being local is not enough: the token must match as well, and a request that leaves it empty
    // is refused by HasValidToken.
    return HasValidToken(token);
}

// An empty token is refused even if the stored one were empty too. The sizes must be equal before
// the comparison, because it reads mine.size() bytes from both texts.
bool pWebService::HasValidToken(const std::string& token) {
    const std::string mine = BaseOsUtils::GetWebToken();
    // Compared in constant time: the answer's timing tells nothing about the token.
    return !token.empty() && token.size() == mine.size() && CRYPTO_memcmp(token.data(), mine.data(), mine.size()) == 0;
}

std::string pWebService::AccessRefusal() {
    return "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"No Access\"}\r\n";
}

std::string pWebService::SoftwareUpdateReply() {
    return std::string("{\"m\": \"UPDATEREQUIRED\",\r\n\"ver\": \"1.0\",\r\n") +
           "\"error\": \"Software Upgrade Required. Install the latest version from " + pClientServices::kInstallerPage +
           "\"\r\n}\r\n";
}

std::string pWebService::NotReadyReply(const std::string& command) {
    pClientServices* services = pClientServices::GetSingleton();
    // The fixed text covers the case where client services have finished loading but the platform
    // flags are not set yet.
    std::string status = services->IsLoading() ? services->GetLoadingStatusStr() : "Platform Service is starting";
    return "{\"m\": \"NOTREADY\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"\",\r\n\"status\": \"" + status + "\",\r\n" +
           "\"mssg\": \"" + command + "\" }\r\n";
}

// The order of the checks decides which reply a client sees: a malformed request, then EXIT,
// readiness, the pass list, a missing identity and last an outdated version. An empty return hands
// the message to its registered handler; any other text is the answer.
std::string pWebService::MessagePreprocessor(mg_connection* connection, const Request* request,
                                             const tav::IPAddr& client, void* userData) {
    WebValidation v(connection, request, true);
    std::string m;
    v.GetUpperStr("m", m, "", true);
    std::string out;
    if (!v.Validate(out)) return out;
    // Handled before the readiness check, so the message is dealt with even while services are
    // still loading.
    if (m == "EXIT") {
        logger.Write(Log::INFO, "PROCESSING EXIT\n");
        return ProcessExit(connection, request, client, userData);
    }
    pClientServices* services = pClientServices::GetSingleton();
    // GETSYSTEMSTATUS is let through so that a client can follow the startup; every other message
    // gets NOTREADY until loading is over and both platform flags are set.
    if (m != "GETSYSTEMSTATUS" &&
        (services->IsLoading() || !pPlatformService::bRunning || !pPlatformService::gPlatformReady))
        return NotReadyReply(m);
    if (PassList().count(m) != 0) return "";
    // While certificates are still loading, having no identity is not yet final, so the message
    // moves on to the next checks.
    if (m != "ACTIVATENAME" && !services->HasOneOrMoreIdentity() && !services->IsLoadingCerts())
        return ProcessInitiateActiveName(connection, request, client, userData);
    // Passes ahead of the version check: the accounts reply can report a needed upgrade in its own
    // upgradeRequired member.
    if (m == "GETACCOUNTS") return "";
    if (!services->mVersionAccepted) {
        logger.Write(Log::FATAL, "Software Upgrade Required!  Install the latest version from %s",
                     pClientServices::kInstallerPage);
        return SoftwareUpdateReply();
    }
    return "";
}

// Called from the preprocessor, before any registered handler has run, so it makes its own IsAuth
// check. The object is built from nothing and not with CreateBaseJSON, so the reply has no ver or
// error member.
std::string pWebService::ProcessInitiateActiveName(mg_connection* connection, const Request* request,
                                                   const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "INITIATEACTIVATENAME");
    cJSON_AddStringToObject(object, "platform", Platform().c_str());
    cJSON_AddStringToObject(object, "appState", AppState::StateToStr().c_str());
    cJSON_AddNumberToObject(object, "activateNameState", kActivateNameState);
    std::string out;
    WebMessage::PrintJSON(object, out);
    return out;
}
