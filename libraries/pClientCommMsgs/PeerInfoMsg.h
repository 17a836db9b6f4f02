#pragma once

// PeerInfoMsg (type PeerInfoMsg, 91): a peer user's card from the connect server, for one of
// this device's identities. Client services hand it to that identity.
//
// Packed: MessageHeader, senderCommonName (string), to (secure name as a string),
//   peer (domain name as a string), mPeerUserInfo (PeerUserInfo::Pack)

#include <ostream>
#include <string>

#include "DomainName.h"
#include "NamedSender.h"
#include "PeerUserInfo.h"
#include "SecureName.h"

class PeerInfoMsg : public NamedSender {
public:
    PeerInfoMsg();
    PeerInfoMsg(const PeerInfoMsg& other);
    PeerInfoMsg& operator=(const PeerInfoMsg& other);
    ~PeerInfoMsg() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName to;
    DomainName peer;
    PeerUserInfo mPeerUserInfo;
};
