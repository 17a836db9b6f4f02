#pragma once

// UpdateGroupInfo (type 77, base UpdateMessage), connect server to client: a group of the
// user's domain.
//
// Packed after the UpdateMessage part: GroupName (string), UpdateType (i16), mNewGroupName
// (string, used with RENAME), u16 n and n member names (strings, in set order).

#include <ostream>
#include <set>
#include <string>

#include "DomainName.h"
#include "UpdateMessage.h"

class UpdateGroupInfo : public UpdateMessage {
public:
    UpdateGroupInfo();
    UpdateGroupInfo(const UpdateGroupInfo& other);
    UpdateGroupInfo& operator=(const UpdateGroupInfo& other);
    ~UpdateGroupInfo() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string GroupName;
    UpdateMessage::UpdateType UpdateType = UpdateMessage::ADD;
    std::string mNewGroupName;
    std::set<DomainName> info;
};
