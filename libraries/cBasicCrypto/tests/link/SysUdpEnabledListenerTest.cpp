// The UDP-enabled listener on a real UDP port in a namespace of its own: echo probes from a
// python3 sender, the hand-over of a waiting link's UDP path on its first UdpConnect (a socket
// of the link's own on the listener's port, which takes the peer's datagrams without the
// listener's thread), cookie pairs it does not know, and the ageing of waiting entries.

#include "DataLinkSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "MutexLocker.h"

using namespace linktest;
using testsupport::NetNs;
using testsupport::WaitFor;

namespace {

constexpr uint16_t kTcpPort = 7631;
constexpr uint16_t kUdpPort = 7632;

class SysUdpEnabledListenerTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        if (IsSkipped()) return;
        for (const char* file : {"id", "srv"}) {
            X509* x = keytest::Pki::LoadCert(tp.Pem(file));
            ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
            X509_free(x);
        }
    }
    // A UDP socket bound to 127.0.0.1:port (-1 on failure).
    static int PeerSocket(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in from = Loopback(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // A signed UdpConnect of the client identity, framed, sent from fd to the listener.
    static void SendUdpConnectFrom(int fd, uint32_t yourCookie, uint32_t myCookie) {
        UdpConnect c(kClientName, myCookie, kClientCertId, kServerName, yourCookie, 300);
        Binary b;
        c.Pack(b);
        ASSERT_GT(b.GetDataSize(), 0u);
        EncapsulatedBinary frame(b);
        const sockaddr_in to = Loopback(kUdpPort);
        ASSERT_GT(::sendto(fd, frame.GetData() + 8, frame.GetDataSize(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    }
    // The same from a socket bound to fromPort, closed after the send.
    static void SendUdpConnect(uint32_t yourCookie, uint32_t myCookie, uint16_t fromPort) {
        const int fd = PeerSocket(fromPort);
        ASSERT_NE(fd, -1);
        SendUdpConnectFrom(fd, yourCookie, myCookie);
        ::close(fd);
    }
    // One datagram from fd, waiting at most 10 s (a bound far past the moment it arrives; only a
    // datagram that never comes reaches it): its bytes and its sender's port, or "" and 0.
    static std::string ReceiveFrom(int fd, uint16_t& senderPort) {
        senderPort = 0;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return "";
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return "";
        senderPort = ntohs(from.sin_port);
        return std::string(buffer, static_cast<size_t>(n));
    }
    static bool SendTo(int fd, const std::string& text, uint16_t port) {
        const sockaddr_in to = Loopback(port);
        return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(text.size());
    }
    // An EchoRequest from fd to the listener; true when fd gets an EchoReply from its port.
    static bool Echoes(int fd) {
        const unsigned char request[] = {
            0x0c, 0x00, 0x00, 0x00,  // block length 12
            0x00, 0x00, 0x0b, 0x00,  // flags 0, version 11
            0x40, 0x00,              // type 64, EchoRequest
            0x01, 0x0b,              // message header
            0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41,  // sync pattern
        };
        if (!SendTo(fd, std::string(reinterpret_cast<const char*>(request), sizeof request), kUdpPort)) return false;
        uint16_t port = 0;
        const std::string reply = ReceiveFrom(fd, port);
        return port == kUdpPort && reply.size() >= 10 && static_cast<unsigned char>(reply[8]) == 65;
    }
    static size_t RelayPairs() {
        MutexLocker lock(&SocketListener::udpPortMutex);
        return SocketListener::udpRemotePortMap.size();
    }
};

TEST_F(SysUdpEnabledListenerTest, AnswersAPythonEchoRequest) {
    NetNs ns;
    ns.RunOnThread([&] {
        Held<DataListener> listener(new DataListener(kTcpPort, kUdpPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(false));
        const std::string script =
            "import socket, struct\n"
            "sync = bytes([0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41])\n"
            "msg = struct.pack('<HBB', 64, 1, 11)\n"
            "block = struct.pack('<IHH', 8 + len(msg), 0, 11) + msg\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.settimeout(10)\n"
            "s.sendto(block + sync, ('127.0.0.1', " + std::to_string(kUdpPort) + "))\n"
            "data, addr = s.recvfrom(2000)\n"
            "length = struct.unpack('<I', data[:4])[0]\n"
            "kind = struct.unpack('<H', data[8:10])[0]\n"
            "print('reply', kind, length, data[length:length + 8] == sync, addr[1])\n";
        const auto r = ns.Exec("python3 -c \"" + script + "\"");
        EXPECT_EQ(r.output.find("reply 65 12 True " + std::to_string(kUdpPort)), 0u) << r.output;
    });
}

TEST_F(SysUdpEnabledListenerTest, FirstUdpConnectHandsTheWaitingLinkItsUdpPath) {
    NetNs ns;
    ns.RunOnThread([&] {
        Held<DataListener> listener(new DataListener(kTcpPort, kUdpPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(false));
        Held<DataLink> link(new DataLink(false, LinkParams(kServerName, kServerCertId, kClientName, nullptr)));
        const size_t pairsBefore = RelayPairs();
        LinkLogCapture log;

        // The message names (yourCookie, myCookie): a link registered the other way round, or
        // not at all, is not found and nothing is made.
        UdpEnabledListener::AddSocketToMap(kDialCookie, kAnswerCookie, link.get());
        SendUdpConnect(kAnswerCookie, kDialCookie, 7633);
        SendUdpConnect(0x1234, 0x5678, 7633);
        ASSERT_TRUE(WaitFor([&] { return log.Count(Log::ERR, "SocketMap entry not found.") == 2; }, 10000));
        EXPECT_EQ(UdpEnabledListener::MapSize(), 1u);
        EXPECT_EQ(RelayPairs(), pairsBefore);
        EXPECT_EQ(link->udpSockfd.load(), -1);

        UdpEnabledListener::AddSocketToMap(kAnswerCookie, kDialCookie, link.get());
        ASSERT_EQ(UdpEnabledListener::MapSize(), 2u);
        const int32_t refs = link->GetRefCount();
        SendUdpConnect(kAnswerCookie, kDialCookie, 7634);
        ASSERT_TRUE(WaitFor([&] { return link->udpSockfd.load() != -1; }, 10000));
        EXPECT_TRUE(WaitFor([&] { return link->GetRefCount() == refs - 1; }, 10000));
        EXPECT_EQ(UdpEnabledListener::MapSize(), 1u);
        // The link's datagrams go to the peer itself, from the listener's port; the listener
        // relays nothing for it.
        EXPECT_EQ(link->GetUdpDestination().GetIp().GetStr(), "127.0.0.1");
        EXPECT_EQ(link->GetUdpDestination().mPort, 7634);
        EXPECT_EQ(link->GetReportedUdpDestination().mPort, 7634);
        EXPECT_EQ(RelayPairs(), pairsBefore);
        link->CloseSocket();
        EXPECT_EQ(RelayPairs(), pairsBefore);
        // The entry registered the wrong way round goes with the map's ageing.
        UdpEnabledListener::RemoveStaleMapEntries(0);
    });
}

// The peer's datagrams after the hand-over reach the link's socket from the peer's own address
// and port: the kernel delivers them there, no thread of the listener passes them on (a relay
// would show as the listener's port). The link's datagrams reach the peer from the listener's
// port, as before. Other senders are still the listener's, and once the link closes, so is the
// peer again.
TEST_F(SysUdpEnabledListenerTest, ThePeersDatagramsReachTheLinkWithoutTheListenersThread) {
    NetNs ns;
    ns.RunOnThread([&] {
        Held<DataListener> listener(new DataListener(kTcpPort, kUdpPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(false));
        Held<DataLink> link(new DataLink(false, LinkParams(kServerName, kServerCertId, kClientName, nullptr)));
        const int peer = PeerSocket(7635);
        const int other = PeerSocket(7636);
        ASSERT_NE(peer, -1);
        ASSERT_NE(other, -1);
        UdpEnabledListener::AddSocketToMap(kAnswerCookie, kDialCookie, link.get());
        SendUdpConnectFrom(peer, kAnswerCookie, kDialCookie);
        ASSERT_TRUE(WaitFor([&] { return link->udpSockfd.load() != -1; }, 10000));

        ASSERT_TRUE(SendTo(peer, "from the peer", kUdpPort));
        uint16_t sender = 0;
        EXPECT_EQ(ReceiveFrom(link->udpSockfd.load(), sender), "from the peer");
        EXPECT_EQ(sender, 7635);

        ASSERT_TRUE(link->SendUdpRaw("from the link", 13));
        EXPECT_EQ(ReceiveFrom(peer, sender), "from the link");
        EXPECT_EQ(sender, kUdpPort);

        EXPECT_TRUE(Echoes(other));
        link->CloseSocket();
        EXPECT_TRUE(Echoes(peer));
        ::close(peer);
        ::close(other);
    });
}

// Only a connected socket hears the peer's refusals (an ICMP port unreachable after the peer's
// socket closed for a moment); the relay never passed them on, and the link's UDP side does not
// end over one now either.
TEST_F(SysUdpEnabledListenerTest, APeersRefusalDoesNotEndTheLinksUdpSide) {
    NetNs ns;
    ns.RunOnThread([&] {
        Held<DataListener> listener(new DataListener(kTcpPort, kUdpPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(false));
        Held<DataLink> link(new DataLink(false, LinkParams(kServerName, kServerCertId, kClientName, nullptr)));
        int peer = PeerSocket(7637);
        ASSERT_NE(peer, -1);
        UdpEnabledListener::AddSocketToMap(kAnswerCookie, kDialCookie, link.get());
        SendUdpConnectFrom(peer, kAnswerCookie, kDialCookie);
        ASSERT_TRUE(WaitFor([&] { return link->udpSockfd.load() != -1; }, 10000));
        const int fd = link->udpSockfd.load();

        ::close(peer);
        ASSERT_TRUE(link->SendUdpRaw("refused", 7));
        int error = 0;
        socklen_t length = sizeof error;
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the refusal is pending on the link's socket
        ASSERT_NE(p.revents & POLLERR, 0);
        peer = PeerSocket(7637);
        ASSERT_NE(peer, -1);
        ASSERT_TRUE(SendTo(peer, "again", kUdpPort));
        // One turn of the link's thread sees the refusal and the datagram behind it.
        link->ThreadIterate();
        EXPECT_EQ(link->udpSockfd.load(), fd);
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length), 0);
        EXPECT_EQ(error, 0);
        link->CloseSocket();
        ::close(peer);
    });
}

TEST_F(SysUdpEnabledListenerTest, EntriesOlderThanThirtySecondsAreDropped) {
    NetNs ns;
    ns.RunOnThread([&] {
        Held<DataLink> kept(new DataLink(false, LinkParams(kServerName, kServerCertId, kClientName, nullptr)));
        Held<DataLink> old(new DataLink(false, LinkParams(kServerName, kServerCertId, kClientName, nullptr)));
        const int32_t keptRefs = kept->GetRefCount();
        const int32_t oldRefs = old->GetRefCount();
        UdpEnabledListener::AddSocketToMap(1, 2, kept.get());
        UdpEnabledListener::AddSocketToMap(3, 4, old.get());
        {
            MutexLocker lock(&UdpEnabledListener::socketMapMutex);
            UdpEnabledListener::socketMap[{1, 2}].registered = TimeClass(-30LL);
            UdpEnabledListener::socketMap[{3, 4}].registered = TimeClass(-31LL);
        }
        LinkLogCapture log;
        UdpEnabledListener::RemoveStaleMapEntries(UdpEnabledListener::kDefaultMaxAgeSeconds);
        EXPECT_EQ(UdpEnabledListener::MapSize(), 1u);
        EXPECT_EQ(old->GetRefCount(), oldRefs);
        EXPECT_EQ(kept->GetRefCount(), keptRefs + 1);
        EXPECT_EQ(log.Count(Log::ERR, "UdpEnabledSocket::RemoveStaleMapEntries releasing socket"), 1);
        // The listener's own turns drop the other once it is older than 30 whole seconds.
        Held<DataListener> listener(new DataListener(kTcpPort, kUdpPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(false));
        ASSERT_TRUE(WaitFor([&] { return UdpEnabledListener::MapSize() == 0; }, 10000));
        EXPECT_EQ(kept->GetRefCount(), keptRefs);
    });
}

}  // namespace
