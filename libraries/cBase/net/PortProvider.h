#pragma once
// Hands out local ports of a fixed range, first in first out, skipping ports that another
// program holds, and takes them back. Released ports go to the back of the queue, so the port
// used longest ago is handed out first. AssignPort and ReleasePort may be called from any
// thread; Initialize only while no other thread uses the provider.

#include <cstdint>
#include <queue>
#include <set>

#include "Mutex.h"

class PortProvider {
public:
    static constexpr int kProtocolUdp = 17;

    // Stores the bounds (both inclusive) and fills the queue.
    PortProvider(uint16_t first, uint16_t last);
    virtual ~PortProvider();

    // All ports of the range free again, in ascending order. first above last gives none.
    void Initialize();
    // The next port that a trial bind finds free (protocol 17: UDP, anything else: TCP); false
    // when every queued port is held elsewhere or none is left.
    bool AssignPort(uint16_t& port, int protocol);
    // Gives a port back; 0 and ports not handed out are ignored.
    void ReleasePort(uint16_t port);

    uint16_t mFirstPort;
    uint16_t mLastPort;
    std::queue<uint16_t> mAvailablePorts;
    std::set<uint16_t> mInUsePorts;
    Mutex mPortMutex;
};
