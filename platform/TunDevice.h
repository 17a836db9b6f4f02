#pragma once
// The tunnel device. macOS gives a utun interface through a kernel-control socket and puts a
// 4-byte protocol-family word (network byte order) before every packet on it; Linux gives a TUN
// device from /dev/net/tun. The device here is opened without packet information (IFF_NO_PI),
// and the read and write functions add and strip utun's family word with scatter-gather I/O, so
// the code above sees utun's packets on the descriptor without an extra copy.
//
// All functions are callable from any thread; the descriptor belongs to the caller, who closes
// it with close(). Closing the last descriptor of a device removes the interface.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The family words of utun (AF_INET and macOS's AF_INET6), in host order.
constexpr std::uint32_t kTunFamilyInet = 2;
constexpr std::uint32_t kTunFamilyInet6 = 30;
// The size of the family word before each packet.
constexpr std::size_t kTunHeaderSize = 4;
// The interface-name pattern; the kernel fills in the next free number.
constexpr const char* kTunNamePattern = "utun%d";
// The device's transmit queue (packets the system hands to the reader of the descriptor). The
// kernel's 500 for a TUN device overflows while the reader waits for a processor under load, and
// each packet dropped there costs a TCP stream a retransmission and half its window.
constexpr unsigned int kTunTxQueueLength = 1000;

// Opens a new TUN device named "utunN" (IFF_TUN | IFF_NO_PI) with a transmit queue of
// kTunTxQueueLength packets (kept at the kernel's length when it cannot be set). On success returns the descriptor
// and stores the kernel-assigned name in name; on failure returns -1, sets error to errno and
// leaves name unchanged.
int OpenTunDevice(std::string& name, int& error);

// Reads one packet from a TUN descriptor into buf as utun gives it: the family word (from the
// packet's IP version) followed by the packet. Returns the total length including the word, 0
// at end of file, or -1 with errno set; a buffer shorter than the word gives -1 with EINVAL.
// A packet that is neither IPv4 nor IPv6 gets family word 0.
ssize_t TunRead(int fd, void* buf, std::size_t len);

// Writes one utun-style packet (family word, then the packet) to a TUN descriptor; the word is
// stripped. Returns len on success (the word counts as written), or -1 with errno set. A buffer
// no longer than the word, an unknown family word, or a word that does not match the packet's IP
// version gives -1 with EINVAL and writes nothing.
ssize_t TunWrite(int fd, const void* buf, std::size_t len);

}  // namespace platform
