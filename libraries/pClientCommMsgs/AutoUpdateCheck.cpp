/*
 * Packs and unpacks the update query on top of the fields that NamedSender handles. Reading has to
 * follow the order of writing exactly, because the strings and bytes carry no tags. The unpack
 * functions return true on failure, and CreateAndUnPack turns that into a null pointer.
 */
#include "AutoUpdateCheck.h"

#include <cstdlib>
#include <sstream>

#include "Log.h"

bool AutoUpdateCheck::inited = false;

AutoUpdateCheck::AutoUpdateCheck() : NamedSender(mtype::AutoUpdateCheck, "") {}

AutoUpdateCheck::AutoUpdateCheck(const AutoUpdateCheck& other) = default;

AutoUpdateCheck& AutoUpdateCheck::operator=(const AutoUpdateCheck& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    version = other.version;
    arch = other.arch;
    channel = other.channel;
    error = other.error;
    app = other.app;
    return *this;
}

AutoUpdateCheck::~AutoUpdateCheck() = default;

bool AutoUpdateCheck::CheckInited() const { return inited; }

void AutoUpdateCheck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class AutoUpdateCheck >>\n";
    os << prefix << "version = " << version << "\n";
    os << prefix << "arch = " << arch << "\n";
    os << prefix << "channel = " << channel << "\n";
    os << prefix << "error   = " << error << "\n";
    os << prefix << "app   = " << app << "\n";
}

void AutoUpdateCheck::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    std::ostringstream text;
    // The default stream precision rounds to six significant digits, so 1.234567 travels as
    // 1.23457.
    text << version;
    b.WriteString(text.str());
    b.WriteString(arch);
    b.WriteByte(static_cast<unsigned char>(channel));
    b.WriteByte(static_cast<unsigned char>(error));
    b.WriteString(app);
}

// Returns true on failure. Fields read before the failure keep their new values, so the object
// should then be discarded, as CreateAndUnPack does.
bool AutoUpdateCheck::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        std::string text;
        b.ReadString(text);
        version = std::strtof(text.c_str(), nullptr);
        b.ReadString(arch);
        unsigned char byte = 0;
        b.ReadByte(byte);
        channel = static_cast<char>(byte);
        // The last two fields may be absent. They are reset first so that an object used twice
        // doesn't keep the values of an earlier message.
        error = 0;
        app.clear();
        if (b.ReadAvail() > 0) {
            b.ReadByte(byte);
            error = static_cast<char>(byte);
        }
        if (b.ReadAvail() > 0) b.ReadString(app);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in AutoUpdateCheck::UnPackMessage");
        return true;
    }
    // A read problem can show up as an exception or as the buffer's error flag, so both are
    // checked.
    if (b.GetError()) {
        logger.Write(Log::ERR, "AutoUpdateCheck::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// On success the caller owns the returned object; on failure it is deleted here and null is
// returned.
BaseMessage* AutoUpdateCheck::CreateAndUnPack(Binary& b) {
    auto* message = new AutoUpdateCheck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
