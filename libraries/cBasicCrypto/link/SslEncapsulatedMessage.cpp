/*
 * Wraps an already packed inner message for the trip through TLS: storage, wire layout and length
 * checks all come from SslMessage, and this class adds its own type, init flag and factory.
 */
#include "SslEncapsulatedMessage.h"

bool SslEncapsulatedMessage::inited = false;

// A block shorter than its header gives length 0 rather than a wrapped subtraction; a total of 20
// bytes gives the 12 bytes from offset 8.
SslEncapsulatedMessage::SslEncapsulatedMessage(const Binary& b)
    : SslMessage(mtype::SslEncapsulatedMessage,
                 b.GetData() == nullptr ? nullptr : b.GetData() + Binary::kHeaderSize,
                 static_cast<unsigned short>(b.GetTotalSize() < Binary::kHeaderSize
                                                 ? 0
                                                 : b.GetTotalSize() - Binary::kHeaderSize)) {}

SslEncapsulatedMessage::SslEncapsulatedMessage(const unsigned char* bytes, unsigned int length)
    : SslMessage(mtype::SslEncapsulatedMessage, bytes, static_cast<unsigned short>(length)) {}

SslEncapsulatedMessage::SslEncapsulatedMessage(const SslEncapsulatedMessage& other) = default;

SslEncapsulatedMessage& SslEncapsulatedMessage::operator=(const SslEncapsulatedMessage& other) {
    SslMessage::operator=(other);
    return *this;
}

SslEncapsulatedMessage::~SslEncapsulatedMessage() = default;

// Answers from this class's own flag, which hides SslMessage::inited.
bool SslEncapsulatedMessage::CheckInited() const { return inited; }

void SslEncapsulatedMessage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SslMessage::DebugPrint(os, prefix);
    os << prefix << "SslEncapsulatedMessage:\n";
}

void SslEncapsulatedMessage::PackMessage(Binary& b) const { SslMessage::PackMessage(b); }

bool SslEncapsulatedMessage::UnPackMessage(Binary& b) { return SslMessage::UnPackMessage(b); }

BaseMessage* SslEncapsulatedMessage::CreateAndUnPack(Binary& b) {
    auto* message = new SslEncapsulatedMessage(nullptr, 0u);
    // UnPack returns true on failure, so the half-read object is freed here; otherwise the caller
    // owns the result.
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
