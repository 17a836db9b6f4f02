#pragma once
// A stub resolver: one query for an A, PTR or SRV record over UDP to port 53 of one name
// server, one attempt, one reply read. Used by the service lookup, which asks for SRV records
// itself instead of going through the system resolver.
//
// A datagram is taken as the reply only when it carries the query's id, the response flag and
// the query's question; anything else that arrives meanwhile is dropped and the wait goes on, so
// that a datagram forged by someone who cannot see the query cannot plant an answer. A reply
// with a response code other than 0 ends the query as a failure.

#include "DnsReply.h"
#include "IPAddr.h"

class DnsResolver {
public:
    static constexpr unsigned short kDnsPort = 53;
    // Queries and replies fit here.
    static constexpr unsigned int kMaxDatagram = 1500;
    // How long ResQuery waits for the reply.
    static constexpr unsigned int kQueryTimeoutMs = 3000;
    // Room for any socket address.
    static constexpr unsigned int kSockaddrBufferSize = 128;

    // The name server comes from InitNameServer().
    DnsResolver();
    explicit DnsResolver(const tav::IPAddr& server);
    DnsResolver(const DnsResolver& other);
    DnsResolver& operator=(const DnsResolver& other);
    virtual ~DnsResolver();

    // Picks one of the system's DNS servers (at random when there are several); without any the
    // server stays unset and every query fails.
    void InitNameServer();

    // Asks for name with class IN (1) and type A (1), PTR (12) or SRV (33). 0 when a reply was
    // received and read into reply, -1 otherwise (no server, another class or type, a name
    // that cannot be packed, no reply in time).
    int ResQuery(const char* name, int qclass, int qtype, DnsReply& reply);
    // Sends the packed query and waits up to timeout ms for its reply. 0 or -1 as ResQuery.
    int SendQuery(const char* data, unsigned length, DnsReply& reply, unsigned timeout);

    const tav::IPAddr& GetServer() const { return mServer; }

private:
    tav::IPAddr mServer;
};
