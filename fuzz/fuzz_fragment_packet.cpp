// One IPv4 packet from a peer split for the tunnel device. The first two input bytes choose the
// MTU (68 to 1567); the rest is the packet, in a buffer of exactly its size.
//
// Invariants: nothing reads past the bytes given; when the packet is split, every fragment fits
// the MTU, carries the input's header length, has a valid header checksum, and the fragments'
// payloads put together are the input's payload in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FragmentHandler.h"
#include "FuzzSupport.h"
#include "IpPacket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 0xFFFF) return 0;
    const std::uint32_t mtu = 68 + ((std::uint32_t{data[0]} << 8 | data[1]) % 1500);
    const std::size_t length = size - 2;
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(exact.get(), data + 2, length);

    IpPacket view(exact.get(), static_cast<std::uint32_t>(length), 0);
    std::vector<IpPacket*> fragments;
    const bool split = FragmentHandler::GetSingleton()->_FragmentPacket(mtu, &view, fragments, 0);
    if (!split && !fragments.empty()) std::abort();
    if (split) {
        const std::uint32_t header = (exact[0] & 0x0Fu) * 4u;
        const std::uint32_t total = (std::uint32_t{exact[2]} << 8) | exact[3];
        std::vector<std::uint8_t> joined;
        for (IpPacket* f : fragments) {
            std::uint8_t* bytes = nullptr;
            std::uint32_t n = 0;
            if (!f->GetPacketData(bytes, n, 0) || n > mtu || n <= header) std::abort();
            if (std::memcmp(bytes, exact.get(), 2) != 0) std::abort();
            std::uint32_t sum = 0;
            for (std::uint32_t i = 0; i < header; i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
            while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
            if (sum != 0xFFFF) std::abort();
            joined.insert(joined.end(), bytes + header, bytes + n);
            delete f;
        }
        if (joined.size() != total - header || std::memcmp(joined.data(), exact.get() + header, joined.size()) != 0)
            std::abort();
    }
    return 0;
}
