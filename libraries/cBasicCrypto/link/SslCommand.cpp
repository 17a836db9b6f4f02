/*
 * Adds a 16-bit command code to the byte block of SslMessage, which stores, packs and unpacks the
 * block itself. The code follows the block on the wire, so both directions run the base step
 * first.
 */
#include "SslCommand.h"

bool SslCommand::inited = false;

SslCommand::SslCommand(Command code, const std::string& bytes)
    : SslMessage(mtype::SslCommand, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned short>(bytes.size())),
      commandCode(code) {}

SslCommand::SslCommand(Command code, const std::vector<unsigned char>& bytes)
    : SslMessage(mtype::SslCommand, bytes.data(), static_cast<unsigned short>(bytes.size())), commandCode(code) {}

SslCommand::SslCommand(Command code, const unsigned char* bytes, unsigned short length)
    : SslMessage(mtype::SslCommand, bytes, length), commandCode(code) {}

SslCommand::SslCommand(const SslCommand& other) = default;

SslCommand& SslCommand::operator=(const SslCommand& other) {
    SslMessage::operator=(other);
    commandCode = other.commandCode;
    return *this;
}

SslCommand::~SslCommand() = default;

bool SslCommand::CheckInited() const { return inited; }

void SslCommand::DebugPrint(std::ostream& os, const std::string& prefix) const {
    // Calls BaseMessage directly, not SslMessage, and prints the block itself through PrintBytes
    // after the code.
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "SslCommand:\n";
    os << prefix << "commandCode = " << commandCode << "\n";
    PrintBytes(os, prefix);
}

void SslCommand::PackMessage(Binary& b) const {
    SslMessage::PackMessage(b);
    // The cast changes the sign, not the bits: 40000 is written as -25536, both 0x9C40, and reads
    // back unsigned as 40000.
    b.WriteShort(static_cast<short>(commandCode));
}

bool SslCommand::UnPackMessage(Binary& b) {
    if (SslMessage::UnPackMessage(b)) return true;
    try {
        // Any 16-bit value is accepted here, not just those in Command, so whoever acts on
        // commandCode must expect unknown codes.
        b.ReadUShort(commandCode);
    } catch (const Binary::Exception&) {
        // The read failure leaves the error flag set; reported below.
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "SslMessage::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* SslCommand::CreateAndUnPack(Binary& b) {
    // Disconnect is only a starting value, replaced by the code read from the buffer.
    auto* message = new SslCommand(Disconnect, nullptr, 0);
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
