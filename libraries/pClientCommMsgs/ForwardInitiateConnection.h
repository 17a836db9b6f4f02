#pragma once

// ForwardInitiateConnection (type ForwardInitiateConnection, 4): the connect server hands a
// caller's signed InitiateConnection to the called client, with the caller's packet source
// address as the server saw it. The embedded request goes through the same signature, field
// and signer tests as a directly received one. This system only receives it.
//
// Packed after the MessageHeader:
//   packetSourceAddress (IPAddr)
//   the embedded request's signed block, whole (block header included)

#include <ostream>
#include <string>

#include "BaseMessage.h"
#include "Binary.h"
#include "IPAddr.h"
#include "InitiateConnection.h"

class ForwardInitiateConnection : public BaseMessage {
public:
    ForwardInitiateConnection();
    ForwardInitiateConnection(const ForwardInitiateConnection& other);
    ForwardInitiateConnection& operator=(const ForwardInitiateConnection& other);
    ~ForwardInitiateConnection() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    tav::IPAddr packetSourceAddress;
    // The embedded request, decoded, and the block it was decoded from.
    InitiateConnection initiateConnectionMssg;
    Binary initiateConnectionBlock;
};
