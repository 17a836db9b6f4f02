#pragma once

// RelayData: what the device knows of one relay from a relay list: where it is, its two STUN
// ports (primary, alternate) and a 32-bit value that the relay checks of the client side fill
// in (0 from a relay list).

#include <cstdint>
#include <utility>

#include "IpDestination.h"

struct RelayData {
    IpDestination destination;
    std::pair<unsigned short, unsigned short> stunPorts{0, 0};
    uint32_t value = 0;
};
