/*
 * Reads a six-byte hardware address out of an AF_PACKET socket address.
 */
#include "LinkAddress.h"

#include <netpacket/packet.h>

#include <cstring>

namespace platform {

bool LinkLevelHardwareAddress(const sockaddr* sa, unsigned char (&out)[kHardwareAddressSize])
{
    if (sa == nullptr || sa->sa_family != AF_PACKET) {
        return false;
    }
    // The caller must have a whole sockaddr_ll behind sa; copying it avoids a misaligned read.
    sockaddr_ll ll{};
    std::memcpy(&ll, sa, sizeof(ll));
    if (ll.sll_halen < kHardwareAddressSize) {
        return false;
    }
    std::memcpy(out, ll.sll_addr, kHardwareAddressSize);
    return true;
}

}  // namespace platform
