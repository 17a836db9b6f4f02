#pragma once

// EchoReply (type EchoReply): the answer to an EchoRequest. No fields after the MessageHeader.

#include "BaseMessage.h"

class EchoReply : public BaseMessage {
public:
    EchoReply();
    EchoReply(const EchoReply& other);
    EchoReply& operator=(const EchoReply& other);
    ~EchoReply() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    // The result of this class's registration in the program's static set-up.
    static bool inited;
};
