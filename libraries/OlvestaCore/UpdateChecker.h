#pragma once
// What the desktop application asks of its updater: the periodic check, its interval and the
// installation of a verified update. The updater sets itself on the application delegate; until
// one is set the update timer only logs that no updater is installed.

#include <cstdint>

class UpdateChecker {
public:
    virtual ~UpdateChecker() = default;
    // Fetches the feed and downloads and verifies the package. Runs on a worker thread and may
    // take as long as the downloads; never two at once. True when a verified update waits.
    virtual bool checkForUpdates() = 0;
    // Seconds until the next check after a check that answered false.
    virtual uint32_t sUpdateInterval() = 0;
    // Installs the verified update (menu "Install updates..." and the script command "OViu").
    // Called on the main thread.
    virtual void installUpdate() = 0;
};
