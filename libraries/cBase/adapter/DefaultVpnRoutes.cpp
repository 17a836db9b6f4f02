/*
 * Leads the machine's IPv4 traffic into a tunnel interface by adding kernel routes, while listed
 * networks stay on the path they had outside it. Apply reads the routing table, adds routes for
 * new exclusions, then the two halves of the address space, and reads the table again to see
 * whether they are there; if one is missing, everything is taken back. gExclusions, gDefaultTaken
 * and gThrough record what was added, so a later call issues commands only for differences and a
 * removal names the same gateways. One mutex covers this state and the commands.
 */
#include "DefaultVpnRoutes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>

#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "RouteTable.h"

Mutex DefaultVpnRoutes::gMutex;
bool DefaultVpnRoutes::gDefaultTaken = false;
std::string DefaultVpnRoutes::gThrough;
std::map<std::string, std::string> DefaultVpnRoutes::gExclusions;

namespace {

constexpr const char* kHalves[] = {"0.0.0.0/1", "128.0.0.0/1"};

std::uint32_t HostOrder(const sockaddr_storage& s) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr);
}

std::string Dotted(std::uint32_t hostOrder) {
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Shifting a 32-bit value by 32 is undefined, so prefix 0 has its own case. Prefix 24 shifts by 8
// and gives 0xFFFFFF00.
std::uint32_t Mask(unsigned int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// The first IPv4 address of the interface, or "".
std::string InterfaceAddress(const std::string& name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        // getifaddrs may list an interface with a null address, so that is tested before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

struct V4Route {
    std::uint32_t network = 0;
    unsigned int prefix = 0;
    std::uint32_t gateway = 0;  // 0: on-link
    unsigned int ifIndex = 0;
};

// Returns the IPv4 routes that are up, in host byte order so that masks apply directly. A failed
// read gives an empty list; Apply then finds no path for a new exclusion, and its final check
// fails.
std::vector<V4Route> ReadV4Routes() {
    std::vector<platform::RouteRecord> records;
    int error = 0;
    std::vector<V4Route> out;
    if (!platform::ReadRoutes(records, error)) {
        logger.Write(Log::ERR, "DefaultVpnRoutes: the routing table could not be read: %d", error);
        return out;
    }
    for (const platform::RouteRecord& r : records) {
        if (r.dst.ss_family != AF_INET || (r.flags & platform::kRtfUp) == 0) continue;
        V4Route v;
        v.prefix = r.prefixLength;
        // Host bits are cleared because PathOutside and Present compare networks for equality.
        v.network = HostOrder(r.dst) & Mask(v.prefix);
        if ((r.flags & platform::kRtfGateway) != 0 && r.gateway.ss_family == AF_INET) v.gateway = HostOrder(r.gateway);
        v.ifIndex = r.ifIndex;
        out.push_back(v);
    }
    return out;
}

// The most specific route for the network that does not lead into the tunnel; false when none.
bool PathOutside(const std::vector<V4Route>& routes, std::uint32_t network, unsigned int prefix,
                 unsigned int tunIndex, V4Route& out) {
    bool found = false;
    for (const V4Route& r : routes) {
        if (r.ifIndex == tunIndex || r.prefix > prefix || (network & Mask(r.prefix)) != r.network) continue;
        if (!found || r.prefix > out.prefix) out = r;
        found = true;
    }
    return found;
}

// A gateway or ifIndex of 0 matches any value: Apply looks for the halves by interface and for the
// exclusions by gateway.
bool Present(const std::vector<V4Route>& routes, std::uint32_t network, unsigned int prefix, std::uint32_t gateway,
             unsigned int ifIndex) {
    for (const V4Route& r : routes)
        if (r.network == network && r.prefix == prefix && (gateway == 0 || r.gateway == gateway) &&
            (ifIndex == 0 || r.ifIndex == ifIndex))
            return true;
    return false;
}

// "a.b.c.d/n" of an IPv4 block's network; false for other blocks.
bool V4Network(const AddressBlock& block, std::uint32_t& network, unsigned int& prefix) {
    w_in_addr a, m;
    if (block.mAddress.mFamily != tav::NetAddr::kFamilyIPv4 || !block.mAddress.GetIPv4(a) ||
        !block.mNetmask.GetIPv4(m))
        return false;
    const std::uint32_t mask = ntohl(m.s_addr);
    prefix = 0;
    while (prefix < 32 && (mask & (std::uint32_t{1} << (31 - prefix))) != 0) ++prefix;
    network = ntohl(a.s_addr) & Mask(prefix);
    return true;
}

// std::stoul throws when no number follows the slash, so this is meant for texts built here: the
// two halves, the keys of gExclusions and a gateway with "/32" added.
bool SplitBlock(const std::string& text, std::uint32_t& network, unsigned int& prefix) {
    const auto slash = text.find('/');
    in_addr a{};
    if (slash == std::string::npos || ::inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
    prefix = static_cast<unsigned int>(std::stoul(text.substr(slash + 1)));
    network = ntohl(a.s_addr);
    return true;
}

// The outcome of the command is not looked at here; Apply judges by the kernel's table afterwards.
void RouteCommand(const std::string& verb, const std::string& network, const std::string& gateway) {
    OsUtils::System("/sbin/route " + verb + " -net " + network + " " + gateway, true, 0);
}

}  // namespace

int DefaultVpnRoutes::Apply(const std::string& ifName, bool active, const std::vector<AddressBlock>& exclusions) {
    MutexLocker lock(&gMutex);
    if (!active) {
        RemoveAllLocked();
        return 0;
    }
    const unsigned int tunIndex = ::if_nametoindex(ifName.c_str());
    const std::string through = InterfaceAddress(ifName);
    if (tunIndex == 0 || through.empty()) {
        logger.Write(Log::ERR, "DefaultVpnRoutes: %s has no IPv4 address to route through; the default route stays",
                     ifName.c_str());
        // An earlier call may have added routes while the tunnel still had its address, so those
        // go too.
        RemoveAllLocked();
        return -1;
    }
    std::vector<V4Route> routes = ReadV4Routes();

    // The exclusions first, so that a link's own packets never take the tunnel.
    std::map<std::string, std::string> wanted;
    for (const AddressBlock& block : exclusions) {
        std::uint32_t network = 0;
        unsigned int prefix = 0;
        if (!V4Network(block, network, prefix)) continue;
        const std::string key = Dotted(network) + "/" + std::to_string(prefix);
        // A network already held keeps its recorded gateway. Looked up again, it could match the
        // route added here for it instead of the original path.
        if (auto held = gExclusions.find(key); held != gExclusions.end()) {
            wanted[key] = held->second;
            continue;
        }
        V4Route path;
        if (!PathOutside(routes, network, prefix, tunIndex, path)) {
            logger.Write(Log::ERR, "DefaultVpnRoutes: no route outside the tunnel for %s", key.c_str());
            continue;
        }
        // A directly connected network stays more specific than either half of the default.
        if (path.gateway == 0 && path.prefix <= 1)
            logger.Write(Log::ERR, "DefaultVpnRoutes: %s is reached without a gateway; it cannot be kept out",
                         key.c_str());
        // An on-link network is recorded with an empty gateway: it counts as handled in later
        // calls, and no command is issued for it, neither now nor on removal.
        wanted[key] = path.gateway == 0 ? "" : Dotted(path.gateway);
        if (!wanted[key].empty()) RouteCommand("add", key, wanted[key]);
    }
    for (auto it = gExclusions.begin(); it != gExclusions.end();) {
        if (wanted.count(it->first) == 0 && !it->second.empty()) RouteCommand("delete", it->first, it->second);
        it = wanted.count(it->first) == 0 ? gExclusions.erase(it) : std::next(it);
    }
    // Keys already present are left alone by insert, and their value in wanted was copied from
    // here anyway, so this adds just the new networks.
    gExclusions.insert(wanted.begin(), wanted.end());

    // The halves are tied to the tunnel's address. If it changed, they are deleted under the old
    // address before being added under the new one; if not, no command runs.
    if (!gDefaultTaken || gThrough != through) {
        if (gDefaultTaken)
            for (const char* half : kHalves) RouteCommand("delete", half, gThrough);
        for (const char* half : kHalves) RouteCommand("add", half, through);
        gDefaultTaken = true;
        gThrough = through;
        logger.Write(Log::EVENT, "DefaultVpnRoutes: the default route goes into %s (%s)", ifName.c_str(),
                     through.c_str());
    }

    // What the kernel holds now decides.
    routes = ReadV4Routes();
    bool complete = true;
    for (const char* half : kHalves) {
        std::uint32_t network = 0;
        unsigned int prefix = 0;
        complete = complete && SplitBlock(half, network, prefix) && Present(routes, network, prefix, 0, tunIndex);
    }
    for (const auto& [key, gateway] : gExclusions) {
        if (gateway.empty()) continue;
        std::uint32_t network = 0, hop = 0;
        unsigned int prefix = 0, hostBits = 0;
        // The "/32" only lets SplitBlock parse the bare gateway; hostBits is not used further.
        if (!SplitBlock(gateway + "/32", hop, hostBits) || !SplitBlock(key, network, prefix) ||
            !Present(routes, network, prefix, hop, 0)) {
            logger.Write(Log::ERR, "DefaultVpnRoutes: the route of %s through %s did not take", key.c_str(),
                         gateway.c_str());
            complete = false;
        }
    }
    if (!complete) {
        logger.Write(Log::ERR, "DefaultVpnRoutes: the routes of the default VPN did not take; removing them");
        // The records were updated before the check, so this also reaches the routes that did
        // take.
        RemoveAllLocked();
        return -1;
    }
    return 0;
}

void DefaultVpnRoutes::RemoveAll() {
    MutexLocker lock(&gMutex);
    RemoveAllLocked();
}

// The caller holds gMutex. With nothing recorded no command is issued, so repeated calls do no
// harm.
void DefaultVpnRoutes::RemoveAllLocked() {
    // The tunnel's halves first: until the exclusions go, the links keep their own paths.
    if (gDefaultTaken) {
        for (const char* half : kHalves) RouteCommand("delete", half, gThrough);
        logger.Write(Log::EVENT, "DefaultVpnRoutes: the default route leaves the tunnel");
    }
    gDefaultTaken = false;
    gThrough.clear();
    for (const auto& [key, gateway] : gExclusions)
        if (!gateway.empty()) RouteCommand("delete", key, gateway);
    gExclusions.clear();
}

bool DefaultVpnRoutes::DefaultTaken() {
    MutexLocker lock(&gMutex);
    return gDefaultTaken;
}

std::map<std::string, std::string> DefaultVpnRoutes::ExclusionRoutes() {
    MutexLocker lock(&gMutex);
    // A copy made under the lock, so the caller can walk through it while Apply runs elsewhere.
    return gExclusions;
}
