#pragma once

// UpdateDeviceInfo (type 76, base UpdateMessage), both ways: one device record of the account.
//
// Packed after the UpdateMessage part: DeviceName (string), UpdateType (i16), then, unless the
// type is REMOVE, the device record (DeviceInfo).

#include <ostream>
#include <string>

#include "DeviceInfo.h"
#include "UpdateMessage.h"

class UpdateDeviceInfo : public UpdateMessage {
public:
    UpdateDeviceInfo();
    UpdateDeviceInfo(const DomainName& senderName, const std::string& deviceName, UpdateMessage::UpdateType type,
                     const DeviceInfo& info);
    UpdateDeviceInfo(const UpdateDeviceInfo& other);
    UpdateDeviceInfo& operator=(const UpdateDeviceInfo& other);
    ~UpdateDeviceInfo() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string DeviceName;
    UpdateMessage::UpdateType UpdateType = UpdateMessage::ADD;
    DeviceInfo mDeviceInfo;
};
