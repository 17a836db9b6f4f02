#pragma once
// The local web API of the daemon: one process-wide instance that configures the web server
// "GUI" on 127.0.0.1 ("/tavoria" with the query parameter "m" naming the command, the log
// bundle under "/logfiles/"), and gives every command the same frame: the address check (only
// this machine's own addresses), the token check (the "WebToken" made at this start, compared
// byte for byte), the pre-processor that holds commands back while the service is not ready or
// the device has no identity, typed readers of the query parameters, and the reply forms.
//
// Every handler runs on the web server's request path, one request at a time. EXIT and
// RESTARTSOCKETS hand their work to one-shot tasks and answer at once.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "RegistryRequest.h"
#include "TimeClass.h"
#include "WebServer.h"

class SecureName;
class SystemStatusReply;

class pWebService {
public:
    using Request = WebServer::Request;

    // One request's parameter reader and error collector (on the handler's stack).
    class WebValidation {
    public:
        WebValidation(mg_connection* connection, const Request* request, bool checkToken);
        // True when the parameter is present (also with an empty value).
        bool GetStr(const std::string& name, std::string& out, const std::string& def, bool required);
        bool GetUpperStr(const std::string& name, std::string& out, const std::string& def, bool required);
        bool GetLowerStr(const std::string& name, std::string& out, const std::string& def, bool required);
        // "1", "true", "on", "yes" in any case are true; anything else false.
        bool GetBool(const std::string& name, bool& out, bool def, bool required);
        // Leading decimal digits cut to 16 bits; true when present and within [min, max].
        bool GetUInt16(const std::string& name, unsigned short& out, unsigned short min, unsigned short max,
                       unsigned short def, bool required);
        bool CheckOr(bool a, bool b, bool required);
        bool CheckAnd(bool a, bool b, bool required);
        void AddErrorStr(const std::string& text);
        bool IsAuth(const Request* request);
        // False with out holding the VALIDATION_ERROR reply when something failed.
        bool Validate(std::string& out);
        bool IsValid() const { return mValid; }
        const std::string& Errors() const { return mErrors; }

    private:
        void Required(const std::string& name);
        std::string mErrors;
        mg_connection* mConnection;
        const Request* mRequest;
        bool mCheckToken;
        bool mValid = true;
    };

    // The singleton; the first call constructs and starts it.
    static pWebService* GetSingleton();
    // The singleton when it exists (never creates it).
    static pWebService* GetExisting();
    static void DeleteSingleton();

    virtual bool RegisterAllMessages();
    virtual ~pWebService();
    virtual void RetrieveIniValues();
    virtual void StartWebServer();
    virtual void StopWebServer();
    // Called after a device deletion succeeded; this daemon has no user interface of its own to
    // tell, so the hook has nothing to do here.
    virtual void DeviceDeleted() {}
    virtual void DismissNotifications(const SecureName& name, const std::string& text);
    virtual void FillInSystemStatusReply(SystemStatusReply& reply);

    // The ports of "WebPorts" (the lower port of each item); 80 when none.
    static std::vector<unsigned short> Ports();
    void Stop();
    WebServer* Server() const { return mServer; }

    // --- The frame ---
    static bool AuthCallBack(mg_connection* connection, const Request* request, void* userData);
    static bool CheckAuth(mg_connection* connection, const Request* request);
    static bool WebGuiAuth(mg_connection* connection, const Request* request);
    static bool HasValidToken(const std::string& token);
    static std::string MessagePreprocessor(mg_connection* connection, const Request* request,
                                           const tav::IPAddr& client, void* userData);
    static std::string ProcessInitiateActiveName(mg_connection* connection, const Request* request,
                                                 const tav::IPAddr& client, void* userData);
    static std::string SoftwareUpdateReply();
    static std::string Platform() { return "darwin"; }
    static std::string AccessRefusal();
    static std::string NotReadyReply(const std::string& command);

    // --- Handlers (message-handler signature; user data is the singleton) ---
#define TAV_WEB_HANDLER(name) \
    static std::string name(mg_connection* connection, const Request* request, const tav::IPAddr& client, void* userData)
    TAV_WEB_HANDLER(ProcessExit);
    TAV_WEB_HANDLER(ProcessRestartSockets);
    TAV_WEB_HANDLER(ProcessRestartProxy);
    TAV_WEB_HANDLER(ProcessProxyStatus);
    TAV_WEB_HANDLER(ProcessGetAppState);
    TAV_WEB_HANDLER(ProcessGetSystemStatus);
    TAV_WEB_HANDLER(ProcessGetCpuUsage);
    TAV_WEB_HANDLER(ProcessSetDeveloperFlag);
    TAV_WEB_HANDLER(ProcessGetIniVal);
    TAV_WEB_HANDLER(ProcessSetIniVal);
    TAV_WEB_HANDLER(ProcessLogLevel);
    TAV_WEB_HANDLER(ProcessEnableMessageLog);
    TAV_WEB_HANDLER(ProcessLogMessage);
    TAV_WEB_HANDLER(ProcessAudit);
    TAV_WEB_HANDLER(ProcessCheckForUpdates);
    TAV_WEB_HANDLER(ProcessInstallUpdates);
    TAV_WEB_HANDLER(ProcessGetUpdateUrl);
    TAV_WEB_HANDLER(ProcessSetUpdateChannelString);
    TAV_WEB_HANDLER(ProcessGetUpdateChannelString);
    TAV_WEB_HANDLER(ProcessGetAccounts);
    TAV_WEB_HANDLER(ProcessGetDevices);
    TAV_WEB_HANDLER(ProcessGetPeers);
    TAV_WEB_HANDLER(ProcessGetPolicies);
    TAV_WEB_HANDLER(ProcessGetDeviceStatus);
    TAV_WEB_HANDLER(ProcessGetIPAddresses);
    TAV_WEB_HANDLER(ProcessSetAccount);
    TAV_WEB_HANDLER(ProcessAddPeer);
    TAV_WEB_HANDLER(ProcessRemovePeer);
    TAV_WEB_HANDLER(ProcessDeviceAction);
    TAV_WEB_HANDLER(ProcessRegenerateVpnAddresses);
    TAV_WEB_HANDLER(ProcessGetGateways);
    TAV_WEB_HANDLER(ProcessGetCNames);
    TAV_WEB_HANDLER(ProcessAddCName);
    TAV_WEB_HANDLER(ProcessDeleteCName);
    TAV_WEB_HANDLER(ProcessGetCertDetails);
    TAV_WEB_HANDLER(ProcessForceCertRenewal);
    TAV_WEB_HANDLER(ProcessDeleteAllLocalDevices);
    TAV_WEB_HANDLER(ProcessGetLocalServices);
    TAV_WEB_HANDLER(ProcessSetLocalService);
    TAV_WEB_HANDLER(ProcessAddLocalServiceAccess);
    TAV_WEB_HANDLER(ProcessRemoveLocalServiceAccess);
    TAV_WEB_HANDLER(ProcessRemoveLocalService);
    TAV_WEB_HANDLER(ProcessUserLookup);
    TAV_WEB_HANDLER(ProcessRequestIdentities);
    TAV_WEB_HANDLER(ProcessSignup);
    TAV_WEB_HANDLER(ProcessAuthenticate);
    TAV_WEB_HANDLER(ProcessChangePassword);
#undef TAV_WEB_HANDLER
    static void LogFilesCallBack(mg_connection* connection, const Request* request, void* userData);

    // Thread bodies of EXIT and RESTARTSOCKETS.
    static void StopApp(char* unused);
    static void _RestartSockets(char* unused);

    // Reply builders shared by several commands.
    static std::string GetAccounts(const std::string& error);
    static std::string GetDevices(const std::string& name, const std::string& error, const std::string& account);
    static std::string GetPeers(const std::string& account);
    static std::string SystemStatus(void* userData);

    // Certificates: the CERTDETAILSREPLY of a name (empty members for an unknown or invalid one).
    static std::string CertDetails(const std::string& name);
    // Device deletion: tells the connect server, revokes the identity; a new device id for the
    // organisation when it was the last identity. False when it could not be done.
    static bool _DeleteDevice(const std::string& sdn);
    // The organisation ids of the identity certificates (the keys of the device ids).
    static std::set<std::string> IdentityOrganisationIds();

    // Local services: who asks (the token holder owns the services) and the reply listing them.
    struct remoteAccess {
        std::string error;
        bool isOwner = false;
    };
    static remoteAccess CheckRemoteAccess(mg_connection* connection, const Request* request,
                                          const tav::IPAddr& client);
    static std::string GetLocalServicesReply(const remoteAccess& access);
    // An access-list entry from a domain parameter: one label L -> "*.*.L", two labels D -> "*.D",
    // a device name -> its user's full name; anything else unchanged.
    static std::string WidenAccessDomain(const std::string& domain);

    // Enrolment: the sign-up data of each user that REQUESTIDENTITIES found new (poll thread only).
    struct NewUserRequest {
        std::string otp;
        std::string deviceType;
    };
    static std::map<std::string, NewUserRequest> gNewUserRequests;
    static std::string ProcessNewUser(const std::string& username, const std::string& deviceType,
                                      const std::string& otp, int code);
    static std::string ProcessIdentities(const std::string& region, const std::string& orgId,
                                         const std::string& username, RegistryRequest& registry,
                                         const std::string& token, RegistryRequest::UserInfo& user,
                                         const std::string& deviceType, const std::string& identity);
    static std::string GetDefaultSignUpDomain();

    // The log bundle's parts (tests): the settings text with "WebToken" masked, and whether a
    // name in the log folder is one of the daemon's regular log files.
    static std::string MaskedSettings(const std::string& settings);
    static bool IsLogFileName(const std::string& name);
    static constexpr const char* kBundleName = "TavoriaLogs.zip";
    static constexpr const char* kSettingsCopyName = "HKCU_registry.ini";

    static int mDeveloperFlag;
    static TimeClass lastUpdate;
    static Mutex mWebServiceProcessMutex;

    // Waits of the socket restart (ms), named once.
    static constexpr unsigned int kRestartFirstWaitMs = 200;
    static constexpr unsigned int kRestartSleepWaitMs = 2000;
    // The longest wait for the connect server's answer to a peer or device change.
    static constexpr unsigned int kServerAnswerWaitMs = 4000;

protected:
    pWebService();

private:
    static pWebService* singleton;
    static Mutex singletonLocker;
    Mutex mMutex;
    WebServer* mServer = nullptr;
};
