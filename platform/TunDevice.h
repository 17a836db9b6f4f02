#pragma once
// The tunnel device. macOS gives a utun interface through a kernel-control socket and puts a
// 4-byte protocol-family word (network byte order) before every packet on it; Linux gives a TUN
// device from /dev/net/tun. The device here is opened without packet information (IFF_NO_PI),
// and the read and write functions add and strip utun's family word with scatter-gather I/O, so
// the code above sees utun's packets on the descriptor without an extra copy.
//
// The device carries a virtio_net_hdr before each packet (IFF_VNET_HDR) and, where the kernel
// allows, takes TCP segmentation and checksum offloads: the system's TCP then hands the device
// super-packets of up to 64 KiB with partial checksums, one read for what would be dozens. The
// read side cuts them into the packets a device without offloads gives (TunOffload.h), so the
// code above still sees single packets no larger than the MTU with complete checksums; every
// write carries a header that asks for nothing.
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
// With offloads one entry of that queue can be a 64 KiB super-packet, so the queue is counted in
// frames of up to 64 KiB: 64 of them hold up to 4 MiB, a bulk stream's frames (sized by the
// sender to about a millisecond of its rate, and at most two or so of them queued per socket by
// the kernel's small-queue rule) well below that, and a burst of 64 packets that are not
// offloaded.
constexpr unsigned int kTunTxQueueLengthOffloads = 64;

// Opens a new TUN device named "utunN" (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR) with a transmit
// queue of kTunTxQueueLength packets, kTunTxQueueLengthOffloads frames when the offloads were
// taken (kept at the kernel's length when it cannot be set). With
// offloads, asks for checksum and TCP segmentation offloads (IPv4 and IPv6) and goes on without
// any when the kernel refuses. On success returns the descriptor and stores the kernel-assigned
// name in name; on failure returns -1, sets error to errno and leaves name unchanged. Only
// TunRead/TunWrite (or a TunReader) may read or write the descriptor: each packet on it carries
// the virtio header.
int OpenTunDevice(std::string& name, int& error, bool offloads = true);

// Reads a TUN descriptor as utun is read: one packet per call, whatever the kernel handed up.
// Holds the rest of a super-packet (up to 64 KiB, allocated once) between calls. Not thread-safe:
// one reader per reading thread. A caller that waits for the descriptor to become readable
// first reads until Read returns 0 or less, since the segments held here do not wake a wait.
class TunReader {
public:
    TunReader();
    ~TunReader();
    TunReader(const TunReader&) = delete;
    TunReader& operator=(const TunReader&) = delete;

    // As TunRead below.
    ssize_t Read(int fd, void* buf, std::size_t len);
    // Drops the segments held (the descriptor was closed or replaced).
    void Reset();

private:
    struct State;
    State* mState;
};

// Reads one packet from a TUN descriptor into buf as utun gives it: the family word (from the
// packet's IP version) followed by the packet. Returns the total length including the word, 0
// at end of file, or -1 with errno set (EAGAIN when a non-blocking device is empty); a buffer
// shorter than the word gives -1 with EINVAL. A packet that is neither IPv4 nor IPv6 gets family
// word 0. A packet longer than the buffer is cut to it. Frames the kernel hands up that cannot be
// cut into packets are dropped. Uses a TunReader of the calling thread, which holds the rest of a
// super-packet for the next call on the same descriptor (and drops it when the thread reads
// another descriptor).
ssize_t TunRead(int fd, void* buf, std::size_t len);

// Writes one utun-style packet (family word, then the packet) to a TUN descriptor; the word is
// replaced by a virtio header that asks for no offload (in a write batch, see below, a TCP
// segment may instead be held and join a super-packet). Returns len on success (the word counts as written), or -1 with errno set. A buffer
// no longer than the word, an unknown family word, or a word that does not match the packet's IP
// version gives -1 with EINVAL and writes nothing.
ssize_t TunWrite(int fd, const void* buf, std::size_t len);

// The device on fd was opened by OpenTunDevice and took the offloads.
bool TunHasOffloads(int fd);

// Write batches. Between TunBeginWriteBatch and TunEndWriteBatch on one thread, TunWrite to a
// device with offloads joins consecutive in-order segments of one TCP stream into one
// super-packet (TunCoalesce.h) and writes it when a packet cannot join, when another device is
// written, or at TunEndWriteBatch; every other packet is written at once, after what is held,
// so the order of packets is kept. Nothing is held past TunEndWriteBatch. Calls nest; the
// outermost end writes. TunEndWriteBatch returns false when a held frame could not be written
// (its packets are lost, as a short write loses one). Each thread has its own batch (64 KiB,
// allocated at its first batch); other threads' writes are not affected.
void TunBeginWriteBatch();
bool TunEndWriteBatch();

}  // namespace platform
