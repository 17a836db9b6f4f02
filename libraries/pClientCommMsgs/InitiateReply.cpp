/*
 * Forms the common part of the answers to a link request: the chosen pair of private addresses,
 * both cookies, both names and the uuid. It is filled either from a request, where an address pair
 * is selected and the caller's details become the "your" fields, or from an existing link, where
 * the stored values are copied. The constructors taking a message type serve derived messages such
 * as InitiateOK, which write their own fields after this part, so PackMessage and UnPackMessage
 * must consume exactly the same bytes.
 */
#include "InitiateReply.h"

#include <cstring>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool InitiateReply::inited = false;

InitiateReply::InitiateReply() : InitiateReply(mtype::InitiateReply) {}

InitiateReply::InitiateReply(mtype::MessageType type) : SignedMessage(type) {
    // Cleared so that the reply does not carry an identifier of its own; the real one comes from
    // the request, the link or the wire.
    std::memset(uuid.mBytes, 0, sizeof uuid.mBytes);
}

InitiateReply::InitiateReply(const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
                             const std::set<tav::IPAddr>& myInUse, unsigned myCookie, bool useWireguard)
    : InitiateReply(mtype::InitiateReply, request, myBlocks, myInUse, myCookie, useWireguard) {}

InitiateReply::InitiateReply(mtype::MessageType type, const InitiateConnection& request,
                             const std::set<AddressBlock>& myBlocks, const std::set<tav::IPAddr>& myInUse,
                             unsigned myCookie, bool useWireguardFlg)
    : InitiateReply(type) {
    logger.Write(Log::DEBUG1, "InitiateReply _useWireguardFlg %s", useWireguardFlg ? "true" : "false");
    // The flag passed in is only logged; the reply is built without WireGuard whatever its value.
    useWireguard = false;
    // No usable pair is not an error here: both addresses are left empty and the reply is still
    // built, so whoever uses it has to look for empty blocks.
    if (!SelectCandidateAddressPair(request.myAddresses, request.inUseAddress, myBlocks, myInUse)) {
        myPrivateAddress = AddressBlock();
        yourPrivateAddress = AddressBlock();
    }
    yourCommonName = request.myCommonName;
    yourCookie = request.myCookie;
    // Seen from the called side the roles swap: the name the caller asked for is ours, and its own
    // name and cookie become the "your" values. Since Sign looks up myCommonName, our store needs
    // a certificate for the requested name.
    myCommonName = request.requestedPeerName;
    this->myCookie = myCookie;
    uuid = request.mUuid;
    // Decides whether PackMessage adds the uuid, since a caller with an older version would not
    // expect those bytes.
    uuidSupported = request.GetPeerVersion() >= kFirstVersionWithUuid;
    // The reply speaks the caller's version.
    SetPeerVersion(request.GetPeerVersion());
}

InitiateReply::InitiateReply(const VpnLinkFields& link) : InitiateReply(mtype::InitiateReply, link) {}

// Maps the link's own values to "my" and its remote values to "your". The peer version is not set
// here, so a derived class that depends on it must do so itself.
InitiateReply::InitiateReply(mtype::MessageType type, const VpnLinkFields& link) : InitiateReply(type) {
    uuid = link.uuid;
    uuidSupported = link.uuidSupported;
    myPrivateAddress = link.ownPrivateAddress;
    yourPrivateAddress = link.remotePrivateAddress;
    myCookie = link.ownCookie;
    yourCookie = link.remoteCookie;
    myCommonName = link.ownCommonName;
    yourCommonName = link.remoteCommonName;
    useWireguard = link.useWireguard;
}

InitiateReply::InitiateReply(const InitiateReply& other) = default;

InitiateReply& InitiateReply::operator=(const InitiateReply& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    uuid = other.uuid;
    uuidSupported = other.uuidSupported;
    myPrivateAddress = other.myPrivateAddress;
    yourPrivateAddress = other.yourPrivateAddress;
    myCookie = other.myCookie;
    yourCookie = other.yourCookie;
    myCommonName = other.myCommonName;
    yourCommonName = other.yourCommonName;
    useWireguard = other.useWireguard;
    return *this;
}

InitiateReply::~InitiateReply() = default;

// Returns the first pair that fits, trying the caller's blocks in list order and, for each, ours
// in set order. The two outputs are written only on success and are untouched when false is
// returned.
bool InitiateReply::SelectCandidateAddressPair(const std::list<AddressBlock>& theirBlocks,
                                               const std::set<tav::IPAddr>& theirInUse,
                                               const std::set<AddressBlock>& myBlocks,
                                               const std::set<tav::IPAddr>& myInUse, AddressBlock& mine,
                                               AddressBlock& theirs) {
    if (myBlocks.empty() || theirBlocks.empty()) return false;
    // A caller with a single block has no other choice, so in-use addresses do not rule it out.
    const bool choice = theirBlocks.size() > 1;
    for (const AddressBlock& their : theirBlocks) {
        // Skips a block of the caller whose address is in use on our side. If the caller offers A
        // and B and we use A, only B is tried; if it offers A alone, choice is false and A is
        // tried anyway.
        if (choice && myInUse.count(their.mAddress) != 0) continue;
        for (const AddressBlock& my : myBlocks) {
            if (!my.IsMutuallyRoutable(their)) continue;
            // The same rule the other way round: our address must not be in use at the caller,
            // again only when the caller gave more than one block.
            if (choice && theirInUse.count(my.mAddress) != 0) continue;
            mine = my;
            theirs = their;
            logger.Write(Log::STATUS, "InitiateReply::SelectCandidateAddressPair - Selected %s -> %s",
                         mine.mAddress.GetStr().c_str(), theirs.mAddress.GetStr().c_str());
            return true;
        }
    }
    return false;
}

bool InitiateReply::SelectCandidateAddressPair(const std::list<AddressBlock>& theirBlocks,
                                               const std::set<tav::IPAddr>& theirInUse,
                                               const std::set<AddressBlock>& myBlocks,
                                               const std::set<tav::IPAddr>& myInUse) {
    // Stores the result straight in this reply's fields, which keep their old values if nothing
    // fits.
    return SelectCandidateAddressPair(theirBlocks, theirInUse, myBlocks, myInUse, myPrivateAddress,
                                      yourPrivateAddress);
}

bool InitiateReply::CheckInited() const { return inited; }

void InitiateReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class InitiateReply >>\n";
    os << prefix << "uuid =                       " << uuid.ToString() << "\n";
    os << prefix << "myPrivateAddress.address:\n";
    myPrivateAddress.DebugPrint(os, prefix + "  ");
    os << prefix << "yourPrivateAddress.address:\n";
    yourPrivateAddress.DebugPrint(os, prefix + "  ");
    os << prefix << "myCookie =                   " << myCookie << "\n";
    os << prefix << "yourCookie =                 " << yourCookie << "\n";
    os << prefix << "myCommonName =               " << myCommonName << "\n";
    os << prefix << "yourCommonName =             " << yourCommonName << "\n";
    os << prefix << "useWireguard =               " << useWireguard << "\n";
}

// Derived messages set the block version before calling this, because the WireGuard flag depends
// on it.
void InitiateReply::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    myPrivateAddress.Pack(b);
    yourPrivateAddress.Pack(b);
    b.WriteULong(myCookie);
    b.WriteULong(yourCookie);
    b.WriteString(myCommonName);
    b.WriteString(yourCommonName);
    // Always false, even if useWireguard is set: after a true the reader expects a whole group of
    // parameters, which is not written here.
    if (b.GetVersion() >= kFirstVersionWithWireguard) b.WriteBool(false);
    // The writer goes by uuidSupported but the reader by the block version, so the two must
    // describe the same peer. In an InitiateOK more fields follow, and a disagreement would shift
    // them all by 16 bytes.
    if (uuidSupported)
        b.WriteBytes(uuid.mBytes, tav::UUID::kSize);
    else
        logger.Write(Log::INFO, "requestor's binary version does not support UUID");
}

bool InitiateReply::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        if (myPrivateAddress.UnPack(b) || yourPrivateAddress.UnPack(b)) return true;
        b.ReadULong(myCookie);
        b.ReadULong(yourCookie);
        b.ReadString(myCommonName);
        b.ReadString(yourCommonName);
        if (b.GetVersion() >= kFirstVersionWithWireguard) {
            bool wireguard = false;
            b.ReadBool(wireguard);
            if (wireguard) {
                // A parameter group this system does not use: read past it.
                AddressBlock block;
                std::string text;
                unsigned short count = 0;
                // The group has no overall length, so each part must be read in turn to reach the
                // uuid: a block, two strings, a counted list of blocks, an address, a u16 and a
                // u32. The values are dropped.
                if (block.UnPack(b)) return true;
                b.ReadString(text);
                b.ReadString(text);
                b.ReadUShort(count);
                for (unsigned int i = 0; i < count; ++i)
                    if (block.UnPack(b)) return true;
                tav::IPAddr address;
                if (address.UnPack(b)) return true;
                unsigned short u16 = 0;
                unsigned int u32 = 0;
                b.ReadUShort(u16);
                b.ReadULong(u32);
            }
        }
        // Set even when the peer sent true, as its parameters were not kept.
        useWireguard = false;
        // A reply without enough bytes for a uuid is accepted, and the uuid field is then left as
        // it was.
        if (b.GetVersion() >= kFirstVersionWithUuid && b.ReadAvail() >= tav::UUID::kSize) {
            b.ReadBytes(uuid.mBytes, tav::UUID::kSize);
            uuidSupported = true;
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in InitiateReply::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "InitiateReply::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

bool InitiateReply::ValidSigner() const {
    // Exactly one signature is required. This check and Sign also serve InitiateOK, which does not
    // override them.
    if (signatures.size() != 1) return false;
    // The name comes from the message itself, so unpacking must have succeeded before this is
    // called.
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

bool InitiateReply::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Builds a plain InitiateReply only; derived types have their own version. Returns null on
// failure, otherwise an object the caller owns.
BaseMessage* InitiateReply::CreateAndUnPack(Binary& b) {
    auto* message = new InitiateReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
