#pragma once

// SystemMail (type SystemMail, 110): a mail from the connect server to one identity. Decoded
// and dropped unhandled.
//
// Packed: MessageHeader, senderCommonName (string), to (secure name as a string),
//   date (TimeClass::Pack), subject (string), body (string)

#include <ostream>
#include <string>

#include "NamedSender.h"
#include "SecureName.h"
#include "TimeClass.h"

class SystemMail : public NamedSender {
public:
    SystemMail();
    SystemMail(const SystemMail& other);
    SystemMail& operator=(const SystemMail& other);
    ~SystemMail() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName to;
    TimeClass date;
    std::string subject;
    std::string body;
};
