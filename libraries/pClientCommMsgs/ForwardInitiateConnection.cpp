/*
 * Unwraps a connection request that arrives nested inside another message. The embedded request is
 * held twice: as the block it came in and as a decoded message. Packing uses the block and
 * printing uses the decoded form, so the two must describe the same request.
 */
#include "ForwardInitiateConnection.h"

#include "Log.h"

bool ForwardInitiateConnection::inited = false;

ForwardInitiateConnection::ForwardInitiateConnection() : BaseMessage(mtype::ForwardInitiateConnection) {}

ForwardInitiateConnection::ForwardInitiateConnection(const ForwardInitiateConnection& other) = default;

ForwardInitiateConnection& ForwardInitiateConnection::operator=(const ForwardInitiateConnection& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    packetSourceAddress = other.packetSourceAddress;
    initiateConnectionMssg = other.initiateConnectionMssg;
    initiateConnectionBlock = other.initiateConnectionBlock;
    return *this;
}

ForwardInitiateConnection::~ForwardInitiateConnection() = default;

bool ForwardInitiateConnection::CheckInited() const { return inited; }

void ForwardInitiateConnection::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class ForwardInitateConnection >>\n";
    os << prefix << "packetSourceAddress = " << packetSourceAddress.GetStr() << "\n";
    os << prefix << "initiateConnectionMssg = \n";
    initiateConnectionMssg.DebugPrint(os, prefix + "  ");
}

void ForwardInitiateConnection::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    packetSourceAddress.Pack(b);
    // The stored block is written as received, not rebuilt from initiateConnectionMssg. Changing
    // the decoded message therefore does not change what is packed, and the caller's signed bytes
    // stay intact.
    initiateConnectionBlock.Pack(b);
}

bool ForwardInitiateConnection::UnPackMessage(Binary& b) {
    // Starts as true so that only a successful decode of the embedded request can clear it.
    bool failed = true;
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        if (packetSourceAddress.UnPack(b)) return true;
        Binary inner;
        if (inner.UnPack(b)) return true;
        // The copy is taken before the decoder reads from inner, so the member holds the block as
        // it was before decoding.
        initiateConnectionBlock = inner;
        // The caller's own signature and signer are checked as for a direct request.
        failed = initiateConnectionMssg.UnPack(inner);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in ForwardInitiateConnection::UnPackMessage");
        return true;
    }
    if (b.GetError()) logger.Write(Log::ERR, "ForwardInitiateConnection::UnPackMessage Binary Error");
    return failed;
}

// The result belongs to the caller. A request that fails its embedded decode yields null, just as
// a damaged outer message does.
BaseMessage* ForwardInitiateConnection::CreateAndUnPack(Binary& b) {
    auto* message = new ForwardInitiateConnection();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
