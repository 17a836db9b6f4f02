/*
 * Turns the kernel's rtnetlink dumps into route and neighbour records, and can answer route reads
 * from a copy kept for the whole process. A plain read sends one dump request per address family,
 * and each reply message goes through a parser that either appends one record or drops the
 * message. The kept read puts a mutex-guarded cache in front of that: it checks that the cache
 * belongs to this process and network namespace, empties the change socket, and dumps the table
 * again only if something was queued or no good copy exists. The socket must be open before the
 * table is read, and emptied before the copy is trusted.
 */
#include "RouteTable.h"

#include "NetlinkSocket.h"
#include "NetworkWatcher.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {
namespace {

unsigned int FullBits(int family) { return family == AF_INET ? 32 : 128; }

// Writes an address of the family into a socket address.
void PutAddress(sockaddr_storage& out, int family, const void* bytes) {
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, bytes, 4);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, bytes, 16);
    }
}

// Sets the leading prefix bits, highest bit of each byte first. For prefix 20, bytes 0 and 1
// become 255 and bits 16 to 19 give 0x80, 0x40, 0x20 and 0x10, so the mask is 255.255.240.0. The
// second loop condition keeps the index inside the array even for an oversized prefix.
void PutNetmask(sockaddr_storage& out, int family, unsigned int prefix) {
    unsigned char mask[16] = {};
    for (unsigned int i = 0; i < prefix && i < FullBits(family); ++i)
        mask[i / 8] = static_cast<unsigned char>(mask[i / 8] | (0x80 >> (i % 8)));
    PutAddress(out, family, mask);
}

// Entries whose hardware address is usable (the kernel's NUD_VALID, which user space lacks).
constexpr unsigned int kNudValid =
    NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

std::size_t AddressSize(int family) { return family == AF_INET ? 4 : 16; }

// Appends at most one record. The attributes may come in any order, so the loop only gathers them;
// whatever depends on several of them is decided after it.
void ParseRoute(const nlmsghdr* h, std::vector<RouteRecord>& out) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
    const int family = rtm->rtm_family;
    if (family != AF_INET && family != AF_INET6) return;
    if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED) != 0) return;
    if (rtm->rtm_dst_len > FullBits(family)) return;
    // The header field has only eight bits; an RTA_TABLE attribute carries the full table number
    // and replaces it below.
    unsigned int table = rtm->rtm_table;
    RouteRecord r;
    const void* dst = nullptr;
    const void* gateway = nullptr;
    bool down = (rtm->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0;
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto* a = RTM_RTA(rtm); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const std::size_t payload = RTA_PAYLOAD(a);
        switch (a->rta_type) {
            case RTA_DST:
                if (payload == AddressSize(family)) dst = RTA_DATA(a);
                break;
            case RTA_GATEWAY:
                if (payload == AddressSize(family)) gateway = RTA_DATA(a);
                break;
            case RTA_OIF:
                if (payload == sizeof(__u32)) std::memcpy(&r.ifIndex, RTA_DATA(a), sizeof(__u32));
                break;
            case RTA_TABLE:
                if (payload == sizeof(__u32)) std::memcpy(&table, RTA_DATA(a), sizeof(__u32));
                break;
            case RTA_MULTIPATH: {
                // Several next hops: the first one stands for the route.
                if (payload < sizeof(rtnexthop)) break;
                const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
                if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > payload) break;
                if (r.ifIndex == 0) r.ifIndex = static_cast<unsigned int>(nh->rtnh_ifindex);
                down = down || (nh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0;
                // The nested attributes are bounded by this hop's own length, not by the whole
                // payload, so the walk stops before the next hop's header.
                int nhLeft = static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0));
                for (auto* na = RTNH_DATA(nh); RTA_OK(na, nhLeft); na = RTA_NEXT(na, nhLeft)) {
                    // A gateway given at the top level, or by an earlier nested attribute, is
                    // kept.
                    if (na->rta_type == RTA_GATEWAY && RTA_PAYLOAD(na) == AddressSize(family) &&
                        gateway == nullptr)
                        gateway = RTA_DATA(na);
                }
                break;
            }
            default:
                break;
        }
    }
    // Checked only now because RTA_TABLE may have replaced the header's table number during the
    // loop.
    if (table != RT_TABLE_MAIN) return;
    const unsigned char zero[16] = {};
    r.prefixLength = rtm->rtm_dst_len;
    PutAddress(r.dst, family, dst != nullptr ? dst : zero);
    r.addrs |= kRtaDst;
    if (gateway != nullptr) {
        PutAddress(r.gateway, family, gateway);
        // A link-local next hop is only meaningful with its interface.
        auto* gw6 = reinterpret_cast<sockaddr_in6*>(&r.gateway);
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&gw6->sin6_addr))
            gw6->sin6_scope_id = r.ifIndex;
        r.addrs |= kRtaGateway;
        r.flags |= kRtfGateway;
    }
    if (rtm->rtm_dst_len == FullBits(family)) {
        r.flags |= kRtfHost;
    } else {
        PutNetmask(r.netmask, family, rtm->rtm_dst_len);
        r.addrs |= kRtaNetmask;
    }
    if (!down) r.flags |= kRtfUp;
    if (rtm->rtm_protocol == RTPROT_STATIC || rtm->rtm_protocol == RTPROT_BOOT)
        r.flags |= kRtfStatic;
    out.push_back(r);
}

// Appends an entry only if it has both an address of the requested family and a six-byte hardware
// address; entries with link addresses of another length are left out.
void ParseNeighbour(const nlmsghdr* h, int family, std::vector<NeighbourRecord>& out) {
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != family || (nd->ndm_state & kNudValid) == 0) return;
    NeighbourRecord n;
    n.ifIndex = static_cast<unsigned int>(nd->ndm_ifindex);
    bool haveAddr = false;
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    // The attributes start after the header, rounded up to netlink's four-byte alignment.
    const auto* first = reinterpret_cast<const rtattr*>(
        reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
    for (auto* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const std::size_t payload = RTA_PAYLOAD(a);
        if (a->rta_type == NDA_DST && payload == AddressSize(family)) {
            PutAddress(n.addr, family, RTA_DATA(a));
            haveAddr = true;
        } else if (a->rta_type == NDA_LLADDR && payload == sizeof n.lladdr) {
            std::memcpy(n.lladdr, RTA_DATA(a), sizeof n.lladdr);
            n.lladdrLength = sizeof n.lladdr;
        }
    }
    if (haveAddr && n.lladdrLength != 0) out.push_back(n);
}

// The kept copy of the route table and what it is valid for.
struct KeptRoutes {
    std::mutex mutex;
    std::unique_ptr<NetworkWatcher> watcher;  // joined the change groups before `records` was read
    pid_t owner = 0;      // the process that opened the watcher (a forked child must not share it)
    dev_t nsDev = 0;      // the network namespace the watcher and `records` belong to
    ino_t nsIno = 0;
    bool valid = false;
    std::vector<RouteRecord> records;
};

KeptRoutes& Kept() {
    static KeptRoutes* kept = new KeptRoutes;  // never destroyed: used until the process ends
    return *kept;
}

// Empties the socket's queue. True when anything was queued (or lost to a full queue): any
// datagram counts, since telling announcements from other traffic gains nothing here. False
// with `broken` set when the socket failed otherwise.
bool DrainChanges(int fd, bool& broken) {
    broken = false;
    bool changed = false;
    unsigned char buffer[8192];
    for (;;) {
        // The contents are thrown away, so a datagram larger than the buffer does no harm.
        // MSG_DONTWAIT makes an empty queue end the loop with EAGAIN instead of blocking the
        // caller, who holds the cache's mutex.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
            changed = true;
            continue;
        }
        if (errno == EINTR) continue;
        // The kernel reports a full queue once as an error, after which the socket can still be
        // read, so the loop goes on to empty the rest.
        if (errno == ENOBUFS) {
            changed = true;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
        return changed;
    }
}

}  // namespace

bool ReadRoutesKept(std::vector<RouteRecord>& out, int& error) {
    // The thread's own entry is used because threads of one process can be in different network
    // namespaces. Device and inode number together identify the namespace.
    struct stat ns {};
    if (::stat("/proc/thread-self/ns/net", &ns) != 0) return ReadRoutes(out, error);
    KeptRoutes& kept = Kept();
    std::lock_guard<std::mutex> lock(kept.mutex);
    const pid_t self = ::getpid();
    if (kept.watcher && (kept.owner != self || kept.nsDev != ns.st_dev || kept.nsIno != ns.st_ino)) {
        // A forked child closes only its own copy of the parent's descriptor.
        kept.watcher.reset();
        kept.valid = false;
    }
    // A new watcher makes any earlier copy worthless, since changes made before it joined were not
    // announced to it. If it cannot be opened, this call reads the table directly and the next one
    // tries again.
    if (!kept.watcher) {
        auto watcher = std::make_unique<NetworkWatcher>();
        if (!watcher->Open()) return ReadRoutes(out, error);
        kept.watcher = std::move(watcher);
        kept.owner = self;
        kept.nsDev = ns.st_dev;
        kept.nsIno = ns.st_ino;
        kept.valid = false;
    }
    bool broken = false;
    // Emptying the queue must come before the dump. A change that arrives while the table is being
    // read then stays queued and makes the next call read again; emptying it afterwards would lose
    // that change.
    if (DrainChanges(kept.watcher->Fd(), broken)) kept.valid = false;
    if (broken) {
        kept.watcher.reset();
        kept.valid = false;
        return ReadRoutes(out, error);
    }
    if (!kept.valid) {
        // On failure the partly filled copy is dropped and stays invalid, so the next call asks
        // the kernel again. The watcher is kept.
        if (!ReadRoutes(kept.records, error)) {
            kept.records.clear();
            out.clear();
            return false;
        }
        kept.valid = true;
    }
    error = 0;
    out = kept.records;
    return true;
}

// Both families append to the same list. If a dump fails, the list may still hold routes parsed
// before the failure, so callers must not use it when the result is false.
bool ReadRoutes(std::vector<RouteRecord>& out, int& error) {
    out.clear();
    error = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        rtmsg request{};
        request.rtm_family = static_cast<unsigned char>(family);
        if (!Dump(RTM_GETROUTE, &request, sizeof request,
                  [&](const nlmsghdr* h) { ParseRoute(h, out); }, error)) {
            // A kernel without IPv6 has no IPv6 table to read.
            if (family == AF_INET6 && error == EAFNOSUPPORT) {
                error = 0;
                break;
            }
            return false;
        }
    }
    return true;
}

// Other families are refused here because the parser and the address helpers treat whatever is not
// AF_INET as IPv6.
bool ReadNeighbours(int family, std::vector<NeighbourRecord>& out, int& error) {
    out.clear();
    error = 0;
    if (family != AF_INET && family != AF_INET6) {
        error = EAFNOSUPPORT;
        return false;
    }
    ndmsg request{};
    request.ndm_family = static_cast<unsigned char>(family);
    return Dump(RTM_GETNEIGH, &request, sizeof request,
                [&](const nlmsghdr* h) { ParseNeighbour(h, family, out); }, error);
}

}  // namespace platform
