// The peer-status refresh: the live records of an identity's peer devices brought up to date
// from their VPN links, or cleared of the link's data when the link is gone.

#include <map>
#include <utility>

#include "ClientServicesHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "pIdentityInfo.h"

namespace {

using ActiveVpns = std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>>;

// Equality built from operator< alone: neither pair sorts before the other.
bool SamePair(const SecureNamePair& a, const SecureNamePair& b) { return !(a < b) && !(b < a); }

// Walks both sorted maps in step; the size check comes first because the loop tests only i against
// its end.
bool SameVpns(const ActiveVpns& a, const ActiveVpns& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!SamePair(i->first, j->first) || !(i->second.first == j->second.first) ||
            !(i->second.second == j->second.second))
            return false;
    return true;
}

// The link of the record is gone: its link data goes. True when anything changed.
bool ClearLinkData(BasePeerInfo& record, ClientServicesHost* host) {
    bool changed = false;
    if (!record.localPrivateAddress.empty()) {
        record.localPrivateAddress.clear();
        changed = true;
    }
    if (!record.remotePrivateAddress.empty()) {
        tav::IPAddr remote;
        // The address is parsed from the text, so the release must come before the clear; text
        // that does not parse is still cleared.
        if (remote.PutIPv4(record.remotePrivateAddress) && host != nullptr) host->ReleaseUnroutedAddress(remote);
        record.remotePrivateAddress.clear();
        changed = true;
    }
    // The flags are reset only along with a public address, so a second call on a cleared record
    // reports no change.
    if (!record.remotePublicAddress.empty()) {
        record.remotePublicAddress.clear();
        Presence status = record.status;
        status.vpnFlg = false;
        if (record.status.IsBlocked() && record.myServices.TestBit(1)) status.status = Presence::UNKNOWN;
        record.status = status;
        record.mUdpValid = false;
        record.mUsingRelay = false;
        changed = true;
    }
    return changed;
}

}  // namespace

// Works in three steps: decide under mPeerStatusMutex whether a refresh is due, refresh copies of
// the records, then store the changed copies under the list's write lock. False means skipped;
// true means the refresh ran, even if nothing changed.
bool pIdentityInfo::UpdatePeerStatus(bool force) {
    ClientServicesHost* host = ClientServicesHost::Get();
    ActiveVpns active;
    // Without a host the map stays empty and each record below counts as having no link.
    if (host != nullptr) host->GetActiveVpnPeers(active);
    {
        MutexLocker lock(&mPeerStatusMutex);
        if (!force) {
            const long long elapsed = mLastPeerStatusUpdate.GetElapsedSeconds();
            // A changed VPN set passes at once; an unchanged one returns at 3 s and goes on at 5
            // s.
            if (SameVpns(active, mLastActiveVpns) && elapsed < kPeerStatusSeconds) return false;
            // Without any VPN one more refresh runs when the last is exactly 5 s old, then none.
            if (active.empty() && mLastActiveVpns.empty() && elapsed > kPeerStatusSeconds) return false;
        }
        // Stored under the same lock as the test, so a second unforced caller compares against
        // this set and time.
        mLastActiveVpns = active;
        mLastPeerStatusUpdate.SetCurrentTime();
    }

    std::map<SecureName, BasePeerInfo> records;
    mConnectedPeers.GetNameMap(records);
    std::map<SecureName, BasePeerInfo> changed;
    for (auto& [device, record] : records) {
        if (record.mVpnType == BasePeerInfo::VPN_WIREGUARD) continue;
        const int link =
            host == nullptr ? ClientServicesHost::kNoLink : host->RefreshPeerRecord(mLocalName, device, record);
        // Link data is cleared only for kNoLink; any result other than these two leaves the live
        // record untouched.
        if (link == ClientServicesHost::kRecordFilled || (link == ClientServicesHost::kNoLink && ClearLinkData(record, host)))
            changed.insert_or_assign(device, record);
    }
    if (changed.empty()) return true;

    const Services none;
    mConnectedPeers.listMutex.WriteLock();
    for (const auto& [device, record] : changed) {
        SecureNameList<BasePeerInfo>::DeviceMap::iterator it;
        // The device may have left the list since the copy was taken; it is not added again.
        if (!mConnectedPeers.FindDevice(device, it)) continue;
        // Refused only when the copy has no services but the live record has some; two empty sets
        // are stored.
        if (record.myServices != none || !(it->second.myServices != none)) {
            it->second = record;
            continue;
        }
        logger.Write(Log::ERR,
                     "pIdentityInfo::UpdatePeerStatus ***BAD DATA*** iter->second.GetMyServices() was empty (Services()) "
                     "but _dIter->second.GetMyServices() was not (returning)");
    }
    mConnectedPeers.listMutex.WriteUnlock();
    return true;
}
