/*
 * Carries one text after the BaseMessage part. PackMessage writes it last and UnPackMessage reads
 * it back from the same place, while CreateAndUnPack wraps the reading for received data.
 */
#include "StringMessage.h"

bool StringMessage::inited = false;

StringMessage::StringMessage() : BaseMessage(mtype::StringMessage) {}

StringMessage::StringMessage(const StringMessage& other) = default;

StringMessage& StringMessage::operator=(const StringMessage& other) {
    BaseMessage::operator=(other);
    mText = other.mText;
    return *this;
}

StringMessage::~StringMessage() = default;

bool StringMessage::CheckInited() const { return inited; }

void StringMessage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "StringMessage:\n";
    os << prefix << mText << "\n";
}

void StringMessage::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteString(mText);
}

// Both kinds of read failure, a thrown exception and a set error flag, are logged and turned into
// a true result, so a Binary exception does not leave this method.
bool StringMessage::UnPackMessage(Binary& b) {
    try {
        BaseMessage::UnPackMessage(b);
        b.ReadString(mText);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "StringMessage::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "StringMessage::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Null means that unpacking failed; otherwise the caller takes ownership.
BaseMessage* StringMessage::CreateAndUnPack(Binary& b) {
    auto* message = new StringMessage();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
