/*
 * Holds a copied byte block and moves it to and from a packed Binary as a 16-bit length followed
 * by the bytes. The constructors all end in the protected one, which takes the type so that a
 * derived message can reuse the storage and layout. PackMessage and UnPackMessage must keep the
 * same field order, base fields first. Unpacking reports failure as true.
 */
#include "SslMessage.h"

#include <cstdio>

bool SslMessage::inited = false;

SslMessage::SslMessage(mtype::MessageType type, const unsigned char* bytes, unsigned short length)
    : BaseMessage(type) {
    // A null pointer or zero length leaves the block empty, so GetLength gives 0.
    if (bytes != nullptr && length > 0) mBytes.assign(bytes, bytes + length);
}

SslMessage::SslMessage(const std::string& bytes)
    : SslMessage(mtype::SslMessage, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned short>(bytes.size())) {}

SslMessage::SslMessage(const std::vector<unsigned char>& bytes)
    : SslMessage(mtype::SslMessage, bytes.data(), static_cast<unsigned short>(bytes.size())) {}

SslMessage::SslMessage(const unsigned char* bytes, unsigned short length)
    : SslMessage(mtype::SslMessage, bytes, length) {}

SslMessage::SslMessage(const Binary& b)
    : SslMessage(mtype::SslMessage, b.GetData() == nullptr ? nullptr : b.GetData() + Binary::kHeaderSize,
                 static_cast<unsigned short>(b.GetTotalSize() < Binary::kHeaderSize
                                                 ? 0
                                                 : b.GetTotalSize() - Binary::kHeaderSize)) {}

SslMessage::SslMessage(const SslMessage& other) = default;

SslMessage& SslMessage::operator=(const SslMessage& other) {
    if (this == &other) return *this;
    // The target keeps its own message type.
    const mtype::MessageType type = mType;
    // The type is saved before the base assignment and put back after it, so assigning between
    // SslMessage and a derived message cannot relabel the target.
    BaseMessage::operator=(other);
    mType = type;
    mBytes = other.mBytes;
    mVersion = other.mVersion;
    return *this;
}

SslMessage::~SslMessage() = default;

bool SslMessage::CheckInited() const { return inited; }

void SslMessage::PrintBytes(std::ostream& os, const std::string& prefix) const {
    os << prefix << "SslMessage:\n";
    os << prefix << "length = " << mBytes.size() << "\n";
    constexpr size_t kPerLine = 10;
    // Each row starts with the 1-based position of its first byte: 23 bytes print rows 1, 11 and
    // 21.
    for (size_t i = 0; i < mBytes.size(); i += kPerLine) {
        os << prefix << (i + 1) << "   ";
        for (size_t j = i; j < mBytes.size() && j < i + kPerLine; ++j) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", mBytes[j]);
            os << (j == i ? "" : " ") << hex;
        }
        os << "\n";
    }
}

void SslMessage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    PrintBytes(os, prefix);
}

void SslMessage::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    // No limit is applied here, yet the reader refuses more than kMaxLength, so senders must check
    // first, as SslSocket::SendEncryptedData does before encapsulating.
    b.WriteUShort(static_cast<unsigned short>(mBytes.size()));
    if (!mBytes.empty()) b.WriteBytes(mBytes.data(), static_cast<unsigned int>(mBytes.size()));
}

bool SslMessage::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        unsigned short length = 0;
        b.ReadUShort(length);
        // Tested before anything is allocated or read for the block: 15000 passes, 15001 is
        // refused.
        if (length > kMaxLength) {
            logger.Write(Log::WARNING, "Error unpacking SslMesssag, length %d exceeds maximum %d.\n",
                         static_cast<int>(length), static_cast<int>(kMaxLength));
            return true;
        }
        // Read into a local vector, so an exception from ReadBytes leaves mBytes and mVersion as
        // they were.
        std::vector<unsigned char> bytes(length);
        if (length > 0) b.ReadBytes(bytes.data(), length);
        mBytes = std::move(bytes);
        mVersion = b.GetVersion();
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SslMessage::UnPackMessage");
        return true;
    }
    // An error the block recorded without throwing also counts as failure.
    return b.GetError();
}

BaseMessage* SslMessage::CreateAndUnPack(Binary& b) {
    auto* message = new SslMessage(nullptr, 0);
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
