/*
 * Implements a message that adds no fields to the base header, so packing and unpacking go
 * straight to BaseMessage. CreateAndUnPack turns a received block into an object by running UnPack
 * on a new instance.
 */
#include "UdpConfirmation.h"

bool UdpConfirmation::inited = false;

UdpConfirmation::UdpConfirmation() : BaseMessage(mtype::UdpConfirmation) {}
UdpConfirmation::UdpConfirmation(const UdpConfirmation& other) = default;
UdpConfirmation& UdpConfirmation::operator=(const UdpConfirmation& other) {
    if (this != &other) BaseMessage::operator=(other);
    return *this;
}
UdpConfirmation::~UdpConfirmation() = default;

bool UdpConfirmation::CheckInited() const { return inited; }

void UdpConfirmation::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class UdpConfirmation >>\n";
}

void UdpConfirmation::PackMessage(Binary& b) const { BaseMessage::PackMessage(b); }

// Returns true on failure. A thrown Binary::Exception and an error flag left on b both end that
// way.
bool UdpConfirmation::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "UdpConfirmation::UnPackMessage binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UdpConfirmation::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller owns the result; nullptr means the block did not unpack and the partly filled object
// is already deleted.
BaseMessage* UdpConfirmation::CreateAndUnPack(Binary& b) {
    auto* message = new UdpConfirmation();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
