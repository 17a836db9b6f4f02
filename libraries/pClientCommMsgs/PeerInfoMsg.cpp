/*
 * Moves a user's card between its fields and a packed block, for one addressee and one peer. The
 * two names travel as plain strings and become SecureName and DomainName again on decoding, while
 * the card packs and unpacks itself. The card comes last on both sides, so the two names must stay
 * ahead of it in PackMessage and UnPackMessage alike.
 */
#include "PeerInfoMsg.h"

#include "Log.h"

bool PeerInfoMsg::inited = false;

PeerInfoMsg::PeerInfoMsg() : NamedSender(mtype::PeerInfoMsg, "") {}

PeerInfoMsg::PeerInfoMsg(const PeerInfoMsg& other) = default;

// The copy constructor is defaulted and takes in a new field by itself; this operator lists the
// fields by hand, so a new one must be added here as well.
PeerInfoMsg& PeerInfoMsg::operator=(const PeerInfoMsg& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    to = other.to;
    peer = other.peer;
    mPeerUserInfo = other.mPeerUserInfo;
    return *this;
}

PeerInfoMsg::~PeerInfoMsg() = default;

bool PeerInfoMsg::CheckInited() const { return inited; }

void PeerInfoMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class PeerInfoMsg >>\n";
    os << prefix << "to:                    " << static_cast<const std::string&>(to) << "\n";
    os << prefix << "peer:                  " << static_cast<const std::string&>(peer) << "\n";
    os << prefix << "first:                 " << mPeerUserInfo.mFirstName << "\n";
    os << prefix << "last:                  " << mPeerUserInfo.mLastName << "\n";
    os << prefix << "email:                 " << mPeerUserInfo.mEmail << "\n";
    os << prefix << "peerInfoDate:          " << mPeerUserInfo.mCardTimeStamp.GetDateTime(false) << "\n";
    os << prefix << "imageTimeStamp:        " << mPeerUserInfo.mImageTimeStamp.GetDateTime(false) << "\n";
}

void PeerInfoMsg::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteString(to);
    b.WriteString(peer);
    mPeerUserInfo.Pack(b);
}

bool PeerInfoMsg::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        std::string name;
        b.ReadString(name);
        // The name is read as plain text and then converted, so the field gets a value built by
        // SecureName's own constructor; peer goes the same way through DomainName.
        to = SecureName(name);
        b.ReadString(name);
        peer = DomainName(name);
        // The card reports failure as true, like the methods here, and that ends the decode
        // without a log line from this method.
        if (mPeerUserInfo.UnPack(b)) return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "PeerInfoMsg::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "PeerInfoMsg::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* PeerInfoMsg::CreateAndUnPack(Binary& b) {
    auto* message = new PeerInfoMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
