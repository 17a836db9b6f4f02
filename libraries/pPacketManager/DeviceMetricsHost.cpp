/*
 * Connects usage metrics reporting to the identities and VPN links of the running process. A
 * report depends on an earlier successful PinIdentity: SendMetrics finds its identity only through
 * mPinned, and each successful pin is given back by one UnpinIdentity. mMutex guards that map and
 * is not held while a report is sent.
 */
#include "DeviceMetricsHost.h"

#include <vector>

#include "BasePacketIntercept.h"
#include "BaseThread.h"
#include "InterceptLink.h"
#include "PlatformMetrics.h"
#include "VpnSocket.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

void DeviceMetricsHost::Install() {
    static DeviceMetricsHost* const instance = new DeviceMetricsHost();
    MetricsData::SetHost(instance);
}

std::set<SecureName> DeviceMetricsHost::GetIdentityNames() {
    std::set<SecureName> names;
    pClientServices::GetSingleton()->GetMyNames(names);
    return names;
}

bool DeviceMetricsHost::PinIdentity(const SecureName& name) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = pClientServices::GetSingleton()->GetLockedIdentity(name, locker);
    if (identity == nullptr) return false;
    // One more pin of our own, which outlives the locker's.
    pIdentityInfo::LockDelete(identity);
    std::lock_guard<std::mutex> g(mMutex);
    // Pins of one name share an entry whose count starts at 0: two successful calls make it 2, so
    // the entry survives the first UnpinIdentity and goes with the second.
    auto& entry = mPinned[name];
    entry.first = identity;
    ++entry.second;
    return true;
}

void DeviceMetricsHost::UnpinIdentity(const SecureName& name) {
    pIdentityInfo* identity = nullptr;
    {
        std::lock_guard<std::mutex> g(mMutex);
        const auto it = mPinned.find(name);
        if (it == mPinned.end()) return;
        // Copied out before the erase below can destroy the entry; the pin itself is given back
        // once mMutex is released.
        identity = it->second.first;
        if (--it->second.second == 0) mPinned.erase(it);
    }
    pIdentityInfo::UnlockDelete(identity);
}

void DeviceMetricsHost::SendMetrics(const SecureName& name, const std::string& json) {
    pIdentityInfo* identity = nullptr;
    {
        std::lock_guard<std::mutex> g(mMutex);
        const auto it = mPinned.find(name);
        if (it != mPinned.end()) identity = it->second.first;
    }
    // Sent only while pinned; without a link the report is dropped.
    if (identity != nullptr) identity->SendMessage(PlatformMetrics(name, json));
}

std::vector<MetricsData::LinkFigures> DeviceMetricsHost::GetActiveVpnLinks() {
    std::vector<InterceptLink*> links;
    BasePacketIntercept::GetActiveVpns(links);
    std::vector<MetricsData::LinkFigures> figures;
    for (InterceptLink* link : links) {
        if (const auto* socket = dynamic_cast<const VpnSocket*>(link)) figures.push_back(socket->GetLinkFigures());
        // Runs for each link, VpnSocket or not, and only after the figures are read, since the
        // link must not be used once released.
        BaseThread::ReleaseInstance(link, "");
    }
    return figures;
}
