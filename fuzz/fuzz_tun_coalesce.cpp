// Packets a peer sent, as the link's thread writes them to the tunnel device in one batch: the
// input is a run of packets, each a 2-byte length (big-endian) and that many bytes; each sits in
// a buffer of exactly its size.
//
// Invariant: what reaches the device, with every super-packet cut back into segments the way the
// kernel cuts them, is the packets given, in order, byte for byte (checksum fields aside: each
// checksum of a cut segment must hold, and one that holds has two spellings of zero); no frame is
// longer than 64 KiB; nothing is held after the last flush.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "TunCoalesce.h"
#include "TunOffload.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Out {
    std::vector<Bytes> packets;
};

// Zeroes the IPv4 header checksum and a TCP checksum so that two spellings of a good checksum
// compare equal; the checksums are checked where the packets are cut.
void Normalise(Bytes& p) {
    if (p.size() >= 20 && (p[0] >> 4) == 4 && (p[0] & 0x0f) == 5 && p[9] == 6 && p.size() >= 40) {
        p[10] = p[11] = 0;
        p[36] = p[37] = 0;
    } else if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) {
        p[56] = p[57] = 0;
    }
}

bool Sink(void* context, const platform::TunVnetHeader& header, const unsigned char* packet, std::size_t len) {
    auto* out = static_cast<Out*>(context);
    Check(len <= platform::TunCoalescer::kMaxFrame);
    if (header.gsoType == platform::kVnetGsoNone) {
        Check(header.flags == 0);
        out->packets.emplace_back(packet, packet + len);
        return true;
    }
    // A super-packet: cut as the kernel cuts it, every segment's checksums must hold.
    Bytes frame(packet, packet + len);
    platform::TunSegmenter segmenter;
    Check(segmenter.Load(header, frame.data(), frame.size()));
    Bytes segment(platform::TunCoalescer::kMaxFrame + 1);
    std::size_t count = 0;
    while (segmenter.Pending()) {
        const std::size_t n = segmenter.Next(segment.data(), segment.size());
        Check(n > 0 && n < segment.size());
        ++count;
        const bool v4 = (segment[0] >> 4) == 4;
        const std::size_t ip = v4 ? 20 : 40;
        if (v4) Check(platform::FoldChecksum(platform::OnesSum(segment.data(), 20)) == 0);
        std::uint64_t pseudo = v4 ? platform::OnesSum(segment.data() + 12, 8) : platform::OnesSum(segment.data() + 8, 32);
        pseudo += 6 + (n - ip);
        Check(platform::FoldChecksum(platform::OnesSum(segment.data() + ip, n - ip, pseudo)) == 0);
        out->packets.emplace_back(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Check(count >= 2);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Out out;
    platform::TunCoalescer coalescer(&Sink, &out);
    std::vector<Bytes> given;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t len = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        at += 2;
        // In a buffer of exactly its size, so that a read past it is caught.
        std::unique_ptr<unsigned char[]> packet(new unsigned char[len == 0 ? 1 : len]);
        if (len > 0) std::memcpy(packet.get(), data + at, len);
        at += len;
        given.emplace_back(packet.get(), packet.get() + len);
        if (!coalescer.Add(packet.get(), len)) {
            Check(coalescer.Held() == 0);
            out.packets.emplace_back(packet.get(), packet.get() + len);
        }
    }
    coalescer.Flush();
    Check(coalescer.Held() == 0 && coalescer.TakeErrors() == 0);
    Check(out.packets.size() == given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
        Normalise(given[i]);
        Normalise(out.packets[i]);
        Check(given[i] == out.packets[i]);
    }
    return 0;
}
