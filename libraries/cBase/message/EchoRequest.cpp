/*
 * Sends and receives a message that consists of what BaseMessage packs and nothing more. The
 * constructor fixes the type, and CreateAndUnPack builds an object from incoming bytes or returns
 * null.
 */
#include "EchoRequest.h"

bool EchoRequest::inited = false;

EchoRequest::EchoRequest() : BaseMessage(mtype::EchoRequest) {}

EchoRequest::EchoRequest(const EchoRequest& other) = default;

EchoRequest& EchoRequest::operator=(const EchoRequest& other) {
    BaseMessage::operator=(other);
    return *this;
}

EchoRequest::~EchoRequest() = default;

bool EchoRequest::CheckInited() const { return inited; }

void EchoRequest::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<Class EchoRequest>\n";
}

void EchoRequest::PackMessage(Binary& b) const { BaseMessage::PackMessage(b); }

// Returns false when the read succeeded and true when the buffer's error flag is set.
bool EchoRequest::UnPackMessage(Binary& b) {
    // A failed header read leaves the error flag set, which the check below reports.
    BaseMessage::UnPackMessage(b);
    if (b.GetError()) {
        logger.Write(Log::ERR, "EchoRequest::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// A non-null result belongs to the caller; on failure the new object is destroyed before
// returning.
BaseMessage* EchoRequest::CreateAndUnPack(Binary& b) {
    auto* message = new EchoRequest();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
