#pragma once
// Host routes of address pairs that a link's set-up has promised and is still making.
//
// A set-up's pair is recorded on the connect-server socket's thread, and its host route (a
// route tool run, milliseconds) is made on the route queue (HostRouteQueue) while the set-up goes
// on: the route is marked pending when it is queued and done once the tool has run. On a
// same-LAN set-up each side answers over the connect server before it records the pair, so the
// route is marked pending already before the answer leaves. A link whose TLS handshake completes
// waits for its pair's route before it offers itself to the tunnel table, and its thread reads
// nothing from the peer until then: neither the DNS answer that the tunnel releases nor a reply
// to the peer's first packet comes before the route.
//
// Thread safety: every operation may be called from any thread. Marks are counted, so that two
// set-ups of one address each wait for their own route.

#include <condition_variable>
#include <map>
#include <mutex>

#include "IPAddr.h"

class PendingRoutes {
public:
    // The process's one table, used by the handshake handler and the VPN links.
    static PendingRoutes& Shared();

    // The route to remote is being made.
    void Mark(const tav::IPAddr& remote);
    // One route to remote marked before is made (or was not needed); wakes its waiters.
    void Done(const tav::IPAddr& remote);
    // Returns once no route to remote is pending (true) or after ms (false).
    bool WaitDone(const tav::IPAddr& remote, unsigned ms);
    bool IsPending(const tav::IPAddr& remote) const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mDone;
    std::map<tav::IPAddr, unsigned> mPending;
};
