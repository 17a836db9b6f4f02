#pragma once
// The commands that the user-interface application sends the desktop application: learn the web
// API's token and port, read the daemon's version, restart the daemon, sign out, write a line
// into the daemon's log, install a downloaded update, bring the user-interface application to
// the front. Runs on the main thread.

#include <map>
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "ScriptRequest.h"
#include "Utils.h"

class MyScriptInterface {
public:
    MyScriptInterface(AppDelegate& app, Utils& utils) : mApp(app), mUtils(utils) {}

    // code: the command's code, compared exactly; arguments: its evaluated arguments, absent when
    // it has none. The reply text, or absent for no result.
    std::optional<std::string> performDefaultImplementation(
        const std::string& code, const std::optional<std::map<std::string, std::string>>& arguments);

    // One request of the script socket: a command, or one of the two deep links.
    std::optional<std::string> Perform(const ScriptRequest& request);

private:
    void SignOut();

    AppDelegate& mApp;
    Utils& mUtils;
};
