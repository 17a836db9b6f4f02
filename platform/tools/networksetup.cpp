// Stand-in for macOS networksetup(8): the DNS servers configured on a network service.
//
//   networksetup -getdnsservers SERVICE
//   networksetup -setdnsservers SERVICE SERVER... | empty
//
// SERVICE is the user-defined name of a service (see netservices/NetServices.h).
// -getdnsservers prints one server per line, or "There aren't any DNS Servers set on SERVICE.";
// -setdnsservers replaces the configured servers ("empty" removes them) and, for the primary
// service, the servers in force in /etc/resolv.conf. Exit 4 for bad parameters, 14 when the
// change cannot be committed.

#include "NetServices.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kExitBadParameters = 4;
constexpr int kExitCommitFailed = 14;

[[noreturn]] void BadParameters(const std::string& message = "") {
    if (!message.empty())
        std::printf("%s\n", message.c_str());
    std::printf("** Error: The parameters were not valid.\n");
    std::fflush(stdout);
    std::exit(kExitBadParameters);
}

netservices::Service Lookup(const std::string& name) {
    for (const netservices::Service& service : netservices::Services())
        if (service.name == name)
            return service;
    BadParameters(name + " is not a recognized network service.");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "-getdnsservers") {
        const netservices::Service service = Lookup(args[1]);
        const std::vector<std::string> servers = netservices::Configured(netservices::LoadState(), service);
        if (servers.empty())
            std::printf("There aren't any DNS Servers set on %s.\n", args[1].c_str());
        for (const std::string& s : servers)
            std::printf("%s\n", s.c_str());
        return 0;
    }
    if (args.size() >= 3 && args[0] == "-setdnsservers") {
        const netservices::Service service = Lookup(args[1]);
        std::vector<std::string> servers(args.begin() + 2, args.end());
        if (servers == std::vector<std::string>{"empty"})
            servers.clear();
        for (const std::string& s : servers)
            if (!netservices::ValidAddress(s))
                BadParameters(s + " is not a valid IP address.");
        std::string error;
        if (!netservices::SetConfigured(service, servers, error)) {
            std::printf("** Error: Unable to commit changes to the network configuration: %s\n", error.c_str());
            return kExitCommitFailed;
        }
        return 0;
    }
    std::printf("Usage: networksetup -getdnsservers <networkservice>\n");
    std::printf("       networksetup -setdnsservers <networkservice> <dns1> [dns2] [...] | empty\n");
    return kExitBadParameters;
}
