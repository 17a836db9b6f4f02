// The UDP side of the message socket and its reconnects: a lost datagram costs only its own
// frame (through a python3 proxy that drops one), empty datagrams are consumed and counted,
// the sender check of received datagrams, and the reconnect back-off on real connects.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MessageTestSupport.h"
#include "PyHelper.h"
#include "SocketTestSupport.h"

using namespace sockettest;

namespace {

// A UDP-only pooled socket on a descriptor bound to a loopback port of its own, paired with
// the given port.
TestSocket* UdpOnly(const char* name, uint16_t& localPort, uint16_t peerPort) {
    auto* s = new TestSocket(true, name);
    UdpPeer bound("127.0.0.1");
    const int fd = ::dup(bound.fd);
    localPort = bound.port;
    EXPECT_TRUE(s->UseUdpSocket(fd, 0, Loopback(), peerPort));
    return s;
}

Binary Block(const BaseMessage& m) {
    Binary b;
    m.Pack(b);
    return b;
}

// Forwards datagrams between one client and the server port given, dropping the n-th datagram
// that comes from the client (counted from 1). Prints its own port first.
const char* kProxy = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
server = ('127.0.0.1', int(sys.argv[1]))
drop = int(sys.argv[2])
client = None
n = 0
while True:
    data, addr = s.recvfrom(65536)
    if addr == server:
        if client is not None:
            s.sendto(data, client)
        continue
    client = addr
    n += 1
    if n == drop:
        print('dropped', len(data), flush=True)
        continue
    s.sendto(data, server)
)";

class SocketUdpTest : public ::testing::Test {
protected:
    void SetUp() override { msgtest::StaticSetUp(); }
    // The sockets of the test are gone (and their threads quiet) before the process exits
    // and its logger with it.
    void TearDown() override { Socket::WaitOnCloseAllSockets(5000); }
};

}  // namespace

// A three-datagram frame between two one-datagram frames; each case drops a different
// datagram of the big frame. Only the big message is lost; both neighbours arrive.
TEST_F(SocketUdpTest, ADroppedDatagramLosesOnlyItsOwnFrame) {
    for (int dropped : {2, 3, 4}) {
        SCOPED_TRACE("dropping datagram " + std::to_string(dropped));
        // The server is bound first, so that the proxy knows where to forward.
        Held<TestSocket> server(new TestSocket(true, "ServerSocket"));
        UdpPeer serverBound("127.0.0.1");
        const int serverFd = ::dup(serverBound.fd);
        PyHelper forward("import sys; sys.argv = ['p', '" + std::to_string(serverBound.port) + "', '" +
                         std::to_string(dropped) + "']\n" + kProxy);
        const uint16_t proxyPort = static_cast<uint16_t>(forward.Port());
        ASSERT_TRUE(server->UseUdpSocket(serverFd, 0, Loopback(), proxyPort));
        server->Start();
        uint16_t clientPort = 0;
        Held<TestSocket> client(UdpOnly("ClientSocket", clientPort, proxyPort));
        client->mMaxUdpPayload = 1200;
        client->Start();
        ASSERT_TRUE(WaitFor([&] { return server->mPool.load() != nullptr && client->mPool.load() != nullptr; }, 5000));
        ASSERT_TRUE(client->SendUdp(Block(Text("before")), false));
        ASSERT_TRUE(WaitFor([&] { return server->Texts().size() == 1; }, 3000));
        // 2000 bytes of text: a frame of 2021 bytes, two datagrams (1200 and 821).
        ASSERT_TRUE(client->SendUdp(Block(Text(std::string(2000, 'x'))), false));
        ASSERT_TRUE(client->SendUdp(Block(Text("after")), false));
        ASSERT_TRUE(WaitFor([&] { return server->Texts().size() >= 2; }, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto texts = server->Texts();
        if (dropped == 4) {
            // The last datagram ("after") is the lost one; the big frame came whole.
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[1], std::string(2000, 'x'));
        } else {
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[0], "before");
            EXPECT_EQ(texts[1], "after");
        }
        // The link itself stays paired both ways.
        EXPECT_EQ(server->GetSocketUsage() & Socket::UDP_BITS, Socket::UDP_BITS);
        ASSERT_TRUE(server->SendUdp(Block(Text("back")), false));
        ASSERT_TRUE(WaitFor([&] { return client->Texts().size() == 1; }, 3000));
        EXPECT_EQ(client->Texts()[0], "back");
    }
}

// An empty datagram reads as nothing waiting; it is received all the same (so that it does not
// keep the descriptor readable) and counted on the socket that got it.
TEST_F(SocketUdpTest, EmptyDatagramsAreConsumedAndCountedPerSocket) {
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "own thread");
        UdpPeer far("127.0.0.1");
        uint16_t port = 0;
        auto* raw = new TestSocket(pooled, "EmptySocket");
        Held<TestSocket> s(raw);
        const tav::IPAddr dest = Loopback();
        ASSERT_TRUE(s->OpenUdpSocket(port, &dest, far.port, true));
        s->mOwnThreadWaitSecs = 1;
        s->Start();
        ASSERT_TRUE(WaitFor([&] { return !s->mPrestartFlg.load(); }, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 15; ++i) far.SendTo({}, port);
        Binary b = Block(Text("framed"));
        EncapsulatedBinary frame(b);
        far.SendTo(std::vector<unsigned char>(frame.GetData() + 8, frame.GetData() + 8 + frame.GetDataSize()), port);
        ASSERT_TRUE(WaitFor([&] { return s->Texts().size() == 1; }, 5000)) << s->GetEmptyUdpDatagrams() << " " << s->mUdpBytesRead.load();
        EXPECT_EQ(s->Texts()[0], "framed");
        EXPECT_TRUE(WaitFor([&] { return s->GetEmptyUdpDatagrams() == 15; }, 3000));
        // Nothing is left to read, and the UDP side is untouched.
        pollfd p{s->GetUdpFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        EXPECT_EQ(s->GetSocketUsage() & Socket::UDP_BITS, Socket::UDP_BITS);
        EXPECT_FALSE(s->mLost.load());
    }
}

TEST_F(SocketUdpTest, DatagramsFromAnotherSenderAreDropped) {
    SocketLogCapture log;
    UdpPeer far("127.0.0.1");
    UdpPeer stranger("127.0.0.1");
    uint16_t port = 0;
    Held<TestSocket> s(new TestSocket(true));
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(s->OpenUdpSocket(port, &dest, far.port, true));
    s->Start();
    ASSERT_TRUE(WaitFor([&] { return s->mPool.load() != nullptr; }, 3000));
    Binary b = Block(Text("from elsewhere"));
    EncapsulatedBinary frame(b);
    const std::vector<unsigned char> bytes(frame.GetData() + 8, frame.GetData() + 8 + frame.GetDataSize());
    stranger.SendTo(bytes, port);  // right address, another port
    far.SendTo(bytes, port);
    ASSERT_TRUE(WaitFor([&] { return s->Texts().size() == 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->Texts().size(), 1u);
    EXPECT_EQ(log.Count(Log::WARNING, "Socket::CheckUdpRecvError\\[TestSocket\\]: address/port discrepancy: 127\\.0\\.0\\.1 " +
                                          std::to_string(stranger.port) + " vs 127\\.0\\.0\\.1 " +
                                          std::to_string(far.port)),
              1);
}

// For an IPv6 peer the address counts as well as the port.
TEST_F(SocketUdpTest, Ipv6SenderCheckComparesTheAddress) {
    Held<TestSocket> s(new TestSocket(true));
    s->socketUsage |= Socket::UDP_OPEN;
    tav::IPAddr peer;
    ASSERT_TRUE(peer.PutIPv6("2001:db8::1"));
    ASSERT_TRUE(s->ConnectUdpSocket(peer, 4500));
    tav::IPAddr other;
    ASSERT_TRUE(other.PutIPv6("2001:db8::2"));
    errno = 0;
    EXPECT_TRUE(s->CheckUdpRecvError(IpDestination(peer, 4500, IpDestination::kProtocolUdp, "")));
    errno = 0;
    EXPECT_FALSE(s->CheckUdpRecvError(IpDestination(other, 4500, IpDestination::kProtocolUdp, "")));
    errno = 0;
    EXPECT_FALSE(s->CheckUdpRecvError(IpDestination(peer, 4501, IpDestination::kProtocolUdp, "")));
    // A link-local sender carries the interface's scope; the configured peer may not.
    tav::IPAddr linkLocal;
    ASSERT_TRUE(linkLocal.PutIPv6("fe80::1"));
    ASSERT_TRUE(s->ConnectUdpSocket(linkLocal, 4500));
    tav::IPAddr scoped = linkLocal;
    scoped.mScopeId = 3;
    errno = 0;
    EXPECT_TRUE(s->CheckUdpRecvError(IpDestination(scoped, 4500, IpDestination::kProtocolUdp, "")));
    s->socketUsage = 0;
}

namespace {

// Records when each connect attempt failed and each connection formed. Like the link to the
// connect server, it stays in service while it has no connection and is to reconnect (the pool
// reports such a socket as lost on its checks), and marks itself for dialling again when its
// connection closes.
class TimedSocket : public TestSocket {
public:
    TimedSocket() : TestSocket(true, "TimedSocket") {}
    void SocketLost() override {
        if (mReconnect) return;
        TestSocket::SocketLost();
    }
    // A closed connection is to be dialled again: the client's TCP bits come back.
    void Reconnect(bool lost) override {
        if (mReconnect)
            socketUsage |= TCP_ACTIVE | TCP_PEER;
        else
            TestSocket::Reconnect(lost);
    }
    void ConnectionFailed() override {
        std::lock_guard<std::mutex> lock(mTimesMutex);
        mFailed.push_back(std::chrono::steady_clock::now());
    }
    bool ClientConnectionFormed() override {
        {
            std::lock_guard<std::mutex> lock(mTimesMutex);
            mFormed.push_back(std::chrono::steady_clock::now());
        }
        return TestSocket::ClientConnectionFormed();
    }
    std::vector<std::chrono::steady_clock::time_point> Failed() {
        std::lock_guard<std::mutex> lock(mTimesMutex);
        return mFailed;
    }
    size_t Formed() {
        std::lock_guard<std::mutex> lock(mTimesMutex);
        return mFormed.size();
    }

private:
    std::mutex mTimesMutex;
    std::vector<std::chrono::steady_clock::time_point> mFailed;
    std::vector<std::chrono::steady_clock::time_point> mFormed;
};

}  // namespace

// Reads what the socket sent (its KeepAlive) and closes.
static void CloseAfterReading(int fd) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) == 1 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

// The waits between attempts grow by the factor up to the maximum (short values here, set as
// a subclass would); data received makes the next attempt go at once.
TEST_F(SocketUdpTest, ReconnectWaitsFollowTheBackOffAndDataResetsIt) {
    uint16_t port = 0;
    {
        Listener probe;
        port = probe.port;
    }  // nothing listens there now: every connect is refused
    Held<TimedSocket> s(new TimedSocket());
    s->mReconnect = true;
    s->mFirstReconnectDelay = 300;
    s->mReconnectFactor = 2.0;
    s->mMaxReconnectDelay = 1200;
    ASSERT_TRUE(s->Connect(Loopback(), port));
    ASSERT_TRUE(WaitFor([&] { return s->Failed().size() >= 5; }, 10000));
    const auto failed = s->Failed();
    const int expected[] = {300, 600, 1200, 1200};
    for (int i = 0; i < 4; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(failed[i + 1] - failed[i]).count();
        EXPECT_GE(gap, expected[i] - 10) << i;
        EXPECT_LT(gap, expected[i] + 1500) << i;
    }
    EXPECT_FALSE(s->mLost.load());
    // Something listens again: the next attempt (at most 1.2 s away) connects.
    Listener listener("127.0.0.1", port);
    ASSERT_EQ(listener.port, port);
    sockaddr_in peer{};
    int far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(WaitFor([&] { return s->Formed() == 1 && s->IsConnected(); }, 3000));
    const auto text = Packed(Text("data"));
    ASSERT_EQ(::send(far, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(WaitFor([&] { return s->Texts().size() == 1; }, 3000));
    EXPECT_EQ(s->mReconnectDelay.load(), 0);
    // The far side goes (after reading what came, so that it ends with a plain close rather
    // than a reset); the socket dials again at once and is accepted again.
    CloseAfterReading(far);
    const auto gone = std::chrono::steady_clock::now();
    far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(1000));
    ASSERT_TRUE(WaitFor([&] { return s->Formed() == 2 && s->IsConnected(); }, 3000));
    // And every later connection that closes is dialled again too (after the first wait now,
    // as nothing was received on it), also one that the far side resets.
    ASSERT_TRUE(WaitFor([&] { return s->IsConnected(); }, 3000));
    CloseAfterReading(far);
    far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(WaitFor([&] { return s->Formed() == 3 && s->IsConnected(); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its KeepAlive is unread
    linger reset{1, 0};
    ::setsockopt(far, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(far);
    far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(WaitFor([&] { return s->Formed() == 4; }, 3000));
    EXPECT_FALSE(s->mLost.load());
    ::close(far);
}
