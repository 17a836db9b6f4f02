/*
 * Sends the sender's name with a position value and two trailing fields, a fixed number and a
 * developer flag. The sending constructor fills the trailing fields itself, the flag from the
 * registry. The decoder treats them as optional, so messages that end earlier still decode.
 */
#include "NotificationCheck.h"

#include "BaseOsUtils.h"
#include "Log.h"

bool NotificationCheck::inited = false;

NotificationCheck::NotificationCheck(const std::string& senderName)
    : NamedSender(mtype::NotificationCheck, senderName), mFixedValue(kFixedValue) {
    unsigned int developer = 0;
    // The 0 passed last and the initial value both stand for "not a developer"; a stored value of
    // 1 or 5 alike sets the flag.
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "Developer",
                                  developer, 0);
    mDeveloper = developer > 0;
}

// For the decoder: it skips the registry, since the flag should come from the message and not from
// this machine.
NotificationCheck::NotificationCheck() : NamedSender(mtype::NotificationCheck, "") {}

NotificationCheck::NotificationCheck(const NotificationCheck& other) = default;

NotificationCheck& NotificationCheck::operator=(const NotificationCheck& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    last = other.last;
    mFixedValue = other.mFixedValue;
    mDeveloper = other.mDeveloper;
    return *this;
}

NotificationCheck::~NotificationCheck() = default;

bool NotificationCheck::CheckInited() const { return inited; }

void NotificationCheck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class NotificationCheck >>\n";
    os << prefix << "last = " << last << "\n";
}

void NotificationCheck::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    // The order matters for the optional tail: a field can be left out only together with those
    // after it.
    b.WriteULong(last);
    b.WriteUShort(mFixedValue);
    b.WriteBool(mDeveloper);
}

bool NotificationCheck::UnPackMessage(Binary& b) {
    logger.Write(Log::DEBUG1, "Unpacking NotificationCheck\n");
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadULong(last);
        // A message ending after last gets 0 and false explicitly. One ending after the fixed
        // number keeps that number and leaves mDeveloper as it was; a full one sets all three.
        if (b.ReadAvail() == 0) {
            mFixedValue = 0;
            mDeveloper = false;
        } else {
            b.ReadUShort(mFixedValue);
            if (b.ReadAvail() > 0) b.ReadBool(mDeveloper);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in NotificationCheck::UnPackMessage");
        return true;
    }
    // Catches read errors that were flagged on the buffer rather than thrown.
    if (b.GetError()) {
        logger.Write(Log::ERR, "NotificationCheck::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

BaseMessage* NotificationCheck::CreateAndUnPack(Binary& b) {
    auto* message = new NotificationCheck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
