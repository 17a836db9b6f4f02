#pragma once
// Offloads of the TUN device. With IFF_VNET_HDR every packet on the descriptor carries a
// virtio_net_hdr in front, and with TUNSETOFFLOAD the kernel may hand up a TCP "super-packet" of
// up to 64 KiB (one header, one payload, a segment size) and leave the TCP/UDP checksum partial
// (the pseudo-header sum only). The code above the platform layer expects the packets a utun
// device gives: whole IP packets no larger than the interface MTU, checksums complete. This file
// turns what the kernel hands up into such packets. It makes no system calls and keeps no state
// beyond one loaded frame, so it is tested and fuzzed on bytes alone.
//
// Everything the kernel hands up is checked before use: a header whose lengths, offsets or types
// do not fit the packet makes the frame unusable (Load returns false) and nothing is read past
// the bytes given.

#include <cstddef>
#include <cstdint>

namespace platform {

// The header before each packet on a TUN descriptor opened with IFF_VNET_HDR (struct
// virtio_net_hdr of <linux/virtio_net.h>; the device uses the host's byte order).
struct TunVnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t hdrLen = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t csumStart = 0;
    std::uint16_t csumOffset = 0;
};
constexpr std::size_t kTunVnetHeaderSize = 10;
static_assert(sizeof(TunVnetHeader) == kTunVnetHeaderSize);

// Values of the header's fields (as in <linux/virtio_net.h>).
constexpr std::uint8_t kVnetFlagNeedsCsum = 1;
constexpr std::uint8_t kVnetGsoNone = 0;
constexpr std::uint8_t kVnetGsoTcpV4 = 1;
constexpr std::uint8_t kVnetGsoUdp = 3;
constexpr std::uint8_t kVnetGsoTcpV6 = 4;
constexpr std::uint8_t kVnetGsoEcn = 0x80;

// Fields of packet headers, read and written in network order.
inline std::uint16_t Load16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t Load32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void Store16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void Store32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The Internet checksum's ones'-complement sum of len bytes, added to sum and not folded or
// inverted; bytes are taken in pairs from the start (network order), an odd last byte padded.
// The value is one of the several that stand for the same ones'-complement sum (which one depends
// on the loop that ran): only FoldChecksum of it, or of it plus further sums, is defined. Runs
// the fastest loop the processor has (OnesSumSelected).
std::uint64_t OnesSum(const unsigned char* data, std::size_t len, std::uint64_t sum = 0);

// The loops OnesSum can run: the portable one, and wide ones with AVX2 or AVX-512 registers where
// the processor has them and the system saves those registers (read once with cpuid).
enum class OnesSumKernel { Portable, Avx2, Avx512 };
// The loop OnesSum runs for sums long enough to gain from a wide one.
OnesSumKernel OnesSumSelected();
bool OnesSumAvailable(OnesSumKernel kernel);
const char* OnesSumName(OnesSumKernel kernel);
// OnesSum with the given loop (tests, benchmarks, fuzzing): a loop the processor lacks runs the
// portable one. FoldChecksum gives the same for every loop.
std::uint64_t OnesSumWith(OnesSumKernel kernel, const unsigned char* data, std::size_t len, std::uint64_t sum = 0);
// Folds a sum to 16 bits and inverts it: the checksum to store (host order).
std::uint16_t FoldChecksum(std::uint64_t sum);

// Completes a partial checksum in place: the ones'-complement sum from header.csumStart to the
// end of the packet (the field already holds the pseudo-header sum), inverted, stored at
// csumStart + csumOffset. Does nothing when the header does not ask for it. Returns false when the
// offsets do not fit the packet (the packet is then left unchanged).
bool CompleteTunChecksum(const TunVnetHeader& header, unsigned char* packet, std::size_t len);

// Cuts one frame from the device into the packets a device without offloads would have given.
// Load takes a header and its packet (the bytes must stay in place until the last Next); Next
// copies the next packet into a caller's buffer. Not thread-safe; one per reader.
class TunSegmenter {
public:
    // Takes one frame. A frame without segmentation gives one packet (its checksum completed
    // when partial); a TCP super-packet gives packets of gsoSize payload bytes, each with its own
    // IP length, IPv4 identification and header checksum, TCP sequence number and checksum; FIN
    // and PSH stay on the last packet only and CWR on the first only. Returns false, with nothing
    // pending, when the frame is not usable.
    bool Load(const TunVnetHeader& header, unsigned char* packet, std::size_t len);

    // True while packets of the loaded frame are left.
    bool Pending() const { return mNext < mCount; }

    // Copies the next packet into out. Returns its length; a packet longer than room is cut to
    // room bytes, as a read into a short buffer cuts it. 0 when nothing is pending or room is 0.
    std::size_t Next(unsigned char* out, std::size_t room);

    // Drops what is pending.
    void Clear() { mNext = mCount = 0; }

private:
    unsigned char* mPacket = nullptr;
    std::size_t mLength = 0;        // bytes of the frame's packet (to the IP total length)
    std::size_t mHeaders = 0;       // IP and TCP headers, repeated in each packet
    std::size_t mIpHeader = 0;      // IP header alone (IPv6: 40)
    std::size_t mSegment = 0;       // payload bytes per packet
    std::size_t mCount = 0;         // packets in the frame
    std::size_t mNext = 0;          // the next packet to hand out
    bool mSegmented = false;        // a super-packet, not a single packet
    bool mIpv6 = false;
};

}  // namespace platform
