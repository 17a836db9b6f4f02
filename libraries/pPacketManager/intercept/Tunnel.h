#pragma once
// One entry of the tunnel map: a VPN link held with a reference, and its deletion mark. The
// map's lock guards the mark.

#include <atomic>

#include "IPAddr.h"

class InterceptLink;

class Tunnel {
public:
    // Takes a reference to the link and reports it up; without a link the tunnel starts marked.
    explicit Tunnel(InterceptLink* link);
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;
    // Closes the link and gives its reference back (on a one-shot task).
    virtual ~Tunnel();

    // Marks the tunnel for the next delete pass and reports the link down.
    void MarkForDeletion();
    // The link's remote private IPv4 address; 0.0.0.0 without a link or its parameters.
    tav::IPAddr GetRemotePrivateAddress() const;

    InterceptLink* mSocket = nullptr;
    // Set under the map's read lock by the disconnect pass while routers read it.
    std::atomic<bool> mMarkedForDeletion{false};
};
