// One frame as a TUN device with offloads hands it up: the virtio header (first 10 bytes of the
// input, host order) and the packet behind it, cut into packets into buffers of every size from
// a byte of the input.
//
// Invariant: the packets handed out fit the buffer given, a frame refused leaves nothing
// pending, and no byte before or after the frame's packet is read (the packet sits in a buffer
// of exactly its size).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "TunOffload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < platform::kTunVnetHeaderSize + 1) return 0;
    platform::TunVnetHeader header;
    std::memcpy(&header, data, platform::kTunVnetHeaderSize);
    // The byte after the header picks the reader's buffer size: the read loop's whole buffer or
    // a short one.
    const std::size_t room = data[platform::kTunVnetHeaderSize] < 128 ? 1504 : data[platform::kTunVnetHeaderSize];
    const std::size_t len = size - platform::kTunVnetHeaderSize - 1;
    std::unique_ptr<unsigned char[]> packet(new unsigned char[len]);
    std::memcpy(packet.get(), data + platform::kTunVnetHeaderSize + 1, len);
    platform::TunSegmenter segmenter;
    if (!segmenter.Load(header, packet.get(), len)) {
        if (segmenter.Pending()) std::abort();
        return 0;
    }
    std::vector<unsigned char> out(room);
    std::size_t packets = 0;
    while (segmenter.Pending()) {
        const std::size_t n = segmenter.Next(out.data(), out.size());
        if (n > room || ++packets > 65536) std::abort();
    }
    return 0;
}
