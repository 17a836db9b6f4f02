#pragma once

// NullMsg (type NullMsg): an empty message sent by a socket that has been quiet. No fields after the MessageHeader.

#include "BaseMessage.h"

class NullMsg : public BaseMessage {
public:
    NullMsg();
    NullMsg(const NullMsg& other);
    NullMsg& operator=(const NullMsg& other);
    ~NullMsg() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    // The result of this class's registration in the program's static set-up.
    static bool inited;
};
