/*
 * Adds a destination name to the message its base class already handles. Packing and unpacking run
 * the base part first, so the source name precedes the destination on the wire. Signing and the
 * signer check are inherited unchanged and so depend on the source name alone.
 */
#include "NewVpnNamePair.h"

#include "Log.h"

bool NewVpnNamePair::inited = false;

// The base gets this class's type explicitly; its one-argument constructor would mark the message
// as a NewVpnSource.
NewVpnNamePair::NewVpnNamePair(const SecureName& newSource, const SecureName& newDestination)
    : NewVpnSource(mtype::NewVpnNamePair, newSource), mNewDestination(newDestination) {}

NewVpnNamePair::NewVpnNamePair() : NewVpnSource(mtype::NewVpnNamePair) {}

NewVpnNamePair::NewVpnNamePair(const NewVpnNamePair& other) = default;

NewVpnNamePair& NewVpnNamePair::operator=(const NewVpnNamePair& other) {
    if (this == &other) return *this;
    NewVpnSource::operator=(other);
    mNewDestination = other.mNewDestination;
    return *this;
}

NewVpnNamePair::~NewVpnNamePair() = default;

// Reads this class's own static flag, which hides the base's flag of the same name; each type is
// tracked separately.
bool NewVpnNamePair::CheckInited() const { return inited; }

void NewVpnNamePair::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NewVpnSource::DebugPrint(os, prefix);
    os << prefix << "<< class NewVpnNamePair >>\n";
    os << prefix << "mNewDestination = " << static_cast<const std::string&>(mNewDestination) << "\n";
}

void NewVpnNamePair::PackMessage(Binary& b) const {
    NewVpnSource::PackMessage(b);
    b.WriteString(mNewDestination);
}

bool NewVpnNamePair::UnPackMessage(Binary& b) {
    // True means failure here, and the buffer is then not read any further.
    if (NewVpnSource::UnPackMessage(b)) return true;
    try {
        std::string name;
        b.ReadString(name);
        mNewDestination = SecureName(name);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "NewVpnNamePair::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "NewVpnNamePair::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// Returns a new object that the caller owns, or nullptr when decoding fails; the half-filled
// message is deleted first.
BaseMessage* NewVpnNamePair::CreateAndUnPack(Binary& b) {
    auto* message = new NewVpnNamePair();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
