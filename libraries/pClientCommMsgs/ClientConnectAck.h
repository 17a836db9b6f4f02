#pragma once

// ClientConnectAck (type ClientConnectAck, 50): the connect server's answer to a ClientConnect.
// The client only receives it.
//
// Packed after the MessageHeader:
//   senderCommonName (string)        the connect server's name
//   mReplyCode (i16)                 ReplyCode
//   mSourceAddress (IPAddr)          the device's address as the server sees it
//   mReconnectDestination            IpDestination: address, u16 port, u8 protocol, host name
//   mCacheTimeToLive (u32, seconds)  absent in old servers: 3600
//   mNameBlocked (bool)              absent in old servers: false
//   names (u16 count, strings)       the names logged in (code 0) or revoked (code 3)

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "IPAddr.h"
#include "IpDestination.h"
#include "NamedSender.h"
#include "SecureName.h"

class ClientConnectAck : public NamedSender {
public:
    enum ReplyCode : short {
        CONNECTED = 0,
        RECONNECT = 1,
        VERSION_ERROR = 2,
        NAME_REVOKED = 3,
        CONNECT_ERROR = 4,
        DATABASE_ERROR = 5,
        NAME_BLOCK = 6,
    };

    // The cache time-to-live of a reply that leaves it out.
    static constexpr uint32_t kDefaultCacheTimeToLive = 3600;

    // Empty, for the decoder: code 0, IPv4 0.0.0.0, no destination, time-to-live 0.
    ClientConnectAck();
    ClientConnectAck(const ClientConnectAck& other);
    ClientConnectAck& operator=(const ClientConnectAck& other);
    ~ClientConnectAck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    // The text of a reply code; "Undefined" for any value below 0 or above 5.
    static std::string GetReplyCodeStr(ReplyCode code);
    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    ReplyCode mReplyCode = CONNECTED;
    tav::IPAddr mSourceAddress;
    IpDestination mReconnectDestination;
    uint32_t mCacheTimeToLive = 0;
    bool mNameBlocked = false;
    std::set<SecureName> names;

private:
    // The fields that later servers appended, each read only when the block still holds it.
    void ReadAppendedFields(Binary& b);
};
