#pragma once

// BaseMessage: the base of every protocol message.
//
// A packed message is one Binary block whose payload starts with the 4-byte MessageHeader
//   u16 message type, u8 major version (1), u8 minor version (11, or 1 to 10 when answering an
//   older peer in its own version)
// followed by the fields of the class in the order of its PackMessage. The enclosing block gives
// the size.
//
// The static factory CreateAndUnPack turns a received block into an object of the class
// registered for its type. Registration has two phases: during the program's static set-up,
// registrations collect apart; RegisterFactory(0, nullptr) moves them into the factory map, and
// later registrations go there directly. The first registration of a type wins.
//
// A received message belongs to its receiver, which deletes it; that destruction is the receipt
// event that WaitForMessage waits for. Message tracing writes a line (or a full dump) to the
// process log whenever a message of a traced type is packed or unpacked.
//
// Locks: messageFactoryMutex guards the factory map (factories run outside it), logTypesMutex
// the tracing state, messageWaitMutex (recursive) the receipt-wait maps. A message object is used
// by one thread at a time.

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "Binary.h"
#include "Log.h"
#include "TimeClass.h"
#include "mtype.h"

class Condition;
class Mutex;

class BaseMessage {
public:
    using Factory = BaseMessage* (*)(Binary&);

    static constexpr unsigned char kMajorVersion = 1;
    static constexpr unsigned char kMinorVersion = 11;
    // Receipts this recent still count for a wait that starts after them.
    static constexpr long long kReceiptGraceMs = 50;
    static const char* const gMessageGroupNames[mtype::kLastMessageGroup + 1];

    explicit BaseMessage(mtype::MessageType type);
    // Copies type, versions and peer version; the copy is not marked received.
    BaseMessage(const BaseMessage& other);
    // Copies the same four fields; the target's received flag stays as it was.
    BaseMessage& operator=(const BaseMessage& other);

    virtual bool CheckInited() const;
    virtual ~BaseMessage();
    // A new object of this message's class made by packing and unpacking it (owned by the
    // caller), or null when its type has no factory or it does not unpack.
    virtual BaseMessage* Clone() const;
    virtual void PackAsIs(Binary& b) const;
    virtual void Pack(Binary& b) const;
    virtual std::string TypeToStr() const;
    virtual unsigned char GetCurrentMinorVersion() const;
    virtual unsigned char GetCurrentMajorVersion() const;
    virtual std::string GetJSONAbstract() const;
    virtual void DebugPrint(std::ostream& os, const std::string& prefix) const;
    virtual void LogMessage(Log::LOG_LEVEL level, const std::string& prefix, bool print,
                            bool track) const;
    // Writes the MessageHeader; subclasses call it first, then write their fields.
    virtual void PackMessage(Binary& b) const;
    // Reads the MessageHeader and puts the minor version into b's format version, so that the
    // fields that follow are read in the sender's layout. False on success, true on failure.
    virtual bool UnPackMessage(Binary& b);

    // UnPackMessage, with a Binary::Exception that escapes it turned into true.
    bool UnPack(Binary& b);

    mtype::MessageType GetType() const { return mType; }
    unsigned char GetMajorVersion() const { return mMajorVersion; }
    unsigned char GetMinorVersion() const { return mMinorVersion; }
    unsigned short GetPeerVersion() const { return mPeerVersion; }
    void SetPeerVersion(unsigned short version) { mPeerVersion = version; }
    bool IsReceived() const { return mReceived; }

    // The u16 type of the message at b's read position, without consuming it; 0xFFFFFFFF (Error)
    // when the block is too short, which leaves b's error flag set.
    static unsigned int CheckVersion(Binary& b);
    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool RegisterFactory(unsigned int type, Factory factory);
    static void LogRegisteredMessages(Log::LOG_LEVEL level);
    static std::string TypeToStr(mtype::MessageType type);

    // --- Tracing ---
    static void EnableMessageLog(mtype::MessageGroup group, bool track, bool print);
    static void AddLogType(mtype::MessageType type, mtype::MessageGroup group, bool print);
    static void AddLogTypes(const std::map<mtype::MessageType, bool>& types, mtype::MessageGroup group);
    static void RemoveLogType(mtype::MessageType type);
    static void RemoveLogTypes(const std::map<mtype::MessageType, bool>& types);
    static void ClearLogTypes();
    // 1 for "track", 2 for "print" (any letter case), else 0; a missing value reads as "none".
    static unsigned int GetMessageLogging(const char* valueName, const std::string& keyPath);
    static void GetGroupLogging(std::map<mtype::MessageGroup, unsigned int>& out,
                                const std::string& keyPath);

    // --- Receipt waits ---
    // True when a message of the type was received and destroyed during the wait or less than
    // 50 ms before it; false after ms milliseconds without one.
    static bool WaitForMessage(mtype::MessageType type, unsigned int ms);
    static void SignalMessageReceived(mtype::MessageType type);
    static Condition* SetCondition(mtype::MessageType type);
    static void RemoveCondition(mtype::MessageType type, Condition* c);

    // The result of the program's final RegisterFactory(0, nullptr).
    static bool inited;

    // The process-wide state, made on first use so that registrations from static initialisers
    // of any translation unit find it ready.
    static std::map<unsigned int, Factory>& messageFactories();
    static Mutex& messageFactoryMutex();
    static std::map<mtype::MessageType, mtype::LogState>& logTypes();
    static Mutex& logTypesMutex();
    static std::map<mtype::MessageType, std::set<Condition*>>& messageWaitMap();
    static std::map<mtype::MessageType, TimeClass>& messageNoWaitMap();
    static Mutex& messageWaitMutex();

protected:
    mtype::MessageType mType;
    unsigned char mMajorVersion = kMajorVersion;
    mutable unsigned char mMinorVersion = kMinorVersion;
    bool mReceived = false;
    unsigned short mPeerVersion = kMinorVersion;
};
