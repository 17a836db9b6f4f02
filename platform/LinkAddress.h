#pragma once
// Hardware addresses in the kernel's interface list. macOS gives a link-level entry as a
// sockaddr_dl with the address after the interface name; Linux gives it as a packet socket
// address (AF_PACKET) with the address in its own field.
//
// Pure functions of their arguments; callable from any thread.

#include <sys/socket.h>

namespace platform {

// The size of an Ethernet hardware address.
constexpr unsigned int kHardwareAddressSize = 6;

// Copies the six-byte hardware address of a link-level socket address into out and returns true.
// Any other socket address, null, or a link-level address shorter than six bytes gives false and
// leaves out unchanged.
bool LinkLevelHardwareAddress(const sockaddr* sa, unsigned char (&out)[kHardwareAddressSize]);

}  // namespace platform
