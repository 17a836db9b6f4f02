/*
 * Encodes and decodes one change to a device record, on top of the common UpdateMessage part. The
 * update type decides the layout: PackMessage leaves the record out for REMOVE, and UnPackMessage
 * must have read the type before it can tell whether a record follows. CreateAndUnPack wraps
 * decoding and returns null on failure.
 */
#include "UpdateDeviceInfo.h"

#include "Log.h"

bool UpdateDeviceInfo::inited = false;

UpdateDeviceInfo::UpdateDeviceInfo() : UpdateMessage(mtype::UpdateDeviceInfo, DomainName()) {}

UpdateDeviceInfo::UpdateDeviceInfo(const DomainName& senderName, const std::string& deviceName,
                                   UpdateMessage::UpdateType type, const DeviceInfo& info)
    : UpdateMessage(mtype::UpdateDeviceInfo, senderName), DeviceName(deviceName), UpdateType(type), mDeviceInfo(info) {}

UpdateDeviceInfo::UpdateDeviceInfo(const UpdateDeviceInfo& other) = default;

UpdateDeviceInfo& UpdateDeviceInfo::operator=(const UpdateDeviceInfo& other) {
    if (this == &other) return *this;
    UpdateMessage::operator=(other);
    DeviceName = other.DeviceName;
    UpdateType = other.UpdateType;
    mDeviceInfo = other.mDeviceInfo;
    return *this;
}

UpdateDeviceInfo::~UpdateDeviceInfo() = default;

bool UpdateDeviceInfo::CheckInited() const { return inited; }

void UpdateDeviceInfo::DebugPrint(std::ostream& os, const std::string& prefix) const {
    UpdateMessage::DebugPrint(os, prefix);
    os << prefix << "DeviceName = " << DeviceName << "\n";
    os << prefix << "UpdateType = " << UpdateTypeToStr(UpdateType) << "\n";
    // mDeviceInfo is const inside this method, so printing works on a copy that is not.
    DeviceInfo copy(mDeviceInfo);
    copy.DebugPrint(os, prefix);
}

void UpdateDeviceInfo::PackMessage(Binary& b) const {
    UpdateMessage::PackMessage(b);
    b.WriteString(DeviceName);
    b.WriteShort(static_cast<short>(UpdateType));
    // A removal needs only the device name. UnPackMessage makes the same test, and if the two
    // differed the reader would expect a record that is not there, or leave one unread.
    if (UpdateType != UpdateMessage::REMOVE) mDeviceInfo.Pack(b);
}

bool UpdateDeviceInfo::UnPackMessage(Binary& b) {
    try {
        if (UpdateMessage::UnPackMessage(b)) return true;
        b.ReadString(DeviceName);
        unsigned short type = 0;
        b.ReadUShort(type);
        // The value was written as a signed short but is read unsigned; the inner cast restores
        // the sign. For example, -1 arrives as 65535 and becomes -1 again.
        UpdateType = static_cast<UpdateMessage::UpdateType>(static_cast<short>(type));
        // For REMOVE the unpack call is skipped and mDeviceInfo keeps what it held, which is a
        // default record in a new message.
        if (UpdateType != UpdateMessage::REMOVE && mDeviceInfo.UnPack(b)) throw Binary::Exception();
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "UpdateDeviceInfo::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateDeviceInfo::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* UpdateDeviceInfo::CreateAndUnPack(Binary& b) {
    auto* message = new UpdateDeviceInfo();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
