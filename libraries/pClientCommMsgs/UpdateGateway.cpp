/*
 * Encodes and decodes a list of gateway resources with their statuses. The two vectors run in
 * parallel and are tied only by index, so whoever fills them must add one status for each
 * resource, in the same order. UnPackMessage reads the lists back in the order PackMessage wrote
 * them and returns true on failure.
 */
#include "UpdateGateway.h"

#include "Log.h"

UpdateGateway::UpdateGateway(const std::string& senderName) : NamedSender(mtype::UpdateGateway, senderName) {}

UpdateGateway::UpdateGateway(const UpdateGateway& other) = default;

UpdateGateway& UpdateGateway::operator=(const UpdateGateway& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    resources = other.resources;
    status = other.status;
    return *this;
}

UpdateGateway::~UpdateGateway() = default;

// A value outside the enum, possible after decoding, matches no case and gives an empty string.
std::string UpdateGateway::StatusToString(StatusEnum s) {
    switch (s) {
        case DOWN: return "DOWN";
        case UP: return "UP";
        case ADD: return "ADD";
        case REMOVE: return "REMOVE";
        case PARTIALLY_UP: return "PARTIALLY_UP";
        case VERIFY: return "VERIFY";
    }
    return {};
}

void UpdateGateway::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "resources:\n";
    for (const std::string& r : resources) os << prefix << "resource =        " << r << "\n";
    os << prefix << "status:\n";
    for (StatusEnum s : status) os << prefix << "status =   " << StatusToString(s) << "\n";
}

void UpdateGateway::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    // Names and statuses go out as two separate lists, each with its own count. Resources a and b
    // with UP and DOWN are written as 2, a, b, 2, 1, 0.
    b.WriteUShort(static_cast<unsigned short>(resources.size()));
    for (const std::string& r : resources) b.WriteString(r);
    b.WriteUShort(static_cast<unsigned short>(status.size()));
    for (StatusEnum s : status) b.WriteUShort(s);
}

bool UpdateGateway::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        unsigned short n = 0;
        b.ReadUShort(n);
        // Old entries go first, because the loop appends and would otherwise shift the new names
        // away from their statuses.
        resources.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string r;
            b.ReadString(r);
            resources.push_back(r);
        }
        b.ReadUShort(n);
        status.clear();
        for (unsigned short i = 0; i < n; ++i) {
            unsigned short s = 0;
            b.ReadUShort(s);
            // The number is cast without a range check, so unknown statuses are kept as they came.
            status.push_back(static_cast<StatusEnum>(s));
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdateGateway::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateGateway::UnPackMessage binary exception");
        return true;
    }
    return false;
}
