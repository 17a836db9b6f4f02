/*
 * Turns a link request into its wire form and back, and signs it with the certificate of the name
 * it carries. PackMessage and UnPackMessage mirror each other field by field; nothing on the wire
 * names a field, so a change to one needs the same change in the other. The tail of the message
 * has grown, and the reader uses the bytes still available, and for the uuid the block version, to
 * tell what the sender wrote. CreateAndUnPack makes an empty request and fills it from a buffer,
 * after which ValidSigner can compare the signer with myCommonName.
 */
#include "InitiateConnection.h"

#include <cstring>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool InitiateConnection::inited = false;

namespace {

// Writes exactly kSize bytes with no length in front, which is what ReadMac expects.
void WriteMac(Binary& b, const MacAddress& mac) {
    unsigned char bytes[MacAddress::kSize];
    mac.Get(bytes);
    b.WriteBytes(bytes, MacAddress::kSize);
}

void ReadMac(Binary& b, MacAddress& mac) {
    // The whole array is cleared first, so an address from an earlier use cannot show through if
    // the read fails.
    std::memset(mac.mAddr, 0, sizeof mac.mAddr);
    b.ReadBytes(mac.mAddr, MacAddress::kSize);
}

}  // namespace

InitiateConnection::InitiateConnection() : SignedMessage(mtype::InitiateConnection) {}

InitiateConnection::InitiateConnection(const InitiateConnection& other) = default;

// Fields are copied by hand here, while the copy constructor is defaulted. A new field has to be
// added to this list, or assignment would silently keep the old value in the target.
InitiateConnection& InitiateConnection::operator=(const InitiateConnection& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myAddresses = other.myAddresses;
    inUseAddress = other.inUseAddress;
    myPrimaryIP = other.myPrimaryIP;
    myPrimaryMAC = other.myPrimaryMAC;
    requestedPeerName = other.requestedPeerName;
    myCommonName = other.myCommonName;
    myPort = other.myPort;
    myCookie = other.myCookie;
    myPortForwardIP = other.myPortForwardIP;
    myPortForwardTcpPort = other.myPortForwardTcpPort;
    myPortForwardUdpPort = other.myPortForwardUdpPort;
    mNatIpAddr = other.mNatIpAddr;
    mNatUdpPort = other.mNatUdpPort;
    mSymmetricKeyLength = other.mSymmetricKeyLength;
    mHashAlgorithm = other.mHashAlgorithm;
    mNatCallerPreferred = other.mNatCallerPreferred;
    mSupportNewUdpRelaySocket = other.mSupportNewUdpRelaySocket;
    mMaxUdpSize = other.mMaxUdpSize;
    mGatewayMac = other.mGatewayMac;
    mUuid = other.mUuid;
    return *this;
}

InitiateConnection::~InitiateConnection() = default;

void InitiateConnection::PutMyAddresses(const std::set<AddressBlock>& blocks) {
    // The order matters to the called side: InitiateReply::SelectCandidateAddressPair walks this
    // list from the front and takes the first pair that fits.
    myAddresses.assign(blocks.begin(), blocks.end());
}

bool InitiateConnection::CheckInited() const { return inited; }

void InitiateConnection::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class InitiateConnection >>\n";
    os << prefix << "Number of Addresses = " << myAddresses.size() << "\n";
    int i = 0;
    for (const AddressBlock& block : myAddresses) {
        os << prefix << "myAddresses[" << i++ << "]:\n";
        block.DebugPrint(os, prefix + "  ");
    }
    os << prefix << "Number of Addresses = " << inUseAddress.size() << "\n";
    for (const tav::IPAddr& a : inUseAddress) os << prefix << "inUseAddress = " << a.GetStr() << "\n";
    os << prefix << "myPrimaryIP =               " << myPrimaryIP.GetStr() << "\n";
    os << prefix << "myPrimaryMAC =              " << myPrimaryMAC.GetStr() << "\n";
    os << prefix << "requestedPeerName =         " << requestedPeerName << "\n";
    os << prefix << "myCommonName =              " << myCommonName << "\n";
    os << prefix << "myPort =                    " << myPort << "\n";
    os << prefix << "myCookie =                  " << myCookie << "\n";
    os << prefix << "myPortForwardIP =           " << myPortForwardIP.GetStr() << "\n";
    os << prefix << "myPortForwardTcpPort =      " << myPortForwardTcpPort << "\n";
    os << prefix << "myPortForwardUdpPort =      " << myPortForwardUdpPort << "\n";
    os << prefix << "mNatIpAddr =                " << mNatIpAddr.GetStr() << "\n";
    os << prefix << "mNatUdpPort =               " << mNatUdpPort << "\n";
    os << prefix << "mSymmetricKeyLength =       " << mSymmetricKeyLength << "\n";
    os << prefix << "mHashAlgorithm =            " << static_cast<uint32_t>(mHashAlgorithm) << "\n";
    os << prefix << "mNatCallerPreferred =       " << mNatCallerPreferred << "\n";
    os << prefix << "mSupportNewUdpRelaySocket = " << mSupportNewUdpRelaySocket << "\n";
    os << prefix << "mMaxUdpSize =               " << mMaxUdpSize << "\n";
    os << prefix << "mGatewayMac =               " << mGatewayMac.GetStr() << "\n";
    os << prefix << "mUuid =                     " << mUuid.ToString() << "\n";
}

// Field order is the wire format. New fields go at the end, where older messages simply stop; one
// inserted earlier would shift everything after it for existing peers.
void InitiateConnection::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteULong(static_cast<unsigned int>(myAddresses.size()));
    for (const AddressBlock& block : myAddresses) block.Pack(b);
    // Written even when the set is empty, as a count of 0, because the reader takes a count here
    // without a check.
    b.WriteULong(static_cast<unsigned int>(inUseAddress.size()));
    for (const tav::IPAddr& a : inUseAddress) a.Pack(b);
    // Peers read the primary address in its IPv4 form.
    (myPrimaryIP.mFamily == tav::NetAddr::kFamilyIPv4 ? myPrimaryIP : myPrimaryIP.MakeIPv4()).Pack(b);
    WriteMac(b, myPrimaryMAC);
    b.WriteString(requestedPeerName);
    b.WriteString(myCommonName);
    b.WriteUShort(myPort);
    b.WriteULong(myCookie);
    myPortForwardIP.Pack(b);
    b.WriteUShort(myPortForwardTcpPort);
    mNatIpAddr.Pack(b);
    b.WriteUShort(mNatUdpPort);
    b.WriteUShort(mSymmetricKeyLength);
    b.WriteUShort(static_cast<unsigned short>(mHashAlgorithm));
    b.WriteBool(mNatCallerPreferred);
    b.WriteBool(mSupportNewUdpRelaySocket);
    // Sits apart from the TCP port because it belongs to the appended fields. Moving it up beside
    // myPortForwardTcpPort would break the layout.
    b.WriteUShort(myPortForwardUdpPort);
    // Must be written although it carries nothing: the reader skips two bytes here before it takes
    // mMaxUdpSize.
    b.WriteUShort(0);  // reserved
    b.WriteULong(mMaxUdpSize);
    WriteMac(b, mGatewayMac);
    // Last on the wire and tied to the version of the block, not to a field of the message: a
    // version 10 block ends after the gateway address, a version 11 block has the uuid's 16 bytes
    // more.
    if (b.GetVersion() >= kFirstVersionWithUuid) b.WriteBytes(mUuid.mBytes, tav::UUID::kSize);
}

// Returns true on failure, and the fields read up to that point stay changed, so a message that
// failed to unpack should be dropped, as CreateAndUnPack does.
bool InitiateConnection::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        // Both containers are emptied before filling, so unpacking into a used message does not
        // add to the old addresses.
        myAddresses.clear();
        unsigned int count = 0;
        b.ReadULong(count);
        for (unsigned int i = 0; i < count; ++i) {
            AddressBlock block;
            // One bad block gives up the whole message, since the start of the next field could no
            // longer be found.
            if (block.UnPack(b)) return true;
            myAddresses.push_back(block);
        }
        inUseAddress.clear();
        b.ReadULong(count);
        for (unsigned int i = 0; i < count; ++i) {
            tav::IPAddr a;
            if (a.UnPack(b)) return true;
            // The set merges duplicates, so it can end up smaller than the count that was sent.
            inUseAddress.insert(a);
        }
        if (myPrimaryIP.UnPack(b)) return true;
        // The sender wrote the IPv4 form, so the stored address is replaced by its BestVersion
        // before anyone uses it.
        myPrimaryIP = myPrimaryIP.BestVersion();
        ReadMac(b, myPrimaryMAC);
        b.ReadString(requestedPeerName);
        b.ReadString(myCommonName);
        b.ReadUShort(myPort);
        b.ReadULong(myCookie);
        if (myPortForwardIP.UnPack(b)) return true;
        b.ReadUShort(myPortForwardTcpPort);
        if (mNatIpAddr.UnPack(b)) return true;
        b.ReadUShort(mNatUdpPort);
        // Fields appended over time.
        mSymmetricKeyLength = kDefaultSymmetricKeyLength;
        // From here on a default is set before each optional read. With 4 bytes left after the
        // hash, the two flags take one each and the UDP port takes two; the reserved field and the
        // size are then skipped, and mMaxUdpSize stays 0.
        if (b.ReadAvail() >= 2) b.ReadUShort(mSymmetricKeyLength);
        unsigned short hash = 0;
        // Read without a check on the bytes left, so a message that ends after the key length does
        // not decode.
        b.ReadUShort(hash);
        mHashAlgorithm = static_cast<CryptoEngine::HashAlgorithm>(hash);
        mNatCallerPreferred = false;
        if (b.ReadAvail() >= 1) b.ReadBool(mNatCallerPreferred);
        mSupportNewUdpRelaySocket = false;
        if (b.ReadAvail() >= 1) b.ReadBool(mSupportNewUdpRelaySocket);
        // The TCP port has been read by now, so it can stand in for senders that do not write a
        // separate UDP port.
        myPortForwardUdpPort = myPortForwardTcpPort;
        if (b.ReadAvail() >= 2) b.ReadUShort(myPortForwardUdpPort);
        if (b.ReadAvail() >= 2) {
            unsigned short reserved16 = 0;
            b.ReadUShort(reserved16);
        }
        mMaxUdpSize = 0;
        if (b.ReadAvail() >= 4) b.ReadULong(mMaxUdpSize);
        if (b.ReadAvail() >= MacAddress::kSize) ReadMac(b, mGatewayMac);
        // A new request starts with a fresh uuid. Without this clearing, a message that has none
        // would appear to carry that local value as the sender's.
        std::memset(mUuid.mBytes, 0, sizeof mUuid.mBytes);
        // The version is consulted only when the block is large enough to hold a header. If the
        // version promises a uuid but fewer than 16 bytes are left, this is logged and the request
        // is still accepted with a zero uuid.
        if (b.GetTotalSize() >= Binary::kHeaderSize && b.GetVersion() >= kFirstVersionWithUuid) {
            if (b.ReadAvail() >= tav::UUID::kSize)
                b.ReadBytes(mUuid.mBytes, tav::UUID::kSize);
            else
                logger.Write(Log::ERR,
                             "Uh oh, something is wrong - trying to unpack UUID but there aren't 16 bytes available");
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in InitiateConnection::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "InitiateConnection::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

bool InitiateConnection::ValidSigner() const {
    // Exactly one signature is accepted, matching the single certificate that Sign passes on.
    if (signatures.size() != 1) return false;
    // The certificate is looked up among the peers under the name the message itself states, and
    // the signer must then match both that certificate and that name.
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

bool InitiateConnection::Sign(Binary& b) const {
    // Signing takes the certificate from our own store, so myCommonName must be set to a name
    // found there before this is called.
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Returns null when decoding fails; otherwise the caller owns the message.
BaseMessage* InitiateConnection::CreateAndUnPack(Binary& b) {
    auto* message = new InitiateConnection();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
