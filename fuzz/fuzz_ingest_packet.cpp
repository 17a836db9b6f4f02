// One packet from a peer written to the tunnel device, as a VPN link hands it over. The first
// input byte says whether the data begins with the device's family word (the TLS path) or not
// (the UDP path), bit 0, and whether it is written in a link thread's device batch, bit 1 (which
// asks whether the device's stack may answer it); the rest is the data. The device is /dev/null.
//
// Invariants: nothing reads past the bytes given, whatever the header claims; the packet is
// always freed.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Binary.h"
#include "DataPacket.h"
#include "FuzzSupport.h"
#include "PacketIntercept.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    static PacketIntercept* device = new PacketIntercept(::open("/dev/null", O_WRONLY));
    const bool hasHeader = (data[0] & 1) != 0;
    auto* bytes = new Binary(data + 1, static_cast<unsigned int>(size - 1));
    const bool inBatch = (data[0] & 2) != 0;
    if (inBatch) PacketIntercept::BeginDeviceBatch();
    device->_IngestDataPacket(new DataPacket(0u, 0u, bytes, false), hasHeader, nullptr);
    if (inBatch) PacketIntercept::EndDeviceBatch();
    return 0;
}
