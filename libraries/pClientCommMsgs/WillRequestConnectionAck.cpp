/*
 * Turns a received offer into the answer that names a UDP port, and lets the side that made the
 * offer check the answer against its pending link. The constructor swaps the paired fields, and
 * Validate undoes that view by comparing "my" with the link's remote values and "your" with its
 * own. Packing and decoding append the port and a flag to the inherited part, so both call the
 * base first. The port starts at 0 and is to be filled in before packing.
 */
#include "WillRequestConnectionAck.h"

#include <utility>

#include "Log.h"

bool WillRequestConnectionAck::inited = false;

namespace {

bool SameBlock(const AddressBlock& a, const AddressBlock& b) {
    return a.mAddress == b.mAddress && a.mNetmask == b.mNetmask;
}

}  // namespace

WillRequestConnectionAck::WillRequestConnectionAck() : WillRequestConnection(mtype::WillRequestConnectionAck) {}

WillRequestConnectionAck::WillRequestConnectionAck(const WillRequestConnection& offer)
    : WillRequestConnection(offer) {
    // The copied base brings the offer's type along. It must change here, since the inherited
    // decoder also goes by the type when it reads the key length.
    mType = mtype::WillRequestConnectionAck;
    connectAtUdpPort = 0;
    mTrailingFlag = false;
    std::swap(myPrivateAddress, yourPrivateAddress);
    std::swap(myCommonName, yourCommonName);
    // If the offer has myCookie 5 and yourCookie 9, the answer has 9 and 5. The offering side
    // holds ownCookie 5 and remoteCookie 9, so Validate finds both equal.
    std::swap(myCookie, yourCookie);
}

WillRequestConnectionAck::WillRequestConnectionAck(const WillRequestConnectionAck& other) = default;

WillRequestConnectionAck& WillRequestConnectionAck::operator=(const WillRequestConnectionAck& other) {
    if (this == &other) return *this;
    WillRequestConnection::operator=(other);
    connectAtUdpPort = other.connectAtUdpPort;
    mTrailingFlag = other.mTrailingFlag;
    return *this;
}

WillRequestConnectionAck::~WillRequestConnectionAck() = default;

bool WillRequestConnectionAck::Validate(const VpnLinkFields& link) const {
    return SameBlock(myPrivateAddress, link.remotePrivateAddress) &&
           SameBlock(yourPrivateAddress, link.ownPrivateAddress) && myCookie == link.remoteCookie &&
           yourCookie == link.ownCookie;
}

bool WillRequestConnectionAck::CheckInited() const { return inited; }

void WillRequestConnectionAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    WillRequestConnection::DebugPrint(os, prefix);
    os << prefix << "<< class WillRequestConnectionAck >>\n";
    os << prefix << "connectAtUdpPort =           " << connectAtUdpPort << "\n";
}

void WillRequestConnectionAck::PackMessage(Binary& b) const {
    WillRequestConnection::PackMessage(b);
    b.WriteUShort(connectAtUdpPort);
    // The constant is written whatever mTrailingFlag holds, so a flag decoded from a peer is not
    // passed on when the message is packed again.
    b.WriteBool(false);
}

bool WillRequestConnectionAck::UnPackMessage(Binary& b) {
    if (WillRequestConnection::UnPackMessage(b)) return true;
    try {
        b.ReadUShort(connectAtUdpPort);
        mTrailingFlag = false;
        // The port is required, but a block may end right after it; the flag then keeps the false
        // set above.
        if (b.ReadAvail() > 0) b.ReadBool(mTrailingFlag);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "WillRequestConnectionAck::UnPackMessage binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "WillRequestConnectionAck::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* WillRequestConnectionAck::CreateAndUnPack(Binary& b) {
    auto* message = new WillRequestConnectionAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
