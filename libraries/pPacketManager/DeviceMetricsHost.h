#pragma once
// The usage metrics' host as a device process has it: the identities of client services, a pin
// on the reporting identity, the report sent as PlatformMetrics over that identity's
// connect-server link, and the figures of the packet interceptor's active VPN links.
//
// Install registers one process-wide instance (never destroyed). Called with
// MetricsData::gMetricsMutex held, on the DNS server's thread.

#include <map>
#include <mutex>

#include "MetricsHost.h"

class pIdentityInfo;

class DeviceMetricsHost : public MetricsHost {
public:
    static void Install();

    std::set<SecureName> GetIdentityNames() override;
    bool PinIdentity(const SecureName& name) override;
    void UnpinIdentity(const SecureName& name) override;
    void SendMetrics(const SecureName& name, const std::string& json) override;
    std::vector<MetricsData::LinkFigures> GetActiveVpnLinks() override;

private:
    std::mutex mMutex;
    // The records pinned by PinIdentity, with their pin counts.
    std::map<SecureName, std::pair<pIdentityInfo*, int>> mPinned;
};
