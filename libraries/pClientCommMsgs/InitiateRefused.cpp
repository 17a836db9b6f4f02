/*
 * Packs and unpacks a refusal, which is a plain BaseMessage with no signature, holding a name and
 * a cookie in that order.
 */
#include "InitiateRefused.h"

#include "Log.h"

bool InitiateRefused::inited = false;

InitiateRefused::InitiateRefused() : BaseMessage(mtype::InitiateRefused) {}

InitiateRefused::InitiateRefused(const InitiateRefused& other) = default;

// Base fields first, then the two own fields; a field added later must be copied here too.
InitiateRefused& InitiateRefused::operator=(const InitiateRefused& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    yourCommonName = other.yourCommonName;
    yourCookie = other.yourCookie;
    return *this;
}

InitiateRefused::~InitiateRefused() = default;

bool InitiateRefused::CheckInited() const { return inited; }

void InitiateRefused::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class InitiateRefused >>\n";
    os << prefix << "yourCommonName = " << yourCommonName << "\n";
    os << prefix << "yourCookie = " << yourCookie << "\n";
}

void InitiateRefused::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteString(yourCommonName);
    b.WriteULong(yourCookie);
}

// Returns true on failure. The base call is inside the try block, so a Binary exception raised
// while it reads is also logged and turned into a failure result.
bool InitiateRefused::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadString(yourCommonName);
        b.ReadULong(yourCookie);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in InitiateRefused::UnPackMessage");
        return true;
    }
    // Catches read errors that were recorded in the buffer without an exception.
    if (b.GetError()) {
        logger.Write(Log::ERR, "InitiateRefused::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// Returns null when decoding fails, after deleting the partly filled message; otherwise the caller
// owns it.
BaseMessage* InitiateRefused::CreateAndUnPack(Binary& b) {
    auto* message = new InitiateRefused();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
