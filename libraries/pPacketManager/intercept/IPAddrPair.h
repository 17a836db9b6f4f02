#pragma once
// The private IPv4 addresses of one VPN, local side first, with the peer's hardware address and
// a time stamp. Ordered by the two addresses only.

#include "IPAddr.h"
#include "MacAddress.h"
#include "TimeClass.h"

namespace tav {

class IPAddrPair {
public:
    // Both addresses 0.0.0.0, no hardware address, the zero time.
    IPAddrPair();
    // The time is now.
    IPAddrPair(const IPAddr& first, const IPAddr& second, const MacAddress& mac);
    IPAddrPair(const IPAddrPair& other) = default;
    IPAddrPair& operator=(const IPAddrPair& other);
    virtual ~IPAddrPair() = default;

    bool operator<(const IPAddrPair& other) const;

    IPAddr first;
    IPAddr second;
    MacAddress mac;
    TimeClass time;
};

}  // namespace tav
