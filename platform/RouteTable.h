#pragma once
// The kernel's routing and neighbour tables, read through rtnetlink, in the shape of the BSD
// routing-socket dumps the callers were written for: each route is a record of flag bits, the
// bits of the addresses present, and the destination, gateway and netmask as socket addresses
// (with this kernel's family numbers, AF_INET and AF_INET6).
//
// Contract: every function is thread-safe (each call uses its own netlink socket) and blocks
// only for the kernel's reply. The replies are parsed with every length checked against the
// bytes received.

#include <sys/socket.h>

#include <string>
#include <vector>

namespace platform {

// Route flag bits, with the values of the BSD routing socket.
constexpr unsigned int kRtfUp = 0x1;
constexpr unsigned int kRtfGateway = 0x2;
constexpr unsigned int kRtfHost = 0x4;
constexpr unsigned int kRtfStatic = 0x800;
constexpr unsigned int kRtfLlinfo = 0x400;
constexpr unsigned int kRtfProxy = 0x8000000;
constexpr unsigned int kRtfWasCloned = 0x20000;

// Bits of the addresses a route record carries.
constexpr unsigned int kRtaDst = 0x1;
constexpr unsigned int kRtaGateway = 0x2;
constexpr unsigned int kRtaNetmask = 0x4;

struct RouteRecord {
    unsigned int flags = 0;  // kRtf* bits
    unsigned int addrs = 0;  // kRta* bits: which of the three addresses are set
    sockaddr_storage dst{};  // the network (the unspecified address of the family for a default)
    sockaddr_storage gateway{};
    sockaddr_storage netmask{};  // from the prefix length; absent for host routes
    unsigned int prefixLength = 0;
    unsigned int ifIndex = 0;
};

// Reads the unicast routes of the main table, IPv4 then IPv6, in the kernel's order. Cached
// (cloned) routes are left out; a route whose next hop is dead or whose link is down lacks
// kRtfUp. False with `error` set to an errno value when the kernel could not be asked or gave
// an error.
bool ReadRoutes(std::vector<RouteRecord>& out, int& error);

// ReadRoutes through a copy of the table kept for the calling process's network namespace.
// The copy is read again when the kernel has announced a link, address or route change since
// it was read: a socket that joined those groups before the copy was read is emptied at every
// call, and the kernel queues its announcements there before the call that made the change
// returns, so a change made before this call (by any process) is always seen. A full queue
// counts as a change; the copy is also read again when the calling thread is in another
// namespace than the copy's, and in a child after fork. Without the socket every call reads
// the table. Thread-safe; the link, address and route reads of a namespace's daemon ask for
// the table many times between changes, which is what this spares.
bool ReadRoutesKept(std::vector<RouteRecord>& out, int& error);

struct NeighbourRecord {
    sockaddr_storage addr{};
    unsigned char lladdr[6] = {};
    unsigned int lladdrLength = 0;  // 6 for Ethernet
    unsigned int ifIndex = 0;
};

// Reads the resolved entries (those with a usable hardware address) of the neighbour table of
// one family (AF_INET: the ARP table). False with `error` set as above.
bool ReadNeighbours(int family, std::vector<NeighbourRecord>& out, int& error);

}  // namespace platform
