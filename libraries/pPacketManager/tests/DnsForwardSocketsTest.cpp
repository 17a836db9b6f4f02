// The forwarding sockets of the DNS server kept for the next query, and the batch in which it
// sends a pass's replies; on loopback sockets of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "DnsReplyBatch.h"
#include "DnsSocketPool.h"
#include "IPAddr.h"

namespace {

// A UDP socket on 127.0.0.1 at a port of the kernel's choice; closed with the object.
struct Receiver {
    int fd = -1;
    unsigned short port = 0;
    Receiver() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    sockaddr_in Address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // The next datagram within ms, with its sender's port; empty when none came.
    std::string Next(int ms, unsigned short* from = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return {};
        char buffer[8192];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (from != nullptr) *from = ntohs(sender.sin_port);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

unsigned short LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

tav::IPAddr Loopback() {
    tav::IPAddr a;
    a.PutIPv4(127, 0, 0, 1);
    return a;
}

}  // namespace

TEST(DnsSocketPool, AnAnsweredQuerysSocketComesBackWithoutItsPortAndLeavesNextFromANewOne)
{
    Receiver server;
    DnsSocketPool pool;
    const sockaddr_in to = server.Address();
    std::set<unsigned short> ports;
    int first = -1;
    for (int round = 0; round < 8; ++round) {
        const int fd = pool.Take(AF_INET);
        ASSERT_GE(fd, 0);
        if (first < 0) first = fd;
        EXPECT_EQ(fd, first) << "round " << round << ": the idle socket is handed out again";
        EXPECT_EQ(LocalPort(fd), 0) << "an idle socket holds no port";
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        const unsigned short port = LocalPort(fd);
        EXPECT_NE(port, 0);
        ports.insert(port);
        ASSERT_EQ(::send(fd, "q", 1, 0), 1);
        unsigned short seen = 0;
        EXPECT_EQ(server.Next(1000, &seen), "q");
        EXPECT_EQ(seen, port);
        pool.Give(fd);
        EXPECT_EQ(LocalPort(fd), 0) << "the port is given up as the socket comes back";
    }
    // Random ports out of thousands: eight rounds on one port or two would be no choice at all.
    EXPECT_GE(ports.size(), 6u);
    EXPECT_EQ(pool.Idle(), 1u);
}

TEST(DnsSocketPool, ADatagramToAGivenUpPortNeverReachesTheNextQuery)
{
    Receiver server;
    DnsSocketPool pool;
    const sockaddr_in to = server.Address();
    const int fd = pool.Take(AF_INET);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const unsigned short oldPort = LocalPort(fd);
    pool.Give(fd);
    const int again = pool.Take(AF_INET);
    ASSERT_EQ(again, fd);
    ASSERT_EQ(::connect(again, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // The server (and anyone else) writes to the old port: nothing is bound there any more.
    if (LocalPort(again) != oldPort) {
        sockaddr_in old = to;
        old.sin_port = htons(oldPort);
        ::sendto(server.fd, "late", 4, 0, reinterpret_cast<sockaddr*>(&old), sizeof old);
    }
    // A stranger writes to the new port: the association keeps it out.
    Receiver stranger;
    sockaddr_in now = to;
    now.sin_port = htons(LocalPort(again));
    ::sendto(stranger.fd, "forged", 6, 0, reinterpret_cast<sockaddr*>(&now), sizeof now);
    pollfd p{again, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "nothing but the server's own datagrams to the new port";
    pool.Give(again);
}

TEST(DnsSocketPool, SocketsOverTheIdleLimitOrNotHandedOutAreClosed)
{
    DnsSocketPool pool;
    std::vector<int> fds;
    for (size_t i = 0; i < DnsSocketPool::kMaxIdle + 3; ++i) fds.push_back(pool.Take(AF_INET));
    for (int fd : fds) pool.Give(fd);
    EXPECT_EQ(pool.Idle(), DnsSocketPool::kMaxIdle);
    size_t closed = 0;
    for (int fd : fds) closed += IsOpen(fd) ? 0 : 1;
    EXPECT_EQ(closed, 3u);

    const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stranger, 0);
    pool.Give(stranger);
    EXPECT_FALSE(IsOpen(stranger)) << "a descriptor the pool did not hand out is not kept";
    EXPECT_EQ(pool.Idle(), DnsSocketPool::kMaxIdle);

    const int six = pool.Take(AF_INET6);
    ASSERT_GE(six, 0);
    int domain = 0;
    socklen_t length = sizeof domain;
    ::getsockopt(six, SOL_SOCKET, SO_DOMAIN, &domain, &length);
    EXPECT_EQ(domain, AF_INET6);
    ::close(six);
}

TEST(DnsReplyBatch, EveryQueuedReplyArrivesWholeAndInOrder)
{
    Receiver client;
    Receiver otherClient;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int otherSock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    DnsReplyBatch batch;
    // More than one batch's worth, a reply larger than a slot among them.
    std::vector<std::string> sent;
    for (unsigned int i = 0; i < DnsReplyBatch::kCapacity + 6; ++i) {
        std::string reply = "reply-" + std::to_string(i);
        if (i == 10) reply.append(DnsReplyBatch::kSlotSize + 100, 'x');
        batch.Add(sock, reinterpret_cast<const unsigned char*>(reply.data()), static_cast<unsigned int>(reply.size()),
                  Loopback(), client.port);
        sent.push_back(reply);
    }
    EXPECT_LT(batch.Pending(), DnsReplyBatch::kCapacity);
    // A reply on another socket sends the queued ones first.
    batch.Add(otherSock, reinterpret_cast<const unsigned char*>("other"), 5, Loopback(), otherClient.port);
    EXPECT_EQ(batch.Pending(), 1u);
    batch.Flush();
    EXPECT_EQ(batch.Pending(), 0u);

    std::vector<std::string> got;
    for (std::string d; !(d = client.Next(500)).empty();) got.push_back(d);
    ASSERT_EQ(got.size(), sent.size());
    // The large one leaves at once, ahead of the batch it was queued among.
    std::vector<std::string> expected = sent;
    expected.erase(expected.begin() + 10);
    expected.insert(expected.begin(), sent[10]);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(otherClient.Next(500), "other");
    ::close(sock);
    ::close(otherSock);
}

TEST(DnsReplyBatch, NothingIsSentForAnEmptyReplyABadSocketOrAnAddressOfNoFamily)
{
    Receiver client;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    DnsReplyBatch batch;
    batch.Add(sock, reinterpret_cast<const unsigned char*>("x"), 0, Loopback(), client.port);
    batch.Add(-1, reinterpret_cast<const unsigned char*>("x"), 1, Loopback(), client.port);
    EXPECT_EQ(batch.Pending(), 0u);
    // A socket closed under a queued batch: the flush gives up on each reply and ends.
    const int doomed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    batch.Add(doomed, reinterpret_cast<const unsigned char*>("lost"), 4, Loopback(), client.port);
    ::close(doomed);
    batch.Flush();
    EXPECT_EQ(batch.Pending(), 0u);
    batch.Add(sock, reinterpret_cast<const unsigned char*>("kept"), 4, Loopback(), client.port);
    batch.Flush();
    EXPECT_EQ(client.Next(500), "kept");
    EXPECT_TRUE(client.Next(100).empty());
    ::close(sock);
}
