#pragma once

// DeviceUpdate (type DeviceUpdate, 93): the connect server's word on one device's services and
// location. Decoded and dropped unhandled.
//
// Packed: MessageHeader, senderCommonName (string), code (u16), services (Services::Pack),
//   mLocation (Geolocation::Pack)

#include <cstdint>
#include <ostream>
#include <string>

#include "Geolocation.h"
#include "NamedSender.h"
#include "Services.h"

class DeviceUpdate : public NamedSender {
public:
    DeviceUpdate();
    DeviceUpdate(const DeviceUpdate& other);
    DeviceUpdate& operator=(const DeviceUpdate& other);
    ~DeviceUpdate() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    uint16_t code = 0;
    Services services;
    Geolocation mLocation;
};
