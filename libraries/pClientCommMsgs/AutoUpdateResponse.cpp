/*
 * Carries the answer to an update query: a flag and a text that is passed through without being
 * parsed. Packing and unpacking start with the NamedSender part and must keep the same field
 * order.
 */
#include "AutoUpdateResponse.h"

#include "Log.h"

bool AutoUpdateResponse::inited = false;

AutoUpdateResponse::AutoUpdateResponse() : NamedSender(mtype::AutoUpdateResponse, "") {}

AutoUpdateResponse::AutoUpdateResponse(const AutoUpdateResponse& other) = default;

AutoUpdateResponse& AutoUpdateResponse::operator=(const AutoUpdateResponse& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    ok = other.ok;
    json = other.json;
    return *this;
}

AutoUpdateResponse::~AutoUpdateResponse() = default;

bool AutoUpdateResponse::CheckInited() const { return inited; }

void AutoUpdateResponse::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class AutoUpdateResponse >>\n";
    os << prefix << "ok = " << ok << "\n";
    os << prefix << "json = " << json << "\n";
}

void AutoUpdateResponse::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteBool(ok);
    b.WriteString(json);
}

// Returns true on failure, whether the base part fails, a read throws or the buffer's error flag
// is set. ok and json may already have changed by then.
bool AutoUpdateResponse::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadBool(ok);
        b.ReadString(json);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in AutoUpdateResponse::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "AutoUpdateResponse::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// Builds an empty message and fills it from the buffer. The caller owns the result and must delete
// it; a message that can't be decoded is deleted here and gives null.
BaseMessage* AutoUpdateResponse::CreateAndUnPack(Binary& b) {
    auto* message = new AutoUpdateResponse();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
