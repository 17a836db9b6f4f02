/*
 * Encodes and decodes a change to a group: its name, the kind of change, a new name and the
 * members. Unlike a device update, the layout is the same for each update type, so UnPackMessage
 * reads all fields without looking at the type. CreateAndUnPack returns a finished message, or
 * null if decoding failed.
 */
#include "UpdateGroupInfo.h"

#include "Log.h"

bool UpdateGroupInfo::inited = false;

UpdateGroupInfo::UpdateGroupInfo() : UpdateMessage(mtype::UpdateGroupInfo, DomainName()) {}

UpdateGroupInfo::UpdateGroupInfo(const UpdateGroupInfo& other) = default;

// A new field must be added to this list by hand, or assigned messages will lack it.
UpdateGroupInfo& UpdateGroupInfo::operator=(const UpdateGroupInfo& other) {
    if (this == &other) return *this;
    UpdateMessage::operator=(other);
    GroupName = other.GroupName;
    UpdateType = other.UpdateType;
    mNewGroupName = other.mNewGroupName;
    info = other.info;
    return *this;
}

UpdateGroupInfo::~UpdateGroupInfo() = default;

bool UpdateGroupInfo::CheckInited() const { return inited; }

void UpdateGroupInfo::DebugPrint(std::ostream& os, const std::string& prefix) const {
    UpdateMessage::DebugPrint(os, prefix);
    os << prefix << "GroupName = " << GroupName << "\n";
    os << prefix << "UpdateType = " << UpdateTypeToStr(UpdateType) << "\n";
    os << prefix << "info:\n";
    for (const DomainName& member : info) os << prefix << "  " << static_cast<const std::string&>(member) << "\n";
}

void UpdateGroupInfo::PackMessage(Binary& b) const {
    UpdateMessage::PackMessage(b);
    b.WriteString(GroupName);
    b.WriteShort(static_cast<short>(UpdateType));
    // Written for every update type, even when empty, because the reader expects a string here
    // before the member count.
    b.WriteString(mNewGroupName);
    b.WriteUShort(static_cast<unsigned short>(info.size()));
    for (const DomainName& member : info) b.WriteString(member);
}

bool UpdateGroupInfo::UnPackMessage(Binary& b) {
    try {
        if (UpdateMessage::UnPackMessage(b)) return true;
        b.ReadString(GroupName);
        unsigned short type = 0;
        b.ReadUShort(type);
        // Casting through short brings back the sign lost by the unsigned read, so 65535 becomes
        // -1.
        UpdateType = static_cast<UpdateMessage::UpdateType>(static_cast<short>(type));
        b.ReadString(mNewGroupName);
        unsigned short n = 0;
        b.ReadUShort(n);
        info.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            b.ReadString(name);
            // The set merges equal names, so info can end up with fewer entries than the count n.
            info.insert(DomainName(name));
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdateGroupInfo::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateGroupInfo::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// On success the caller takes ownership of the message and has to delete it.
BaseMessage* UpdateGroupInfo::CreateAndUnPack(Binary& b) {
    auto* message = new UpdateGroupInfo();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
