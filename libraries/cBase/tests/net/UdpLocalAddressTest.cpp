// A wildcard-bound UDP socket learns the address each datagram was sent to and answers from it,
// so that a client whose socket is connected to that address takes the answer. Loopback holds
// all of 127.0.0.0/8, so 127.0.0.2 is a second local address on any host.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "IPAddr.h"
#include "UdpLocalAddress.h"

namespace {

// Owns one descriptor for a scope and closes it on the way out, also when a failed ASSERT returns
// early. Keep it uncopied: each copy would close the same number.
struct Fd {
    int fd;
    ~Fd() {
        if (fd != -1) ::close(fd);
    }
};

// The port is taken in host order, so one read back by getsockname has to pass through ntohs
// first.
sockaddr_in At(const char* address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// Returns as soon as something is waiting; a false answer costs the full two seconds.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

TEST(UdpLocalAddress, AReplyLeavesFromTheAddressItsRequestArrivedAt) {
    const struct {
        const char* dialled;
        bool chooseSource;  // false: the route's choice (127.0.0.1), which a client of 127.0.0.2 drops
        bool taken;
    } cases[] = {
        {"127.0.0.2", true, true},
        {"127.0.0.1", true, true},
        {"127.0.0.2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dialled) + (c.chooseSource ? " chosen source" : " route's source"));
        Fd server{::socket(AF_INET, SOCK_DGRAM, 0)};
        // Port 0 lets the kernel pick a free port; getsockname then overwrites this struct with
        // it, and the client dials that port.
        sockaddr_in any = At("0.0.0.0", 0);
        ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
        socklen_t length = sizeof(any);
        ASSERT_EQ(::getsockname(server.fd, reinterpret_cast<sockaddr*>(&any), &length), 0);
        // Switched on before the client sends, so that the option is already set when the ping
        // arrives.
        ASSERT_TRUE(udplocal::EnableDestinationInfo(server.fd));

        Fd client{::socket(AF_INET, SOCK_DGRAM, 0)};
        sockaddr_in dialled = At(c.dialled, ntohs(any.sin_port));
        // Connecting makes the client's kernel filter by peer: only datagrams from exactly this
        // address and port are delivered, which is what lets the test see the reply's source.
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&dialled), sizeof(dialled)), 0);
        ASSERT_EQ(::send(client.fd, "ping", 4, 0), 4);

        ASSERT_TRUE(Readable(server.fd));
        char buffer[16];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        tav::IPAddr destination;
        ASSERT_EQ(udplocal::ReceiveWithDestination(server.fd, buffer, sizeof(buffer), reinterpret_cast<sockaddr*>(&from),
                                                   &fromLength, destination),
                  4);
        EXPECT_EQ(destination.GetStr(), c.dialled);
        const tav::IPAddr source = c.chooseSource ? destination : tav::IPAddr();
        ASSERT_EQ(udplocal::SendFromAddress(server.fd, "pong", 4, reinterpret_cast<sockaddr*>(&from), fromLength, source),
                  4);
        EXPECT_EQ(Readable(client.fd), c.taken);
        if (c.taken) {
            EXPECT_EQ(::recv(client.fd, buffer, sizeof(buffer), 0), 4);
            EXPECT_EQ(std::memcmp(buffer, "pong", 4), 0);
        }
    }
}

TEST(UdpLocalAddress, ASourceOfTheOtherFamilySendsAsSendtoDoes) {
    Fd server{::socket(AF_INET, SOCK_DGRAM, 0)};
    Fd client{::socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_in local = At("127.0.0.1", 0);
    ASSERT_EQ(::bind(client.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t length = sizeof(local);
    ASSERT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    tav::IPAddr v6;
    v6.Put("::1");
    // An IPv6 source cannot apply to an IPv4 socket, yet the one byte must still go out and
    // arrive.
    EXPECT_EQ(udplocal::SendFromAddress(server.fd, "x", 1, reinterpret_cast<sockaddr*>(&local), sizeof(local), v6), 1);
    EXPECT_TRUE(Readable(client.fd));
}

}  // namespace
