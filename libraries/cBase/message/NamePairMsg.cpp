/*
 * Transports two strings after the BaseMessage part. PackMessage and UnPackMessage must keep the
 * same field order, because nothing written here labels which string is which.
 */
#include "NamePairMsg.h"

bool NamePairMsg::inited = false;

NamePairMsg::NamePairMsg() : BaseMessage(mtype::NamePairMsg) {}

NamePairMsg::NamePairMsg(const NamePairMsg& other) = default;

NamePairMsg& NamePairMsg::operator=(const NamePairMsg& other) {
    BaseMessage::operator=(other);
    mSender = other.mSender;
    mRecipient = other.mRecipient;
    return *this;
}

NamePairMsg::~NamePairMsg() = default;

bool NamePairMsg::CheckInited() const { return inited; }

void NamePairMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class NamePairMsg >>\n";
    os << prefix << "mSender = " << mSender << "\n";
    os << prefix << "mRecipient = " << mRecipient << "\n";
}

void NamePairMsg::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteString(mSender);
    b.WriteString(mRecipient);
}

// Returns true on failure, whether a read throws or just sets the error flag. A failure at the
// second string can leave mSender already changed, so the object should then be discarded.
bool NamePairMsg::UnPackMessage(Binary& b) {
    try {
        BaseMessage::UnPackMessage(b);
        b.ReadString(mSender);
        b.ReadString(mRecipient);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "NamePairMsg::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "NamePairMsg::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller owns a non-null result; a message that failed to unpack is deleted here.
BaseMessage* NamePairMsg::CreateAndUnPack(Binary& b) {
    auto* message = new NamePairMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
