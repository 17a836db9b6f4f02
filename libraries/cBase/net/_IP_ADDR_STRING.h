#pragma once
// A plain record with the layout of the Windows record of that name: one address of a list of
// interface addresses, as dotted IPv4 texts. Converted to and from AddressInfo.

#include <cstdint>

struct _IP_ADDR_STRING {
    _IP_ADDR_STRING* Next;  // next record of a list; never touched by the conversions
    char IpAddress[16];     // dotted IPv4 address, NUL-terminated
    char IpMask[16];        // dotted IPv4 netmask, NUL-terminated
    std::uint32_t Context;  // interface context
};
