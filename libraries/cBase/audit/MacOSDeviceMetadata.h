#pragma once
// The device-metadata collector of this system: OS and hardware facts by sysctl item name,
// posture flags from the posture probes (MacOSDevice).

#include <string>

#include "DeviceMetadata.h"

class MacOSDeviceMetadata : public DeviceMetadata {
public:
    static constexpr const char* kPlatform = "macos";
    static constexpr const char* kOsName = "MacOS";
    // The first three letters of the desktop application's name, as they stand in its path.
    static constexpr const char* kDesktopAppPrefix = "Olv";
    static constexpr std::size_t kSysCtlBufferSize = 255;

    MacOSDeviceMetadata() = default;
    ~MacOSDeviceMetadata() override;
    // Runs the posture tools: up to minutes when an update check runs; call it on a worker.
    void CollectMetadata() override;

    // A text item: at most 255 bytes, up to the first NUL. Empty after an ERR line on failure.
    std::string GetSysCtlItem(std::string const& name) const;
    // An integer item; 0 after an ERR line on failure.
    int GetSysCtlItemAsInt(std::string const& name) const;
};
