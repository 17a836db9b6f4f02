#pragma once

// NotificationResponse (type NotificationResponse, 108): the connect server's answer to a
// NotificationCheck. Decoded and dropped unhandled.
//
// Packed: MessageHeader, senderCommonName (string), id (u32), data (string)

#include "NamedSender.h"
#include <cstdint>
#include <ostream>
#include <string>

class NotificationResponse : public NamedSender {
public:
    NotificationResponse();
    NotificationResponse(const NotificationResponse& other);
    NotificationResponse& operator=(const NotificationResponse& other);
    ~NotificationResponse() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    uint32_t id = 0;
    std::string data;
};
