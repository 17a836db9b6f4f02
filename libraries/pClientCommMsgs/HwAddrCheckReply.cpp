/*
 * Answers a hardware address check by adding the raw address to the signed sender's fields.
 * PackMessage and UnPackMessage both handle the base part first and then exactly MacAddress::kSize
 * bytes, with no length in front, so both sides must agree on that size.
 */
#include "HwAddrCheckReply.h"

#include "Log.h"

bool HwAddrCheckReply::inited = false;

HwAddrCheckReply::HwAddrCheckReply(const SecureName& sender, const SecureName& recipient, const MacAddress& hwAddr)
    : SignedSender(mtype::HwAddrCheckReply), mHwAddr(hwAddr) {
    mSender = sender;
    mSenderCertId = 0;
    mRecipient = recipient;
}

HwAddrCheckReply::HwAddrCheckReply() : SignedSender(mtype::HwAddrCheckReply) {}

HwAddrCheckReply::HwAddrCheckReply(const HwAddrCheckReply& other) = default;

// A new field must be added to this list by hand, whereas the defaulted copy constructor picks it
// up by itself.
HwAddrCheckReply& HwAddrCheckReply::operator=(const HwAddrCheckReply& other) {
    if (this == &other) return *this;
    SignedSender::operator=(other);
    mHwAddr = other.mHwAddr;
    return *this;
}

HwAddrCheckReply::~HwAddrCheckReply() = default;

bool HwAddrCheckReply::CheckInited() const { return inited; }

void HwAddrCheckReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedSender::DebugPrint(os, prefix);
    os << prefix << "HwAddrCheckReply:\n";
    os << prefix << " mHwAddr:" << mHwAddr.GetStr() << "\n";
}

void HwAddrCheckReply::PackMessage(Binary& b) const {
    SignedSender::PackMessage(b);
    unsigned char bytes[MacAddress::kSize];
    // Get copies the address into a local buffer, which must hold at least kSize bytes.
    mHwAddr.Get(bytes);
    b.WriteBytes(bytes, MacAddress::kSize);
}

bool HwAddrCheckReply::UnPackMessage(Binary& b) {
    if (SignedSender::UnPackMessage(b)) return true;
    try {
        // Six raw bytes in every version.
        b.ReadBytes(mHwAddr.mAddr, MacAddress::kSize);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "HwAddrCheckReply::UnPackMessage Binary Error");
        return true;
    }
    // Catches a read failure that set the block's error flag without throwing; the handler above
    // covers the throwing kind.
    if (b.GetError()) {
        logger.Write(Log::ERR, "HwAddrCheckReply::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// Returns a message the caller must delete, or null if decoding failed.
BaseMessage* HwAddrCheckReply::CreateAndUnPack(Binary& b) {
    auto* message = new HwAddrCheckReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
