/*
 * Packs, signs and checks a relay's announcement of its address, its availability and its STUN
 * ports. Sign and ValidSigner look up the certificate by the same pair, destination.mHostName and
 * certId, the first in the own store and the second in the peers store. Both fields must therefore
 * be set before signing and decoded before checking.
 */
#include "RegisterRelayMsg.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool RegisterRelayMsg::inited = false;

RegisterRelayMsg::RegisterRelayMsg() : SignedMessage(mtype::RegisterRelayMsg) {}

RegisterRelayMsg::RegisterRelayMsg(const RegisterRelayMsg& other) = default;

RegisterRelayMsg& RegisterRelayMsg::operator=(const RegisterRelayMsg& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    destination = other.destination;
    availability = other.availability;
    primaryStunPort = other.primaryStunPort;
    secondarySstunPort = other.secondarySstunPort;
    certId = other.certId;
    return *this;
}

RegisterRelayMsg::~RegisterRelayMsg() = default;

bool RegisterRelayMsg::CheckInited() const { return inited; }

void RegisterRelayMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class RegisterRelayMsg >>\n";
    os << prefix << "destination =        " << destination << "\n";
    os << prefix << "certId =             " << certId << "\n";
    os << prefix << "availability =       " << availability << "\n";
    os << prefix << "primaryStunPort =    " << primaryStunPort << "\n";
    os << prefix << "secondarySstunPort = " << secondarySstunPort << "\n";
}

void RegisterRelayMsg::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    destination.Pack(b);
    b.WriteUShort(availability);
    b.WriteUShort(primaryStunPort);
    b.WriteUShort(secondarySstunPort);
    b.WriteULong(certId);
}

bool RegisterRelayMsg::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        if (destination.UnPack(b)) return true;
        b.ReadUShort(availability);
        // The optional fields start at 0, so a shorter block does not leave values from an earlier
        // decode.
        primaryStunPort = 0;
        secondarySstunPort = 0;
        certId = 0;
        // The ports are read as a pair or not at all. With 6 bytes left they take 4, the remaining
        // 2 are too few for certId, and it stays 0; with 8 left all three are read. A certId can
        // thus never arrive without the ports ahead of it.
        if (b.ReadAvail() >= 4) {
            b.ReadUShort(primaryStunPort);
            b.ReadUShort(secondarySstunPort);
        }
        if (b.ReadAvail() >= 4) b.ReadULong(certId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RegisterRelayMsg::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "RegisterRelayMsg::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool RegisterRelayMsg::ValidSigner() const {
    if (signatures.size() != 1) return false;
    CertificateInfo cert(destination.mHostName, certId, CertStore::kPeersStore);
    const bool matches = SignerMatchesCertAndName(signatures.front(), cert, destination.mHostName);
    const int usage = cert.mUsage;
    // In the log line v1 is the signature match, v2 the certificate's usage bits and v3 the bit
    // that is required.
    logger.Write(Log::DEBUG1, "v1 = %d, v2 = %d, v3 = %d, %s\n", matches ? 1 : 0, usage,
                 static_cast<int>(CertificateInfo::kRelayService), destination.mHostName.c_str());
    // Both conditions must hold. Usage is a bit mask and the relay bit is 0x2, so usage 3 passes
    // (3 & 2 = 2), while usage 1 fails even when the signature matches.
    return matches && (usage & CertificateInfo::kRelayService) != 0;
}

bool RegisterRelayMsg::Sign(Binary& b) const {
    // One certificate in the list, in keeping with ValidSigner, which accepts exactly one
    // signature.
    const std::list<CertificateInfo> certs{CertificateInfo(destination.mHostName, certId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

BaseMessage* RegisterRelayMsg::CreateAndUnPack(Binary& b) {
    auto* message = new RegisterRelayMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
