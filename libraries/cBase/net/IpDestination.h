#pragma once
// The endpoint value of the whole system: address, port, transport protocol and the host name
// the address came from. Copied and kept in containers by value; carried inside messages.
//
// The address is filled lazily from the host name: whenever it is not valid and a host name is
// set, reading it first resolves the name. A destination shared between threads must therefore
// not be read while another thread may fill it; its owner locks.

#include <sys/time.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "IPAddr.h"
#include "Log.h"

class Binary;
struct sockaddr;

class IpDestination {
public:
    static constexpr uint8_t kProtocolTcp = 6;
    static constexpr uint8_t kProtocolUdp = 17;
    // Pause between attempts while no socket descriptor can be had.
    static constexpr unsigned int kSocketRetryMs = 50;

    // IPv4 0.0.0.0, port 0, TCP, no host name: no destination.
    IpDestination();
    // When the address is not valid and a host name is given, the address comes from the name.
    IpDestination(const tav::IPAddr& address, uint16_t port, uint8_t protocol, const std::string& hostName);
    // Address and port of an IPv4 or IPv6 socket address (other families: 0.0.0.0, port 0).
    IpDestination(const sockaddr* address, uint8_t protocol, const std::string& hostName);
    IpDestination(const IpDestination& other);
    IpDestination& operator=(const IpDestination& other);
    virtual ~IpDestination();

    // The address, first resolved from the host name when it is not valid.
    const tav::IPAddr& GetIp() const;
    // Resolves the host name again (when there is one), even over a valid address.
    void UpdateNameResolution();

    // Address, port and protocol decide; the host name never does.
    bool operator==(const IpDestination& other) const;
    bool operator!=(const IpDestination& other) const { return !(*this == other); }
    bool operator<(const IpDestination& other) const;

    void Pack(Binary& out) const;
    // False on success; true (after one ERR line) when the block ends early or is in error.
    // Fields read before a failure keep their new values.
    bool UnPack(Binary& in);

    void DebugPrint(std::ostream& os, const std::string& prefix) const;
    void LogPrint(Log::LOG_LEVEL level, const std::string& prefix) const;

    // Whether the destination accepts a TCP connection (UDP destinations always pass). With a
    // time-out the connect waits at most that long and nothing is sent; without one it waits
    // the default connect time and, when sendDisconnect, says goodbye with one Disconnect block.
    bool Validate(bool sendDisconnect, timeval* timeout) const;

    // --- Service lookup ---
    // A service of a domain ("tcs" connect servers, "trl" relays) is found through the settings
    // entry under kSrvLocationsKey + domain + "\\_" + service + "._tcp" (or "._udp"), values
    // "Name" and "Port", and through the domain's DNS SRV records "_service._tcp.domain", asked
    // of the system's DNS server by the stub resolver. The entry is the only cache: it holds the
    // first SRV answer of the last successful DNS lookup (or a name derived from the domain).
    static constexpr const char* kSrvLocationsKey =
        "Software\\Tavoria\\Sorvane Connection\\DefaultSrvLocations\\";
    static constexpr const char* kConnectService = "tcs";
    static constexpr const char* kRelayService = "trl";
    static constexpr uint16_t kDefaultServicePort = 443;
    static constexpr uint16_t kRelayServicePort = 7789;
    // The pauses between DNS attempts of a waiting lookup: 1 s, then four times longer each
    // time, at most 10 s.
    static constexpr unsigned int kLookupFirstPauseMs = 1000;
    static constexpr unsigned int kLookupPauseFactor = 4;
    static constexpr unsigned int kLookupMaxPauseMs = 10000;

    // The settings entry's destination (if any), then the SRV answers in the reply's order; with
    // wait, the DNS part is retried until at least one destination is found.
    static void Lookup(std::vector<IpDestination>& out, const std::string& domain, const std::string& service,
                       uint8_t protocol, bool wait);
    // The settings part (clears out first). An empty "Name" of "tcs" or "trl" is derived from
    // the domain ("connect." + a domain of three labels, or of four beginning with "signer."
    // without that label) and saved; a "Port" of 0 disables the entry.
    static void _LookupAlt(std::vector<IpDestination>& out, const std::string& domain,
                           const std::string& service, uint8_t protocol);
    // The DNS SRV part (clears out first); saves the first answer as the settings entry.
    static void _Lookup(std::vector<IpDestination>& out, const std::string& domain, const std::string& service,
                        uint8_t protocol);
    // Writes "Name" and "Port" of the settings entry.
    static void SaveServiceLookup(const std::string& name, uint16_t port, const std::string& domain,
                                  const std::string& service, uint8_t protocol);

    uint16_t mPort = 0;
    uint8_t mProtocol = kProtocolTcp;
    std::string mHostName;

private:
    void FillFromName() const;

    mutable tav::IPAddr mIp;
};

// "/address/port/protocol/hostname".
std::ostream& operator<<(std::ostream& os, const IpDestination& d);
