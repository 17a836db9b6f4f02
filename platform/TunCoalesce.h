#pragma once
// The write side of the TUN device's offloads. Writing one packet per system call makes the
// kernel run the whole receive of each packet (IP, TCP, the socket's wake-up) inside that call;
// a TCP super-packet of many segments pays that once. The coalescer joins consecutive, in-order
// segments of one TCP stream into one such frame (a virtio header asking for segmentation and
// for the checksum to be completed), the way the kernel's own receive offload joins them, and
// hands every packet that cannot join to its sink as it came.
//
// Packets come from a peer: each is checked in full (lengths, IPv4 header checksum, TCP
// checksum) before it joins; a packet that fails a check is never joined, only passed on as it
// is (so the kernel still judges it). No system calls; one buffer of 64 KiB, allocated once.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "TunOffload.h"

namespace platform {

class TunCoalescer {
public:
    // The largest frame: an IPv4 total length (and an IPv6 payload length) is 16 bits.
    static constexpr std::size_t kMaxFrame = 65535;

    // Takes one frame to write: the header and the packet behind it (IP header onwards). False
    // when it could not be written; the coalescer counts that and goes on.
    using Sink = bool (*)(void* context, const TunVnetHeader& header, const unsigned char* packet, std::size_t len);

    TunCoalescer(Sink sink, void* context);
    ~TunCoalescer();
    TunCoalescer(const TunCoalescer&) = delete;
    TunCoalescer& operator=(const TunCoalescer&) = delete;

    // Offers one packet of len bytes (IP header onwards). True: it is held, joined to the frame
    // held or begun as a new frame (a frame that it could not join went to the sink first).
    // False: it cannot be part of a super-packet (not TCP with payload and ACK-only flags, a
    // failed check, bytes beyond its IP length); the frame held has gone to the sink and the
    // caller writes this packet itself, so the order of packets is kept.
    bool Add(const unsigned char* packet, std::size_t len);

    // Hands the frame held to the sink: one packet exactly as it came, with a header that asks
    // for nothing; several as one super-packet. Nothing is held afterwards.
    void Flush();

    // Packets held in the frame.
    std::size_t Held() const { return mCount; }
    // Sink calls that failed since the last TakeErrors; resets the count.
    unsigned long TakeErrors() {
        const unsigned long n = mErrors;
        mErrors = 0;
        return n;
    }

private:
    struct Parsed;
    bool Parse(const unsigned char* packet, std::size_t len, Parsed& out) const;
    bool CanJoin(const unsigned char* packet, const Parsed& p) const;

    Sink mSink;
    void* mContext;
    std::unique_ptr<unsigned char[]> mFrame;  // headers of the first packet, then every payload
    std::size_t mLength = 0;                  // bytes in mFrame
    std::size_t mHeaders = 0;                 // IP and TCP headers
    std::size_t mIpHeader = 0;
    std::size_t mSegment = 0;                 // payload of the first packet: the segment size
    std::size_t mCount = 0;
    std::uint32_t mNextSeq = 0;               // the sequence number that may join next
    std::uint16_t mLastId = 0;                // IPv4 identification of the last packet joined
    bool mIpv6 = false;
    bool mClosed = false;                     // a short or PSH segment ended the frame
    unsigned long mErrors = 0;
};

}  // namespace platform
