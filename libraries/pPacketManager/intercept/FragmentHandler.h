#pragma once
// Splits IPv4 packets into fragments that fit an MTU, before the interceptor writes a packet
// that came over a VPN link to the tunnel device. Nothing here reassembles. A process-wide
// singleton; its thread is never started (ThreadIterate only complains).
//
// The packets split here come from peers, so the header is checked against the bytes present
// before anything is copied. _FragmentPacket may be called from any thread at once: it keeps no
// state.

#include <cstdint>
#include <string>
#include <vector>

#include "IpPacket.h"
#include "Mutex.h"
#include "PacketHandler.h"

class FragmentHandler : public PacketHandler {
public:
    FragmentHandler() = default;
    ~FragmentHandler() override;

    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "PacketHandler"

    static FragmentHandler* GetSingleton();

    // False, appending nothing, when the packet's total length is at most mtu. Otherwise
    // appends the fragments in order and returns true; the caller deletes each. Every fragment
    // is an owned packet with `offset` free bytes in front of its header; it keeps the input's
    // header (options, identification, TTL, type of service and flags, don't-fragment
    // included), its fragment offset is the input's own offset plus its position, and the last
    // keeps the input's more-fragments flag. A packet that is not whole and consistent (IPv4,
    // header of 20 to 60 bytes within the total length, total length within the bytes of the
    // view), or whose fragment offsets would not fit the 13-bit field, or whose header leaves no
    // 8-byte unit of payload within the mtu, is refused: false, nothing appended, logged.
    bool _FragmentPacket(std::uint32_t mtu, const IpPacket* packet, std::vector<IpPacket*>& fragments,
                         std::uint32_t offset);

    static constexpr unsigned int kIdleSleepMs = 20000;

private:
    static FragmentHandler* mSingleton;
    static Mutex& mSingletonMutex;
};
