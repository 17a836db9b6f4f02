#pragma once
// The routes of the default IP-forwarding VPN. While that VPN is up, all IPv4 traffic of the
// device goes into the tunnel interface: two routes for the halves of the address space
// (0.0.0.0/1 and 128.0.0.0/1), more specific than the system's default route, which stays as it
// is. Each route exclusion (the VPN peers, relays, connect servers) keeps the path it had before:
// a route of its own through the gateway that served it, so the links themselves never enter
// the tunnel. An exclusion on a directly connected network needs none (that route is more
// specific than either half).
//
// Routes are changed with the route tool and checked afterwards against the kernel's table.
// When any of them did not take (or the tunnel has no IPv4 address to route through), every
// route made here is removed again: the device keeps its own default route rather than a
// half-made one.
//
// Thread-safe: one lock over the state and the commands. The VPN adapter calls it with the route
// exclusions' lock held (that lock comes first).

#include <map>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "IPAddr.h"
#include "Mutex.h"

class DefaultVpnRoutes {
public:
    // Brings the routes in line: with active, the tunnel interface ifName takes the default
    // route and each IPv4 exclusion gets its route (exclusions no longer listed lose theirs);
    // without, every route made here goes. 0 on success, -1 when the routes could not be made
    // (none of ours remain then).
    static int Apply(const std::string& ifName, bool active, const std::vector<AddressBlock>& exclusions);
    // Removes every route made here (the VPN adapter's close, a failed Apply).
    static void RemoveAll();
    // Whether the default route is taken, and the exclusion routes in force with their gateways
    // (tests and reports).
    static bool DefaultTaken();
    static std::map<std::string, std::string> ExclusionRoutes();

private:
    static void RemoveAllLocked();

    static Mutex gMutex;
    static bool gDefaultTaken;
    // The tunnel's own address the halves were routed through (the route tool's way to name the
    // interface).
    static std::string gThrough;
    // Exclusion network ("a.b.c.d/n") -> the gateway of its route; an empty gateway: on-link,
    // no route of ours.
    static std::map<std::string, std::string> gExclusions;
};
