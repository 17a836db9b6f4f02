/*
 * Copies, prints, encodes and decodes the relay's answer. Packing and unpacking walk the same
 * fields in the same order, so a change to one needs the same change in the other. Decoding
 * reports failure as true, and the factory at the end turns that into a null pointer.
 */
#include "RelayAt.h"

#include "Log.h"

bool RelayAt::inited = false;

RelayAt::RelayAt() : BaseMessage(mtype::RelayAt) {}

RelayAt::RelayAt(const RelayAt& other) = default;

// Fields are copied by hand here, while the copy constructor is defaulted: a new member has to be
// added to this list or assignment will leave its old value in place.
RelayAt& RelayAt::operator=(const RelayAt& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    requesterCommonName = other.requesterCommonName;
    requesterCookie = other.requesterCookie;
    remoteCommonName = other.remoteCommonName;
    remoteCookie = other.remoteCookie;
    relayCookie = other.relayCookie;
    relayAddress = other.relayAddress;
    relayTcpPort = other.relayTcpPort;
    relayUdpPort = other.relayUdpPort;
    newUdpRelayPort = other.newUdpRelayPort;
    return *this;
}

RelayAt::~RelayAt() = default;

bool RelayAt::CheckInited() const { return inited; }

void RelayAt::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class RelayAt >>\n";
    os << prefix << "relayCookie =         " << relayCookie << "\n";
    os << prefix << "requesterCommonName = " << requesterCommonName << "\n";
    os << prefix << "requesterCookie =     " << requesterCookie << "\n";
    os << prefix << "remoteCommonName =    " << remoteCommonName << "\n";
    os << prefix << "remoteCookie =        " << remoteCookie << "\n";
    os << prefix << "relayAddress =        " << relayAddress.GetStr() << "\n";
    os << prefix << "relayTcpPort =        " << relayTcpPort << "\n";
    os << prefix << "relayUdpPort =        " << relayUdpPort << "\n";
    os << prefix << "newUdpRelayPort =     " << newUdpRelayPort << "\n";
}

// The wire order differs from the declaration order: the remote name and cookie go before the
// requester's.
void RelayAt::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteString(remoteCommonName);
    b.WriteULong(remoteCookie);
    b.WriteString(requesterCommonName);
    b.WriteULong(requesterCookie);
    b.WriteULong(relayCookie);
    relayAddress.Pack(b);
    b.WriteUShort(relayTcpPort);
    b.WriteUShort(relayUdpPort);
    b.WriteUShort(newUdpRelayPort);
}

// Returns true on failure. Fields read before the failure keep their new values, so the object is
// only meaningful after false.
bool RelayAt::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadString(remoteCommonName);
        b.ReadULong(remoteCookie);
        b.ReadString(requesterCommonName);
        b.ReadULong(requesterCookie);
        b.ReadULong(relayCookie);
        if (relayAddress.UnPack(b)) return true;
        b.ReadUShort(relayTcpPort);
        b.ReadUShort(relayUdpPort);
        // Appended by newer relays.
        newUdpRelayPort = 0;
        // The zero set just before matters for a reused object, which would otherwise keep the
        // port of an earlier message when this one ends after relayUdpPort.
        if (b.ReadAvail() > 0) b.ReadUShort(newUdpRelayPort);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RelayAt::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "RelayAt::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller owns the returned message and must delete it; a failed decode frees it here and gives
// nullptr.
BaseMessage* RelayAt::CreateAndUnPack(Binary& b) {
    auto* message = new RelayAt();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
