#pragma once
// Alert records about VPN links, kept in two process-wide collections: the packets that a
// link's port filter refused, counted per (destination, service, source), and one record per
// reported event of a link (a lost VPN socket), keyed by its time.
//
// Nothing reads the collections yet, so each is bounded: when a new entry would pass the
// bound, the oldest entry goes and a drop counter counts it.
//
// Threads: any thread. Each collection has its own mutex; no operation holds both.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "AuditMessage.h"
#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"

class VpnAlertMessage : public AuditMessage {
public:
    static constexpr const char* kCategory = "VpnAlert";
    // Bounds of the two collections.
    static constexpr std::size_t kMaxBlockedAccess = 1024;
    static constexpr std::size_t kMaxAlertMessages = 256;

    // One aggregated refusal. The counts change in place inside the ordered set, which they
    // do not take part in ordering.
    struct BlockedAccess {
        BlockedAccess(const SecureName& source, const SecureName& destination,
                      const std::string& service);
        // By destination, then service (byte-wise), then source.
        bool operator<(const BlockedAccess& other) const;

        SecureName source;
        SecureName destination;
        std::string service;
        mutable std::uint32_t tcpCount = 0;
        mutable std::uint32_t udpCount = 0;
        TimeClass time;  // the first refusal of this key
    };

    // Category "VpnAlert", time now, empty source, target and text.
    VpnAlertMessage();
    VpnAlertMessage(const SecureName& source, const SecureName& target, const std::string& text,
                    const TimeClass& time);
    ~VpnAlertMessage() override;

    // Counts one refused packet to port (UDP when isUdp, else TCP) under the service that maps
    // the port (empty when none).
    static void AccessBlocked(const SecureName& source, const SecureName& destination,
                              unsigned short port, bool isUdp);
    // Stores a record under its time; an equal time replaces the earlier record.
    static void AddAlert(const SecureName& source, const SecureName& target,
                         const std::string& text);

    static std::set<BlockedAccess> gBlockedAccess;
    static Mutex gBlockedAccessMutex;
    static std::uint64_t gBlockedAccessDropped;  // guarded by gBlockedAccessMutex
    static std::map<TimeClass, VpnAlertMessage> gAlertMessages;
    static Mutex gAlertMessagesMutex;
    static std::uint64_t gAlertMessagesDropped;  // guarded by gAlertMessagesMutex
};
