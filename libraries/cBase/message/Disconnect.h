#pragma once

// Disconnect (type Disconnect): asks the peer or server to drop the connection. No fields after the MessageHeader.

#include "BaseMessage.h"

class Disconnect : public BaseMessage {
public:
    Disconnect();
    Disconnect(const Disconnect& other);
    Disconnect& operator=(const Disconnect& other);
    ~Disconnect() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    // The result of this class's registration in the program's static set-up.
    static bool inited;
};
