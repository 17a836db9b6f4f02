#pragma once

// NamePairMsg (type NamePairMsg): a generic carrier of a sender and a recipient name, each packed
// as a NUL-terminated string after the MessageHeader. Made by the factory only.

#include <string>

#include "BaseMessage.h"

class NamePairMsg : public BaseMessage {
public:
    NamePairMsg();
    NamePairMsg(const NamePairMsg& other);
    NamePairMsg& operator=(const NamePairMsg& other);
    ~NamePairMsg() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string mSender;
    std::string mRecipient;
};
