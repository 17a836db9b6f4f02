// One inbound packet of a VPN link through the port filter, and the same bytes as an outbound
// packet through the source-port recorder. The first input byte chooses the prefix form (bit 0)
// and an ordinary link or the proxy link (bit 1); the rest is the packet, in a buffer of exactly
// its size for the recorder.
//
// Invariants: nothing reads past the bytes given; a packet that is not IPv4 with a whole
// header never passes; a DNS answer handed to the DNS server lies within the packet and holds a
// whole DNS header; the recorder only ever adds UDP ports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Binary.h"
#include "FuzzSupport.h"
#include "ProxyVpnHost.h"
#include "VpnLinkParams.h"

namespace {

// The DNS server's side of the proxy link: what it was handed.
class DnsAnswers : public ProxyVpnHost {
public:
    bool HasCName(const DomainName&, DomainName&) override { return false; }
    void AddConnection(const SecureName&, const SecureName&) override {}
    bool WaitForProxyConnect(unsigned int) override { return false; }
    tav::IPAddr GetProxyVpnAddress() override { return tav::IPAddr(); }
    void DeleteVpn(const std::string&) override {}
    void CheckDnsResponse(const unsigned char* data, unsigned int length) override {
        answer = data;
        answerLength = length;
    }
    const unsigned char* answer = nullptr;
    unsigned int answerLength = 0;
};

DnsAnswers gAnswers;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    ProxyVpnHost::Set(&gAnswers);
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

    static VpnLinkParams proxyLink = [] {
        VpnLinkParams l = link;
        l.defaultForwardingVpn = true;
        return l;
    }();

    Binary block(packet, static_cast<unsigned int>(length));
    gAnswers.answer = nullptr;
    gAnswers.answerLength = 0;
    const bool pass = ((data[0] & 2) != 0 ? proxyLink : link).PortFilter(block, hasPrefix);
    if (gAnswers.answer != nullptr) {
        const unsigned char* start = block.GetData();
        const unsigned char* end = start + 8 + block.GetDataSize();
        if (pass || gAnswers.answerLength < 12 || gAnswers.answer < start || gAnswers.answer + gAnswers.answerLength > end)
            std::abort();
    }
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
