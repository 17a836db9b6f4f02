/*
 * Turns the connect server's login answer into an object and back. CreateAndUnPack starts from an
 * empty message and runs the inherited UnPack on it. UnPackMessage reads the leading fields in the
 * order PackMessage writes them, then leaves the tail to ReadAppendedFields, because older servers
 * stop sooner. In these decoders a return value of true means failure.
 */
#include "ClientConnectAck.h"

bool ClientConnectAck::inited = false;

ClientConnectAck::ClientConnectAck() : NamedSender(mtype::ClientConnectAck, std::string()) {}

// Members are listed by hand here and in operator=, so a new field must be added to both or copies
// will lose it.
ClientConnectAck::ClientConnectAck(const ClientConnectAck& other)
    : NamedSender(other),
      mReplyCode(other.mReplyCode),
      mSourceAddress(other.mSourceAddress),
      mReconnectDestination(other.mReconnectDestination),
      mCacheTimeToLive(other.mCacheTimeToLive),
      mNameBlocked(other.mNameBlocked),
      names(other.names) {}

ClientConnectAck& ClientConnectAck::operator=(const ClientConnectAck& other) {
    NamedSender::operator=(other);
    mReplyCode = other.mReplyCode;
    mSourceAddress = other.mSourceAddress;
    mReconnectDestination = other.mReconnectDestination;
    mCacheTimeToLive = other.mCacheTimeToLive;
    mNameBlocked = other.mNameBlocked;
    names = other.names;
    return *this;
}

ClientConnectAck::~ClientConnectAck() = default;

bool ClientConnectAck::CheckInited() const { return inited; }

std::string ClientConnectAck::GetReplyCodeStr(ReplyCode code) {
    switch (code) {
        case CONNECTED: return "Connected";
        case RECONNECT: return "Reconnect Connect Server";
        case VERSION_ERROR: return "Version Error";
        case NAME_REVOKED: return "Name Revoked";
        case CONNECT_ERROR: return "Connect Errror";
        case DATABASE_ERROR: return "Database Error";
        default: break;
    }
    return "Undefined";
}

void ClientConnectAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class ClientConnectAck >>\n";
    os << prefix << "mReplyCode =       " << static_cast<int>(mReplyCode) << "\n";
    os << prefix << "mSourceAddress =   " << mSourceAddress.GetStr() << "\n";
    os << prefix << "mCacheTimeToLive = " << mCacheTimeToLive << "\n";
    for (const SecureName& name : names)
        os << prefix << "names = " << static_cast<const std::string&>(name.GetLowerCase()) << "\n";
}

void ClientConnectAck::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteShort(static_cast<short>(mReplyCode));
    mSourceAddress.Pack(b);
    mReconnectDestination.Pack(b);
    b.WriteULong(mCacheTimeToLive);
    b.WriteBool(mNameBlocked);
    // The count must come first, since the reader loops by it. The names follow in the set's
    // sorted order.
    b.WriteUShort(static_cast<unsigned short>(names.size()));
    for (const SecureName& name : names) b.WriteString(name);
}

// The bytes left in the block decide which fields are present, so the order here must match
// PackMessage. With 0 bytes left, the time-to-live becomes 3600 and the other fields keep their
// values. With 4, only the time-to-live is read. With 5, the blocked flag is read too and names
// stays untouched.
void ClientConnectAck::ReadAppendedFields(Binary& b) {
    mCacheTimeToLive = kDefaultCacheTimeToLive;
    if (b.ReadAvail() >= 4) b.ReadULong(mCacheTimeToLive);
    if (b.ReadAvail() >= 1) b.ReadBool(mNameBlocked);
    if (b.ReadAvail() < 1) return;
    unsigned short count = 0;
    b.ReadUShort(count);
    // Clearing stops a reused object from mixing old names with new ones. Repeated names collapse
    // in the set, so it may end up smaller than count.
    names.clear();
    for (unsigned short i = 0; i < count; ++i) {
        SecureName name;
        if (name.UnPack(b)) return;
        names.insert(name);
    }
}

bool ClientConnectAck::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        unsigned short code = 0;
        b.ReadUShort(code);
        // The wire value is signed, so 65535 becomes -1. Values outside the enum are kept rather
        // than refused.
        mReplyCode = static_cast<ReplyCode>(static_cast<short>(code));
        // A failed part leaves the block's error flag set, which is reported below.
        if (!mSourceAddress.UnPack(b) && !mReconnectDestination.UnPack(b)) ReadAppendedFields(b);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in ClientConnectAck::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "ClientConnectAck::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// The caller owns the returned message. A failed decode deletes the half-filled object and gives
// null.
BaseMessage* ClientConnectAck::CreateAndUnPack(Binary& b) {
    auto* message = new ClientConnectAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
