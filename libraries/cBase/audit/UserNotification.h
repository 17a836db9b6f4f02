#pragma once
// The modal system dialog that tells the user this device has been blocked by the account's
// administrator: an AppleScript `display dialog` started through osascript, in English or
// Japanese by the "Language" setting. The caller never waits for the dialog.

#include <string>

class UserNotification {
public:
    UserNotification() = delete;

    static constexpr const char* kOsascript = "/usr/bin/osascript";
    static constexpr const char* kIconFile = "/AppIcon.icns";

    // Builds the dialog's command line and starts it in a process of its own; returns once the
    // dialog program was started (or could not be), never waiting for the user.
    static void ShowBlockedNotification();

    // The command line for the language setting's value (already lower-cased) and the install
    // folder: exposed for the log line and for tests.
    static std::string BuildCommand(const std::string& language, const std::string& installPath);
};
