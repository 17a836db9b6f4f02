/*
 * Encodes and decodes a mail with a sender, a recipient, a date, a subject and a body. The base
 * class handles the sender name, and the fields added here follow it in a fixed order shared by
 * PackMessage and UnPackMessage. Unlike the signed messages, it has no Sign or ValidSigner of its
 * own.
 */
#include "SystemMail.h"

#include "Log.h"

bool SystemMail::inited = false;

SystemMail::SystemMail() : NamedSender(mtype::SystemMail, "") {}

SystemMail::SystemMail(const SystemMail& other) = default;

SystemMail& SystemMail::operator=(const SystemMail& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    to = other.to;
    date = other.date;
    subject = other.subject;
    body = other.body;
    return *this;
}

SystemMail::~SystemMail() = default;

bool SystemMail::CheckInited() const { return inited; }

void SystemMail::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class SystemMail >>\n";
    // The cast selects the std::string form of the name for the stream.
    os << prefix << "to:                    " << static_cast<const std::string&>(to) << "\n";
    os << prefix << "date:                  " << date.GetDateTime(false) << "\n";
    os << prefix << "subject:               " << subject << "\n";
    os << prefix << "body:                  " << body << "\n";
}

void SystemMail::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteString(to);
    date.Pack(b);
    b.WriteString(subject);
    b.WriteString(body);
}

// Returns true on failure. No field is optional, so a mail that ends early is not filled in with
// defaults.
bool SystemMail::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        // The name is read as a plain string, then converted, mirroring the string that
        // PackMessage writes.
        std::string name;
        b.ReadString(name);
        to = SecureName(name);
        // A bad date stops the decode before the subject and body are touched.
        if (date.UnPack(b)) return true;
        b.ReadString(subject);
        b.ReadString(body);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "SystemMail::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "SystemMail::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller must delete the result; null means the decode failed.
BaseMessage* SystemMail::CreateAndUnPack(Binary& b) {
    auto* message = new SystemMail();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
