/*
 * Carries a signed list of relays together with a parallel list of STUN port pairs. The two lists
 * are packed with separate counts, so code that joins them goes through PortsAt, which fills in
 * (0, 0) for an index without a pair. Decoding tolerates shorter messages by defaulting the ports
 * and the certificate id, and returns true on failure. Signing and signer checking use the same
 * name and certificate id but look in different stores. GetRelayMap then merges the decoded lists
 * into a map owned by the caller.
 */
#include "RelayListMsg.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool RelayListMsg::inited = false;

RelayListMsg::RelayListMsg(const std::string& myCommonName, unsigned myCertId,
                           const std::vector<IpDestination>& relays, const std::vector<PortPair>& stunPorts)
    : SignedMessage(mtype::RelayListMsg),
      myCommonName(myCommonName),
      myCertId(myCertId),
      relays(relays),
      stunPorts(stunPorts) {}

RelayListMsg::RelayListMsg() : SignedMessage(mtype::RelayListMsg) {}

RelayListMsg::RelayListMsg(const RelayListMsg& other) = default;

// A new member must be added here by hand; the defaulted copy constructor would pick it up by
// itself.
RelayListMsg& RelayListMsg::operator=(const RelayListMsg& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    myCertId = other.myCertId;
    relays = other.relays;
    stunPorts = other.stunPorts;
    return *this;
}

RelayListMsg::~RelayListMsg() = default;

bool RelayListMsg::CheckInited() const { return inited; }

void RelayListMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class RelayListMsg >>\n";
    os << prefix << "myCommonName:  " << myCommonName << "\n";
    os << prefix << "myCertId:  " << myCertId << "\n";
    os << prefix << "relays.size(): " << relays.size() << "\n";
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const PortPair ports = PortsAt(i);
        os << prefix << "relays[" << i << "]:    " << relays[i] << " stunPorts: " << ports.first << ", "
           << ports.second << "\n";
    }
}

void RelayListMsg::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    // The count is 16 bits wide, so the list has to stay within 65535 entries for the count and
    // the data to agree. The same holds for stunPorts below.
    b.WriteUShort(static_cast<unsigned short>(relays.size()));
    for (const IpDestination& relay : relays) relay.Pack(b);
    b.WriteUShort(static_cast<unsigned short>(stunPorts.size()));
    for (const PortPair& ports : stunPorts) {
        b.WriteUShort(ports.first);
        b.WriteUShort(ports.second);
    }
    // The id goes last because the decoder treats it as optional and recognises it by the bytes
    // left over.
    b.WriteULong(myCertId);
}

bool RelayListMsg::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(myCommonName);
        unsigned short count = 0;
        b.ReadUShort(count);
        relays.clear();
        // The count comes from the message and may promise more than it holds; testing GetError
        // stops the loop at the first recorded read error instead of running on to count.
        for (unsigned short i = 0; i < count && !b.GetError(); ++i) {
            IpDestination relay;
            if (relay.UnPack(b)) return true;
            relays.push_back(relay);
        }
        stunPorts.clear();
        myCertId = 0;
        // Two bytes are the least that can hold the pair count. With 3 relays and nothing left,
        // stunPorts becomes three (0, 0) pairs and myCertId stays 0.
        if (b.ReadAvail() < 2) {
            // An older server sends no ports.
            stunPorts.assign(relays.size(), PortPair(0, 0));
        } else {
            unsigned short pairs = 0;
            b.ReadUShort(pairs);
            for (unsigned short i = 0; i < pairs && !b.GetError(); ++i) {
                PortPair ports;
                b.ReadUShort(ports.first);
                b.ReadUShort(ports.second);
                stunPorts.push_back(ports);
            }
            if (b.ReadAvail() >= 4) b.ReadULong(myCertId);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RelayListMsg::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "RelayListMsg::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Exactly one signature is accepted. It is matched against the certificate that the message itself
// names, taken from the peers store, whereas Sign takes it from the own store.
bool RelayListMsg::ValidSigner() const {
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, myCertId, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

bool RelayListMsg::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, myCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

RelayListMsg::PortPair RelayListMsg::PortsAt(std::size_t index) const {
    return index < stunPorts.size() ? stunPorts[index] : PortPair(0, 0);
}

// Adds to the map without clearing it. With 3 relays and 2 pairs the third relay gets (0, 0); if a
// relay is listed twice, the ports of the later index win.
void RelayListMsg::GetRelayMap(std::map<IpDestination, PortPair>& out) const {
    for (std::size_t i = 0; i < relays.size(); ++i) out[relays[i]] = PortsAt(i);
}

void RelayListMsg::GetRelayMap(std::map<IpDestination, RelayData>& out) const {
    for (std::size_t i = 0; i < relays.size(); ++i) {
        RelayData data;
        data.destination = relays[i];
        data.stunPorts = PortsAt(i);
        // emplace leaves an existing entry untouched, so the old one has to go first. This also
        // replaces the stored key, which the overload above keeps.
        out.erase(relays[i]);
        out.emplace(relays[i], data);
    }
}

// Ownership passes to the caller; nullptr means the bytes could not be decoded.
BaseMessage* RelayListMsg::CreateAndUnPack(Binary& b) {
    auto* message = new RelayListMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
