#pragma once
// One address pair in use by a live or starting VPN link, kept by PrivateAddressManager under
// the pair's remote address: the adapter that holds the local end, when the pair was taken,
// the local address and the peer's hardware address.

#include <cstdint>

#include "IPAddr.h"
#include "MacAddress.h"
#include "TimeClass.h"

class InUseAddress {
public:
    // Stamped with PrivateAddressManager's clock.
    InUseAddress(unsigned adapterIndex, const tav::IPAddr& local, const MacAddress& peer);

    unsigned adapterIndex = 0;
    TimeClass added;
    tav::IPAddr localAddress;
    MacAddress peerMac;
};
