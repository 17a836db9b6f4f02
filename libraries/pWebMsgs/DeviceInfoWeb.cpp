/*
 * Renders a device as a cJSON object for list replies to attach, and as a debug line that leaves
 * out isHidden.
 */
#include "DeviceInfoWeb.h"

#include <cjson/cJSON.h>

namespace tav {

cJSON* DeviceInfoWeb::PackJSON() const {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "name", name.c_str());
    cJSON_AddBoolToObject(object, "isHidden", isHidden);
    return object;
}

void DeviceInfoWeb::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "name = " << name << "\n";
}

}  // namespace tav
