/*
 * Handles the leading part that the update messages share: time stamp, destination user and error
 * flag. Derived classes call PackMessage and UnPackMessage here before touching their own fields,
 * so this code must leave the read position exactly at the end of the shared part. UnPackMessage
 * understands two layouts and picks one by the buffer's version.
 */
#include "UpdateMessage.h"

namespace {

// The last sender version whose updates carry the old extras instead of time and destination.
constexpr unsigned short kLastVersionWithoutTimeStamp = 1;

}  // namespace

UpdateMessage::UpdateMessage(mtype::MessageType type, const DomainName& senderName)
    : NamedSender(type, senderName) {}

// Fields are listed by hand here and in operator=, so a new one must be added to both.
UpdateMessage::UpdateMessage(const UpdateMessage& other)
    : NamedSender(other),
      mTimeStamp(other.mTimeStamp),
      mUserDestination(other.mUserDestination),
      error(other.error) {}

UpdateMessage& UpdateMessage::operator=(const UpdateMessage& other) {
    NamedSender::operator=(other);
    mTimeStamp = other.mTimeStamp;
    mUserDestination = other.mUserDestination;
    error = other.error;
    return *this;
}

UpdateMessage::~UpdateMessage() = default;

void UpdateMessage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class UpdateMessage >>\n";
    os << prefix << "mUserDestination = " << static_cast<const std::string&>(mUserDestination) << "\n";
    os << prefix << "error = " << (error ? "true" : "false") << "\n";
    os << prefix << "mTimeStamp = " << mTimeStamp.GetDateTime(false) << "\n";
}

// Writes the newer layout only. The reader takes the matching path when the buffer's version is
// above 1.
void UpdateMessage::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    mTimeStamp.Pack(b);
    b.WriteString(mUserDestination);
    b.WriteBool(error);
}

bool UpdateMessage::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        // A block without a header is read in the oldest layout.
        const bool oldLayout = b.GetData() == nullptr || b.GetVersion() <= kLastVersionWithoutTimeStamp;
        // Version 1 and a buffer without data take the old path; version 2 and up take this one.
        if (!oldLayout) {
            if (mTimeStamp.UnPack(b)) return true;
            std::string destination;
            b.ReadString(destination);
            mUserDestination = destination;
        } else {
            // Old senders put a 32-bit value where the time and destination now stand. It is read
            // only to reach the error flag, and mTimeStamp and mUserDestination keep their values.
            unsigned int dropped = 0;
            b.ReadULong(dropped);
        }
        b.ReadBool(error);
        // In the old layout a block follows when the error flag is set. It is read and dropped so
        // that the derived class starts at its own first field.
        if (oldLayout && error) {
            Binary dropped;
            b.ReadBinary(dropped);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdateMessage::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateMessage::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Decoded types are not range-checked by the derived classes, so an unknown one can arrive here
// and gives an empty string.
std::string UpdateMessage::UpdateTypeToStr(UpdateType type) const {
    switch (type) {
        case ADD: return "ADD";
        case MODIFY: return "MODIFY";
        case REMOVE: return "REMOVE";
        case RENAME: return "RENAME";
        case REPLACE: return "REPLACE";
        case _ERROR: return "_ERROR";
        case ADD_FROM_REGISTRAR: return "ADD_FROM_REGISTRAR";
    }
    return {};
}
