#pragma once

// KeepAlive (type KeepAlive): sent on a formed connection and periodically on secure links (value
// 0), and with a random value by the relay-latency probe. After the MessageHeader: the send time
// (TimeClass packed form; two 32-bit values from senders older than version 8) and a u32 value,
// always written, read only from senders of version 1.5 or later.

#include "BaseMessage.h"
#include "TimeClass.h"

class KeepAlive : public BaseMessage {
public:
    // Send time now.
    explicit KeepAlive(unsigned int value);
    KeepAlive(const KeepAlive& other);
    KeepAlive& operator=(const KeepAlive& other);
    ~KeepAlive() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    TimeClass mSendTime;
    unsigned int mValue = 0;
};
