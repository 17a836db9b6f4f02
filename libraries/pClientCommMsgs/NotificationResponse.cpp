/*
 * Carries a number and a text behind the sender part: PackMessage writes the base fields, then id,
 * then data, and UnPackMessage must read them back in that same order.
 */
#include "NotificationResponse.h"

#include "Log.h"

bool NotificationResponse::inited = false;

NotificationResponse::NotificationResponse() : NamedSender(mtype::NotificationResponse, "") {}

NotificationResponse::NotificationResponse(const NotificationResponse& other) = default;

NotificationResponse& NotificationResponse::operator=(const NotificationResponse& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    id = other.id;
    data = other.data;
    return *this;
}

NotificationResponse::~NotificationResponse() = default;

bool NotificationResponse::CheckInited() const { return inited; }

void NotificationResponse::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class NotificationResponse >>\n";
    os << prefix << "id = " << id << "\n";
    os << prefix << "data = " << data << "\n";
}

void NotificationResponse::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteULong(id);
    b.WriteString(data);
}

bool NotificationResponse::UnPackMessage(Binary& b) {
    try {
        // True means failure here, so a base part that does not decode ends the method before id
        // and data are touched.
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadULong(id);
        b.ReadString(data);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in NotificationResponse::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "NotificationResponse::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

BaseMessage* NotificationResponse::CreateAndUnPack(Binary& b) {
    auto* message = new NotificationResponse();
    // A failed decode may have filled id but not data, so the half-read object is deleted and the
    // caller gets null. On success the heap object leaves as a raw pointer, and its ownership goes
    // with it.
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
