/*
 * Packs, unpacks and checks the sender name that sits directly behind the base header. Subclasses
 * call these methods first and then handle their own fields, so the name keeps its place ahead of
 * theirs. Unpacking returns true on failure, and a subclass must stop there.
 */
#include "NamedSender.h"

NamedSender::NamedSender(mtype::MessageType type, const std::string& senderCommonName)
    : BaseMessage(type), senderCommonName(senderCommonName) {}

// Only the type and the name: a copy is a fresh message, written in the current version.
NamedSender::NamedSender(const NamedSender& other)
    : BaseMessage(other.GetType()), senderCommonName(other.senderCommonName) {}

NamedSender& NamedSender::operator=(const NamedSender& other) {
    // The base assignment also takes over the type and version fields, which the copy constructor
    // leaves fresh apart from the type.
    BaseMessage::operator=(other);
    senderCommonName = other.senderCommonName;
    return *this;
}

NamedSender::~NamedSender() = default;

void NamedSender::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class NamedSender >>\n";
    os << prefix << "NamedSender:\n";
    os << prefix << "senderCommonName = " << senderCommonName << "\n";
}

void NamedSender::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteString(senderCommonName);
}

bool NamedSender::UnPackMessage(Binary& b) {
    try {
        // Inside the try, so that a Binary exception thrown while the header is read also ends as
        // a plain failure result.
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadString(senderCommonName);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "NamedSender::UnPackMessage Binary exception");
        return true;
    }
    // A failed read can also show up as an error flag on the buffer without an exception, so both
    // are checked before success is reported.
    if (b.GetError()) {
        logger.Write(Log::ERR, "NamedSender::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool NamedSender::ValidateSender(const std::string& remoteName) const {
    if (senderCommonName == remoteName) return true;
    logger.Write(Log::INFO,
                 "Error on ClientServicesHandler: sender name does not match socket remote name, %s vs %s\n",
                 senderCommonName.c_str(), remoteName.c_str());
    return false;
}
