#pragma once

// UpdatePeerPolicy (type 75, base UpdateMessage), both ways between the client and its connect
// server: peers added to or removed from a user's reachable set.
//
// Packed after the UpdateMessage part: UpdateType (i16), u16 n and n peer names (strings, in set
// order), Sever2Server (bool; absent from some senders: false).

#include <ostream>
#include <set>
#include <string>

#include "SecureName.h"
#include "UpdateMessage.h"

class UpdatePeerPolicy : public UpdateMessage {
public:
    UpdatePeerPolicy();
    UpdatePeerPolicy(const DomainName& senderName, const SecureName& peer, UpdateMessage::UpdateType type);
    UpdatePeerPolicy(const DomainName& senderName, const std::set<SecureName>& peers, UpdateMessage::UpdateType type);
    UpdatePeerPolicy(const UpdatePeerPolicy& other);
    UpdatePeerPolicy& operator=(const UpdatePeerPolicy& other);
    ~UpdatePeerPolicy() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    UpdateMessage::UpdateType UpdateType = UpdateMessage::ADD;
    std::set<SecureName> MyPeers;
    bool Sever2Server = false;
};
