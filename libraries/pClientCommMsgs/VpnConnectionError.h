#pragma once

// VpnConnectionError (type VpnConnectionError, 88): a link attempt failed; addressed to the
// calling client. This system sends it only with TunnelLimit, from the called side.
//
// Packed after the MessageHeader:
//   senderCommonName (string, NamedSender)
//   requesterName (string), peerName (string)
//   errorCode (s16)
//   uuid (16 raw bytes; absent in old senders: all zero)

#include <ostream>
#include <string>

#include "NamedSender.h"
#include "UUID.h"

class VpnConnectionError : public NamedSender {
public:
    enum ErrorCode : short {
        NoError = 0,
        NameNotFound = 1,
        NameOffline = 2,
        NameBlocked = 3,
        SystemError = 4,
        InvalidReply = 5,
        TunnelLimit = 6,
        Blocked = 7,
        PeerBlocked = 8,
        VerificationFailure = 9,
    };

    VpnConnectionError(const tav::UUID& uuid, const std::string& senderCommonName, const std::string& requesterName,
                       const std::string& peerName, short errorCode);
    // Empty, for the decoder: code NoError and a fresh uuid.
    VpnConnectionError();
    VpnConnectionError(const VpnConnectionError& other);
    VpnConnectionError& operator=(const VpnConnectionError& other);
    ~VpnConnectionError() override;

    // The code's name; "UnknownCode(<n>)" for any other value.
    static std::string GetErrorCodeStr(ErrorCode code);
    std::string GetErrorCodeStr() const;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string requesterName;
    std::string peerName;
    ErrorCode errorCode = NoError;
    tav::UUID uuid;
};
