#pragma once
// What the VPN set-up handshake needs of the NAT tester: whether its analysis is complete, the
// status bits it found, the largest datagram it measured, the public address its tests saw,
// and a NAT-mapped UDP socket for a link. The NAT tester registers itself with Set when it
// starts; until then the base class answers: the analysis is complete, no status bit is set,
// no datagram size is known, no public address, and no mapping can be made.
//
// Called on connect-server socket threads and on the connection-start thread, with no
// handshake lock held.

#include <atomic>
#include <cstdint>
#include <string>

#include "IPAddr.h"

class VpnNatResults {
public:
    // Status bits.
    static constexpr std::uint32_t NAT_ENDPOINT_INDEPENDENT = 0x02;
    static constexpr std::uint32_t NAT_HAIRPINNING = 0x20;
    static constexpr std::uint32_t NAT_CALLER_PREFERRED = 0x80;

    // A mapped UDP socket: the public endpoint the NAT gives the local one. fd is -1 when no
    // socket was made; a socket handed out belongs to the caller.
    struct Mapping {
        bool ok = false;
        int fd = -1;
        std::uint16_t localPort = 0;
        tav::IPAddr publicAddress;
        std::uint16_t publicPort = 0;
    };

    virtual ~VpnNatResults() = default;
    virtual bool AnalysisComplete() { return true; }
    // Waits at most ms for a running analysis to complete (the base: none runs).
    virtual void WaitForAnalysis(unsigned int ms) { (void)ms; }
    virtual std::uint32_t GetNatStatus() { return 0; }
    virtual std::string GetNatStatusStr() { return "NAT_STATUS(0)"; }
    virtual std::uint32_t GetMaxUdpSize() { return 0; }
    virtual tav::IPAddr GetNatPublicAddress() { return tav::IPAddr(); }
    // A UDP socket bound to local (port 0: any) and its NAT mapping; force asks for one behind
    // any kind of NAT, else only behind an endpoint-independent one.
    virtual Mapping GetMyMapping(const tav::IPAddr& local, bool force) {
        (void)local;
        (void)force;
        return {};
    }

    // The registered NAT tester; never null (the base class when none is registered).
    static VpnNatResults* Get() {
        static VpnNatResults none;
        VpnNatResults* r = sInstance.load();
        return r != nullptr ? r : &none;
    }
    static void Set(VpnNatResults* results) { sInstance.store(results); }

private:
    inline static std::atomic<VpnNatResults*> sInstance{nullptr};
};
