// The UDP-enabled listener on a real UDP port in a namespace of its own: echo probes from a
// python3 sender, the hand-over of a waiting link's UDP path on its first UdpConnect, cookie
// pairs it does not know, and the ageing of waiting entries.

#include "DataLinkSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
    // A signed UdpConnect of the client identity, framed, sent from a socket bound to port.
    static void SendUdpConnect(uint32_t yourCookie, uint32_t myCookie, uint16_t fromPort) {
        UdpConnect c(kClientName, myCookie, kClientCertId, kServerName, yourCookie, 300);
        Binary b;
        c.Pack(b);
        ASSERT_GT(b.GetDataSize(), 0u);
        EncapsulatedBinary frame(b);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(fromPort);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to = from;
        to.sin_port = htons(kUdpPort);
        ASSERT_GT(::sendto(fd, frame.GetData() + 8, frame.GetDataSize(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::close(fd);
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
        // The link's datagrams go to the listener on loopback; the peer is its reported end.
        EXPECT_EQ(link->GetUdpDestination().GetIp().GetStr(), "127.0.0.1");
        EXPECT_EQ(link->GetUdpDestination().mPort, kUdpPort);
        EXPECT_EQ(link->GetReportedUdpDestination().mPort, 7634);
        EXPECT_EQ(RelayPairs(), pairsBefore + 1);
        // Closing the link ends the relaying.
        link->CloseSocket();
        EXPECT_EQ(RelayPairs(), pairsBefore);
        // The entry registered the wrong way round goes with the map's ageing.
        UdpEnabledListener::RemoveStaleMapEntries(0);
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
