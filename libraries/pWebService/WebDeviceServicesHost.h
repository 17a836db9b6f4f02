#pragma once
// The daemon's client-services host: the device's host with the local web API behind the
// service host's start and stop hooks (client services' StartPreTavSvcs and StopServices).

#include "DeviceServicesHost.h"

class WebDeviceServicesHost : public DeviceServicesHost {
public:
    // Registers the process-wide instance in place of the plain device host (after
    // DeviceServicesHost::InstallDeviceHooks).
    static void Install();

    // Creates the web service on first use, which starts it.
    void StartWebService() override;
    // Stops the web service; its configuration is cleared and nothing starts it again.
    void StopWebService() override;
};
