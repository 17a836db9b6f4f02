#pragma once
// Host routes of address pairs that a link's set-up has promised and is still making.
//
// On a same-LAN set-up each side answers over the connect server first and sets up the pair's
// host route (a route tool run, milliseconds) while its answer travels and the peer dials: the
// route is marked pending before the answer leaves and done once the tool has run. A link
// whose TLS handshake completes waits for its pair's route before it offers itself to the
// tunnel table, so the DNS answer that the tunnel releases never comes before the route.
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
