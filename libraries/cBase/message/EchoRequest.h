#pragma once

// EchoRequest (type EchoRequest): a UDP access probe; answered with an EchoReply. No fields after the MessageHeader.

#include "BaseMessage.h"

class EchoRequest : public BaseMessage {
public:
    EchoRequest();
    EchoRequest(const EchoRequest& other);
    EchoRequest& operator=(const EchoRequest& other);
    ~EchoRequest() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    // The result of this class's registration in the program's static set-up.
    static bool inited;
};
