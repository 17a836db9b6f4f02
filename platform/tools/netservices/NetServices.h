#pragma once
// Network services of this Linux host, as macOS's scutil and networksetup see them. Shared by
// the two stand-ins (not a tool itself).
//
// - One service per interface that has an address other than loopback and link-local ones.
// - Its id is a stable 36-character identifier derived from the interface name.
// - Its user-defined name is the interface's alias (`ip link set DEV alias TEXT`, which may hold
//   blanks) or else the interface name.
// - The primary service is the one of the interface of the default route (IPv4, else IPv6).
// - The DNS servers configured on a service live in a JSON state file: the file named by the
//   environment variable TAV_NETSERVICES_STATE, else /var/lib/tavoria/netservices.json.
// - The servers in force on the primary service are the nameserver lines of /etc/resolv.conf.
//   Configuring servers on the primary service rewrites those lines; the lines in force before
//   the first configuration are kept in the state file and come back when the configuration is
//   emptied, as the servers a DHCP lease gave come back on macOS.
//
// Read in-process (addresses from the kernel, routes over rtnetlink): the daemon waits only a
// short time for a tool's answer, and a tool that starts other programs misses it on a loaded
// machine.

#include <map>
#include <string>
#include <vector>

namespace netservices {

struct Service {
    std::string id;
    std::string iface;
    std::string name;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

// Every service, ordered by interface name.
std::vector<Service> Services();

// The service of the family's default route (AF_INET or AF_INET6) and that route's gateway
// ("" when it has none); false when no default route leads to a service.
bool Primary(const std::vector<Service>& services, int family, Service& service, std::string& router);
// The IPv4 primary service, else the IPv6 one.
bool PrimaryService(const std::vector<Service>& services, Service& service);

// The DNS servers configured on each interface, and those that were in force on the primary
// interface before the first configuration.
struct State {
    std::map<std::string, std::vector<std::string>> configured;
    std::map<std::string, std::vector<std::string>> system;
};

// The state file's contents; a missing or unreadable file, or one that is not the expected
// JSON, reads as no configuration.
State LoadState();
State ParseState(const std::string& text);
std::string StateText(const State& state);

std::vector<std::string> Configured(const State& state, const Service& service);
// The nameserver lines of the resolver file, in order.
std::vector<std::string> ResolvServers();
// The resolver file's servers for the primary service, the configured ones for any other.
std::vector<std::string> ServersInForce(const State& state, const std::vector<Service>& services,
                                        const Service& service);

bool ValidAddress(const std::string& text);

// Sets a service's configured servers; for the primary service also the resolver file. False
// with error set when a file could not be written.
bool SetConfigured(const Service& service, const std::vector<std::string>& servers, std::string& error);

}  // namespace netservices
