/*
 * Packs a user's details and device list, leaving the form of each device to
 * DeviceInfoWeb::PackJSON.
 */
#include "DevicesReply.h"

#include <cjson/cJSON.h>

DevicesReply::DevicesReply(const std::string& user) : DevicesReply(mtype::DevicesReply, user) {}

// Lets a derived reply carry another message type; the inherited PackJSON still writes
// DEVICESREPLY.
DevicesReply::DevicesReply(mtype::MessageType type, const std::string& user) : WebMessage(type), name(user) {}

void DevicesReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("DEVICESREPLY");
    cJSON_AddStringToObject(object, "name", name.c_str());
    cJSON_AddStringToObject(object, "firstName", firstName.c_str());
    cJSON_AddStringToObject(object, "lastName", lastName.c_str());
    cJSON_AddStringToObject(object, "email", email.c_str());
    cJSON_AddStringToObject(object, "iconUrl", iconUrl.c_str());
    if (!localDevice.name.empty()) cJSON_AddItemToObject(object, "localDevice", localDevice.PackJSON());
    cJSON* list = cJSON_AddArrayToObject(object, "devices");
    // The label decides just the order; the name written is the device's own.
    for (const auto& [label, device] : devices) cJSON_AddItemToArray(list, device.PackJSON());
    PrintJSON(object, out);
}
