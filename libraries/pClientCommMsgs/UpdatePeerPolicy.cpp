/*
 * Carries a set of peer names and the kind of change to make to it, from memory to packed block
 * and back. PackMessage and UnPackMessage both run the UpdateMessage part first and then go
 * through the same fields in the same order, so a field added to one must be added to the other at
 * the same place. A received block enters at CreateAndUnPack, which decodes into an empty object
 * and gives the caller ownership of it. The decoding methods return true for failure.
 */
#include "UpdatePeerPolicy.h"

#include "Log.h"

bool UpdatePeerPolicy::inited = false;

UpdatePeerPolicy::UpdatePeerPolicy() : UpdateMessage(mtype::UpdatePeerPolicy, DomainName()) {}

UpdatePeerPolicy::UpdatePeerPolicy(const DomainName& senderName, const SecureName& peer,
                                   UpdateMessage::UpdateType type)
    : UpdateMessage(mtype::UpdatePeerPolicy, senderName), UpdateType(type), MyPeers{peer} {}

UpdatePeerPolicy::UpdatePeerPolicy(const DomainName& senderName, const std::set<SecureName>& peers,
                                   UpdateMessage::UpdateType type)
    : UpdateMessage(mtype::UpdatePeerPolicy, senderName), UpdateType(type), MyPeers(peers) {}

UpdatePeerPolicy::UpdatePeerPolicy(const UpdatePeerPolicy& other) = default;

UpdatePeerPolicy& UpdatePeerPolicy::operator=(const UpdatePeerPolicy& other) {
    if (this == &other) return *this;
    UpdateMessage::operator=(other);
    UpdateType = other.UpdateType;
    MyPeers = other.MyPeers;
    Sever2Server = other.Sever2Server;
    return *this;
}

UpdatePeerPolicy::~UpdatePeerPolicy() = default;

bool UpdatePeerPolicy::CheckInited() const { return inited; }

void UpdatePeerPolicy::DebugPrint(std::ostream& os, const std::string& prefix) const {
    UpdateMessage::DebugPrint(os, prefix);
    os << prefix << "UpdateType =       " << UpdateTypeToStr(UpdateType) << "\n";
    os << prefix << "MyPeers:\n";
    for (const SecureName& peer : MyPeers) os << prefix << "  PeerName = " << static_cast<const std::string&>(peer) << "\n";
    os << prefix << "Sever2Server =     " << (Sever2Server ? "true" : "false") << "\n";
}

void UpdatePeerPolicy::PackMessage(Binary& b) const {
    UpdateMessage::PackMessage(b);
    b.WriteShort(static_cast<short>(UpdateType));
    b.WriteUShort(static_cast<unsigned short>(MyPeers.size()));
    for (const SecureName& peer : MyPeers) b.WriteString(peer);
    b.WriteBool(Sever2Server);
}

bool UpdatePeerPolicy::UnPackMessage(Binary& b) {
    try {
        // The base part must be consumed first, as the fields below are read from wherever it left
        // the read position.
        if (UpdateMessage::UnPackMessage(b)) return true;
        unsigned short type = 0;
        b.ReadUShort(type);
        // The cast through short keeps the sign: 0xFFFF becomes -1, not 65535. Numbers without an
        // enum name are kept as they came.
        UpdateType = static_cast<UpdateMessage::UpdateType>(static_cast<short>(type));
        unsigned short n = 0;
        b.ReadUShort(n);
        // Decoding into an object already in use must not mix its old peers with the new ones. A
        // name sent twice is stored once, so the set can end up smaller than n.
        MyPeers.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            b.ReadString(name);
            MyPeers.insert(SecureName(name));
        }
        Sever2Server = false;
        // The flag was cleared just before, so a block that ends after the names decodes as false.
        if (b.ReadAvail() > 0) b.ReadBool(Sever2Server);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdatePeerPolicy::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdatePeerPolicy::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* UpdatePeerPolicy::CreateAndUnPack(Binary& b) {
    auto* message = new UpdatePeerPolicy();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
