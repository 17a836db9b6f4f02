#pragma once
// The desktop application's client of the daemon's local web API: a class of static members
// only, one per web command, all sending through the transport below.
//
// Transport. Every request is an HTTP GET of "http://127.0.0.1:<port>/tavoria?token=<token>&"
// followed by the command text (the query without the token, "m=<COMMAND>&name=value..."), or,
// when the command text holds "token=" itself, of the command text alone; blanks and backslashes
// of the URL become "%20" and "%5C". The header "Referer: http://localhost:<port>" goes with it.
// The command methods percent-encode every parameter value (`urlencode`), so any text arrives
// at the daemon as given. A reply is judged by its body, never by its status.
//
// Errors reach the caller only through an error slot (CmdError.h): the library's own (domain
// kLibraryDomain, code -1), the "NOTREADY" reply of GETCNAMES and GETACCOUNTS (kMakerDomain,
// code 0), the parser's (kJsonDomain) and the transport's (CmdHttpRequest::kDomain).
//
// Threads. Any thread may call any member. A synchronous call on the process's main thread
// waits inside the GLib default main context (the front end's event loop): the loop's sources
// (timers, I/O, further calls of this library) keep being served, and the thread sleeps in poll
// until the request ends, bounded by the request time-outs (9.5 s). On any other thread a call
// blocks for at most 10 s. The token and port are process-wide and guarded by a lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Account.h"
#include "CmdError.h"
#include "ConnectionDetails.h"
#include "GroupLogging.h"
#include "SystemStatus.h"

struct cJSON;

class SorvaneCmd {
public:
    static constexpr const char* kLibraryDomain = "com.tavoria.SorvaneCmd";
    static constexpr const char* kMakerDomain = "com.tavoria";
    static constexpr const char* kJsonDomain = "com.tavoria.SorvaneCmd.JSON";
    static constexpr long kJsonErrorCode = 3840;
    static constexpr int kDefaultWebPort = 17780;
    // The settings key of the service, where the application's own settings are written.
    static constexpr const char* kServiceKey = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";

    // The transport's time-outs: the request and resource time-outs of a synchronous call, the
    // longest wait of a call off the main thread, and the bound of a request without waiting.
    struct Timeouts {
        std::chrono::milliseconds request{9500};
        std::chrono::milliseconds resource{9500};
        std::chrono::milliseconds offMainWait{10000};
        std::chrono::milliseconds withoutWaiting{60000};
    };
    // Process-wide; tests shorten them. Applies to requests started afterwards.
    static void SetTimeouts(const Timeouts& timeouts);
    static Timeouts GetTimeouts();

    // ---- Token and port ----
    static int32_t GetWebPort();
    static std::optional<std::string> GetAuthToken();
    static void SetAuthToken(const std::optional<std::string>& token, int32_t webPort);
    static void SetWebPort(int32_t webPort);
    static void SetAuthToken(const std::optional<std::string>& token);

    // ---- Transport ----
    // The URL of a command; absent when it holds no "token=" and no token is stored.
    static std::optional<std::string> FormUrl(const std::string& command);
    // Synchronous request: the reply bytes (an empty text for an empty body), or absent with
    // the error in the slot. A reply whose "error" text is not empty becomes an error, except
    // "No active VPNS", the clock-skew text and texts holding "MFA Required".
    static std::optional<std::string> DoSorvaneCmd(const std::string& command, CmdErrorSlot error);
    // Request without waiting: returns at once; the reply is not read.
    static void DoSorvaneCmd(const std::string& command);
    // The "error" text of a reply object; absent for a list or an object without one; for bytes
    // that are not JSON "JSON serialization of response data failed: " and the parser's reason.
    static std::optional<std::string> CheckForError(const std::string& bytes);
    // Yes when the reply is INITIATEACTIVATENAME and a slot was given (which then holds the
    // error "INITIATEACTIVATENAME"); no in every other case.
    static bool CheckForInitiateActivateName(const cJSON* reply, CmdErrorSlot error);

    // The percent-encoding of parameter values: every byte other than A-Z, a-z, 0-9, "-", ".",
    // "_" and "~" becomes "%" and two upper-case hexadecimal digits.
    static std::string urlencode(const std::string& text);

    // ---- Commands ----
    static std::optional<std::vector<std::string>> GetCNAMES(CmdErrorSlot error);
    static std::optional<std::vector<std::string>> GetIdentities(CmdErrorSlot error);
    static std::optional<Account> GetAccount(const std::string& account, CmdErrorSlot error);
    static bool ActivateDeviceWithIdentity(const std::string& identity, const std::string& password,
                                           const std::string& username, CmdErrorSlot error);
    // device: the device's secure name (sent as "sdn"); account: its account.
    static bool DeleteDevice(const std::string& device, const std::string& account, CmdErrorSlot error);
    static bool DeleteAllLocalDevices(CmdErrorSlot error);
    static unsigned long GetNumActiveConnections(CmdErrorSlot error);
    static std::optional<std::vector<ConnectionDetails>> GetVpnDetails(CmdErrorSlot error);
    // locator: the organisation locator "<region>-<org_shortname>".
    static long LookupUserWithEmail(const std::string& email, const std::string& locator, CmdErrorSlot error);
    // orgId, region and locator name the organisation (region or locator may be empty; an
    // empty one is not sent). Answers identity -> response text.
    static std::optional<std::map<std::string, std::string>> RequestIdentities(
        const std::string& username, const std::string& password, const std::string& deviceType,
        const std::string& orgId, const std::string& region, const std::string& locator, CmdErrorSlot error);
    static std::optional<std::map<std::string, std::string>> RequestIdentities(
        const std::string& username, const std::string& otp, const std::string& deviceType, bool* isNew,
        bool* newPassword, const std::string& orgId, const std::string& region, const std::string& locator,
        CmdErrorSlot error);
    static std::optional<std::map<std::string, std::string>> Signup(
        const std::string& username, const std::string& domain, const std::string& password,
        const std::string& deviceType, const std::string& firstName, const std::string& lastName,
        const std::string& orgId, const std::string& region, const std::string& locator, CmdErrorSlot error);
    static std::optional<SystemStatus> GetSystemStatus(CmdErrorSlot error);
    static std::optional<std::vector<GroupLogging>> GetGroupLogging(CmdErrorSlot error);
    static void SetGroupLogging(const GroupLogging& logging, CmdErrorSlot error);
    // Sent without waiting; the slot is never written.
    static void LogMessage(const std::string& message, const std::string& tag, const std::optional<std::string>& level,
                           CmdErrorSlot error);
    static std::optional<std::string> GetVersion();
    static bool SetVPNStartedByOlvesta();
    static bool SetVPNStartedByTV1();
    static bool SetAppShowing(const std::string& showing);
    static void setLogLevel(const std::string& level);
    static std::optional<std::string> getLogLevel();
    static void setUpdateChannelString(const std::string& channel, const std::string& account);
    static std::optional<std::string> getUpdateChannelString();
    static std::optional<std::string> getUpdateUrl();
    static std::optional<std::string> getIniString(const std::string& subKey, const std::string& key);
    static std::optional<std::string> setIniString(const std::string& subKey, const std::string& key,
                                                   const std::string& val);

private:
    // "&name=" and the encoded value.
    static std::string Param(const char* name, const std::string& value);
    static bool IsMainThread();
};
