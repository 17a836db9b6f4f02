/*
 * Reports to the calling client why a link attempt failed, with the names of both ends, a numeric
 * code and the uuid of the attempt. The code is held as an enum in memory but travels as a plain
 * 16-bit number, so values without a name survive packing, decoding and printing. PackMessage
 * fixes the field order that UnPackMessage follows, and only the uuid at the end may be absent.
 * CreateAndUnPack wraps the decoder for received blocks and returns null when it reports failure,
 * which it does with true.
 */
#include "VpnConnectionError.h"

#include <cstring>

#include "Log.h"

bool VpnConnectionError::inited = false;

// The code arrives as a plain short and is cast without a range check, so 6 becomes TunnelLimit
// and 42 is stored as 42.
VpnConnectionError::VpnConnectionError(const tav::UUID& uuid, const std::string& senderCommonName,
                                       const std::string& requesterName, const std::string& peerName, short errorCode)
    : NamedSender(mtype::VpnConnectionError, senderCommonName),
      requesterName(requesterName),
      peerName(peerName),
      errorCode(static_cast<ErrorCode>(errorCode)),
      uuid(uuid) {}

VpnConnectionError::VpnConnectionError() : NamedSender(mtype::VpnConnectionError, std::string()) {}

VpnConnectionError::VpnConnectionError(const VpnConnectionError& other)
    : NamedSender(other),
      requesterName(other.requesterName),
      peerName(other.peerName),
      errorCode(other.errorCode),
      uuid(other.uuid) {}

VpnConnectionError& VpnConnectionError::operator=(const VpnConnectionError& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    requesterName = other.requesterName;
    peerName = other.peerName;
    errorCode = other.errorCode;
    uuid = other.uuid;
    return *this;
}

VpnConnectionError::~VpnConnectionError() = default;

std::string VpnConnectionError::GetErrorCodeStr(ErrorCode code) {
    switch (code) {
        case NoError: return "NoError";
        case NameNotFound: return "NameNotFound";
        case NameOffline: return "NameOffline";
        case NameBlocked: return "NameBlocked";
        case SystemError: return "SystemError";
        case InvalidReply: return "InvalidReply";
        case TunnelLimit: return "TunnelLimit";
        case Blocked: return "Blocked";
        case PeerBlocked: return "PeerBlocked";
        case VerificationFailure: return "VerificationFailure";
    }
    // Reached for numbers outside the enum. A code of 42 gives "UnknownCode(42)", and 0xFFFF from
    // the wire gives "UnknownCode(-1)".
    return "UnknownCode(" + std::to_string(static_cast<short>(code)) + ")";
}

std::string VpnConnectionError::GetErrorCodeStr() const { return GetErrorCodeStr(errorCode); }

bool VpnConnectionError::CheckInited() const { return inited; }

void VpnConnectionError::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class VpnConnectionError >>\n";
    os << prefix << "requesterName = " << requesterName << "\n";
    os << prefix << "peerName =      " << peerName << "\n";
    os << prefix << "errorCode =     " << static_cast<short>(errorCode) << "\n";
    os << prefix << "uuid =          " << uuid.ToString() << "\n";
}

void VpnConnectionError::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteString(requesterName);
    b.WriteString(peerName);
    b.WriteShort(static_cast<short>(errorCode));
    // The uuid goes out without a length, so both ends must agree on kSize. It has to stay last,
    // because the reader recognises its absence by the bytes that remain.
    b.WriteBytes(uuid.mBytes, tav::UUID::kSize);
}

bool VpnConnectionError::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadString(requesterName);
        b.ReadString(peerName);
        unsigned short code = 0;
        b.ReadUShort(code);
        // Read unsigned and narrowed to short first, to undo exactly what WriteShort was given.
        errorCode = static_cast<ErrorCode>(static_cast<short>(code));
        // Appended by later senders.
        std::memset(uuid.mBytes, 0, sizeof uuid.mBytes);
        // With fewer than kSize bytes left the uuid stays zero and the decode still succeeds.
        // Without the clearing above, the object's earlier uuid would pass for one that the sender
        // supplied.
        if (b.ReadAvail() >= tav::UUID::kSize) b.ReadBytes(uuid.mBytes, tav::UUID::kSize);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "VpnConnectionError::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "VpnConnectionError::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* VpnConnectionError::CreateAndUnPack(Binary& b) {
    auto* message = new VpnConnectionError();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
