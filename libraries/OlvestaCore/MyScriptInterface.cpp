/*
 * Maps incoming script requests to calls on the delegate, the utilities and the daemon's command
 * library. Perform hands commands to performDefaultImplementation, which runs the branch whose
 * code fits, and passes the two kinds of link to the delegate. An absent reply stands for a
 * finished command, an unknown code and a value that could not be had alike, so the log is where
 * they differ.
 */
#include "MyScriptInterface.h"

#include "SorvaneCmd.h"
#include "SorvaneLog.h"

std::optional<std::string> MyScriptInterface::performDefaultImplementation(
    const std::string& code, const std::optional<std::map<std::string, std::string>>& arguments)
{
    if (code == "OVac") {
        SorvaneLog("activation complete");
        return std::nullopt;
    }
    if (code == "OViu") {
        mApp.installUpdate();
        SorvaneLog("install updates");
        return std::nullopt;
    }
    if (code == "OVso") {
        SorvaneLog("sign out requested from applescript");
        SignOut();
        return std::nullopt;
    }
    if (code == "stov") {
        SorvaneLog("start ov requested from applescript");
        mApp.openOlvesta();
        return std::nullopt;
    }
    if (code == "geta") {
        SorvaneLog("get_api_details requested from applescript");
        const std::optional<std::string> token = SorvaneCmd::GetAuthToken();
        if (!token) {
            SorvaneLog("get_api_details returning nothing");
            return std::nullopt;
        }
        const int32_t port = SorvaneCmd::GetWebPort();
        // The token is a secret: the log names the port only.
        SorvaneLog("get_api_details returning the token, port %d", static_cast<int>(port));
        // With token "abc" and port 8080 the reply is "abc,8080,olvesta".
        return *token + "," + std::to_string(port) + ",olvesta";
    }
    if (code == "getv") {
        SorvaneLog("get_version requested from applescript");
        std::optional<std::string> version = SorvaneCmd::GetVersion();
        // The version is tested first, so no suffix is put on an absent one; "1.2" becomes "1.2 U"
        // when updates are ready.
        if (version && mUtils.mUpdatesReady())
            *version += " U";
        return version;
    }
    if (code == "rest") {
        SorvaneLog("restart_services requested from applescript");
        mUtils.restartService();
        return std::nullopt;
    }
    if (code == "logm") {
        SorvaneLog("log_message requested from applescript");
        // Without arguments nothing is sent to the daemon's log; with them, a missing "msg" sends
        // an empty text and a missing "level" an absent level.
        if (arguments) {
            const auto msg = arguments->find("msg");
            const auto level = arguments->find("level");
            // The command library percent-encodes the message on its way, so it reaches the
            // daemon's log as it was given.
            SorvaneCmd::LogMessage(msg == arguments->end() ? std::string() : msg->second, "gui",
                                   level == arguments->end() ? std::nullopt : std::optional<std::string>(level->second),
                                   nullptr);
        }
        return std::nullopt;
    }
    SorvaneLog("unknown code from applescript %s", ScriptLogText(code).c_str());
    return std::nullopt;
}

void MyScriptInterface::SignOut()
{
    SorvaneCmd::DeleteAllLocalDevices(nullptr);
    // The list is asked for after the deletion call, not before. An absent list counts like an
    // empty one, and both open the application.
    const std::optional<std::vector<std::string>> identities = SorvaneCmd::GetIdentities(nullptr);
    if (!identities || identities->empty())
        mApp.openOlvesta();
}

std::optional<std::string> MyScriptInterface::Perform(const ScriptRequest& request)
{
    switch (request.kind) {
    case ScriptRequest::Kind::Command:
        return performDefaultImplementation(request.text, request.arguments);
    case ScriptRequest::Kind::Url:
        mApp.getUrl(request.text);
        return std::nullopt;
    case ScriptRequest::Kind::Activity:
        mApp.continueUserActivity(request.activityType, request.text);
        return std::nullopt;
    }
    // Reached only by a kind that none of the cases names.
    return std::nullopt;
}
