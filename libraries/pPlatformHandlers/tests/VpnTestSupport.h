#pragma once
// Shared helpers of the VPN-area tests: addresses from text, a settable clock, and a stand-in
// for the client services that hands out a fixed service map.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "GatewayService.h"
#include "IPAddr.h"
#include "TimeClass.h"
#include "VpnClientServices.h"

namespace vpntest {

inline tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

inline AddressBlock Block(const char* address, const char* netmask) {
    return AddressBlock(Ip(address), Ip(netmask));
}

// A clock the test moves by hand: seconds since the epoch.
inline std::atomic<std::int64_t> gFakeSeconds{1'800'000'000};
inline TimeClass FakeNow() {
    TimeClass t;
    t.mSeconds = gFakeSeconds.load();
    return t;
}

// The same with microseconds, for the millisecond rules: microseconds since the epoch.
inline std::atomic<std::int64_t> gFakeMicros{1'800'000'000'000'000};
inline TimeClass FakeNowMicros() {
    TimeClass t;
    const std::int64_t us = gFakeMicros.load();
    t.mSeconds = us / 1'000'000;
    t.mMicroseconds = us % 1'000'000;
    return t;
}

class FakeClientServices : public VpnClientServices {
public:
    void GetAuthorizedServices(const SecureName&, const SecureName&,
                               std::map<std::string, GatewayService>& out) override {
        out = services;
    }
    void LoadGatewayServices() override { ++reloads; }
    void UpdateGui() override { ++guiUpdates; }
    void VpnConnectCompleted() override { ++connectsCompleted; }
    void ReloadRelays(const IpDestination& dialled) override {
        std::lock_guard<std::mutex> lock(mutex);
        relayReloads.push_back(dialled);
    }
    std::vector<IpDestination> RelayReloads() {
        std::lock_guard<std::mutex> lock(mutex);
        return relayReloads;
    }

    std::map<std::string, GatewayService> services;
    std::atomic<int> reloads{0};
    std::atomic<int> guiUpdates{0};
    std::atomic<int> connectsCompleted{0};
    std::mutex mutex;
    std::vector<IpDestination> relayReloads;
};

}  // namespace vpntest
