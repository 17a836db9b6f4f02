#pragma once

// RelayAt (type RelayAt, 10): the relay's answer to a RequestRelay, over TCP: where it serves
// the link. Unsigned. This system only receives it.
//
// Packed after the MessageHeader:
//   remoteCommonName (string), remoteCookie (u32), requesterCommonName (string),
//   requesterCookie (u32), relayCookie (u32), relayAddress (IPAddr), relayTcpPort (u16),
//   relayUdpPort (u16), newUdpRelayPort (u16; absent from older relays: 0)

#include <cstdint>
#include <ostream>
#include <string>

#include "BaseMessage.h"
#include "IPAddr.h"

class RelayAt : public BaseMessage {
public:
    RelayAt();
    RelayAt(const RelayAt& other);
    RelayAt& operator=(const RelayAt& other);
    ~RelayAt() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string requesterCommonName;
    uint32_t requesterCookie = 0;
    std::string remoteCommonName;
    uint32_t remoteCookie = 0;
    uint32_t relayCookie = 0;
    tav::IPAddr relayAddress;
    unsigned short relayTcpPort = 0;
    unsigned short relayUdpPort = 0;
    unsigned short newUdpRelayPort = 0;
};
