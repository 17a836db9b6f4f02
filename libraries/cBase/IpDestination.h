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

    uint16_t mPort = 0;
    uint8_t mProtocol = kProtocolTcp;
    std::string mHostName;

private:
    void FillFromName() const;

    mutable tav::IPAddr mIp;
};

// "/address/port/protocol/hostname".
std::ostream& operator<<(std::ostream& os, const IpDestination& d);
