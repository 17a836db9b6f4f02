// One packet from a peer or the tunnel: every view over it, every accessor, header preparation,
// the packet factory and the connection id, over a buffer of exactly the input's size.
//
// Invariant: whatever the headers claim, the packet and payload handed out lie within the bytes
// received (the sanitizer also catches any read or write past them).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "FuzzSupport.h"
#include "IcmpPacket.h"
#include "NetworkAdapter.h"
#include "TcpPacket.h"
#include "UdpPacket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

namespace {

const std::uint8_t* gStart = nullptr;
std::size_t gSize = 0;

void Within(const std::uint8_t* data, std::uint32_t length) {
    if (length != 0 && (data < gStart || data + length > gStart + gSize)) std::abort();
}

template <class P>
void Touch(P& p) {
    std::ostringstream os;
    p.DebugPrint(os, "");
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (p.GetPacketData(data, length, 0)) Within(data, length);
    (void)p.IsValidPacket();
    (void)p.GetPayloadSize();
    p.PrepareHeader();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto n = static_cast<std::uint32_t>(size);
    auto buffer = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    if (size != 0) std::memcpy(buffer.get(), data, size);
    gStart = buffer.get();
    gSize = size;
    {
        TcpPacket t(buffer.get(), n, 0);
        Touch(t);
        std::uint16_t mss = 0;
        (void)t.GetTcpMaxSegmentSize(mss);
        (void)(t.GetSrcPort() + t.GetDestPort() + t.GetSeq() + t.GetAckNum() + t.IsRst());
    }
    {
        UdpPacket u(buffer.get(), n, 0);
        Touch(u);
        std::uint8_t* payload = nullptr;
        std::uint32_t length = 0;
        u.GetPayload(payload, length);
        Within(payload, length);
    }
    {
        IcmpPacket i(buffer.get(), n, 0);
        Touch(i);
    }
    std::unique_ptr<IpPacket> made(
        IpPacket::CreatePacket(reinterpret_cast<_iphdr*>(buffer.get()), n));
    if (made) Touch(*made);
    (void)NetworkAdapter::GetConnectionId(reinterpret_cast<const _iphdr*>(buffer.get()), n, true);
    return 0;
}
