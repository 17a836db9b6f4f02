/*
 * Carries a message made up of the BaseMessage part alone, so copying, packing and unpacking all
 * delegate to that class. CreateAndUnPack turns received bytes into an object or null.
 */
#include "Disconnect.h"

bool Disconnect::inited = false;

Disconnect::Disconnect() : BaseMessage(mtype::Disconnect) {}

Disconnect::Disconnect(const Disconnect& other) = default;

Disconnect& Disconnect::operator=(const Disconnect& other) {
    BaseMessage::operator=(other);
    return *this;
}

Disconnect::~Disconnect() = default;

bool Disconnect::CheckInited() const { return inited; }

void Disconnect::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "Disconnect:\n";
}

void Disconnect::PackMessage(Binary& b) const { BaseMessage::PackMessage(b); }

// Returns true on failure, not on success, so callers must read the result as an error flag.
bool Disconnect::UnPackMessage(Binary& b) {
    // A failed header read leaves the error flag set, which the check below reports.
    BaseMessage::UnPackMessage(b);
    if (b.GetError()) {
        logger.Write(Log::ERR, "Disconnect::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller owns the returned object and must delete it; a failed UnPack frees it here and gives
// null.
BaseMessage* Disconnect::CreateAndUnPack(Binary& b) {
    auto* message = new Disconnect();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
