/*
 * Implements a message with no content of its own: the type tag identifies it and BaseMessage does
 * the packing, copying and reading. CreateAndUnPack builds it from received bytes.
 */
#include "NullMsg.h"

bool NullMsg::inited = false;

NullMsg::NullMsg() : BaseMessage(mtype::NullMsg) {}

NullMsg::NullMsg(const NullMsg& other) = default;

NullMsg& NullMsg::operator=(const NullMsg& other) {
    BaseMessage::operator=(other);
    return *this;
}

NullMsg::~NullMsg() = default;

bool NullMsg::CheckInited() const { return inited; }

void NullMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class NullMsg >>\n";
    os << prefix << "NullMsg:\n";
}

void NullMsg::PackMessage(Binary& b) const { BaseMessage::PackMessage(b); }

// True signals a failed read, false a good one.
bool NullMsg::UnPackMessage(Binary& b) {
    // A failed header read leaves the error flag set, which the check below reports.
    BaseMessage::UnPackMessage(b);
    if (b.GetError()) {
        logger.Write(Log::ERR, "NullMsg::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Returns an object that the caller must delete, or null after freeing it when UnPack fails.
BaseMessage* NullMsg::CreateAndUnPack(Binary& b) {
    auto* message = new NullMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
