/*
 * Implements a message without a body: BaseMessage does the packing and reading, and this class
 * supplies the type tag, the debug label and a factory for received data.
 */
#include "EchoReply.h"

bool EchoReply::inited = false;

EchoReply::EchoReply() : BaseMessage(mtype::EchoReply) {}

EchoReply::EchoReply(const EchoReply& other) = default;

EchoReply& EchoReply::operator=(const EchoReply& other) {
    BaseMessage::operator=(other);
    return *this;
}

EchoReply::~EchoReply() = default;

bool EchoReply::CheckInited() const { return inited; }

void EchoReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<Class EchoReply>\n";
}

void EchoReply::PackMessage(Binary& b) const { BaseMessage::PackMessage(b); }

// The result is inverted from the usual sense: true reports an error, which is also logged.
bool EchoReply::UnPackMessage(Binary& b) {
    // A failed header read leaves the error flag set, which the check below reports.
    BaseMessage::UnPackMessage(b);
    if (b.GetError()) {
        logger.Write(Log::ERR, "EchoReply::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Gives the caller a heap object to delete, or null when UnPack reports failure by returning true.
BaseMessage* EchoReply::CreateAndUnPack(Binary& b) {
    auto* message = new EchoReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
