// The listener: listening with bind retries and the bind-failure notice, the blocked-address
// and source checks on accept, the UDP relay pairs, reopening after an accept error or on wake,
// the listening check, and waiting for all listeners to listen again. Peers are python3
// processes in a second namespace joined by veth where the test is about the wire.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "IpDestination.h"
#include "LogCapture.h"
#include "MessageTestSupport.h"
#include "MutexLocker.h"
#include "PyHelper.h"
#include "SocketListener.h"
#include "SocketTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace sockettest;

// A listening TCP socket (no SO_REUSEADDR) that holds the port against others.
int HoldTcpPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A socket closed a moment ago may still be on its way out (the listener's wait lets go
    // of it as it wakes up).
    EXPECT_TRUE(WaitFor([&] { return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0; }, 1000));
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// A listener without message sockets: it counts the handlers asked for (and refuses each
// connection by giving none) and records the datagrams that no relay pair knows.
class TestListener : public SocketListener {
public:
    using SocketListener::SocketListener;
    Socket* GetNewHandler() override {
        ++handlers;
        return nullptr;
    }
    void HandleUdpMessage(const char* data, size_t length, const sockaddr* from) override {
        std::lock_guard<std::mutex> g(mMutex);
        mStrangers.emplace_back(std::string(data, length), IpDestination(from, 17, ""));
    }
    std::vector<std::pair<std::string, IpDestination>> Strangers() {
        std::lock_guard<std::mutex> g(mMutex);
        return mStrangers;
    }
    int TcpFd() {
        MutexLocker lock(&mListenFdsMutex);
        return mTcpListenFds.empty() ? -1 : mTcpListenFds.front();
    }
    int UdpFd() {
        MutexLocker lock(&mListenFdsMutex);
        return mUdpListenFds.empty() ? -1 : mUdpListenFds.front();
    }
    std::atomic<int> handlers{0};

private:
    std::mutex mMutex;
    std::vector<std::pair<std::string, IpDestination>> mStrangers;
};

// Holds one reference for the test; stops the thread at the end and lets the deferred deletion
// free the object.
template <typename T>
struct HeldListener {
    explicit HeldListener(T* l) : listener(l) { listener->GetInstance(); }
    ~HeldListener() {
        listener->StopNextLoop(true);
        // Given to the clean-up pass while still held: once the last reference goes, a pass may
        // delete it at any moment.
        BaseThread::RemoveThread(listener);  // only a listener that never started
        BaseThread::ReleaseInstance(listener, "");
    }
    T* operator->() const { return listener; }
    T* listener;
};

// Every registered listener except the given one: the waits of a test look at its own only.
std::set<SocketListener*> AllBut(SocketListener* mine) {
    MutexLocker lock(&SocketListener::mCurrentListenersMutex);
    std::set<SocketListener*> others = SocketListener::mCurrentListeners;
    others.erase(mine);
    return others;
}

// Connects to address and port and prints "closed" when the listener drops the connection at
// once, "open" when it stays open for a second; then the next attempt after each line on stdin
// is not needed: one connection per run.
std::string TcpProbe(const std::string& address, uint16_t port) {
    return "import socket\n"
           "c = socket.create_connection(('" + address + "', " + std::to_string(port) + "), timeout=5)\n"
           "print(c.getsockname()[1])\n"
           "c.settimeout(1.5)\n"
           "try:\n"
           "    d = c.recv(10)\n"
           "    print('closed' if d == b'' else 'data')\n"
           "except socket.timeout:\n"
           "    print('open')\n"
           "except ConnectionResetError:\n"
           "    print('closed')\n";
}

// A message socket that answers every text with "re:" and the text.
class EchoSocket : public sockettest::TestSocket {
public:
    EchoSocket() : sockettest::TestSocket(true, "EchoSocket") {}
    void HandleMessage(BaseMessage* msg, bool tcp) override {
        std::string text;
        if (auto* s = dynamic_cast<StringMessage*>(msg))
            text = s->mText;
        sockettest::TestSocket::HandleMessage(msg, tcp);
        SendMessage(sockettest::Text("re:" + text), Socket::TRANSPORT_TCP);
    }
};

// A listener whose connections are served by EchoSockets; it keeps a reference of each for
// the test's checks and closes them at the end.
class EchoListener : public SocketListener {
public:
    using SocketListener::SocketListener;
    ~EchoListener() override {
        for (EchoSocket* s : Sockets()) {
            s->CloseSocket();
            BaseThread::ReleaseInstance(s, "");
        }
    }
    Socket* GetNewHandler() override {
        auto* s = new EchoSocket();
        s->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mSockets.push_back(s);
        return s;
    }
    std::vector<EchoSocket*> Sockets() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSockets;
    }

private:
    std::mutex mMutex;
    std::vector<EchoSocket*> mSockets;
};

// Connects, sends the text "hi" as one framed message and prints the reply's bytes in hex (the
// first block that is not the server's KeepAlive), or "closed" when the listener drops the
// connection.
std::string TalkingClient(const std::string& address, uint16_t port) {
    return "import socket\n"
           "c = socket.create_connection(('" + address + "', " + std::to_string(port) + "), timeout=5)\n"
           "print(c.getsockname()[1])\n"
           "try:\n"
           "    c.sendall(bytes.fromhex('0f000000' '0000' '0b00' '4200010b' '686900'))\n"
           "    def exactly(n):\n"
           "        b = b''\n"
           "        while len(b) < n:\n"
           "            d = c.recv(n - len(b))\n"
           "            if not d: raise ConnectionResetError\n"
           "            b += d\n"
           "        return b\n"
           "    while True:\n"
           "        head = exactly(4)\n"
           "        block = head + exactly(int.from_bytes(head, 'little') - 4)\n"
           "        if block[8:10] != bytes([0x25, 0]):\n"  // the server's opening KeepAlive
           "            break\n"
           "    print(block.hex())\n"
           "    import time; time.sleep(30)\n"  // stays connected until the test ends it
           "except (ConnectionResetError, BrokenPipeError):\n"
           "    print('closed')\n";
}

// The reply block to "hi": the text message "re:hi".
const std::string kReplyHex = "12000000"      // total length 18
                              "0000"          // flags
                              "0b00"          // block version 11
                              "4200010b"      // StringMessage, version 1.11
                              "72653a686900"; // "re:hi" and its NUL

struct TwoHosts {
    testsupport::NetNs near;
    testsupport::NetNs far;
    testsupport::Veth link{near, "198.18.2.1", far, "198.18.2.2"};
};

constexpr uint16_t kTcpPort = 7100;
constexpr uint16_t kUdpPort = 7101;

// A block that outlasts any probe of a test, however loaded the machine.
constexpr uint32_t kLongBlockMs = 600000;

// Ends the address's block: a last report with a deadline a millisecond away, then the wait
// until the table has let the address go.
void EndBlock(const tav::IPAddr& address) {
    SocketListener::AddBlockedAddress(address, 1);
    ASSERT_TRUE(WaitFor([&] { return !SocketListener::CheckBlockedAddress(address); }, 5000));
}

}  // namespace

TEST(SysSocketListener, ABlockedSourceIsRefusedWithoutAHandlerUntilItsBlockEnds) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    const tav::IPAddr client = Ip("198.18.2.2");
    hosts.near.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, 0));
        ASSERT_TRUE(l->Listen(false));
        LogCapture log;

        // Not blocked: the listener asks for a handler (and, given none, closes).
        {
            PyHelper probe(TcpProbe("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(probe.ReadLine(), "closed");
        }
        EXPECT_EQ(l->handlers.load(), 1);
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::AcceptNewTcp: inbound: GetNewHandler returned NULL"), 1);

        // Three reports block the address: closed at once, no handler asked for. The block is
        // long enough for any probe however slowly it starts; a last report ends it below.
        for (int i = 0; i < 3; ++i)
            SocketListener::AddBlockedAddress(client, kLongBlockMs);
        {
            PyHelper probe(TcpProbe("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(probe.ReadLine(), "closed");
        }
        EXPECT_EQ(l->handlers.load(), 1);
        EXPECT_EQ(log.Count(Log::ERR,
                            "SocketListener::AcceptNewTcp: ShouldAcceptNewConnection said no, ignoring request"),
                  1);

        // After the block the address is accepted again.
        EndBlock(client);
        {
            PyHelper probe(TcpProbe("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(probe.ReadLine(), "closed");
        }
        EXPECT_EQ(l->handlers.load(), 2);
        // The source decision is logged once for a valid source.
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::IsValidSource: SocketListener source: 198\\.18\\.2\\.2 \\n"
                                      "mAcceptAll: true mAcceptLocal: true mAcceptVpn: true isLocal: false isVpn: "
                                      "false"),
                  1);
    });
}

TEST(SysSocketListener, ARelayPairCarriesDatagramsBothWaysAndCutsOversizeOnes) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    // The remote peer waits for the local endpoint's datagram (which reaches it only through
    // the relay), answers with a short and an oversize datagram, prints what it got, and then
    // sends from a second, unmapped socket.
    const std::string remoteScript =
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('0.0.0.0', 0))\n"
        "print(s.getsockname()[1])\n"
        "d, a = s.recvfrom(4096)\n"
        "print(d.decode(), a[0], a[1])\n"
        "s.sendto(b'hello', a)\n"
        "s.sendto(bytes(range(256)) * 8, a)\n"
        "o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "o.bind(('0.0.0.0', 0))\n"
        "print(o.getsockname()[1])\n"
        "o.sendto(b'stranger', a)\n"
        "import time; time.sleep(30)\n";
    hosts.near.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, kUdpPort));
        ASSERT_TRUE(l->Listen(false));
        PyHelper remote(remoteScript, hosts.far.Name());
        const uint16_t remotePort = static_cast<uint16_t>(remote.Port());

        // The local endpoint that stands for the remote peer.
        const int local = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(local, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
        const uint16_t localPort = BoundTo(local).second;
        SocketListener::AddUdpDestination(Udp("198.18.2.2", remotePort), Udp("127.0.0.1", localPort));

        // Local to remote: out through the public port.
        sockaddr_in listenerLoopback{};
        listenerLoopback.sin_family = AF_INET;
        listenerLoopback.sin_port = htons(kUdpPort);
        listenerLoopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(local, "world", 5, 0, reinterpret_cast<sockaddr*>(&listenerLoopback),
                         sizeof(listenerLoopback)),
                  5);
        EXPECT_EQ(remote.ReadLine(), "world 198.18.2.1 " + std::to_string(kUdpPort));

        // Remote to local: in through the public port, from the listener's port.
        timeval tv{5, 0};
        setsockopt(local, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[4096];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(local, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        ASSERT_EQ(n, 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(ntohs(from.sin_port), kUdpPort);
        // 2048 bytes sent, the first 1500 relayed.
        n = recvfrom(local, buf, sizeof(buf), 0, nullptr, nullptr);
        ASSERT_EQ(n, 1500);
        for (int i = 0; i < 1500; ++i)
            ASSERT_EQ(static_cast<unsigned char>(buf[i]), i % 256) << i;

        // An unmapped sender goes to the subclass.
        const uint16_t strangerPort = static_cast<uint16_t>(std::stoi(remote.ReadLine()));
        ASSERT_TRUE(WaitFor([&] { return l->Strangers().size() == 1; }, 3000));
        EXPECT_EQ(l->Strangers()[0].first, "stranger");
        EXPECT_EQ(l->Strangers()[0].second, Udp("198.18.2.2", strangerPort));

        // Deleting the pair removes both directions.
        SocketListener::DeleteUdpDestination(Udp("198.18.2.2", remotePort));
        {
            MutexLocker lock(&SocketListener::udpPortMutex);
            EXPECT_EQ(SocketListener::udpRemotePortMap.count(Udp("198.18.2.2", remotePort)), 0u);
            EXPECT_EQ(SocketListener::udpLocalPortMap.count(Udp("127.0.0.1", localPort)), 0u);
        }
        ASSERT_EQ(sendto(local, "late", 4, 0, reinterpret_cast<sockaddr*>(&listenerLoopback),
                         sizeof(listenerLoopback)),
                  4);
        ASSERT_TRUE(WaitFor([&] { return l->Strangers().size() == 2; }, 3000));
        EXPECT_EQ(l->Strangers()[1].first, "late");
        close(local);
    });
}

// A peer whose datagrams leave as one segmented message (the kernel cuts it; the listener's
// socket may take it joined): each datagram is relayed on by itself, in order, byte for byte.
TEST(SysSocketListener, ARelayPairCarriesASegmentedBurstDatagramByDatagram) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    const std::string remoteScript =
        "import socket, struct\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('0.0.0.0', 0))\n"
        "print(s.getsockname()[1])\n"
        "d, a = s.recvfrom(4096)\n"
        "s.connect(a)\n"
        "burst = b''.join(bytes([i]) * 1200 for i in range(20)) + b'e' * 300\n"
        "print(s.sendmsg([burst], [(17, 103, struct.pack('H', 1200))]))\n"
        "import time; time.sleep(30)\n";
    hosts.near.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, kUdpPort));
        ASSERT_TRUE(l->Listen(false));
        PyHelper remote(remoteScript, hosts.far.Name());
        const uint16_t remotePort = static_cast<uint16_t>(remote.Port());
        const int local = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(local, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
        const uint16_t localPort = BoundTo(local).second;
        SocketListener::AddUdpDestination(Udp("198.18.2.2", remotePort), Udp("127.0.0.1", localPort));
        sockaddr_in listenerLoopback{};
        listenerLoopback.sin_family = AF_INET;
        listenerLoopback.sin_port = htons(kUdpPort);
        listenerLoopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(local, "go", 2, 0, reinterpret_cast<sockaddr*>(&listenerLoopback), sizeof(listenerLoopback)), 2);
        EXPECT_EQ(remote.ReadLine(), std::to_string(20 * 1200 + 300));
        timeval tv{5, 0};
        setsockopt(local, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[4096];
        for (int i = 0; i <= 20; ++i) {
            const ssize_t n = recvfrom(local, buf, sizeof(buf), 0, nullptr, nullptr);
            ASSERT_EQ(n, i < 20 ? 1200 : 300) << "datagram " << i;
            for (ssize_t k = 0; k < n; ++k)
                ASSERT_EQ(static_cast<unsigned char>(buf[k]), i < 20 ? i : 'e') << "datagram " << i << " byte " << k;
        }
        SocketListener::DeleteUdpDestination(Udp("198.18.2.2", remotePort));
        close(local);
    });
}

TEST(SysSocketListener, AHeldPortFailsAfterTenBindsAndRaisesTheNotice) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        const int holder = HoldTcpPort(kTcpPort);
        BaseOsUtils::mAppNotificationsEnabled = true;
        LogCapture log;
        HeldListener<TestListener> l(new TestListener(kTcpPort, kUdpPort));
        const auto start = Clock::now();
        EXPECT_FALSE(l->Listen(false));
        const long long took = MsSince(start);
        EXPECT_GE(took, 10 * 200 - 50);
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::ListenTcp - 0x[0-9a-f]+ Bind failed on port 7100: \\.\\.\\. "
                                      "retrying\\."),
                  10);
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::ListenTcp - 0x[0-9a-f]+ Bind failed on addr: 0\\.0\\.0\\.0  "
                                      "port 7100: \\[98\\] .+"),
                  1);
        EXPECT_FALSE(BaseThread::IsRunning(l.listener));
        EXPECT_EQ(l->UdpFd(), -1);  // the UDP port is not tried
        const std::string notice = "Socket (SocketListener) failed to bind to 0.0.0.0 at port 7100. Port may "
                                   "already be in use, check other running apps using this port. Try restarting "
                                   "app or restarting device.";
        auto raised = [&] {
            MutexLocker lock(&BaseOsUtils::mAppNotificationsMutex);
            return std::count_if(BaseOsUtils::mAppNotifications.begin(), BaseOsUtils::mAppNotifications.end(),
                                 [&](const auto& e) { return e.first == Log::FATAL && e.second == notice; });
        };
        EXPECT_EQ(raised(), 1);

        // Once the port is free, a listen succeeds and takes the notice back.
        close(holder);
        HeldListener<TestListener> again(new TestListener(kTcpPort, kUdpPort));
        EXPECT_TRUE(again->Listen(false));
        EXPECT_EQ(raised(), 0);
        BaseOsUtils::mAppNotificationsEnabled = false;
    });
}

TEST(SysSocketListener, RestartReopensThePortsAndTheWaitSeesIt) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, kUdpPort));
        ASSERT_TRUE(l->Listen(true));
        EXPECT_EQ(BoundTo(l->TcpFd()), std::make_pair(std::string("127.0.0.1"), kTcpPort));
        EXPECT_EQ(BoundTo(l->UdpFd()), std::make_pair(std::string("127.0.0.1"), kUdpPort));
        const int oldFd = l->TcpFd();
        const std::set<SocketListener*> others = AllBut(l.listener);

        EXPECT_FALSE(SocketListener::WaitOnResumeListeners(0, others));  // no time: false at once
        SocketListener::RestartListeners(others);
        EXPECT_FALSE(l->SocketsHaveRestarted());
        EXPECT_TRUE(SocketListener::WaitOnResumeListeners(3000, others));
        // Reopened on the same ports, still on loopback only.
        EXPECT_EQ(BoundTo(l->TcpFd()), std::make_pair(std::string("127.0.0.1"), kTcpPort));
        EXPECT_EQ(BoundTo(l->UdpFd()), std::make_pair(std::string("127.0.0.1"), kUdpPort));
        (void)oldFd;

        // A port held by another socket during the reopen: the 2 s budget runs out, the port
        // stays listed, and the wait times out; a later reopen gets it back.
        l->StopMyListeners();
        const int holder = HoldTcpPort(kTcpPort);
        LogCapture log;
        SocketListener::RestartListeners(others);
        EXPECT_FALSE(SocketListener::WaitOnResumeListeners(1000, others));
        ASSERT_TRUE(WaitFor([&] {
            return log.Count(Log::ERR, "SocketListener::ReopenSockets SocketListener tcp port 7100 failed\\.") == 1;
        }, 5000));
        {
            MutexLocker lock(&l->mTcpPortsMutex);
            ASSERT_EQ(l->mTcpPorts.size(), 1u);
            EXPECT_TRUE(l->mTcpPorts.front().loopbackOnly);
        }
        close(holder);
        SocketListener::RestartListeners(others);
        EXPECT_TRUE(SocketListener::WaitOnResumeListeners(3000, others));
        EXPECT_EQ(BoundTo(l->TcpFd()), std::make_pair(std::string("127.0.0.1"), kTcpPort));
    });
}

TEST(SysSocketListener, AnAcceptOnABadDescriptorReopensEveryListeningSocket) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, 0));
        ASSERT_TRUE(l->Listen(false));
        EXPECT_EQ(l->UdpFd(), -1);  // no UDP port: only TCP
        EXPECT_TRUE(BaseThread::IsRunning(l.listener));
        LogCapture log;
        // Held at its next turn, so that the reopen cannot come before the look at the flag.
        l->Pause();
        l->AcceptNewTcp(-1);
        EXPECT_FALSE(l->SocketsHaveRestarted());
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::AcceptNewTcp: Bad FD or software caused conneciton abort. "
                                      "Restarting listening sockets\\."),
                  1);
        l->Resume();
        EXPECT_TRUE(WaitFor([&] { return l->SocketsHaveRestarted(); }, 3000));
        EXPECT_EQ(BoundTo(l->TcpFd()).second, kTcpPort);
    });
}

TEST(SysSocketListener, CheckRestartFindsAPortThatNoLongerAnswers) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, 0));
        ASSERT_TRUE(l->Listen(false));
        LogCapture log;
        EXPECT_FALSE(l->CheckRestart(true));
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::VerifyListen SocketListener 7100 success"), 1);

        // The listening socket is gone (as after a sleep that killed it): found, reopened.
        l->StopMyListeners();
        EXPECT_TRUE(l->CheckRestart(true));
        EXPECT_EQ(log.Count(Log::ERR, "SocketListener::VerifyListen SocketListener 7100 fail"), 1);
        EXPECT_TRUE(WaitFor([&] { return l->SocketsHaveRestarted(); }, 3000));
        EXPECT_FALSE(l->CheckRestart(false));
    });
}

TEST(SocketListener, NoListenerMeansTheWaitIsOverAtOnce) {
    std::set<SocketListener*> everyone;
    {
        MutexLocker lock(&SocketListener::mCurrentListenersMutex);
        everyone = SocketListener::mCurrentListeners;
    }
    const auto start = Clock::now();
    EXPECT_TRUE(SocketListener::WaitOnResumeListeners(3000, everyone));
    EXPECT_LT(MsSince(start), 100);
    EXPECT_FALSE(SocketListener::WaitOnResumeListeners(0, everyone));
}

TEST(SocketListener, SourceDecisionsAreCachedAndLoggedOnce) {
    HeldListener<TestListener> l(new TestListener(0, 0));
    LogCapture log;
    const tav::IPAddr a = Ip("198.18.9.1");
    EXPECT_TRUE(l->IsValidSource(a));
    EXPECT_TRUE(l->IsValidSource(a));
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::IsValidSource: SocketListener source: 198\\.18\\.9\\.1 \\n.*"), 1);

    // A policy that takes nothing: refused, and the refusal is remembered for a while.
    l->mAcceptAll = l->mAcceptLocal = l->mAcceptVpn = false;
    const tav::IPAddr b = Ip("198.18.9.2");
    EXPECT_FALSE(l->IsValidSource(b));
    EXPECT_FALSE(l->IsValidSource(b));
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::IsValidSource: SocketListener source: 198\\.18\\.9\\.2 \\n"
                                  "mAcceptAll: false mAcceptLocal: false mAcceptVpn: false isLocal: false isVpn: "
                                  "false"),
              1);
    EXPECT_TRUE(l->IsValidSource(a));  // a valid source stays valid
    // After 3 s the refused source is looked at (and logged) again.
    {
        MutexLocker lock(&l->mSourcesMutex);
        l->mInvalidSourcesTime = TimeClass(-3LL);
    }
    EXPECT_FALSE(l->IsValidSource(b));
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::IsValidSource: SocketListener source: 198\\.18\\.9\\.2 \\n.*"), 2);
}

TEST(SysSocketListener, AcceptedSocketsTalkAndABlockedSourceGetsNoSocketUntilItsBlockEnds) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    msgtest::StaticSetUp();
    TwoHosts hosts;
    const tav::IPAddr client = Ip("198.18.2.2");
    hosts.near.RunOnThread([&] {
        HeldListener<EchoListener> l(new EchoListener(kTcpPort, kUdpPort));
        ASSERT_TRUE(l->Listen(false));
        {
            PyHelper talk(TalkingClient("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(talk.ReadLine(), kReplyHex);
            ASSERT_EQ(l->Sockets().size(), 1u);
            EchoSocket* first = l->Sockets()[0];
            EXPECT_EQ(first->Texts(), std::vector<std::string>{"hi"});
            // Adopted TCP (all four bits), and a UDP path expected because the service has a
            // UDP port.
            EXPECT_EQ(first->GetSocketUsage() & 0xCF, 0xCF);
        }

        // Three reports of the client's address: refused with no socket made.
        for (int i = 0; i < 3; ++i)
            SocketListener::AddBlockedAddress(client, kLongBlockMs);
        {
            PyHelper talk(TalkingClient("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(talk.ReadLine(), "closed");
        }
        EXPECT_EQ(l->Sockets().size(), 1u);

        // Accepted again once the block has passed.
        EndBlock(client);
        {
            PyHelper talk(TalkingClient("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(talk.ReadLine(), kReplyHex);
        }
        EXPECT_EQ(l->Sockets().size(), 2u);
    });
}

TEST(SysSocketListener, AUdpPortThatFailsToReopenIsNotTriedAgain) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        HeldListener<TestListener> l(new TestListener(kTcpPort, kUdpPort));
        ASSERT_TRUE(l->Listen(false));
        ASSERT_NE(l->UdpFd(), -1);
        const std::set<SocketListener*> others = AllBut(l.listener);

        // Another socket (without SO_REUSEADDR) takes the UDP port while the listener reopens.
        l->StopMyListeners();
        const int holder = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kUdpPort);
        ASSERT_TRUE(WaitFor([&] { return bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0; }, 1000));
        BaseOsUtils::mAppNotificationsEnabled = true;
        auto udpNoticeRaised = [] {
            MutexLocker lock(&BaseOsUtils::mAppNotificationsMutex);
            for (const auto& e : BaseOsUtils::mAppNotifications)
                if (e.second.rfind("Socket (SocketListener) failed to bind to 0.0.0.0 at port 7101.", 0) == 0)
                    return true;
            return false;
        };
        SocketListener::RestartListeners(others);
        EXPECT_TRUE(SocketListener::WaitOnResumeListeners(3000, others));  // TCP is back
        ASSERT_TRUE(WaitFor(udpNoticeRaised, 3000));  // and the UDP bind has failed
        BaseOsUtils::mAppNotificationsEnabled = false;
        {
            MutexLocker lock(&BaseOsUtils::mAppNotificationsMutex);
            auto& list = BaseOsUtils::mAppNotifications;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [](const auto& e) { return e.second.find("at port 7101.") != std::string::npos; }),
                       list.end());
        }
        {
            MutexLocker lock(&l->mUdpPortsMutex);
            EXPECT_TRUE(l->mUdpPorts.empty());
        }
        EXPECT_EQ(l->UdpFd(), -1);

        // Even with the port free again, later reopens leave it alone.
        close(holder);
        SocketListener::RestartListeners(others);
        EXPECT_TRUE(SocketListener::WaitOnResumeListeners(3000, others));
        EXPECT_NE(l->TcpFd(), -1);
        EXPECT_EQ(l->UdpFd(), -1);
    });
}

// --- Limits against a hostile peer ---

namespace {

// The default hive is a file of the test's own for its life, so that the settings it writes
// reach no other test.
class OwnSettings {
public:
    OwnSettings() : mSaved(BaseOsUtils::GetDefaultHKey()) {
        BaseOsUtils::SetDefaultHKey(mDir.Path() + "/HKCU_registry.ini");
    }
    ~OwnSettings() { BaseOsUtils::SetDefaultHKey(mSaved); }
    OwnSettings(const OwnSettings&) = delete;
    OwnSettings& operator=(const OwnSettings&) = delete;
    void Set(const char* name, unsigned int value) {
        BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, name, value);
    }

private:
    testsupport::TempDir mDir;
    std::string mSaved;
};

// Opens n connections and holds them. Prints n once all are made, then, once each has either
// received data (the server's opening KeepAlive: the connection is served) or been closed,
// the counts "served closed".
std::string Flood(const std::string& address, uint16_t port, int n) {
    return "import socket, select, time\n"
           "n = " + std::to_string(n) + "\n"
           "socks = [socket.create_connection(('" + address + "', " + std::to_string(port) +
           "), timeout=10) for i in range(n)]\n"
           "print(n)\n"
           "state = {}\n"
           "end = time.time() + 30\n"
           "while len(state) < n and time.time() < end:\n"
           "    r, _, _ = select.select([s for s in socks if s not in state], [], [], 1)\n"
           "    for s in r:\n"
           "        try:\n"
           "            d = s.recv(4096)\n"
           "        except ConnectionResetError:\n"
           "            d = b''\n"
           "        state[s] = bool(d)\n"
           "print(sum(1 for v in state.values() if v), sum(1 for v in state.values() if not v))\n"
           "time.sleep(120)\n";
}

struct ThreeHosts {
    testsupport::NetNs near;
    testsupport::NetNs far;
    testsupport::NetNs other;
    testsupport::Veth farLink{near, "198.18.2.1", far, "198.18.2.2"};
    testsupport::Veth otherLink{near, "198.18.3.1", other, "198.18.3.2"};
};

const char* const kRefusedLine =
    "SocketListener::AcceptNewTcp: EchoListener refused a connection from %s: [0-9]+ open from it \\(limit 4\\), "
    "[0-9]+ in all \\(limit 6\\)";

std::string RefusedLine(const std::string& source) {
    char line[400];
    std::snprintf(line, sizeof(line), kRefusedLine, source.c_str());
    return line;
}

// An EchoListener whose class name the log lines carry.
class NamedEchoListener : public EchoListener {
public:
    using EchoListener::EchoListener;
    std::string GetMyClassName() const override { return "EchoListener"; }
};

}  // namespace

// The caps come from the settings. One source floods: it gets its four connections and the
// rest are closed at once; a second source is still served until the cap on all connections is
// reached. Each refused source is logged once, and the flood's slots come free when its
// connections close.
TEST(SysSocketListener, AFloodFromOneSourceLeavesASecondSourceServed) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    msgtest::StaticSetUp();
    OwnSettings settings;
    settings.Set(SocketListener::kMaxConnectionsPerSourceValue, 4);
    settings.Set(SocketListener::kMaxConnectionsValue, 6);
    ThreeHosts hosts;
    const tav::IPAddr far = Ip("198.18.2.2");
    const tav::IPAddr other = Ip("198.18.3.2");
    hosts.near.RunOnThread([&] {
        SocketLogCapture log;
        HeldListener<NamedEchoListener> l(new NamedEchoListener(kTcpPort, 0));
        ASSERT_TRUE(l->Listen(false));
        EXPECT_EQ(l->mMaxConnectionsPerSource.load(), 4u);
        EXPECT_EQ(l->mMaxConnections.load(), 6u);

        auto flood = std::make_unique<PyHelper>(Flood("198.18.2.1", kTcpPort, 20), hosts.far.Name());
        EXPECT_EQ(flood->ReadLine(), "4 16");
        EXPECT_EQ(l->AcceptedConnections(far), 4u);

        // The second source is served while the flood holds its connections.
        {
            PyHelper talk(TalkingClient("198.18.3.1", kTcpPort), hosts.other.Name());
            EXPECT_EQ(talk.ReadLine(), kReplyHex);
            EXPECT_EQ(l->AcceptedConnections(), 5u);
            // Its own flood reaches the cap on all connections: one more served, two closed.
            PyHelper more(Flood("198.18.3.1", kTcpPort, 3), hosts.other.Name());
            EXPECT_EQ(more.ReadLine(), "1 2");
            EXPECT_EQ(l->AcceptedConnections(), 6u);
        }
        EXPECT_EQ(log.Count(Log::ERR, RefusedLine("198\\.18\\.2\\.2")), 1);
        EXPECT_EQ(log.Count(Log::ERR, RefusedLine("198\\.18\\.3\\.2")), 1);

        // Connections that close give their slots back.
        flood.reset();
        EXPECT_TRUE(WaitFor([&] { return l->AcceptedConnections() == 0; }, 10000));
        EXPECT_EQ(l->AcceptedConnections(far), 0u);
        EXPECT_EQ(l->AcceptedConnections(other), 0u);
        PyHelper again(Flood("198.18.2.1", kTcpPort, 4), hosts.far.Name());
        EXPECT_EQ(again.ReadLine(), "4 0");
    });
}

namespace {

// Opens n connections once the folder flag exists (the test makes it when its process has run
// out of descriptors), prints n, then waits for the listener to close each one and prints how
// many it closed.
std::string FloodOnFlag(const std::string& address, uint16_t port, int n, const std::string& flag) {
    return "import os, socket, select, time\n"
           "print('ready')\n"
           "while not os.path.isdir('" + flag + "'):\n"
           "    time.sleep(0.05)\n"
           "n = " + std::to_string(n) + "\n"
           "socks = [socket.create_connection(('" + address + "', " + std::to_string(port) +
           "), timeout=10) for i in range(n)]\n"
           "print(n)\n"
           "closed = set()\n"
           "end = time.time() + 20\n"
           "while len(closed) < n and time.time() < end:\n"
           "    r, _, _ = select.select([s for s in socks if s not in closed], [], [], 1)\n"
           "    for s in r:\n"
           "        try:\n"
           "            d = s.recv(4096)\n"
           "        except ConnectionResetError:\n"
           "            d = b''\n"
           "        if not d:\n"
           "            closed.add(s)\n"
           "print(len(closed))\n"
           "time.sleep(120)\n";
}

// The process's CPU time (all threads) in milliseconds.
long long CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// Takes every descriptor the process may still open, up to a soft limit a little above those
// open now, and gives them (and the old limit) back at the end.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &mOld);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit low = mOld;
        low.rlim_cur = static_cast<rlim_t>(highest + 16);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd == -1)
                break;
            mFds.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : mFds)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &mOld);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit mOld{};
    std::vector<int> mFds;
};

}  // namespace

// A process out of descriptors: the listener takes and closes the pending connections with its
// reserve descriptor instead of spinning on a listening socket that stays readable, logs the
// failure once, uses next to no CPU time, and accepts normally once descriptors are free again.
TEST(SysSocketListener, OutOfDescriptorsTheListenerShedsConnectionsWithoutSpinning) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    testsupport::TempDir t;
    const std::string flag = t.Path() + "/go";
    hosts.near.RunOnThread([&] {
        LogCapture log;
        HeldListener<TestListener> l(new TestListener(kTcpPort, 0));
        ASSERT_TRUE(l->Listen(false));
        PyHelper flood(FloodOnFlag("198.18.2.1", kTcpPort, 30, flag), hosts.far.Name());
        {
            DescriptorsExhausted exhausted;
            ASSERT_EQ(mkdir(flag.c_str(), 0700), 0);  // no descriptor needed
            EXPECT_EQ(flood.ReadLine(), "30");
            EXPECT_EQ(flood.ReadLine(), "30");  // every connection closed by the listener
            // Quiet while nothing more comes: no spinning on the listening socket.
            const long long cpuBefore = CpuMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            EXPECT_LT(CpuMs() - cpuBefore, 500);
        }
        const int failures = log.Count(Log::ERR, "SocketListener::AcceptNewTcp: SocketListener failed on port 7100 "
                                                 "fd: [0-9]+, Error Msg: .* Errno: 24");
        EXPECT_GE(failures, 1);
        EXPECT_LE(failures, 2);
        EXPECT_EQ(l->handlers.load(), 0);

        // Descriptors free again: served as before.
        PyHelper probe(TcpProbe("198.18.2.1", kTcpPort), hosts.far.Name());
        EXPECT_EQ(probe.ReadLine(), "closed");
        EXPECT_EQ(l->handlers.load(), 1);
    });
}

namespace {

// A socket whose reads take a moment, as on a busy machine: a pool that wakes for its input
// finds it still being read on the pass right after.
class SlowReadingSocket : public TestSocket {
public:
    explicit SlowReadingSocket(bool pooled) : TestSocket(pooled, "TrickledSocket") {}
    void ReadSet(bool tcp, bool udp) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TestSocket::ReadSet(tcp, udp);
    }
};

// A listener whose sockets (pooled or on their own threads) time out after two silent seconds.
class ShortTimeoutListener : public SocketListener {
public:
    ShortTimeoutListener(uint16_t port, bool pooled) : SocketListener(port, 0), mPooled(pooled) {}
    ~ShortTimeoutListener() override {
        for (TestSocket* s : Sockets()) {
            s->CloseSocket();
            BaseThread::ReleaseInstance(s, "");
        }
    }
    Socket* GetNewHandler() override {
        auto* s = new SlowReadingSocket(mPooled);
        s->SetTcpTimeout(kTimeoutSecs);
        s->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mSockets.push_back(s);
        return s;
    }
    std::vector<TestSocket*> Sockets() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSockets;
    }
    static constexpr int kTimeoutSecs = 2;

private:
    bool mPooled;
    std::mutex mMutex;
    std::vector<TestSocket*> mSockets;
};

// Starts a frame that declares 30000 bytes and then sends one more byte every second, never
// completing it. Prints "closed" once the listener's side has closed the connection, "open"
// when it is still open after 40 s.
std::string TricklingClient(const std::string& address, uint16_t port) {
    return "import socket, time\n"
           "c = socket.create_connection(('" + address + "', " + std::to_string(port) + "), timeout=5)\n"
           "print(c.getsockname()[1])\n"
           "c.setblocking(False)\n"
           "def gone():\n"
           "    while True:\n"
           "        try:\n"
           "            d = c.recv(4096)\n"
           "        except BlockingIOError:\n"
           "            return False\n"
           "        except OSError:\n"
           "            return True\n"
           "        if not d:\n"
           "            return True\n"
           "try:\n"
           "    c.send(bytes.fromhex('30750000' '0000' '0b00') + b'x' * 100)\n"
           "    for i in range(40):\n"
           "        time.sleep(1)\n"
           "        if gone():\n"
           "            print('closed')\n"
           "            break\n"
           "        c.send(b'y')\n"
           "    else:\n"
           "        print('open')\n"
           "except OSError:\n"
           "    print('closed')\n"
           "time.sleep(60)\n";
}

}  // namespace

// A frame trickled a byte at a time (each byte making the socket readable, and so read, well
// before any check period ends) never completes; the connection is closed once its time-out
// has passed, for a pooled socket and for one on its own thread alike.
TEST(SysSocketListener, ATricklingFrameIsClosedAtTheTimeOut) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    msgtest::StaticSetUp();
    TwoHosts hosts;
    for (const bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "own thread");
        hosts.near.RunOnThread([&] {
            SocketLogCapture log;
            HeldListener<ShortTimeoutListener> l(new ShortTimeoutListener(kTcpPort, pooled));
            ASSERT_TRUE(l->Listen(false));
            PyHelper trickle(TricklingClient("198.18.2.1", kTcpPort), hosts.far.Name());
            EXPECT_EQ(trickle.ReadLine(), "closed");
            ASSERT_EQ(l->Sockets().size(), 1u);
            EXPECT_TRUE(l->Sockets()[0]->Texts().empty());
            EXPECT_TRUE(WaitFor([&] { return l->AcceptedConnections() == 0; }, 5000));
        });
    }
}
