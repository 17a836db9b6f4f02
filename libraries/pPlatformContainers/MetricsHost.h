#pragma once
// What the usage metrics need of the rest of the daemon: the device's identities, a pin on one
// of them while its report is sent, the send itself (client services build the PlatformMetrics
// message and send it over the identity's connect-server link) and the figures of every active
// VPN link (from the packet interceptor). The client services register one with
// MetricsData::SetHost at start-up; without one nothing is sent.
//
// Called with MetricsData::gMetricsMutex held.

#include <set>
#include <string>
#include <vector>

#include "MetricsData.h"
#include "SecureName.h"

class MetricsHost {
public:
    virtual ~MetricsHost() = default;
    // The names of the device's identities, in their order.
    virtual std::set<SecureName> GetIdentityNames() = 0;
    // Pins the identity against deletion; false when there is no such identity. Each successful
    // pin is released with UnpinIdentity.
    virtual bool PinIdentity(const SecureName& name) = 0;
    virtual void UnpinIdentity(const SecureName& name) = 0;
    // Sends the report as PlatformMetrics(name, json) over the identity's connect-server link;
    // without a link it is dropped.
    virtual void SendMetrics(const SecureName& name, const std::string& json) = 0;
    // The figures of every active VPN link.
    virtual std::vector<MetricsData::LinkFigures> GetActiveVpnLinks() = 0;
};
