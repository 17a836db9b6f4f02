#pragma once
// One device as the web API lists it: its name and whether it is hidden.

#include <ostream>
#include <string>

struct cJSON;

namespace tav {

class DeviceInfoWeb {
public:
    DeviceInfoWeb() = default;
    DeviceInfoWeb(const std::string& deviceName, bool hidden) : name(deviceName), isHidden(hidden) {}
    virtual ~DeviceInfoWeb() = default;

    // A new object {"name", "isHidden"}, owned by the caller.
    cJSON* PackJSON() const;
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    std::string name;
    bool isHidden = false;
};

}  // namespace tav
