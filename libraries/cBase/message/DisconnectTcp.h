#pragma once

// DisconnectTcp (type DisconnectTcp): asks the peer to close the TCP path of a VPN link. No fields after the MessageHeader.

#include "BaseMessage.h"

class DisconnectTcp : public BaseMessage {
public:
    DisconnectTcp();
    DisconnectTcp(const DisconnectTcp& other);
    DisconnectTcp& operator=(const DisconnectTcp& other);
    ~DisconnectTcp() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    // The result of this class's registration in the program's static set-up.
    static bool inited;
};
