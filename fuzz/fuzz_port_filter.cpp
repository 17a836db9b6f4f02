// One inbound packet of a VPN link through the port filter, and the same bytes as an outbound
// packet through the source-port recorder. The first input byte chooses the prefix form; the
// rest is the packet, in a buffer of exactly its size for the recorder.
//
// Invariants: nothing reads past the bytes given; a packet that is not IPv4 with a whole
// header never passes; the recorder only ever adds UDP ports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Binary.h"
#include "FuzzSupport.h"
#include "VpnLinkParams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    const bool hasPrefix = (data[0] & 1) != 0;
    const std::uint8_t* packet = data + 1;
    const std::size_t length = size - 1;

    static VpnLinkParams link = [] {
        VpnLinkParams l;
        l.myCommonName = "desk.alice.acme.tav";
        l.remoteCommonName = "laptop.bob.acme.tav";
        tav::IPAddr address, netmask;
        address.PutIPv4(100, 72, 5, 7);
        netmask.PutIPv4(255, 255, 0, 0);
        l.myPrivateAddress = AddressBlock(address, netmask);
        l.PutAllowedTcpPorts({22, 22});
        l.PutAllowedTcpPorts({8000, 8010});
        l.PutAllowedUdpPorts({53, 53});
        return l;
    }();

    Binary block(packet, static_cast<unsigned int>(length));
    const bool pass = link.PortFilter(block, hasPrefix);
    const std::size_t prefix = hasPrefix ? 4 : 0;
    if (pass) {
        if (length < prefix + 20) std::abort();
        const std::uint8_t* ip = packet + prefix;
        if ((ip[0] >> 4) != 4 || (ip[0] & 0x0F) < 5 || (ip[0] & 0x0F) * 4u > length - prefix)
            std::abort();
    }

    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(exact.get(), packet, length);
    const std::size_t before = link.allowedUdpPorts.size();
    link.CheckSourcePort(exact.get(), static_cast<unsigned int>(length));
    if (link.allowedUdpPorts.size() > before) {
        if (length < 22 || exact[9] != 17) std::abort();
        link.ClearAllowedUdpPorts();
        link.PutAllowedUdpPorts({53, 53});
    }
    return 0;
}
