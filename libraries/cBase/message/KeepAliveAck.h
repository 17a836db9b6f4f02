#pragma once

// KeepAliveAck (type KeepAliveAck): a secure link's answer to a KeepAlive. After the
// MessageHeader: a time (TimeClass packed form), 0 unless set.

#include "BaseMessage.h"
#include "TimeClass.h"

class KeepAliveAck : public BaseMessage {
public:
    KeepAliveAck();
    KeepAliveAck(const KeepAliveAck& other);
    KeepAliveAck& operator=(const KeepAliveAck& other);
    ~KeepAliveAck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    TimeClass mTime;
};
