#pragma once
// The UDP sockets on which the DNS server forwards its queries, kept for the next query once a
// query is answered instead of closed and made anew (a socket and a close cost the kernel more
// than the rest of a forward).
//
// Every forwarded query still leaves from a fresh random source port: a socket comes back only
// after its association with the server is dissolved (connect with AF_UNSPEC), which also
// releases the port it was bound to on its own; the next query's connect then binds a new
// random port, exactly as a new socket's would. An idle socket holds no port, so nothing of the
// pool can be found or reached from outside while it waits.
//
// Thread-safe. Descriptors handed out belong to the caller until given back or closed.

#include <cstddef>
#include <vector>

#include "Mutex.h"

class DnsSocketPool {
public:
    static constexpr size_t kMaxIdle = 128;
    static constexpr unsigned int kSocketRetryMs = 50;

    DnsSocketPool() = default;
    DnsSocketPool(const DnsSocketPool&) = delete;
    DnsSocketPool& operator=(const DnsSocketPool&) = delete;
    ~DnsSocketPool();

    // A UDP socket of family (AF_INET or AF_INET6), non-blocking and closed on exec, bound to no
    // port: an idle one, else a new one (retried every kSocketRetryMs while none can be made).
    int Take(int family);
    // Takes back the socket of an answered query: dissolves its association (and so frees its
    // port) and keeps it idle; one that cannot be dissolved, one the pool did not hand out, or
    // one over kMaxIdle is closed.
    void Give(int fd);
    size_t Idle();

private:
    Mutex mMutex;
    std::vector<int> mIdle[2];             // by family: [0] IPv4, [1] IPv6
    std::vector<signed char> mFamilyOf;    // by descriptor handed out: 0, 1, or -1 unknown
};
