/*
 * Gives messages their 4-byte header, turns received blocks into objects, and keeps process-wide
 * tables for factories, tracing and receipt waits. On the way in, CreateAndUnPack peeks at the
 * type, looks up its factory and calls it; unpacking through UnPackMessage marks the object
 * received. Destroying such an object calls SignalMessageReceived, which wakes threads blocked in
 * WaitForMessage or leaves a time stamp for a later caller. On the way out, PackMessage traces the
 * message and writes the header ahead of the subclass's fields. Factories registered early can be
 * found once RegisterFactory has been called with type 0.
 */
#include "BaseMessage.h"

#include <sstream>

#include "BaseOsUtils.h"
#include "Condition.h"
#include "BaseOsUtils.h"
#include "Mutex.h"
#include "MutexLocker.h"

namespace {

// The value of a tracing setting: none (the default), track or print.
constexpr const char* kLoggingNone = "none";
// GetMessageLogging lower-cases the setting before it compares, so these words must stay in lower
// case.
constexpr const char* kLoggingTrack = "track";
constexpr const char* kLoggingPrint = "print";

}  // namespace

bool BaseMessage::inited = false;

// Indexed by group number, and GetGroupLogging uses each entry as the name of a setting. The order
// must therefore follow mtype::MessageGroup, with GroupNone in slot 0.
const char* const BaseMessage::gMessageGroupNames[mtype::kLastMessageGroup + 1] = {
    "GroupNone",       "GroupVpn",        "GroupConnectServer", "GroupMessageQManager",
    "GroupRelay",      "GroupStun",       "GroupStackManager",  "GroupSsl",
    "GroupSecureSync", "GroupSignedSender", "GroupDns",         "GroupGateKeeper",
};

std::map<unsigned int, BaseMessage::Factory>& BaseMessage::messageFactories() {
    static std::map<unsigned int, Factory> map;
    return map;
}

Mutex& BaseMessage::messageFactoryMutex() {
    static Mutex mutex;
    return mutex;
}

std::map<mtype::MessageType, mtype::LogState>& BaseMessage::logTypes() {
    static std::map<mtype::MessageType, mtype::LogState> map;
    return map;
}

Mutex& BaseMessage::logTypesMutex() {
    static Mutex mutex;
    return mutex;
}

// Conditions of the threads now waiting, by type. SetCondition adds one; a receipt drops the
// type's whole set, and a waiter that timed out takes out its own.
std::map<mtype::MessageType, std::set<Condition*>>& BaseMessage::messageWaitMap() {
    static std::map<mtype::MessageType, std::set<Condition*>> map;
    return map;
}

// Time of the last receipt that found nobody waiting, one per type. A newer receipt overwrites it
// and the next WaitForMessage for that type removes it.
std::map<mtype::MessageType, TimeClass>& BaseMessage::messageNoWaitMap() {
    static std::map<mtype::MessageType, TimeClass> map;
    return map;
}

Mutex& BaseMessage::messageWaitMutex() {
    static Mutex mutex;
    return mutex;
}

// ---------------------------------------------------------------------------------------------
// Construction

BaseMessage::BaseMessage(mtype::MessageType type) : mType(type) { BaseMessage::CheckInited(); }

// The copy starts as not received because its destruction would otherwise signal the same receipt
// a second time.
BaseMessage::BaseMessage(const BaseMessage& other)
    : mType(other.mType),
      mMajorVersion(other.mMajorVersion),
      mMinorVersion(other.mMinorVersion),
      mReceived(false),
      mPeerVersion(other.mPeerVersion) {}

// The received flag belongs to the object, not to its contents. A received target still signals
// when destroyed, but for the type it was assigned here.
BaseMessage& BaseMessage::operator=(const BaseMessage& other) {
    mType = other.mType;
    mMajorVersion = other.mMajorVersion;
    mMinorVersion = other.mMinorVersion;
    mPeerVersion = other.mPeerVersion;
    return *this;
}

// The subclass part is already gone when this body runs, so the signal can use base fields such as
// mType but no virtual override.
BaseMessage::~BaseMessage() {
    // Destroying a received message is the receipt event, except while the process shuts down.
    if (mReceived && !BaseOsUtils::Exiting) SignalMessageReceived(mType);
}

bool BaseMessage::CheckInited() const { return inited; }

// ---------------------------------------------------------------------------------------------
// Virtual operations

BaseMessage* BaseMessage::Clone() const {
    // The clone takes the full wire path, so a traced type logs both a pack and an unpack. A
    // factory that unpacks through UnPackMessage marks the clone received, so deleting it signals
    // a receipt, unlike deleting a copy-constructed object.
    Binary b;
    Pack(b);
    return CreateAndUnPack(b);
}

void BaseMessage::PackAsIs(Binary& b) const { PackMessage(b); }

// Like PackAsIs, this goes to the virtual PackMessage, so a subclass that overrides just
// PackMessage changes both.
void BaseMessage::Pack(Binary& b) const { PackMessage(b); }

std::string BaseMessage::TypeToStr() const { return TypeToStr(mType); }

unsigned char BaseMessage::GetCurrentMinorVersion() const { return kMinorVersion; }

unsigned char BaseMessage::GetCurrentMajorVersion() const { return kMajorVersion; }

std::string BaseMessage::GetJSONAbstract() const { return {}; }

void BaseMessage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "<< class BaseMessage >>\n";
    os << prefix << "myType = " << TypeToStr(mType) << "\n";
    // Without the cast the stream would print the byte as a character instead of a number.
    os << prefix << "majorVersion = " << static_cast<unsigned int>(mMajorVersion) << "\n";
    os << prefix << "minorVersion = " << static_cast<unsigned int>(mMinorVersion) << "\n";
}

void BaseMessage::PackMessage(Binary& b) const {
    // Traced before the minor version is reset below, so the dump of a message that is packed
    // again shows the version it was received with.
    LogMessage(Log::EVENT, "Packed: ", false, false);
    // After unpacking, this field holds the sender's version; packing sets it back to the current
    // one. It is mutable so that a const message can be packed.
    mMinorVersion = kMinorVersion;
    b.WriteUShort(static_cast<unsigned short>(mType));
    b.WriteByte(mMajorVersion);
    // An answer to an older peer (1.1 to 1.10) is written in that peer's version.
    unsigned short peer = mPeerVersion;
    // For example, peer version 7 writes 7, while 0, 11 or 12 writes 11. This sets the message
    // header alone; the format version of b stays as it was.
    b.WriteByte(peer >= 1 && peer <= 10 ? static_cast<unsigned char>(peer) : mMinorVersion);
}

bool BaseMessage::UnPackMessage(Binary& b) {
    try {
        unsigned short type = 0;
        b.ReadUShort(type);
        // The number comes from the sender and need not match a known enumerator; TypeToStr then
        // answers "Unknown".
        mType = static_cast<mtype::MessageType>(type);
        b.ReadByte(mMajorVersion);
        b.ReadByte(mMinorVersion);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in BaseMessage::UnPackMessage");
        // Leaving here skips the received flag, so a header that is too short does not count as a
        // receipt.
        return true;
    }
    // Binary::ReadBinary chooses its layout by this version: below 2 a nested field is bare bytes,
    // from 2 on it is a block with its own header.
    b.SetVersion(mMinorVersion);
    // Set once the header is read, before a subclass reads its fields. A message whose fields then
    // fail to unpack still signals a receipt when it is destroyed.
    mReceived = true;
    // Packing this object again answers in the sender's version: a message received as 1.7 goes
    // out as 1.7.
    mPeerVersion = b.GetData() ? mMinorVersion : 0;
    return b.GetError();
}

bool BaseMessage::UnPack(Binary& b) {
    try {
        // The call is virtual, so exceptions from a subclass's field reads end here too, not just
        // those from the header.
        return UnPackMessage(b);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught exception in BaseMessage::UnPack for %s", TypeToStr().c_str());
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Factory

unsigned int BaseMessage::CheckVersion(Binary& b) {
    try {
        unsigned int start = b.GetReadPos();
        unsigned short type = 0;
        unsigned char major = 0, minor = 0;
        // All four header bytes are read although the type alone is returned, so a block that ends
        // inside the header is refused here.
        b.ReadUShort(type);
        b.ReadByte(major);
        b.ReadByte(minor);
        // Puts the read position back so that the factory reads the same header again. After a
        // failed read the position is not restored.
        b.SetReadPos(start);
        return type;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in BaseMessage::CheckVersion");
    } catch (...) {
        logger.Write(Log::ERR, "Catch-all exception handler in BaseMessage::CheckVersion");
    }
    // A packed type has 16 bits, so no type read from a block can equal this value.
    return 0xFFFFFFFFu;
}

BaseMessage* BaseMessage::CreateAndUnPack(Binary& b) {
    Factory factory = nullptr;
    unsigned int type = 0;
    {
        // Held for the lookup alone. The factory runs after the release, so it can unpack nested
        // messages without holding up other threads.
        MutexLocker lock(&messageFactoryMutex());
        type = CheckVersion(b);
        auto it = messageFactories().find(type);
        if (it != messageFactories().end()) factory = it->second;
    }
    std::string name = TypeToStr(static_cast<mtype::MessageType>(type));
    if (!factory) {
        logger.Write(Log::ERR, "BaseMessage::CreateAndUnPack No factory found for %s val %d",
                     name.c_str(), static_cast<int>(type));
        logger.Write(Log::ERR, "BaseMessage::CreateAndUnPack Failed for %s", name.c_str());
        return nullptr;
    }
    BaseMessage* message = nullptr;
    try {
        // A factory may report failure by returning null or by throwing Binary::Exception, and
        // both end in a null result. Other exceptions pass through to the caller.
        message = factory(b);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "BaseMessage::CreateAndUnPack %s Binary unpack failed", name.c_str());
        message = nullptr;
    }
    if (!message) {
        logger.Write(Log::ERR, "BaseMessage::CreateAndUnPack Failed for %s", name.c_str());
        return nullptr;
    }
    message->LogMessage(Log::EVENT, "Unpacked: ", false, false);
    return message;
}

bool BaseMessage::RegisterFactory(unsigned int type, Factory factory) {
    // Registrations made by the static set-up collect here until the final call with type 0;
    // that phase runs before any other thread exists.
    static std::map<unsigned int, Factory> tempMap;
    // False while registrations are being collected, true once the call with type 0 has moved
    // them.
    static bool firstTime = false;
    if (!firstTime) {
        if (type == 0) {
            MutexLocker lock(&messageFactoryMutex());
            for (const auto& [t, f] : tempMap) messageFactories().emplace(t, f);  // never replaces
            firstTime = true;
            tempMap.clear();
            return true;
        }
        // False means the type was already collected; the earlier factory stays.
        return tempMap.emplace(type, factory).second;
    }
    MutexLocker lock(&messageFactoryMutex());
    return messageFactories().emplace(type, factory).second;
}

void BaseMessage::LogRegisteredMessages(Log::LOG_LEVEL level) {
    MutexLocker lock(&messageFactoryMutex());
    logger.Write(level, "Registred MessageTypes for this app");
    for (const auto& entry : messageFactories())
        logger.Write(level, "\t%s", TypeToStr(static_cast<mtype::MessageType>(entry.first)).c_str());
    logger.Write(level, "End Registred MessageTypes");
}

std::string BaseMessage::TypeToStr(mtype::MessageType type) {
    // The cases are generated from TAV_MESSAGE_TYPES, so a new type needs an entry there and
    // nothing here. Two entries with the same number would not compile, as case labels must
    // differ.
    switch (type) {
#define TAV_MESSAGE_TYPE_CASE(name, number) \
    case mtype::name:                       \
        return #name;
        TAV_MESSAGE_TYPES(TAV_MESSAGE_TYPE_CASE)
#undef TAV_MESSAGE_TYPE_CASE
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Tracing

void BaseMessage::LogMessage(Log::LOG_LEVEL level, const std::string& prefix, bool print,
                             bool track) const {
    MutexLocker lock(&logTypesMutex());
    // For a type without an entry the arguments decide alone, and print has no effect unless track
    // is set too.
    bool traced = track;
    bool dumped = track && print;
    auto it = logTypes().find(mType);
    if (it != logTypes().end()) {
        // With an entry, one group's bit is enough. PackMessage passes false for both flags, so
        // trackGroups 2 with printGroups 0 gives a single line and no dump.
        traced = track || it->second.trackGroups != 0;
        dumped = print || it->second.printGroups != 0;
    }
    if (!traced) return;
    if (!dumped) {
        logger.Write(level, "%s%s", prefix.c_str(), TypeToStr().c_str());
        return;
    }
    std::ostringstream text;
    text << prefix << TypeToStr() << "\n";
    // The override runs while logTypesMutex is held, so a slow DebugPrint delays tracing in other
    // threads.
    DebugPrint(text, "");
    logger.WriteStr(level, text.str());
}

void BaseMessage::EnableMessageLog(mtype::MessageGroup group, bool track, bool print) {
    // Keeps group - 1 inside the table below and shuts out group 0, which has no row.
    if (group < mtype::kFirstMessageGroup || group > mtype::kLastMessageGroup) return;
    // Each group owns one bit, group 3 having the value 8. Turning one group off thus leaves a
    // type traced when another group still wants it.
    unsigned int bit = 1u << group;
    MutexLocker lock(&logTypesMutex());
    const int* row = mtype::gMessageGroups[group - 1];
    // A row ends at its first 0, or at the column limit when it is full and has no 0.
    for (int i = 0; i < mtype::kMessageGroupColumns && row[i] != 0; ++i) {
        mtype::LogState& state = logTypes()[static_cast<mtype::MessageType>(row[i])];
        state.trackGroups = track ? (state.trackGroups | bit) : (state.trackGroups & ~bit);
        state.printGroups = print ? (state.printGroups | bit) : (state.printGroups & ~bit);
    }
}

void BaseMessage::AddLogType(mtype::MessageType type, mtype::MessageGroup group, bool print) {
    // A group outside 0 to 31 gets no bit, since a shift that wide is undefined; the type's entry
    // is still made.
    unsigned int bit = (group >= 0 && group < 32) ? (1u << group) : 0;
    MutexLocker lock(&logTypesMutex());
    mtype::LogState& state = logTypes()[type];
    state.trackGroups |= bit;
    state.printGroups = print ? (state.printGroups | bit) : (state.printGroups & ~bit);
}

void BaseMessage::AddLogTypes(const std::map<mtype::MessageType, bool>& types,
                              mtype::MessageGroup group) {
    // The lock is taken anew for each type, so another thread can see part of the set in force.
    for (const auto& [type, print] : types) AddLogType(type, group, print);
}

void BaseMessage::RemoveLogType(mtype::MessageType type) {
    MutexLocker lock(&logTypesMutex());
    // Drops the type for all groups at once, whichever of them asked for it.
    logTypes().erase(type);
}

void BaseMessage::RemoveLogTypes(const std::map<mtype::MessageType, bool>& types) {
    MutexLocker lock(&logTypesMutex());
    for (const auto& entry : types) logTypes().erase(entry.first);
}

void BaseMessage::ClearLogTypes() {
    MutexLocker lock(&logTypesMutex());
    logTypes().clear();
}

unsigned int BaseMessage::GetMessageLogging(const char* valueName, const std::string& keyPath) {
    std::string value;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), keyPath, valueName ? valueName : "", value, kLoggingNone);
    BaseOsUtils::ToLower(value);
    // The whole value must match: "Print" gives 2, but "print " with a trailing blank gives 0.
    if (value == kLoggingTrack) return 1;
    if (value == kLoggingPrint) return 2;
    return 0;
}

void BaseMessage::GetGroupLogging(std::map<mtype::MessageGroup, unsigned int>& out,
                                  const std::string& keyPath) {
    for (int g = mtype::kFirstMessageGroup; g <= mtype::kLastMessageGroup; ++g)
        out[static_cast<mtype::MessageGroup>(g)] = GetMessageLogging(gMessageGroupNames[g], keyPath);
}

// ---------------------------------------------------------------------------------------------
// Receipt waits

bool BaseMessage::WaitForMessage(mtype::MessageType type, unsigned int ms) {
    Condition* condition = nullptr;
    {
        // The lock covers both the look at past receipts and the registration. A receipt falling
        // between the two would otherwise be stored as unawaited while this thread slept on.
        // SetCondition takes the same mutex again, which is why it must be recursive.
        MutexLocker lock(&messageWaitMutex());
        auto it = messageNoWaitMap().find(type);
        if (it != messageNoWaitMap().end()) {
            long long age = it->second.GetElapsedMSecs();
            // Removed even when too old, so one stored receipt satisfies at most one wait.
            messageNoWaitMap().erase(it);
            // An age of 49 ms counts, 50 ms does not.
            if (age < kReceiptGraceMs) return true;
        }
        condition = SetCondition(type);
    }
    // The mutex is free during the wait; otherwise SignalMessageReceived could not get in to
    // signal.
    bool signalled = condition->Wait(ms, 0) != 0;
    // Must come before the delete. After a timeout the pointer is still in the map, and a
    // signaller could call it; taking the mutex also waits out a signaller that is still in its
    // loop.
    RemoveCondition(type, condition);
    delete condition;
    return signalled;
}

void BaseMessage::SignalMessageReceived(mtype::MessageType type) {
    MutexLocker lock(&messageWaitMutex());
    auto it = messageWaitMap().find(type);
    if (it != messageWaitMap().end()) {
        // One receipt wakes all threads waiting for the type.
        for (Condition* c : it->second) c->Signal(1);
        messageWaitMap().erase(it);  // each waiter removes its own condition
        return;
    }
    // Nobody was waiting: keep the time so that a wait starting within the grace period still
    // succeeds.
    messageNoWaitMap()[type] = TimeClass(0LL);
}

// The caller owns the condition and must pass it to RemoveCondition before deleting it.
Condition* BaseMessage::SetCondition(mtype::MessageType type) {
    MutexLocker lock(&messageWaitMutex());
    auto* condition = new Condition();
    messageWaitMap()[type].insert(condition);
    return condition;
}

void BaseMessage::RemoveCondition(mtype::MessageType type, Condition* c) {
    MutexLocker lock(&messageWaitMutex());
    auto it = messageWaitMap().find(type);
    if (it == messageWaitMap().end()) return;
    // After a signal the set found here may belong to later waiters; erasing a pointer it does not
    // hold changes nothing.
    it->second.erase(c);
    if (it->second.empty()) messageWaitMap().erase(it);
}
