/*
 * Orders, names, classifies and packs a peer's presence. The numeric values of Status carry the
 * work: they decide the order, bound the loop that builds the name table and go into the packed
 * form, so renumbering them affects all three. IsBlocked and IsOnline look at the status alone,
 * not at vpnFlg.
 */
#include "Presence.h"

#include <map>

#include "Binary.h"
#include "Log.h"

bool Presence::operator==(const Presence& other) const { return status == other.status && vpnFlg == other.vpnFlg; }

bool Presence::operator<(const Presence& other) const {
    // With different flags the one without VPN comes first, whatever the status: ACTIVE without
    // VPN sorts before DELETED with it.
    if (vpnFlg != other.vpnFlg)
        return !vpnFlg;
    return static_cast<short>(status) < static_cast<short>(other.status);
}

std::string Presence::StatusToString(Status status) {
    switch (status) {
        case UNKNOWN: return "UNKNOWN";
        case DELETED: return "DELETED";
        case REVOKED: return "REVOKED";
        case OFFLINE: return "OFFLINE";
        case OFF_LINE_NOVPN: return "OFF_LINE_NOVPN";
        case SLEEPING: return "SLEEPING";
        case ON_LINE_NOVPN: return "ON_LINE_NOVPN";
        case SERVER: return "SERVER";
        case AWAY: return "AWAY";
        case IDLE: return "IDLE";
        case ACTIVE: return "ACTIVE";
    }
    return {};
}

Presence::Status Presence::StringToStatus(const std::string& name) {
    // Built once, on first use, by running StatusToString over 0 to 10. The values must stay
    // contiguous, as a gap would enter the empty name into the table.
    static const std::map<std::string, Status> names = [] {
        std::map<std::string, Status> m;
        for (short s = UNKNOWN; s <= ACTIVE; ++s)
            m[StatusToString(static_cast<Status>(s))] = static_cast<Status>(s);
        // An alias in this direction only; SERVER is still printed as "SERVER".
        m["HEADLESS"] = SERVER;
        return m;
    }();
    auto it = names.find(name);
    return it == names.end() ? UNKNOWN : it->second;
}

bool Presence::IsBlocked() const {
    switch (status) {
        case REVOKED:
            logger.Write(Log::ERR, "Presence::IsBlocked() REVOKED returned *** TRUE *** ");
            return true;
        case OFF_LINE_NOVPN:
            logger.Write(Log::ERR, "Presence::IsBlocked() OFF_LINE_NOVPN returned *** TRUE *** ");
            return true;
        case ON_LINE_NOVPN:
            logger.Write(Log::ERR, "Presence::IsBlocked() ON_LINE_NOVPN returned *** TRUE *** ");
            return true;
        default:
            return false;
    }
}

// SLEEPING counts as online, while ON_LINE_NOVPN does not and is blocked instead.
bool Presence::IsOnline() const {
    return status == SLEEPING || status == SERVER || status == AWAY || status == IDLE || status == ACTIVE;
}

void Presence::Pack(Binary& out) const {
    out.WriteShort(static_cast<short>(status));
    out.WriteByte(vpnFlg ? 1 : 0);
}

bool Presence::UnPack(Binary& in) {
    try {
        unsigned short s = 0;
        in.ReadUShort(s);
        // The cast restores the sign, so 0xFFFF becomes -1. Values outside the table are kept, not
        // rejected: they have an empty name and are neither blocked nor online.
        status = static_cast<Status>(static_cast<short>(s));
        unsigned char flag = 0;
        in.ReadByte(flag);
        vpnFlg = flag != 0;
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "Presence::UnPack exception");
        return true;
    }
    return in.GetError();
}
