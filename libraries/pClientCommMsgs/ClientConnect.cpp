/*
 * Builds, packs and decodes the message with which a client introduces itself: protocol version,
 * architecture, system variant and device role. A sender uses the constructor with a name, which
 * collects these values from the machine; the decoder starts from the default constructor and
 * fills the fields from the buffer. Both directions must keep the same field order, and only the
 * last two fields may be missing when reading.
 */
#include "ClientConnect.h"

#include "OsUtils.h"

bool ClientConnect::inited = false;

namespace {

// A failed query and an empty answer both give kUnknownVariant, so the field sent is not blank for
// lack of details.
std::string OsVariant() {
    std::string details;
    if (!OsUtils::FetchOSDetails(details) || details.empty()) return ClientConnect::kUnknownVariant;
    return details;
}

}  // namespace

ClientConnect::ClientConnect(const std::string& senderName)
    : NamedSender(mtype::ClientConnect, senderName),
      mVersion(kProtocolVersion),
      mArchitecture(kArchitecture),
      mOSVariant(OsVariant()),
      mDeviceRole(BaseOsUtils::GetDeviceRole() ? kRoleServerProduct : kRoleClient) {}

// Used for decoding: it skips the queries about the local machine, since the values come from the
// buffer.
ClientConnect::ClientConnect() : NamedSender(mtype::ClientConnect, std::string()) {}

ClientConnect::ClientConnect(const ClientConnect& other)
    : NamedSender(other),
      mVersion(other.mVersion),
      mArchitecture(other.mArchitecture),
      mOSVariant(other.mOSVariant),
      mDeviceRole(other.mDeviceRole),
      mClientFlag(other.mClientFlag) {}

ClientConnect& ClientConnect::operator=(const ClientConnect& other) {
    NamedSender::operator=(other);
    mVersion = other.mVersion;
    mArchitecture = other.mArchitecture;
    mOSVariant = other.mOSVariant;
    mDeviceRole = other.mDeviceRole;
    mClientFlag = other.mClientFlag;
    return *this;
}

ClientConnect::~ClientConnect() = default;

bool ClientConnect::CheckInited() const { return inited; }

void ClientConnect::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class ClientConnect >>\n";
    os << prefix << "mVersion =      " << mVersion << "\n";
    os << prefix << "mArchitecture = " << BaseOsUtils::ArchString(mArchitecture) << "\n";
    os << prefix << "mOSVariant =    " << mOSVariant << "\n";
    os << prefix << "mDeviceRole =   " << mDeviceRole << "\n";
}

void ClientConnect::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteString(mVersion);
    // The architecture travels as 16 bits and is widened back to the enum on reading, without a
    // check that the number is a known one.
    b.WriteUShort(static_cast<unsigned short>(mArchitecture));
    b.WriteString(mOSVariant);
    b.WriteULong(mDeviceRole);
    // The connect server expects the flag set from every client, whatever the field holds.
    b.WriteBool(true);
}

// Returns true on failure, by exception or by the buffer's error flag.
bool ClientConnect::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadString(mVersion);
        unsigned short architecture = 0;
        b.ReadUShort(architecture);
        mArchitecture = static_cast<BaseOsUtils::Arch>(architecture);
        b.ReadString(mOSVariant);
        // Fields appended by later senders.
        mDeviceRole = 0;
        // The role is read only if its four bytes are there. With a single byte left, the role
        // stays 0 and that byte is taken as the flag.
        if (b.ReadAvail() >= 4) b.ReadULong(mDeviceRole);
        mClientFlag = false;
        if (b.ReadAvail() >= 1) b.ReadBool(mClientFlag);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in ClientConnect::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "ClientConnect::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// The caller owns the returned message; a failed decode frees it here and returns null.
BaseMessage* ClientConnect::CreateAndUnPack(Binary& b) {
    auto* message = new ClientConnect();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
