/*
 * Wraps one metrics text with its sender for sending, and decodes it the same way: base part
 * first, then the text. The text is opaque here, since it is neither parsed nor checked, so an
 * empty or malformed one packs and decodes like any other.
 */
#include "PlatformMetrics.h"

#include "Log.h"

bool PlatformMetrics::inited = false;

PlatformMetrics::PlatformMetrics(const SecureName& sender, const std::string& metrics)
    : NamedSender(mtype::PlatformMetrics, sender), mMetrics(metrics) {}

// The empty sender is a placeholder for CreateAndUnPack, which builds the object before anything
// has been read.
PlatformMetrics::PlatformMetrics() : NamedSender(mtype::PlatformMetrics, "") {}

PlatformMetrics::PlatformMetrics(const PlatformMetrics& other) = default;

PlatformMetrics& PlatformMetrics::operator=(const PlatformMetrics& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    mMetrics = other.mMetrics;
    return *this;
}

PlatformMetrics::~PlatformMetrics() = default;

bool PlatformMetrics::CheckInited() const { return inited; }

void PlatformMetrics::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    // The metrics text is left out of the dump, so a debug print shows that a report exists but
    // not what it holds.
    os << prefix << "<< class PlatformMetrics >>\n";
}

void PlatformMetrics::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteString(mMetrics);
}

bool PlatformMetrics::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadString(mMetrics);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "PlatformMetrics::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "PlatformMetrics::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* PlatformMetrics::CreateAndUnPack(Binary& b) {
    auto* message = new PlatformMetrics();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
