#pragma once
// SYSTEMSTATUSREPLY (814): the state of the service.
//
// JSON (no "ver", no "error"): "m", "updatesReady", "time", "status" (the overall colour),
// "connectServer", "relayServer", "version", "startupStatus", "runningTime", "sTlds",
// "developer", "updateChannel", "wireguard", "activateNameState", "logLevel", "groupLogging",
// and "upgradeRequired" only while the software version is refused.

#include <map>
#include <string>

#include "TimeClass.h"
#include "WebMessage.h"

class SystemStatusReply : public WebMessage {
public:
    enum Status : int { GREEN = 0, YELLOW = 1, RED = 2, GRAY = 3 };

    SystemStatusReply();
    void PackJSON(std::string& out) const override;

    // "RED" when either status is RED, else "YELLOW" when either is YELLOW, else "GREEN".
    std::string GetSystemStatus() const;
    // "GREEN", "YELLOW", "RED" or "GRAY"; empty for any other value.
    static std::string StatusToStr(int status);

    // Where the reply learns that the connect server refused this software version: the source
    // answers the text to show, empty while the version is accepted. None is set until the
    // owner of that state installs one.
    using UpgradeSource = std::string (*)();
    static void SetUpgradeSource(UpgradeSource source);

    Status connectServer = RED;
    Status relayServer = RED;
    bool updatesReady = false;
    bool developer = false;
    std::string version;
    std::string startupStatus;
    std::string runningTime;
    std::map<int, unsigned int> groupLogging;
    TimeClass time;
    std::string updateChannel;
    bool wireguard = false;
};
