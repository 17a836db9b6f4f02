/*
 * Encodes, decodes, signs and checks the acknowledgement that carries a name and a maximum UDP
 * send size. The sender constructs it with both values and signs; the receiver decodes it and then
 * checks the signer against the decoded name. The certificate id is not part of the message, so
 * both sides of the signing look up id 0.
 */
#include "UdpRelayReadyAck.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool UdpRelayReadyAck::inited = false;

// In the initializer list the name outside the parentheses is the member and the one inside is the
// parameter, though they are spelled alike.
UdpRelayReadyAck::UdpRelayReadyAck(const std::string& myCommonName, int maxUdpSendSize)
    : SignedMessage(mtype::UdpRelayReadyAck), myCommonName(myCommonName), mMaxUdpSendSize(maxUdpSendSize) {}

UdpRelayReadyAck::UdpRelayReadyAck() : SignedMessage(mtype::UdpRelayReadyAck) {}

UdpRelayReadyAck::UdpRelayReadyAck(const UdpRelayReadyAck& other) = default;

UdpRelayReadyAck& UdpRelayReadyAck::operator=(const UdpRelayReadyAck& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    mMaxUdpSendSize = other.mMaxUdpSendSize;
    return *this;
}

UdpRelayReadyAck::~UdpRelayReadyAck() = default;

bool UdpRelayReadyAck::CheckInited() const { return inited; }

void UdpRelayReadyAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class UdpRelayReadyAck >>\n";
    os << prefix << "myCommonName =    " << myCommonName << "\n";
    os << prefix << "mMaxUdpSendSize = " << mMaxUdpSendSize << "\n";
}

void UdpRelayReadyAck::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    b.WriteLong(mMaxUdpSendSize);
}

// Returns true on failure. Both fields are required: there is no default size for a message that
// ends after the name.
bool UdpRelayReadyAck::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(myCommonName);
        unsigned int size = 0;
        b.ReadULong(size);
        // The size is packed signed and read unsigned, so the cast restores it: 0x000005AA is
        // 1450, and 0xFFFFFFFF is -1.
        mMaxUdpSendSize = static_cast<int32_t>(size);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "UdpRelayReadyAck::UnPackMessage Binary exception");
        return true;
    }
    // Covers read errors that were flagged in the buffer rather than thrown.
    if (b.GetError()) {
        logger.Write(Log::ERR, "UdpRelayReadyAck::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool UdpRelayReadyAck::ValidSigner() const {
    // Exactly one signature is required, which also guards the front() call below.
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

// The id 0 here must match the one in ValidSigner, as the receiver gets no id from the message.
bool UdpRelayReadyAck::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller owns the result and must delete it; null means the decode failed.
BaseMessage* UdpRelayReadyAck::CreateAndUnPack(Binary& b) {
    auto* message = new UdpRelayReadyAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
