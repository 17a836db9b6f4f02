/*
 * Carries one time value after the BaseMessage part, written and read in that order.
 * CreateAndUnPack makes an object from received bytes and gives it to the caller, or gives null.
 */
#include "KeepAliveAck.h"

bool KeepAliveAck::inited = false;

KeepAliveAck::KeepAliveAck() : BaseMessage(mtype::KeepAliveAck) {}

KeepAliveAck::KeepAliveAck(const KeepAliveAck& other) = default;

KeepAliveAck& KeepAliveAck::operator=(const KeepAliveAck& other) {
    BaseMessage::operator=(other);
    mTime = other.mTime;
    return *this;
}

KeepAliveAck::~KeepAliveAck() = default;

bool KeepAliveAck::CheckInited() const { return inited; }

void KeepAliveAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "KeepAliveAck:\n";
}

void KeepAliveAck::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    mTime.Pack(b);
}

bool KeepAliveAck::UnPackMessage(Binary& b) {
    // A failed header read leaves the error flag set, which the check below reports.
    BaseMessage::UnPackMessage(b);
    // This runs even after a failed header read; the single check below covers both steps, and
    // mTime must not be used when the result is true.
    mTime.UnPack(b);
    if (b.GetError()) {
        // The same text as KeepAlive's.
        logger.Write(Log::ERR, "KeepAlive::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Deleting on failure keeps a partly filled message from reaching the caller.
BaseMessage* KeepAliveAck::CreateAndUnPack(Binary& b) {
    auto* message = new KeepAliveAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
