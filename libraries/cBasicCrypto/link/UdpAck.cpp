/*
 * Carries a common name, an internal port and a certificate id as a signed message. The name and
 * id in the body also pick the certificate: Sign takes it from this end's store, ValidSigner from
 * the peers' store. Unpacking reports failure as true.
 */
#include "UdpAck.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool UdpAck::inited = false;

UdpAck::UdpAck() : SignedMessage(mtype::UdpAck) {}
UdpAck::UdpAck(const UdpAck& other) = default;

// Unlike the defaulted copy constructor, this list is kept by hand: a new field must be added here
// too.
UdpAck& UdpAck::operator=(const UdpAck& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    myInternalPort = other.myInternalPort;
    myCertId = other.myCertId;
    return *this;
}

UdpAck::~UdpAck() = default;

bool UdpAck::CheckInited() const { return inited; }

void UdpAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class RequestAck >>\n";
    os << prefix << "myCommonName =   " << myCommonName << "\n";
    os << prefix << "myCertId =       " << myCertId << "\n";
    os << prefix << "myInternalPort = " << myInternalPort << "\n";
}

void UdpAck::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    b.WriteUShort(myInternalPort);
    b.WriteULong(myCertId);
}

bool UdpAck::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(myCommonName);
        b.ReadUShort(myInternalPort);
        // The trailing id is optional: with 0 to 3 bytes left it is not read and stays 0, and the
        // reset keeps a reused object from showing an earlier id.
        myCertId = 0;
        if (b.ReadAvail() >= 4) b.ReadULong(myCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UdpAck::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UdpAck::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool UdpAck::ValidSigner() const {
    // No signature, or two, fails before a certificate is compared.
    if (signatures.size() != 1) return false;
    return SignerMatchesCert(signatures.front(), CertificateInfo(myCommonName, myCertId, CertStore::kPeersStore));
}

bool UdpAck::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, myCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller owns the result, which is null when unpacking fails.
BaseMessage* UdpAck::CreateAndUnPack(Binary& b) {
    auto* message = new UdpAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
