#pragma once
// SessionSecretAck (type SessionSecretAck): the peer holds the data-channel key of one slot.
// After the MessageHeader: u16 cypherIndex.

#include "BaseMessage.h"

class SessionSecretAck : public BaseMessage {
public:
    explicit SessionSecretAck(unsigned short index);
    SessionSecretAck(const SessionSecretAck& other);
    SessionSecretAck& operator=(const SessionSecretAck& other);
    ~SessionSecretAck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    unsigned short cypherIndex = 0;
};
