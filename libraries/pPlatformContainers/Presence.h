#pragma once
// A peer's presence as the connect server reports it: a status and whether a VPN to the peer is
// up. Packed: status (i16), vpnFlg (one byte; any non-zero byte reads as true).

#include <string>

class Binary;

class Presence {
public:
    enum Status : short {
        UNKNOWN = 0,
        DELETED = 1,
        REVOKED = 2,
        OFFLINE = 3,
        OFF_LINE_NOVPN = 4,
        SLEEPING = 5,
        ON_LINE_NOVPN = 6,
        SERVER = 7,
        AWAY = 8,
        IDLE = 9,
        ACTIVE = 10,
    };

    Presence() = default;
    Presence(const Presence& other) = default;
    Presence& operator=(const Presence& other) = default;
    virtual ~Presence() = default;

    bool operator==(const Presence& other) const;
    // Without VPN before with VPN; then by status as a signed number.
    bool operator<(const Presence& other) const;

    // The status's name; empty for a value outside the table.
    static std::string StatusToString(Status status);
    // The status of exactly that name ("HEADLESS" is SERVER too); UNKNOWN for any other text.
    static Status StringToStatus(const std::string& name);
    std::string GetStr() const { return StatusToString(status); }

    bool IsBlocked() const;
    bool IsSleeping() const { return status == SLEEPING; }
    bool IsOnline() const;
    bool ConnectOK() const { return IsOnline(); }

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    Status status = UNKNOWN;
    bool vpnFlg = false;
};
