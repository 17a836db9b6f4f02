#pragma once
// DEVICESREPLY (803): the devices of the account's own user or of a peer user.
//
// "name" names the user asked about on the way in (empty: the account's own user) and the user
// on the way out. JSON after the envelope: "name", "firstName", "lastName", "email", "iconUrl",
// "localDevice" (only when its name is not empty), "devices" (array in name order).

#include <map>
#include <string>

#include "DeviceInfoWeb.h"
#include "WebMessage.h"

class DevicesReply : public WebMessage {
public:
    explicit DevicesReply(const std::string& user = std::string());
    DevicesReply(const DevicesReply& other) = default;
    DevicesReply& operator=(const DevicesReply& other) = default;
    void PackJSON(std::string& out) const override;

    std::string name;
    std::string firstName;
    std::string lastName;
    std::string email;
    std::string iconUrl;
    tav::DeviceInfoWeb localDevice;
    // Device label -> device, in byte order of the labels.
    std::map<std::string, tav::DeviceInfoWeb> devices;

protected:
    DevicesReply(mtype::MessageType type, const std::string& user);
};
