#pragma once
// The fixed 20-byte head of an IPv4 header as it lies in a packet buffer. Every multi-byte field
// is in network byte order; options, when the header length says so, follow directly.

#include <cstdint>

struct _iphdr {
    std::uint8_t versionIhl;      // version (high nibble) and header length in words (low nibble)
    std::uint8_t tos;             // DSCP (top 6 bits) and ECN (low 2 bits)
    std::uint16_t totalLength;    // header and data, in bytes
    std::uint16_t id;
    std::uint16_t fragOff;        // flags (DF 0x4000, MF 0x2000) and fragment offset in 8-byte units
    std::uint8_t ttl;
    std::uint8_t protocol;
    std::uint16_t checksum;
    std::uint32_t saddr;
    std::uint32_t daddr;
};
static_assert(sizeof(_iphdr) == 20, "the IPv4 header head is 20 bytes");
