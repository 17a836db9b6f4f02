// Datagrams sent to and received from an IpDestination through the retrying socket wrappers.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "LogCapture.h"
#include "OsUtils.h"
#include "TestSupport.h"

namespace {

// A UDP socket bound to a loopback address and a port the kernel picks; closed with the object.
class UdpSocket {
public:
    explicit UdpSocket(int family) : mFd(socket(family, SOCK_DGRAM, IPPROTO_UDP)) {
        sockaddr_storage local{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&local);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        mBound = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&local), length) == 0;
        length = sizeof local;
        if (mBound && getsockname(mFd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            mPort = BaseOsUtils::GetSockaddrPort(*reinterpret_cast<sockaddr*>(&local));
    }
    ~UdpSocket() {
        if (mFd >= 0) close(mFd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int Fd() const { return mFd; }
    bool Bound() const { return mBound; }
    unsigned short Port() const { return mPort; }
    void NonBlocking() const { fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK); }

private:
    int mFd;
    bool mBound = false;
    unsigned short mPort = 0;
};

tav::IPAddr Addr(const std::string& text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text)) << text;
    return a;
}

}  // namespace

// A datagram goes to the destination's address and port; the receiving destination takes the
// sender's address and port and keeps its protocol.
TEST(OsUtilsDestination, SendtoAndRecvfromCarryTheSender) {
    for (const auto& [family, loopback] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
        SCOPED_TRACE(loopback);
        UdpSocket receiver(family), sender(family);
        ASSERT_TRUE(receiver.Bound() && sender.Bound());
        const IpDestination to(Addr(loopback), receiver.Port(), IpDestination::kProtocolUdp, "");
        EXPECT_EQ(OsUtils::Sendto(sender.Fd(), "ping!", 5, 0, to), 5);

        IpDestination from(Addr("198.18.1.1"), 9, IpDestination::kProtocolUdp, "old.example");
        char buffer[16] = {};
        EXPECT_EQ(OsUtils::Recvfrom(receiver.Fd(), buffer, sizeof buffer, 0, from), 5);
        EXPECT_EQ(std::string(buffer, 5), "ping!");
        EXPECT_EQ(from.GetIp().GetStr(), loopback);
        EXPECT_EQ(from.mPort, sender.Port());
        EXPECT_EQ(from.mProtocol, IpDestination::kProtocolUdp);

        // The answer goes back to the destination as received.
        EXPECT_EQ(OsUtils::Sendto(receiver.Fd(), "pong", 4, 0, from), 4);
        EXPECT_EQ(OsUtils::Recvfrom(sender.Fd(), buffer, sizeof buffer, 0, from), 4);
        EXPECT_EQ(std::string(buffer, 4), "pong");
        EXPECT_EQ(from.mPort, receiver.Port());
    }
}

// A destination known by name only is resolved before the send: here through a host override
// of the settings, so that no resolver is asked.
TEST(OsUtilsDestination, SendtoResolvesTheHostName) {
    testsupport::TempHome home;
    struct Hive {
        explicit Hive(const std::string& path) { BaseOsUtils::SetDefaultHKey(path); }
        ~Hive() { BaseOsUtils::SetDefaultHKey(""); }
    } hive(home.Path() + "/.tavoria/HKCU_registry.ini");
    ASSERT_TRUE(BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::HostsSettingsKey,
                                               "udp-peer.test", "127.0.0.1"));
    UdpSocket receiver(AF_INET), sender(AF_INET);
    ASSERT_TRUE(receiver.Bound() && sender.Bound());
    const IpDestination to(tav::IPAddr(), receiver.Port(), IpDestination::kProtocolUdp, "udp-peer.test");
    EXPECT_EQ(OsUtils::Sendto(sender.Fd(), "abc", 3, 0, to), 3);
    EXPECT_EQ(to.GetIp().GetStr(), "127.0.0.1");
    char buffer[8];
    IpDestination from;
    EXPECT_EQ(OsUtils::Recvfrom(receiver.Fd(), buffer, sizeof buffer, 0, from), 3);
    EXPECT_EQ(from.mPort, sender.Port());
}

// A destination without an address sends nothing and logs no failed send.
TEST(OsUtilsDestination, NoAddressMeansNoCallAndNoLogLine) {
    UdpSocket receiver(AF_INET), sender(AF_INET);
    ASSERT_TRUE(receiver.Bound() && sender.Bound());
    receiver.NonBlocking();
    tav::IPAddr none;
    none.mFamily = 0;  // no family at all
    LogCapture log;
    EXPECT_EQ(OsUtils::Sendto(sender.Fd(), "x", 1, 0, IpDestination(none, receiver.Port(), IpDestination::kProtocolUdp, "")),
              -1);
    EXPECT_EQ(log.Count(Log::ERR, "OsUtils::Sendto.*"), 0);
    char buffer[4];
    EXPECT_EQ(recv(receiver.Fd(), buffer, sizeof buffer, 0), -1);  // nothing arrived
    EXPECT_EQ(errno, EAGAIN);
}

// A lasting error is logged once, by a send with the destination.
TEST(OsUtilsDestination, FailuresAreLoggedOnce) {
    UdpSocket receiver(AF_INET), sender(AF_INET);
    ASSERT_TRUE(receiver.Bound() && sender.Bound());
    receiver.NonBlocking();
    LogCapture log;
    // Larger than any UDP datagram: EMSGSIZE, which no retry mends.
    const std::vector<char> tooLarge(70000, 'x');
    const IpDestination to(Addr("127.0.0.1"), receiver.Port(), IpDestination::kProtocolUdp, "");
    EXPECT_EQ(OsUtils::Sendto(sender.Fd(), tooLarge.data(), static_cast<unsigned int>(tooLarge.size()), 0, to), -1);
    const std::string line = "OsUtils::Sendto Failed \\(SOCKET_ERROR\\) fd: " + std::to_string(sender.Fd()) +
                             " addr: 127\\.0\\.0\\.1 port: " + std::to_string(receiver.Port()) + " errno: " +
                             std::to_string(EMSGSIZE) + " msg: .+";
    EXPECT_EQ(log.Count(Log::ERR, line), 1);

    ASSERT_EQ(OsUtils::Sendto(sender.Fd(), "one", 3, 0, to), 3);
    IpDestination from;
    char buffer[8];
    ASSERT_EQ(OsUtils::Recvfrom(receiver.Fd(), buffer, sizeof buffer, 0, from), 3);
    EXPECT_EQ(from.mPort, sender.Port());
    // Nothing more is queued: 21 calls that find nothing, then one ERR line.
    EXPECT_EQ(OsUtils::Recvfrom(receiver.Fd(), buffer, sizeof buffer, 0, from), -1);
    EXPECT_EQ(log.Count(Log::ERR, "OsUtils::Recvfrom: fd: " + std::to_string(receiver.Fd()) + " errno: " +
                                      std::to_string(EAGAIN) + " msg: .+"),
              1);
}
