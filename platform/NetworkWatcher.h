#pragma once
// Stands in for the dynamic-store notification of the network state: an rtnetlink socket that
// hears the kernel announce link, address and route changes. Changes that a tunnel's own set-up
// makes (addresses and routes of a tunnel device, host routes) are not changes of the system's
// network state, as the dynamic store's global entities do not change for them either.
//
// Contract: one object is used by one thread (the monitor's). Open once; then poll Fd() for
// reading and call ReadChange when it is readable: one answer per batch the kernel sends,
// however many changes it holds. The socket (non-blocking) is closed with the object.

namespace platform {

class NetworkWatcher {
public:
    NetworkWatcher() = default;
    ~NetworkWatcher();
    NetworkWatcher(const NetworkWatcher&) = delete;
    NetworkWatcher& operator=(const NetworkWatcher&) = delete;

    // Opens the socket in the current network namespace and joins the link, IPv4/IPv6 address
    // and IPv4/IPv6 route groups. False (errno set) when the kernel refuses.
    bool Open();
    int Fd() const { return mFd; }

    // Reads one batch from the socket, which poll found readable. True when it announced a
    // change of the network state (a batch lost to a full receive queue counts as one); false
    // for anything else: a tunnel device's own changes, a host route, a message from another
    // process or a malformed message.
    bool ReadChange();

private:
    int mFd = -1;
};

}  // namespace platform
