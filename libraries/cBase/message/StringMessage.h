#pragma once

// StringMessage (type StringMessage): a generic carrier of one text, packed as a NUL-terminated
// string after the MessageHeader. Made by the factory only.

#include <string>

#include "BaseMessage.h"

class StringMessage : public BaseMessage {
public:
    StringMessage();
    StringMessage(const StringMessage& other);
    StringMessage& operator=(const StringMessage& other);
    ~StringMessage() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string mText;
};
