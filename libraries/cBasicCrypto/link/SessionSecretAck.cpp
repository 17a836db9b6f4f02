/*
 * Carries a single slot index between an object and its message bytes, after the BaseMessage part.
 * CreateAndUnPack builds a message with index 0 and lets unpacking overwrite it.
 */
#include "SessionSecretAck.h"

bool SessionSecretAck::inited = false;

SessionSecretAck::SessionSecretAck(unsigned short index) : BaseMessage(mtype::SessionSecretAck), cypherIndex(index) {}

SessionSecretAck::SessionSecretAck(const SessionSecretAck& other) = default;

SessionSecretAck& SessionSecretAck::operator=(const SessionSecretAck& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    cypherIndex = other.cypherIndex;
    return *this;
}

SessionSecretAck::~SessionSecretAck() = default;

bool SessionSecretAck::CheckInited() const { return inited; }

void SessionSecretAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "cypherIndex = " << cypherIndex << "\n";
}

void SessionSecretAck::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteUShort(cypherIndex);
}

// Returns true on failure, whether the base part fails, a read throws or the buffer's error flag
// is set; cypherIndex counts only after false.
bool SessionSecretAck::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadUShort(cypherIndex);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SessionSecretAck::UnPackMessage");
        return true;
    }
    return b.GetError();
}

BaseMessage* SessionSecretAck::CreateAndUnPack(Binary& b) {
    auto* message = new SessionSecretAck(0);
    // A message that failed to unpack is deleted here, so the caller gets either null or a
    // complete object it must delete.
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
