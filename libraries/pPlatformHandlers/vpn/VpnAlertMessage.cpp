/*
 * Tallies refused packets and stores link events in two bounded, process-wide collections.
 * AccessBlocked maps the port to a service name, then raises a counter in the matching entry or
 * inserts a new one; AddAlert files a record under the current time. Each holds its collection's
 * mutex from lookup through eviction to insertion, so the size bound and the drop counter stay in
 * step.
 */
#include "VpnAlertMessage.h"

#include <algorithm>

#include "GatewayService.h"
#include "MutexLocker.h"

std::set<VpnAlertMessage::BlockedAccess> VpnAlertMessage::gBlockedAccess;
Mutex VpnAlertMessage::gBlockedAccessMutex;
std::uint64_t VpnAlertMessage::gBlockedAccessDropped = 0;
std::map<TimeClass, VpnAlertMessage> VpnAlertMessage::gAlertMessages;
Mutex VpnAlertMessage::gAlertMessagesMutex;
std::uint64_t VpnAlertMessage::gAlertMessagesDropped = 0;

VpnAlertMessage::BlockedAccess::BlockedAccess(const SecureName& source_,
                                              const SecureName& destination_,
                                              const std::string& service_)
    : source(source_), destination(destination_), service(service_), time(0) {}

// Counts and time are left out: an entry built for a new packet must compare equal to the stored
// one for the lookup in AccessBlocked to find it.
bool VpnAlertMessage::BlockedAccess::operator<(const BlockedAccess& other) const {
    if (destination < other.destination) return true;
    if (other.destination < destination) return false;
    if (service != other.service) return service < other.service;
    return source < other.source;
}

VpnAlertMessage::VpnAlertMessage() : AuditMessage(kCategory, TimeClass(0), "", "", "") {}

VpnAlertMessage::VpnAlertMessage(const SecureName& source, const SecureName& target,
                                 const std::string& text, const TimeClass& time)
    : AuditMessage(kCategory, time, source, target, text) {}

VpnAlertMessage::~VpnAlertMessage() = default;

void VpnAlertMessage::AccessBlocked(const SecureName& source, const SecureName& destination,
                                    unsigned short port, bool isUdp) {
    BlockedAccess entry(source, destination, GatewayService::GetService(port, isUdp));
    MutexLocker lock(&gBlockedAccessMutex);
    auto found = gBlockedAccess.find(entry);
    if (found != gBlockedAccess.end()) {
        // Only a counter changes, so the entry keeps the time of its first refusal. Ports that map
        // to the same service share one entry.
        if (isUdp)
            ++found->udpCount;
        else
            ++found->tcpCount;
        return;
    }
    if (gBlockedAccess.size() >= kMaxBlockedAccess) {
        // The set is ordered by key, not by age: the oldest is found by a scan, which only a
        // new key on a full set pays for.
        auto oldest = std::min_element(
            gBlockedAccess.begin(), gBlockedAccess.end(),
            [](const BlockedAccess& a, const BlockedAccess& b) { return a.time < b.time; });
        gBlockedAccess.erase(oldest);
        ++gBlockedAccessDropped;
    }
    if (isUdp)
        entry.udpCount = 1;
    else
        entry.tcpCount = 1;
    gBlockedAccess.insert(entry);
}

void VpnAlertMessage::AddAlert(const SecureName& source, const SecureName& target,
                               const std::string& text) {
    const TimeClass key(0);
    VpnAlertMessage record(source, target, text, key);
    MutexLocker lock(&gAlertMessagesMutex);
    // Looked up before the bound is checked: a replacement does not grow the map, so it must not
    // push out another record.
    auto found = gAlertMessages.find(key);
    if (found != gAlertMessages.end()) {
        found->second = record;
        return;
    }
    if (gAlertMessages.size() >= kMaxAlertMessages) {
        // The map is ordered by time, so its first element is the oldest.
        gAlertMessages.erase(gAlertMessages.begin());
        ++gAlertMessagesDropped;
    }
    gAlertMessages.emplace(key, record);
}
