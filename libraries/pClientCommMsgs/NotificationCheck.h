#pragma once

// NotificationCheck (type NotificationCheck, 107): the device polls its connect server for
// notifications.
//
// Packed: MessageHeader, senderCommonName (string), last (u32: the last notification seen),
//   mFixedValue (u16), mDeveloper (bool). The last two are read only while bytes remain: with
//   nothing after `last` they are 0 and false; with only mFixedValue, mDeveloper keeps its value.

#include <cstdint>
#include <ostream>
#include <string>

#include "NamedSender.h"

class NotificationCheck : public NamedSender {
public:
    static constexpr unsigned short kFixedValue = 5;

    // last 0, mFixedValue 5, mDeveloper from the setting "Developer" (above 0).
    explicit NotificationCheck(const std::string& senderName);
    NotificationCheck();
    NotificationCheck(const NotificationCheck& other);
    NotificationCheck& operator=(const NotificationCheck& other);
    ~NotificationCheck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    uint32_t last = 0;
    unsigned short mFixedValue = 0;
    bool mDeveloper = false;
};
