/*
 * Carries a signed question about whether an address and port can be reached. The sender fills in
 * the names and test target and signs; the receiver decodes the message and then checks its signer
 * against the name it contains. No certificate id is transmitted, so Sign and ValidSigner both
 * look up id 0 and must stay in step.
 */
#include "StunServicesRequest.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool StunServicesRequest::inited = false;

StunServicesRequest::StunServicesRequest(const std::string& fromName, const std::string& toName,
                                         const tav::IPAddr& testAddress, unsigned short testPort)
    : SignedMessage(mtype::StunServicesRequest),
      mFromName(fromName),
      mToName(toName),
      mTestAddress(testAddress),
      mTestPort(testPort) {}

StunServicesRequest::StunServicesRequest() : SignedMessage(mtype::StunServicesRequest) {}

StunServicesRequest::StunServicesRequest(const StunServicesRequest& other) = default;

// A new member must be added here by hand, though the defaulted copy constructor would pick it up.
StunServicesRequest& StunServicesRequest::operator=(const StunServicesRequest& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    mFromName = other.mFromName;
    mToName = other.mToName;
    mTestAddress = other.mTestAddress;
    mTestPort = other.mTestPort;
    return *this;
}

StunServicesRequest::~StunServicesRequest() = default;

bool StunServicesRequest::CheckInited() const { return inited; }

void StunServicesRequest::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class StunServicesRequest >>\n";
    os << prefix << "mFromName:         " << mFromName << "\n";
    os << prefix << "mToName:           " << mToName << "\n";
    os << prefix << "mTestAddress:      " << mTestAddress.GetStr() << "\n";
    os << prefix << "mTestPort:         " << mTestPort << "\n";
}

// The address and port are written even when empty; only the decoder allows for their absence.
void StunServicesRequest::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(mFromName);
    b.WriteString(mToName);
    mTestAddress.Pack(b);
    b.WriteUShort(mTestPort);
}

// Returns true on failure, false on success.
bool StunServicesRequest::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(mFromName);
        b.ReadString(mToName);
        // Clearing both first keeps a reused object from showing an earlier target when the
        // message ends after the names.
        mTestAddress = tav::IPAddr();
        mTestPort = 0;
        // The two fields come as a pair: any remaining byte means both are expected, so an address
        // with no port after it is not treated as an old, shorter message.
        if (b.ReadAvail() > 0) {
            if (mTestAddress.UnPack(b)) return true;
            b.ReadUShort(mTestPort);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in StunServicesRequest::UnPackMessage");
        return true;
    }
    // Catches errors that the buffer recorded without throwing.
    if (b.GetError()) {
        logger.Write(Log::ERR, "StunServicesRequest::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool StunServicesRequest::ValidSigner() const {
    // One signature, no more and no fewer; an empty list must not reach front().
    if (signatures.size() != 1) return false;
    CertificateInfo cert(mFromName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, mFromName);
}

// mFromName selects the certificate, so it must be set before signing.
bool StunServicesRequest::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(mFromName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Ownership passes to the caller; a failed decode is deleted here and gives null.
BaseMessage* StunServicesRequest::CreateAndUnPack(Binary& b) {
    auto* message = new StunServicesRequest();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
