/*
 * Packs a send time and a number after the BaseMessage part and reads them back in the same order.
 * Reading depends on the sender's version, so the header has to be unpacked before either field.
 */
#include "KeepAlive.h"

namespace {

// The first minor version of major 1 whose KeepAlive carries the value.
constexpr unsigned char kFirstMinorWithValue = 5;

}  // namespace

bool KeepAlive::inited = false;

KeepAlive::KeepAlive(unsigned int value)
    : BaseMessage(mtype::KeepAlive), mSendTime(0LL), mValue(value) {}

KeepAlive::KeepAlive(const KeepAlive& other) = default;

KeepAlive& KeepAlive::operator=(const KeepAlive& other) {
    BaseMessage::operator=(other);
    mSendTime = other.mSendTime;
    mValue = other.mValue;
    return *this;
}

KeepAlive::~KeepAlive() = default;

bool KeepAlive::CheckInited() const { return inited; }

void KeepAlive::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "KeepAlive:\n";
}

void KeepAlive::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    mSendTime.Pack(b);
    b.WriteULong(mValue);
}

bool KeepAlive::UnPackMessage(Binary& b) {
    try {
        BaseMessage::UnPackMessage(b);
        // The header put the sender's version into b, which chooses the time layout.
        mSendTime.UnPack(b);
        // Version 1.4 skips the read and mValue keeps its constructor value, 0 when made by
        // CreateAndUnPack; 1.5 and 2.0 both read it.
        if (mMajorVersion > 1 || mMinorVersion >= kFirstMinorWithValue) b.ReadULong(mValue);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "KeepAlive::UnPackMessage Binary exception");
        return true;
    }
    // Catches read errors that set the flag without throwing.
    if (b.GetError()) {
        logger.Write(Log::ERR, "KeepAlive::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The 0 is a placeholder until UnPack fills the fields. The caller owns the result; null means
// failure.
BaseMessage* KeepAlive::CreateAndUnPack(Binary& b) {
    auto* message = new KeepAlive(0);
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
