// The message socket over loopback: connecting, adopting an accepted connection, TCP framing
// of whole blocks (merged and split), bad peers, the UDP frames on the wire, time-outs, the
// back-off and the socket registry.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseThread.h"
#include "KeepAlive.h"
#include "LogCapture.h"
#include "MessageTestSupport.h"
#include "MutexLocker.h"
#include "SocketListener.h"
#include "SocketTestSupport.h"
#include "TestSupport.h"

using namespace sockettest;

namespace {

// A connected client socket (pooled or own thread) and the far side adopted by a second socket.
struct Pair {
    Listener listener;
    std::unique_ptr<Held<TestSocket>> client;
    std::unique_ptr<Held<TestSocket>> server;

    Pair(bool clientPooled, bool serverPooled) {
        client = std::make_unique<Held<TestSocket>>(new TestSocket(clientPooled, "ClientSocket"));
        EXPECT_TRUE((*client)->Connect(Loopback(), listener.port));
        sockaddr_in peer{};
        const int fd = listener.Accept(peer);
        EXPECT_GE(fd, 0);
        server = std::make_unique<Held<TestSocket>>(new TestSocket(serverPooled, "ServerSocket"));
        EXPECT_TRUE((*server)->SetTcpSocket(fd, reinterpret_cast<sockaddr*>(&peer)));
        (*server)->Start();
        EXPECT_TRUE(WaitFor([&] { return (*client)->IsConnected(); }, 5000));
    }
    TestSocket* C() const { return client->get(); }
    TestSocket* S() const { return server->get(); }
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { msgtest::StaticSetUp(); }
    // The sockets of the test are gone (and their threads quiet) before the process exits
    // and its logger with it.
    void TearDown() override { Socket::WaitOnCloseAllSockets(5000); }
};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A new socket does not write its read buffer: a link's set-up makes several sockets, and
// zeroing each buffer faulted in all its pages (32) and cost the set-up's threads their time.
// Counted in page faults of this thread while the sockets stay alive (so no freed buffer is
// reused); a sanitizer's allocator writes its own records of every block.
TEST_F(SocketTest, ANewSocketLeavesItsReadBufferUntouched) {
    constexpr int kSockets = 16;
    constexpr long kBufferPages = Socket::kReadBufferSize / 4096;
    std::vector<std::unique_ptr<Held<TestSocket>>> sockets;
    sockets.reserve(kSockets);
    sockets.push_back(std::make_unique<Held<TestSocket>>(new TestSocket(false)));  // first-use set-up
    rusage before{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    for (int i = 1; i < kSockets; ++i) sockets.push_back(std::make_unique<Held<TestSocket>>(new TestSocket(false)));
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    const long faults = after.ru_minflt - before.ru_minflt;
    EXPECT_LT(faults, (kSockets - 1) * kBufferPages / 4) << faults << " page faults for " << kSockets - 1 << " sockets";
}
#endif

TEST_F(SocketTest, ConnectRefusesBadAddressesAndMissingPorts) {
    SocketLogCapture log;
    Held<TestSocket> s(new TestSocket(true));
    EXPECT_FALSE(s->Connect(Loopback(), 0, 0, 6000));
    EXPECT_FALSE(s->Connect(tav::IPAddr(), 443, 0, 0));
    EXPECT_EQ(log.Count(Log::ERR, "Socket::Connect: Bad address: 127\\.0\\.0\\.1:0"), 1);
    EXPECT_EQ(log.Count(Log::ERR, "Socket::Connect: Bad address: 0\\.0\\.0\\.0:443"), 1);
    EXPECT_FALSE(s->mStarted.load());
    EXPECT_EQ(s->GetSocketUsage(), 0);
}

TEST_F(SocketTest, SetTcpSocketNeedsAnInternetPeer) {
    Held<TestSocket> s(new TestSocket(true));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sockaddr_un unixPeer{};
    unixPeer.sun_family = AF_UNIX;
    EXPECT_FALSE(s->SetTcpSocket(fds[0], nullptr));
    EXPECT_FALSE(s->SetTcpSocket(fds[0], reinterpret_cast<sockaddr*>(&unixPeer)));
    EXPECT_EQ(s->GetTcpFd(), -1);
    EXPECT_EQ(s->GetSocketUsage(), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(SocketTest, UseUdpSocketRefusesNoDescriptorAndClosesOnInvalidAddress) {
    SocketLogCapture log;
    Held<TestSocket> s(new TestSocket(true));
    EXPECT_FALSE(s->UseUdpSocket(-1, 0, Loopback(), 5000));
    EXPECT_EQ(log.Count(Log::STATUS, "Socket::UseUdpSocket: srcPort: 0 fd-src-port: 0 dest: 127\\.0\\.0\\.1 @ 5000"), 1);
    UdpPeer bound;
    const int fd = ::dup(bound.fd);
    EXPECT_FALSE(s->UseUdpSocket(fd, bound.port, tav::IPAddr(), 5000));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    EXPECT_EQ(s->GetUdpFd(), -1);
    EXPECT_EQ(s->GetSocketUsage() & Socket::UDP_BITS, 0);
}

TEST_F(SocketTest, OpenUdpSocketReportsTheChosenPort) {
    Held<TestSocket> s(new TestSocket(true));
    uint16_t port = 0;
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(s->OpenUdpSocket(port, &dest, 9, true));
    EXPECT_NE(port, 0);
    EXPECT_EQ(s->mUdpPort.load(), port);
    EXPECT_EQ(s->GetSocketUsage() & Socket::UDP_BITS, Socket::UDP_BITS);
    Socket::AddressPair pair;
    ASSERT_TRUE(s->GetUdpAddressPair(pair));
    EXPECT_EQ(pair.localPort, port);
    EXPECT_EQ(pair.localAddress.GetStr(), "127.0.0.1");
    EXPECT_EQ(pair.remotePort, 0);  // never connected: sendto with the destination
}

TEST_F(SocketTest, PooledClientAndAdoptedServerExchangeMessages) {
    Pair p(true, true);
    // Both ends open with a KeepAlive carrying their seed.
    ASSERT_TRUE(WaitFor([&] { return p.C()->mRemoteSeed.load() != 0 && p.S()->mRemoteSeed.load() != 0; }, 5000));
    EXPECT_EQ(p.C()->mRemoteSeed.load(), p.S()->mLocalSeed);
    EXPECT_EQ(p.S()->mRemoteSeed.load(), p.C()->mLocalSeed);
    EXPECT_TRUE(p.C()->IsConnected());
    EXPECT_TRUE(p.S()->IsConnected());
    EXPECT_TRUE(p.C()->IsClient());
    EXPECT_FALSE(p.S()->IsClient());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.C()->SendMessage(Text("c" + std::to_string(i)), Socket::TRANSPORT_TCP));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.S()->SendMessage(Text("s" + std::to_string(i)), Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return p.S()->Texts().size() == 50 && p.C()->Texts().size() == 50; }, 5000));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(p.S()->Texts()[i], "c" + std::to_string(i));
        EXPECT_EQ(p.C()->Texts()[i], "s" + std::to_string(i));
    }
    IpDestination peer;
    EXPECT_TRUE(p.S()->GetPeer(peer));
    EXPECT_EQ(peer.GetIp().GetStr(), "127.0.0.1");
    EXPECT_EQ(peer.mProtocol, IpDestination::kProtocolTcp);
}

// A message written right behind another (a reply and the next message, the records of a TLS
// flight) leaves at once instead of waiting for the peer to acknowledge the first: both ends,
// the dialled one and the adopted one, send without Nagle's delay.
TEST_F(SocketTest, DialledAndAdoptedConnectionsSendWithoutDelay) {
    Pair p(true, false);
    for (TestSocket* s : {p.C(), p.S()}) {
        int on = 0;
        socklen_t size = sizeof on;
        ASSERT_EQ(::getsockopt(s->tcpSockfd.load(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        EXPECT_EQ(on, 1) << s->GetMyClassName();
    }
}

TEST_F(SocketTest, OwnThreadSocketsExchangeMessages) {
    Pair p(false, false);
    ASSERT_TRUE(p.C()->SendMessage(Text("to server"), Socket::TRANSPORT_TCP));
    ASSERT_TRUE(p.S()->SendMessage(Text("to client"), Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return p.S()->Texts().size() == 1 && p.C()->Texts().size() == 1; }, 8000));
    EXPECT_EQ(p.S()->Texts()[0], "to server");
    EXPECT_EQ(p.C()->Texts()[0], "to client");
    std::vector<std::string> lines;
    Socket::GetCurrentSocketInfos(lines);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("ClientSocket", 0) == 0 && l.find("Running Thread") != std::string::npos; }),
              lines.end());
}

// An own-thread socket with a TCP and a UDP side reads the side its wait reported ready, and
// only that one: a datagram is taken as UDP, a block on the connection as TCP, in the order
// they came.
TEST_F(SocketTest, AnOwnThreadSocketReadsTheSideItsWaitReports) {
    Pair p(false, false);
    UdpPeer far;
    uint16_t port = 0;
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(p.S()->OpenUdpSocket(port, &dest, far.port, true));
    std::vector<unsigned char> frame = Packed(Text("over udp"));
    const std::vector<unsigned char> sync = {0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41};
    frame.insert(frame.end(), sync.begin(), sync.end());
    far.SendTo(frame, port);
    ASSERT_TRUE(WaitFor([&] { return p.S()->Texts().size() == 1; }, 8000));
    ASSERT_TRUE(p.C()->SendMessage(Text("over tcp"), Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return p.S()->Texts().size() == 2; }, 8000));
    far.SendTo(frame, port);
    ASSERT_TRUE(WaitFor([&] { return p.S()->Texts().size() == 3; }, 8000));
    std::vector<Received> got;
    for (const Received& r : p.S()->Messages())
        if (r.type == mtype::StringMessage) got.push_back(r);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "over udp");
    EXPECT_FALSE(got[0].tcp);
    EXPECT_EQ(got[1].text, "over tcp");
    EXPECT_TRUE(got[1].tcp);
    EXPECT_EQ(got[2].text, "over udp");
    EXPECT_FALSE(got[2].tcp);
}

// The far side is a plain socket: it writes the blocks exactly as the test wants them cut.
TEST_F(SocketTest, MergedAndSplitBlocksArriveWholeAndInOrder) {
    Listener listener;
    Held<TestSocket> s(new TestSocket(true));
    ASSERT_TRUE(s->Connect(Loopback(), listener.port));
    sockaddr_in peer{};
    const int far = listener.Accept(peer);
    ASSERT_GE(far, 0);
    // "hi" as a StringMessage block, written by hand:
    const std::vector<unsigned char> hi = {
        0x0f, 0x00, 0x00, 0x00,  // total length 15
        0x00, 0x00,              // flags
        0x0b, 0x00,              // format version 11
        0x42, 0x00,              // message type 66 (StringMessage)
        0x01, 0x0b,              // version 1.11
        'h',  'i',  0x00,        // the text and its NUL
    };
    ASSERT_EQ(Packed(Text("hi")), hi);
    // Two blocks in one segment.
    std::vector<unsigned char> two = hi;
    const auto second = Packed(Text("second"));
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(::send(far, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
    ASSERT_TRUE(WaitFor([&] { return s->Texts().size() == 2; }, 5000));
    EXPECT_EQ(s->Texts(), (std::vector<std::string>{"hi", "second"}));
    // One block in three pieces, 3 + 5 + rest bytes, with pauses between them; then a block of
    // 20000 bytes cut in two.
    const auto third = Packed(Text("third block"));
    ::send(far, third.data(), 3, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(far, third.data() + 3, 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->Texts().size(), 2u);
    ::send(far, third.data() + 8, third.size() - 8, MSG_NOSIGNAL);
    const auto big = Packed(Text(std::string(20000, 'x')));
    ::send(far, big.data(), 10000, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(far, big.data() + 10000, big.size() - 10000, MSG_NOSIGNAL);
    ASSERT_TRUE(WaitFor([&] { return s->Texts().size() == 4; }, 5000));
    EXPECT_EQ(s->Texts()[2], "third block");
    EXPECT_EQ(s->Texts()[3], std::string(20000, 'x'));
    EXPECT_TRUE(s->IsConnected());
    ::close(far);
}

TEST_F(SocketTest, UnregisteredMessageTypeClosesTheLinkAndBlocksThePeer) {
    SocketLogCapture log;
    Listener listener("127.0.0.1");
    Held<TestSocket> s(new TestSocket(true));
    ASSERT_TRUE(s->Connect(Loopback(), listener.port));
    sockaddr_in peer{};
    const int far = listener.Accept(peer);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(WaitFor([&] { return s->IsConnected(); }, 3000));
    {
        MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
        SocketListener::mBlockedAddresses.erase(Loopback());
    }
    const std::vector<unsigned char> unknown = {
        0x0c, 0x00, 0x00, 0x00,  // total length 12
        0x00, 0x00, 0x0b, 0x00,  // flags, version 11
        0x34, 0x12,              // message type 0x1234: no class registered
        0x01, 0x0b,              // version 1.11
    };
    ASSERT_EQ(::send(far, unknown.data(), unknown.size(), MSG_NOSIGNAL), 12);
    // The link goes: the far side reads the end of the stream.
    timeval tv{5, 0};
    ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = 0;
    while ((n = ::recv(far, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(WaitFor([&] { return s->mLost.load(); }, 3000));
    EXPECT_EQ(log.Count(Log::ERR, "Received unknown message on TCP fd adding address to blocked list: \\d+\\s*"), 1);
    MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
    auto it = SocketListener::mBlockedAddresses.find(Loopback());
    ASSERT_NE(it, SocketListener::mBlockedAddresses.end());
    // Blocked for 10 s from now.
    const long long left = it->second.mBlockUntil.mSeconds - TimeClass(0).mSeconds;
    EXPECT_GE(left, 8);
    EXPECT_LE(left, 11);
    ::close(far);
}

TEST_F(SocketTest, OversizedBlockInPiecesBlocksButWholeOneIsTaken) {
    Listener listener;
    Held<TestSocket> s(new TestSocket(true));
    ASSERT_TRUE(s->Connect(Loopback(), listener.port));
    sockaddr_in peer{};
    const int far = listener.Accept(peer);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(WaitFor([&] { return s->IsConnected(); }, 3000));
    // 40000 bytes declared, all of it in one write: taken.
    const auto whole = Packed(Text(std::string(40000 - 13, 'w')));
    ASSERT_EQ(whole.size(), 40000u);
    ASSERT_EQ(::send(far, whole.data(), whole.size(), MSG_NOSIGNAL), 40000);
    ASSERT_TRUE(WaitFor([&] { return s->Texts().size() == 1; }, 5000));
    // The same block, its first 100 bytes alone: the declared length passes the limit while the
    // block is incomplete, so the link is closed.
    ASSERT_EQ(::send(far, whole.data(), 100, MSG_NOSIGNAL), 100);
    EXPECT_TRUE(WaitFor([&] { return s->mLost.load(); }, 5000));
    EXPECT_EQ(s->Texts().size(), 1u);
    ::close(far);
}

TEST_F(SocketTest, UdpFramesAreCutAtThePayloadSize) {
    struct Case {
        int maxPayload;
        std::vector<size_t> sizes;
    };
    // A 3000-byte block plus the 8-byte sync mark is a 3008-byte frame.
    const Case cases[] = {
        {1450, {1450, 1450, 108}},
        {1200, {1200, 1200, 608}},
        {1000, {1450, 1450, 108}},  // below 1050: the default
        {2000, {1450, 1450, 108}},  // 1450 and above: the default
    };
    for (const Case& c : cases) {
        UdpPeer far;
        Held<TestSocket> s(new TestSocket(true));
        uint16_t port = 0;
        const tav::IPAddr dest = Loopback();
        ASSERT_TRUE(s->OpenUdpSocket(port, &dest, far.port, true));
        s->mMaxUdpPayload = c.maxPayload;
        Binary block;
        block.WriteBytes(std::vector<unsigned char>(3000 - 8, 0x5a));
        ASSERT_EQ(block.GetTotalSize(), 3000u);
        ASSERT_TRUE(s->SendUdp(block, false));
        std::vector<unsigned char> all;
        for (size_t expected : c.sizes) {
            bool ok = false;
            const auto d = far.Recv(ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(d.size(), expected) << c.maxPayload;
            all.insert(all.end(), d.begin(), d.end());
        }
        // The frame: the whole block, then 14 fe da bc cb ad ef 41.
        ASSERT_EQ(all.size(), 3008u);
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + 3000, block.GetData()));
        const std::vector<unsigned char> sync = {0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41};
        EXPECT_TRUE(std::equal(sync.begin(), sync.end(), all.begin() + 3000));
        EXPECT_EQ(s->mUdpBytesWritten.load(), 3008u);
    }
}

TEST_F(SocketTest, UdpSendNeedsPairingUnlessForced) {
    SocketLogCapture log;
    UdpPeer far;
    Held<TestSocket> s(new TestSocket(true));
    uint16_t port = 0;
    ASSERT_TRUE(s->OpenUdpSocket(port, nullptr, 0, true));  // bound, not paired
    ASSERT_TRUE(s->ConnectUdpSocket(Loopback(), far.port));
    s->socketUsage &= static_cast<uint16_t>(~Socket::UDP_CONNECTED);
    Binary b;
    b.WriteULong(7);
    EXPECT_FALSE(s->SendUdp(b, false));
    EXPECT_EQ(log.Count(Log::ERR, "Socket::SendUdp: \\d+ lost connection\\.\\s*"), 1);
    EXPECT_TRUE(s->SendUdp(b, true));
    bool ok = false;
    EXPECT_EQ(far.Recv(ok).size(), 12u + 8u);
}

TEST_F(SocketTest, UdpTransportFallsBackToTcpWhileNothingCameBack) {
    SocketLogCapture log;
    Pair p(true, true);
    UdpPeer sink;  // takes the client's datagrams and never answers
    uint16_t port = 0;
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(WaitFor([&] { return p.C()->IsConnected(); }, 3000));
    ASSERT_TRUE(p.C()->OpenUdpSocket(port, &dest, sink.port, true));
    // 200 bytes or more written over UDP without a byte received: TCP is used.
    const std::string text(300, 'u');
    ASSERT_TRUE(p.C()->SendMessage(Text(text), Socket::TRANSPORT_UDP));
    bool ok = false;
    sink.Recv(ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(p.C()->SendMessage(Text("via tcp"), Socket::TRANSPORT_UDP));
    EXPECT_EQ(log.Count(Log::ERR, "Socket::Send: transport mode is UDP, udp not ready, usiing TCP, tcpFd: \\d+ udpFd: \\d+"), 1);
    ASSERT_TRUE(WaitFor([&] { return !p.S()->Texts().empty(); }, 3000));
    EXPECT_EQ(p.S()->Texts().back(), "via tcp");
    // Once a byte came back, UDP is used again.
    p.C()->IncrementUdpBytesRead(1);
    ASSERT_TRUE(p.C()->SendMessage(Text("udp again"), Socket::TRANSPORT_UDP));
    EXPECT_EQ(sink.Recv(ok).size(), Packed(Text("udp again")).size() + 8);
}

TEST_F(SocketTest, ReconnectBackOffFollowsTheFactor) {
    // 5000 ms first, then each wait 1.414 times the last (integer part), never above 120000.
    const std::vector<int32_t> expected = {7070, 9996, 14134, 19985, 28258, 39956, 56497, 79886, 112958, 120000, 120000};
    int32_t delay = Socket::kFirstReconnectDelayMs;
    for (int32_t e : expected) {
        delay = Socket::NextReconnectDelay(delay, Socket::kReconnectFactor, Socket::kMaxReconnectDelayMs);
        EXPECT_EQ(delay, e);
    }
}

TEST_F(SocketTest, StartRunsOnce) {
    SocketLogCapture log;
    Held<TestSocket> s(new TestSocket(false));
    s->mDoPrestartInThread = true;
    uint16_t port = 0;
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(s->OpenUdpSocket(port, &dest, 9, true));
    EXPECT_EQ(s->Start(), 0);
    EXPECT_EQ(s->Start(), 0);
    // The pre-start ran on a worker; the own thread then skips it.
    ASSERT_TRUE(WaitFor([&] { return log.Count(Log::EVENT, "Socket::ThreadPrestart: skipping = .*") == 1; }, 3000));
    EXPECT_EQ(log.Count(Log::EVENT,
                        "Socket::ThreadPrestart: skipping = mUseThreadPool: false mDoPrestartInThread: true mPrestartFlg: false"),
              1);
}

TEST_F(SocketTest, CloseTcpSocketActsOnce) {
    // An adopted connection that is not serviced, so that only the test closes it.
    Listener listener;
    const int near = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(near, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in peer{};
    const int fd = listener.Accept(peer);
    Held<TestSocket> s(new TestSocket(false));
    ASSERT_TRUE(s->SetTcpSocket(fd, reinterpret_cast<sockaddr*>(&peer)));
    s->CloseTcpSocket();
    EXPECT_EQ(s->mLostCalls.load(), 1);
    EXPECT_TRUE(s->mLost.load());
    EXPECT_EQ(s->GetTcpFd(), -1);
    s->CloseTcpSocket();
    EXPECT_EQ(s->mLostCalls.load(), 1);
    // The far side sees the end of the stream.
    char c = 0;
    EXPECT_EQ(::recv(near, &c, 1, 0), 0);
    ::close(near);
}

namespace {

// Counts the reactions to a TCP error, and lets the test close the TCP side from its own thread.
class TcpErrorSocket : public TestSocket {
public:
    using TestSocket::TestSocket;
    void CloseAfterTcpException() override {
        ++mTcpExceptions;
        TestSocket::CloseAfterTcpException();
    }
    std::atomic<int> mTcpExceptions{0};
};

// A UDP descriptor with an error pending: connected to a loopback port that nobody holds, it
// gets the port-unreachable answer to its datagram.
int UdpWithPendingError() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len);
    ::close(probe);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::send(fd, "x", 1, 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || (p.revents & POLLERR) == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The own thread waits on the TCP descriptor; another thread closes it, and a descriptor with
// an error of its own takes the same number. The error is not the socket's: it stays open.
TEST_F(SocketTest, AnErrorOnADescriptorThatTookTheClosedTcpNumberIsNotTheSockets) {
    SocketLogCapture log;
    Listener listener;
    Held<TcpErrorSocket> s(new TcpErrorSocket(false, "ClientSocket"));
    ASSERT_TRUE(s->Connect(Loopback(), listener.port));
    sockaddr_in peer{};
    const int far = listener.Accept(peer);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(WaitFor([&] { return s->IsConnected(); }, 5000));
    // Turns of the default length run; the one under way when the wait grows still has the
    // default length, and the one after it waits on the connected descriptor.
    ASSERT_TRUE(WaitFor([&] { return s->mIterations.load() >= 1; }, 30000));
    const int before = s->mIterations.load();
    s->mOwnThreadWaitSecs = 60;
    ASSERT_TRUE(WaitFor([&] { return s->mIterations.load() > before; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int tcp = s->GetTcpFd();
    ASSERT_NE(tcp, -1);
    const int other = UdpWithPendingError();
    ASSERT_GE(other, 0);
    const int waiting = s->mIterations.load();
    s->_CloseTcpSocket();
    ASSERT_EQ(::dup2(other, tcp), tcp);
    ::close(other);
    // The wait sees the error of the new descriptor and ends its turn; the turn after has no
    // TCP side to wait on. (Taken for the socket's own, the error would close it.)
    ASSERT_TRUE(
        WaitFor([&] { return s->mIterations.load() >= waiting + 2 || s->mTcpExceptions.load() != 0; }, 30000));
    EXPECT_EQ(s->mTcpExceptions.load(), 0);
    EXPECT_FALSE(s->mLost.load());
    EXPECT_EQ(s->mLostCalls.load(), 0);
    EXPECT_EQ(log.Count(Log::ERR, "Exception on TCP socket"), 0);
    ::close(tcp);
    ::close(far);
}

TEST_F(SocketTest, CloseUdpSocketWithoutTcpLosesTheSocket) {
    Held<TestSocket> s(new TestSocket(true));
    uint16_t port = 0;
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(s->OpenUdpSocket(port, &dest, 9, true));
    s->CloseUdpSocket();
    EXPECT_EQ(s->mLostCalls.load(), 1);
    EXPECT_TRUE(s->mLost.load());
    EXPECT_EQ(s->GetUdpFd(), -1);
}

TEST_F(SocketTest, TimeOutSettings) {
    Held<TestSocket> s(new TestSocket(true));
    s->SetTcpTimeout(0);
    EXPECT_EQ(s->tcpTimeoutSecs.load(), 0u);
    EXPECT_EQ(s->mNextTcpTimeoutSecs.load(), 0u);
    s->socketUsage = Socket::TCP_BITS;
    s->UpdateTimeOuts(0, 0);
    EXPECT_FALSE(s->CheckTimeout(false));  // TCP check off, no UDP descriptor
    s->SetTcpTimeout(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_TRUE(s->CheckTimeout(false));
    EXPECT_EQ(s->GetSocketUsage() & Socket::TCP_BITS, 0);
    s->socketUsage = 0;
}

TEST_F(SocketTest, SilentPeerLosesAPooledSocket) {
    Pair p(true, true);
    ASSERT_TRUE(WaitFor([&] { return p.C()->IsConnected() && p.C()->mRemoteSeed.load() != 0; }, 3000));
    // The server's KeepAlive came; the client now hears nothing more. Its time-out (made short
    // here) passes and the pool's next check (at most 5 s later) loses it.
    p.C()->SetTcpTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return p.C()->mLost.load(); }, 12000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST_F(SocketTest, SocketInfosArePaddedAndSorted) {
    Held<TestSocket> a(new TestSocket(true, "pCSSocket"));
    Held<TestSocket> b(new TestSocket(true, "VpnSocket"));
    Held<TestSocket> c(new TestSocket(true, "AVeryLongSocketClassNameOfMoreThan30"));
    std::vector<std::string> all;
    Socket::GetCurrentSocketInfos(all);
    ASSERT_TRUE(std::is_sorted(all.begin(), all.end()));
    std::vector<std::string> lines;  // sockets of earlier tests may still wait for deletion
    for (const auto& l : all)
        if (l.rfind("pCSSocket", 0) == 0 || l.rfind("VpnSocket", 0) == 0 || l.rfind("AVeryLong", 0) == 0)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "AVeryLongSocketClassNameOfMoreThan301    Pool Client");
    EXPECT_EQ(lines[1], "VpnSocket                     1    Pool Client");
    EXPECT_EQ(lines[2], "pCSSocket                     1    Pool Client");
}

TEST_F(SocketTest, WaitOnCloseAllSockets) {
    // Sockets of earlier tests in this process go first; then an empty registry answers at once.
    ASSERT_TRUE(Socket::WaitOnCloseAllSockets(5000));
    const auto quick = std::chrono::steady_clock::now();
    EXPECT_TRUE(Socket::WaitOnCloseAllSockets(400));
    EXPECT_LT(std::chrono::steady_clock::now() - quick, std::chrono::milliseconds(100));
    SocketLogCapture log;
    auto* stuck = new TestSocket(true, "StuckSocket");
    stuck->GetInstance();  // a reference nobody gives back during the wait
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Socket::WaitOnCloseAllSockets(400));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(380));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(log.Count(Log::ERR, "Socket 0x[0-9a-f]+ type: StuckSocket refCount: 1"), 1);
    // Released and closed: the deferred deletion empties the registry.
    stuck->CloseSocket();
    BaseThread::ReleaseInstance(stuck, "");
    EXPECT_TRUE(Socket::WaitOnCloseAllSockets(5000));
}

TEST_F(SocketTest, CloseAllSocketsLosesEverySocket) {
    Pair p(true, false);
    ASSERT_TRUE(WaitFor([&] { return p.C()->IsConnected() && p.S()->IsConnected(); }, 3000));
    p.C()->mReconnect = true;
    Socket::CloseAllSockets();
    EXPECT_TRUE(p.C()->mLost.load());
    EXPECT_TRUE(p.S()->mLost.load());
    EXPECT_FALSE(p.C()->mReconnect.load());
    EXPECT_EQ(p.C()->GetTcpFd(), -1);
    EXPECT_EQ(p.S()->GetTcpFd(), -1);
}

TEST_F(SocketTest, SilentPeerClosesTheTcpSideOfAnOwnThreadSocket) {
    SocketLogCapture log;
    Pair p(false, true);
    ASSERT_TRUE(WaitFor([&] { return p.C()->mRemoteSeed.load() != 0; }, 5000));
    p.C()->mOwnThreadWaitSecs = 1;
    p.C()->SetTcpTimeout(1);
    ASSERT_TRUE(WaitFor([&] { return p.C()->GetTcpFd() == -1; }, 8000));
    EXPECT_EQ(log.Count(Log::ERR, "Socket::TcpTimeout: ClientSocket \\(0x[0-9a-f]+\\) tcpFd: \\d+ udpFd -1 "
                                  "tcpTimeoutSecs: 1 mNextTcpTimeoutSecs 1"),
              1);
    EXPECT_TRUE(p.C()->mLost.load());
}

TEST_F(SocketTest, APauseEndsTheOwnThreadWaitEarly) {
    Pair p(false, true);
    ASSERT_TRUE(WaitFor([&] { return p.C()->mRemoteSeed.load() != 0; }, 5000));
    p.C()->mOwnThreadWaitSecs = 60;
    // Once the turn under way ends, the next one waits up to a minute for data that never comes.
    const int before = p.C()->mIterations.load();
    ASSERT_TRUE(WaitFor([&] { return p.C()->mIterations.load() > before; }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int waiting = p.C()->mIterations.load();
    ASSERT_TRUE(p.C()->Pause());
    EXPECT_TRUE(WaitFor([&] { return p.C()->mIterations.load() > waiting; }, 5000));
    p.C()->Resume();
}

TEST_F(SocketTest, AReceivedMessagePushesTheDeadlineOn) {
    Pair p(true, true);
    ASSERT_TRUE(WaitFor([&] { return p.C()->mRemoteSeed.load() != 0; }, 5000));
    p.C()->SetTcpTimeout(2);
    // A message every second keeps the link for three times its time-out.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_TRUE(p.S()->SendMessage(Text("keep"), Socket::TRANSPORT_TCP));
        ASSERT_FALSE(p.C()->mLost.load()) << i;
    }
    EXPECT_TRUE(p.C()->IsConnected());
}

TEST_F(SocketTest, QuietSendSendsANullMessageOnAnIdleLink) {
    Pair p(true, true);
    ASSERT_TRUE(WaitFor([&] { return p.S()->mRemoteSeed.load() != 0; }, 5000));
    p.C()->mQuietSendSecs = 1;
    // The pool checks at least every 5 s; the null message goes out once 1 s passed quietly.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& r : p.S()->Messages())
                if (r.type == mtype::NullMsg) return true;
            return false;
        },
        8000));
}

TEST_F(SocketTest, AsyncConnectToAnAddress) {
    Listener listener;
    Held<TestSocket> s(new TestSocket(true));
    ASSERT_TRUE(s->AsyncConnect(Loopback(), listener.port, 0, 0));
    sockaddr_in peer{};
    const int far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    EXPECT_TRUE(WaitFor([&] { return s->IsConnected(); }, 3000));
    ::close(far);
}

namespace {

// A dialling socket that sends its SYN from Connect, and whose own thread waits at its start
// until the test lets it go: what Connect did on its own shows before the thread's first pass.
class DialAheadSocket : public TestSocket {
public:
    DialAheadSocket() : TestSocket(false, "DialAheadSocket") { mDialOnConnect = true; }
    bool ThreadPreStart() override {
        std::unique_lock<std::mutex> lock(mGateMutex);
        mGate.wait(lock, [this] { return mOpen; });
        return TestSocket::ThreadPreStart();
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mGateMutex);
            mOpen = true;
        }
        mGate.notify_all();
    }
    void MovePeer(uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SetPeer(reinterpret_cast<sockaddr*>(&to));
    }

private:
    std::mutex mGateMutex;
    std::condition_variable mGate;
    bool mOpen = false;
};

// Lets the held thread go however the test ends, so that the socket can be closed.
struct OpenAtEnd {
    DialAheadSocket* socket;
    ~OpenAtEnd() { socket->Open(); }
};

// The far end's next read: 0 once the stream has ended, -1 when nothing came within ms.
int EndOfStreamWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    char c = 0;
    return static_cast<int>(::recv(fd, &c, 1, 0));
}

}  // namespace

TEST_F(SocketTest, ADiallingSocketsConnectionIsMadeByConnectAndCarriesItsMessages) {
    Listener listener;
    Held<DialAheadSocket> s(new DialAheadSocket);
    OpenAtEnd open{s.get()};
    ASSERT_TRUE(s->Connect(Loopback(), listener.port));
    // The socket's thread has not run a pass yet: the connection is Connect's own.
    sockaddr_in peer{};
    const int far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    EXPECT_FALSE(s->IsConnected());
    s->Open();
    ASSERT_TRUE(WaitFor([&] { return s->IsConnected(); }, 5000));
    // The thread took that connection over rather than dialling a second one.
    EXPECT_EQ(listener.AcceptWithin(peer, 0), -1);
    Held<TestSocket> server(new TestSocket(false, "ServerSocket"));
    ASSERT_TRUE(server->SetTcpSocket(far, reinterpret_cast<sockaddr*>(&peer)));
    server->Start();
    ASSERT_TRUE(s->SendMessage(Text("to server"), Socket::TRANSPORT_TCP));
    ASSERT_TRUE(server->SendMessage(Text("to client"), Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return server->Texts().size() == 1 && s->Texts().size() == 1; }, 8000));
    EXPECT_EQ(server->Texts()[0], "to server");
    EXPECT_EQ(s->Texts()[0], "to client");
    // Sent without delay, as every dialled connection.
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(::getsockopt(s->tcpSockfd.load(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_EQ(on, 1);
}

TEST_F(SocketTest, ADiallingSocketClosedBeforeItsThreadRunsEndsTheConnectionConnectMade) {
    Listener listener;
    Held<DialAheadSocket> s(new DialAheadSocket);
    OpenAtEnd open{s.get()};
    ASSERT_TRUE(s->Connect(Loopback(), listener.port));
    sockaddr_in peer{};
    const int far = listener.AcceptWithin(peer, 5000);
    ASSERT_GE(far, 0);
    s->CloseSocket();
    EXPECT_EQ(EndOfStreamWithin(far, 5000), 0);
    ::close(far);
}

TEST_F(SocketTest, ADiallingSocketWhosePeerChangedBeforeItsPassDialsTheNewPeer) {
    Listener first;
    Listener second;
    Held<DialAheadSocket> s(new DialAheadSocket);
    OpenAtEnd open{s.get()};
    ASSERT_TRUE(s->Connect(Loopback(), first.port));
    sockaddr_in peer{};
    const int old = first.AcceptWithin(peer, 5000);
    ASSERT_GE(old, 0);
    s->MovePeer(second.port);
    s->Open();
    const int now = second.AcceptWithin(peer, 5000);
    ASSERT_GE(now, 0);
    ASSERT_TRUE(WaitFor([&] { return s->IsConnected(); }, 5000));
    // The connection to the former peer is not kept open beside the new one.
    EXPECT_EQ(EndOfStreamWithin(old, 5000), 0);
    ::close(old);
    ::close(now);
}

TEST_F(SocketTest, ARefusedDialAheadFailsAsAnyDialDoes) {
    // Nothing listens on the port: the connect pass finds the refusal and reports the failure.
    Listener closed;
    const uint16_t port = closed.port;
    ::close(closed.fd);
    closed.fd = -1;
    Held<DialAheadSocket> s(new DialAheadSocket);
    OpenAtEnd open{s.get()};
    ASSERT_TRUE(s->Connect(Loopback(), port));
    s->Open();
    ASSERT_TRUE(WaitFor([&] { return s->mFailures.load() >= 1; }, 5000));
    EXPECT_FALSE(s->IsConnected());
}

namespace {

class LookupSocket : public TestSocket {
public:
    LookupSocket() : TestSocket(true, "LookupSocket") {}
    void AsyncLookupFailed() override { ++failedLookups; }
    bool Connect(const tav::IPAddr& a, uint16_t t, uint16_t l, uint16_t r) override {
        ++connects;
        return TestSocket::Connect(a, t, l, r);
    }
    using Socket::Connect;
    std::atomic<int> failedLookups{0};
    std::atomic<int> connects{0};
};

}  // namespace

// In a namespace of its own (with a resolver file naming a server that does not answer), so
// that no query reaches the host's resolver.
TEST(SysSocketLookup, AsyncConnectToANameThatDoesNotResolve) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    // The background connect runs on a pooled worker, which a forked process has only when its
    // parent had none yet.
    if (BaseThread::NumberRunning() != 0) GTEST_SKIP() << "needs a process of its own, as ctest runs it";
    testsupport::NetNs ns("nameserver 198.18.9.9\noptions timeout:1 attempts:1\n");
    const int rc = ns.ForkIn([] {
        msgtest::StaticSetUp();
        auto* s = new LookupSocket();
        s->GetInstance();
        if (!s->AsyncConnect(DomainName("no-such-host.invalid"), 443, 0, 0)) return 1;
        if (!WaitFor([&] { return s->failedLookups.load() == 1; }, 15000)) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (s->failedLookups.load() != 1 || s->connects.load() != 0) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(SocketTest, DoCloseAndReleaseSocketClosesOnATask) {
    Pair p(true, true);
    p.C()->GetInstance();  // the reference handed over
    Socket::DoCloseAndReleaseSocket(p.C());
    EXPECT_TRUE(WaitFor([&] { return p.C()->GetTcpFd() == -1 && p.C()->GetSocketUsage() == 0; }, 3000));
}

TEST_F(SocketTest, EnableUdpExceptionsAfterTheDelay) {
    Held<TestSocket> s(new TestSocket(true));
    s->mUdpExceptionsOff = true;
    s->GetInstance();
    Socket::EnableUdpExceptions(nullptr);  // nothing
    const auto start = std::chrono::steady_clock::now();
    Socket::EnableUdpExceptions(reinterpret_cast<char*>(new Socket::EnableUdpExceptionsRecord{s.get(), 200}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_FALSE(s->mUdpExceptionsOff.load());
    EXPECT_EQ(s->GetRefCount(), 1);
}
