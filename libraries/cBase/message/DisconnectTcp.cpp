/*
 * Handles a message whose type tag, set in the constructor, is all it adds to BaseMessage; the
 * pack, unpack and copy steps therefore forward to the base. CreateAndUnPack is the entry for
 * received bytes.
 */
#include "DisconnectTcp.h"

bool DisconnectTcp::inited = false;

DisconnectTcp::DisconnectTcp() : BaseMessage(mtype::DisconnectTcp) {}

DisconnectTcp::DisconnectTcp(const DisconnectTcp& other) = default;

DisconnectTcp& DisconnectTcp::operator=(const DisconnectTcp& other) {
    BaseMessage::operator=(other);
    return *this;
}

DisconnectTcp::~DisconnectTcp() = default;

bool DisconnectTcp::CheckInited() const { return inited; }

void DisconnectTcp::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "DisconnectTcp:\n";
}

void DisconnectTcp::PackMessage(Binary& b) const { BaseMessage::PackMessage(b); }

// True means the read failed; false means the message is usable.
bool DisconnectTcp::UnPackMessage(Binary& b) {
    // A failed header read leaves the error flag set, which the check below reports.
    BaseMessage::UnPackMessage(b);
    if (b.GetError()) {
        logger.Write(Log::ERR, "DisconnectTcp::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Success passes ownership to the caller. After a failed UnPack the half-read object is deleted,
// so the caller has nothing to free.
BaseMessage* DisconnectTcp::CreateAndUnPack(Binary& b) {
    auto* message = new DisconnectTcp();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
