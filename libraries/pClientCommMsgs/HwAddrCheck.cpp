/*
 * Asks a peer for its hardware address with a message that has no fields of its own. SignedSender
 * supplies the packing and nearly all of the decoding, so the message type is what sets it apart.
 */
#include "HwAddrCheck.h"

#include "Log.h"

bool HwAddrCheck::inited = false;

// The names belong to the base class, so they are assigned in the body rather than in the
// initialiser list.
HwAddrCheck::HwAddrCheck(const SecureName& sender, const SecureName& recipient) : SignedSender(mtype::HwAddrCheck) {
    mSender = sender;
    mSenderCertId = 0;
    mRecipient = recipient;
}

HwAddrCheck::HwAddrCheck() : SignedSender(mtype::HwAddrCheck) {}

HwAddrCheck::HwAddrCheck(const HwAddrCheck& other) = default;

// Forwarding to the base is enough while the class holds no data; a new field would need its own
// line here.
HwAddrCheck& HwAddrCheck::operator=(const HwAddrCheck& other) {
    SignedSender::operator=(other);
    return *this;
}

HwAddrCheck::~HwAddrCheck() = default;

bool HwAddrCheck::CheckInited() const { return inited; }

void HwAddrCheck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedSender::DebugPrint(os, prefix);
    os << prefix << "HwAddrCheck:\n";
}

bool HwAddrCheck::UnPackMessage(Binary& b) {
    if (SignedSender::UnPackMessage(b)) return true;
    if (b.GetError()) {
        logger.Write(Log::ERR, "HwAddrCheck::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

BaseMessage* HwAddrCheck::CreateAndUnPack(Binary& b) {
    auto* message = new HwAddrCheck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
