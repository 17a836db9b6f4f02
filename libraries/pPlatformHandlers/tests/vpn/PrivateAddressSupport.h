#pragma once
// Helpers of the private-address system tests: each check runs in a child forked into a
// namespace of the test's own, which holds the VPN adapter's TUN device; a failed check
// prints its reason and ends the child with its own code.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "BaseOsUtils.h"
#include "IPAddr.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "TestSupport.h"
#include "VpnTunnelTable.h"

#define CHILD_CHECK(cond, code)                                                      \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return (code);                                                           \
        }                                                                            \
    } while (0)

namespace vpntest {

// Where the child's DNS settings live (none: the servers of its resolv.conf count) and which
// candidate blocks the registry gave: the two built-in ones.
inline void PrepareChild(const std::string& stateDir) {
    ::setenv("TAV_NETSERVICES_STATE", (stateDir + "/netservices.json").c_str(), 1);
    MutexLocker lock(&BaseOsUtils::gVpnAddressesMutex);
    AddressBlock a, b;
    a.mAddress.PutIPv4(100, 72, 0, 0);
    a.mNetmask.PutIPv4(255, 255, 0, 0);
    b.mAddress.PutIPv4(100, 96, 0, 0);
    b.mNetmask.PutIPv4(255, 255, 0, 0);
    BaseOsUtils::gVpnAddresses = {a, b};
    BaseOsUtils::gVpnAddressesCacheTime = TimeClass(0);
}

inline std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// IPv4 addresses of a device, "a.b.c.d/n" joined by blanks (the caller's namespace).
inline std::string AddressesOf(const std::string& dev) {
    return Trimmed(testsupport::Shell(
                       "ip -j addr show dev " + dev +
                       " | python3 -c \"import json,sys; print(' '.join(a['local']+'/'+str(a['prefixlen']) "
                       "for l in json.load(sys.stdin) for a in l['addr_info'] if a['family']=='inet'))\"")
                       .output);
}

// Host routes of a device as "dst src" pairs joined by blanks.
inline std::string HostRoutesOf(const std::string& dev) {
    return Trimmed(testsupport::Shell(
                       "ip -j route show dev " + dev +
                       " | python3 -c \"import json,sys; print(' '.join(r['dst']+'@'+r.get('prefsrc','') "
                       "for r in json.load(sys.stdin) if '/' not in r['dst']))\"")
                       .output);
}

inline std::vector<std::string> StoredBlocks() {
    std::vector<std::string> out;
    BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(),
                                        BaseOsUtils::ConnectionSettingsKey, "PrivateAddressBlocks",
                                        out, {});
    return out;
}

// The packet interceptor's tunnel table as these tests need it: counts the deletions and knows
// a settable set of live addresses.
class FakeTunnelTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override { ++deletions; }
    bool IsVpnAddress(const tav::IPAddr& a) override {
        std::lock_guard<std::mutex> g(mMutex);
        return live.count(a) != 0;
    }
    bool HasQuiescentTunnel(const tav::IPAddr& a) override {
        std::lock_guard<std::mutex> g(mMutex);
        return quiescent.count(a) != 0;
    }
    int deletions = 0;
    std::set<tav::IPAddr> live, quiescent;

private:
    std::mutex mMutex;
};

}  // namespace vpntest
