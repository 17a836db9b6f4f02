// The stand-alone UDP socket: binding (chosen port, addresses, failures), the splitting of
// SendRaw, reads on a pool and on the socket's own thread, readiness without data, zero-length
// datagrams, the consumed health probe, the hand-over of the descriptor, and unbind/rebind
// around sleep. The peers are python3 processes, across a veth link between two namespaces
// where the test is about the wire.

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "IpDestination.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "PyHelper.h"
#include "SocketPool.h"
#include "StringMessage.h"
#include "TestUdpSocket.h"
#include "SocketTestSupport.h"
#include "TestSupport.h"
#include "UdpSocket.h"

namespace {

using namespace sockettest;

// A socket that records what reaches HandleRaw, counts the reads it is given, and consumes
// datagrams that start with "probe:" as the health-probe hook.
class RecordingUdp : public UdpSocket {
public:
    RecordingUdp(uint16_t& port, bool pooled, int family = AF_INET) : UdpSocket(port, pooled, family) {}

    void HandleRaw(Binary& datagram, const IpDestination& from) override {
        std::lock_guard<std::mutex> g(mMutex);
        mGot.emplace_back(std::string(reinterpret_cast<const char*>(datagram.GetData()) + Binary::kHeaderSize,
                                      datagram.GetDataSize()),
                          from);
    }
    void ReadSet(bool tcp, bool udp) override {
        ++readSets;
        UdpSocket::ReadSet(tcp, udp);
    }
    bool CheckNagios(const char* data, uint32_t length, const IpDestination&) override {
        if (length >= 6 && std::memcmp(data, "probe:", 6) == 0) {
            ++probes;
            return true;
        }
        return false;
    }
    std::vector<std::pair<std::string, IpDestination>> Got() {
        std::lock_guard<std::mutex> g(mMutex);
        return mGot;
    }
    size_t Count() { return Got().size(); }

    std::atomic<int> readSets{0};
    std::atomic<int> probes{0};

private:
    std::mutex mMutex;
    std::vector<std::pair<std::string, IpDestination>> mGot;
};

// Prints its port, then one line per datagram: "<length> <hex>".
const char* kReceiver = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 0))
print(s.getsockname()[1])
while True:
    d, a = s.recvfrom(65535)
    print(len(d), d.hex())
)";

// Sends each datagram of the list (hex texts) to address and port, a few ms apart, then "sent".
std::string Sender(const std::string& address, uint16_t port, const std::vector<std::string>& hexes) {
    std::string list;
    for (const auto& h : hexes)
        list += "'" + h + "',";
    return "import socket, time\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('0.0.0.0', 0))\n"
           "print(s.getsockname()[1])\n"
           "for h in [" + list + "]:\n"
           "    s.sendto(bytes.fromhex(h), ('" + address + "', " + std::to_string(port) + "))\n"
           "    time.sleep(0.002)\n"
           "print('sent')\n"
           "time.sleep(30)\n";
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Two namespaces joined by veth: the socket under test lives in "near" (198.18.1.1), the
// python3 peer in "far" (198.18.1.2).
struct TwoHosts {
    testsupport::NetNs near;
    testsupport::NetNs far;
    testsupport::Veth link{near, "198.18.1.1", far, "198.18.1.2"};
};

}  // namespace

TEST(UdpSocket, PortZeroIsChosenByTheSystemAndWrittenBack) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, true));
    ASSERT_NE(s->mUdpFd.load(), -1);
    EXPECT_NE(port, 0);
    EXPECT_EQ(s->GetBindPort(), port);
    EXPECT_EQ(BoundTo(s->mUdpFd.load()), std::make_pair(std::string("0.0.0.0"), port));
    {
        MutexLocker lock(&UdpSocket::mSocketListMutex);
        EXPECT_EQ(UdpSocket::mSocketList.count(s.get()), 1u);
    }
}

TEST(UdpSocket, IPv6BindsTheAnyAddressAndAGivenIPv4AddressIsUsed) {
    uint16_t port6 = 0;
    Held v6(new RecordingUdp(port6, true, AF_INET6));
    ASSERT_NE(v6->mUdpFd.load(), -1);
    EXPECT_EQ(BoundTo(v6->mUdpFd.load()), std::make_pair(std::string("::"), port6));

    uint16_t port4 = 0;
    Held v4(new RecordingUdp(port4, true));
    v4->PutBindAddr(Ip("127.0.0.1"));
    v4->Bind();  // the new address takes effect at the next bind, on the same port
    ASSERT_NE(v4->mUdpFd.load(), -1);
    EXPECT_EQ(BoundTo(v4->mUdpFd.load()), std::make_pair(std::string("127.0.0.1"), port4));
}

TEST(UdpSocket, AFailedBindLeavesNoDescriptorAndSendsFailSilently) {
    // A socket without SO_REUSEADDR holds the port.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    uint16_t port = BoundTo(holder).second;

    LogCapture log;
    Held s(new RecordingUdp(port, true));
    EXPECT_EQ(s->mUdpFd.load(), -1);
    EXPECT_EQ(log.Count(Log::ERR, "UdpSocket\\.cpp\\([0-9]+\\): udp-socket failed in bind call for port " +
                                      std::to_string(port) + " err\\(98\\): .+"),
              1);
    {
        MutexLocker lock(&UdpSocket::mSocketListMutex);
        EXPECT_EQ(UdpSocket::mSocketList.count(s.get()), 1u);  // registered all the same
    }
    const size_t before = log.Lines().size();
    EXPECT_FALSE(s->SendRaw("abc", 3, Udp("127.0.0.1", 9)));
    EXPECT_EQ(log.Lines().size(), before);
    close(holder);
}

TEST(UdpSocket, AnInvalidDestinationIsRefusedBeforeAnythingIsSent) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, true));
    LogCapture log;
    EXPECT_FALSE(s->SendRaw("abc", 3, Udp("0.0.0.0", 9)));
    EXPECT_EQ(log.Count(Log::ERR, "UdpSocket::SendRaw:: UdpSocket using invalid destination IP: 0\\.0\\.0\\.0"), 1);
    EXPECT_EQ(s->mUdpBytesWritten.load(), 0u);
    EXPECT_TRUE(s->SendRaw("", 0, Udp("0.0.0.0", 9)));  // nothing to send: true at once
}

TEST(UdpSocket, ElevenEmptyReadinessEventsPauseAndTheTwelfthLosesTheSocket) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, true));
    uint16_t otherPort = 0;
    Held other(new RecordingUdp(otherPort, true));
    Binary out;
    IpDestination from;
    const auto start = Clock::now();
    for (int i = 0; i < UdpSocket::kMaxEmptyReads; ++i)
        EXPECT_TRUE(s->Read(out, from)) << i;
    EXPECT_GE(MsSince(start), 11 * 50 - 20);
    // The count belongs to the socket: another socket's readiness is its own first.
    EXPECT_EQ(other->mEmptyReads.load(), 0);
    EXPECT_NE(s->mUdpFd.load(), -1);
    EXPECT_FALSE(s->Read(out, from));
    EXPECT_EQ(s->mUdpFd.load(), -1);
    EXPECT_NE(other->mUdpFd.load(), -1);
}

TEST(UdpSocket, ADatagramResetsTheEmptyCountAndAProbeDoesNotReachTheHandler) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, true));
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    Binary out;
    IpDestination from;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(s->Read(out, from));
    EXPECT_EQ(s->mEmptyReads.load(), 5);
    ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    ASSERT_TRUE(WaitFor([&] { int n = 0; ioctl(s->mUdpFd.load(), FIONREAD, &n); return n > 0; }, 2000));
    EXPECT_TRUE(s->Read(out, from));
    EXPECT_EQ(s->mEmptyReads.load(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.GetData()) + 8, out.GetDataSize()), "hello");
    EXPECT_EQ(from.GetIp().GetStr(), "127.0.0.1");
    EXPECT_EQ(from.mPort, BoundTo(sender).second);
    EXPECT_EQ(from.mProtocol, 17);
    EXPECT_EQ(s->mUdpBytesRead.load(), 5u);

    // Pooled: a probe is consumed by the hook, the next datagram reaches the handler.
    s->Start();
    ASSERT_EQ(sendto(sender, "probe:x", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 7);
    ASSERT_EQ(sendto(sender, "after", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    ASSERT_TRUE(WaitFor([&] { return s->Count() == 1; }, 3000));
    EXPECT_EQ(s->probes.load(), 1);
    EXPECT_EQ(s->Got()[0].first, "after");
    EXPECT_EQ(s->mUdpBytesRead.load(), 10u);  // the consumed probe is not counted
    close(sender);
}

TEST(UdpSocket, TheOwnThreadReadsAndStopsOnceItsDescriptorIsGone) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, false));
    s->mOwnThreadWaitSecs = 1;
    s->Start();
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "one", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3);
    ASSERT_TRUE(WaitFor([&] { return s->Count() == 1; }, 3000));
    EXPECT_EQ(s->Got()[0].first, "one");

    s->Unbind();
    EXPECT_TRUE(WaitFor([&] { return !BaseThread::IsRunning(s.get()); }, 4000));
    close(sender);
}

TEST(UdpSocket, TransferUdpFdHandsTheDescriptorOverAndThePoolLetsTheSocketGo) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, true));
    s->Start();
    SocketPool* pool = s->mPool.load();
    ASSERT_NE(pool, nullptr);
    const size_t before = pool->GetCount();
    const int fd = s->TransferUdpFd();
    ASSERT_NE(fd, -1);
    EXPECT_EQ(s->mUdpFd.load(), -1);
    pool->SignalSelect(1);  // a pass at once rather than at the pool's time-out
    EXPECT_TRUE(WaitFor([&] { return pool->GetCount() == before - 1; }, 3000));
    // The descriptor is the caller's and still bound to the port.
    EXPECT_EQ(BoundTo(fd).second, port);
    close(fd);
}

// --- On the wire, between two namespaces ---

TEST(SysUdpSocket, SendRawOf3000BytesLeavesAsThreeDatagrams) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    PyHelper peer(kReceiver, hosts.far.Name());
    const uint16_t peerPort = static_cast<uint16_t>(peer.Port());

    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 1);
    hosts.near.RunOnThread([&] {
        uint16_t port = 0;
        Held s(new RecordingUdp(port, true));
        ASSERT_EQ(s->GetMaxMsgSize(), 1252u);
        EXPECT_TRUE(s->SendRaw(data.data(), data.size(), Udp("198.18.1.2", peerPort)));
        EXPECT_EQ(s->mUdpBytesWritten.load(), 3000u);
    });
    // 1252 + 1252 + 496 bytes, consecutive pieces without framing of their own.
    EXPECT_EQ(peer.ReadLine(), "1252 " + Hex(data.substr(0, 1252)));
    EXPECT_EQ(peer.ReadLine(), "1252 " + Hex(data.substr(1252, 1252)));
    EXPECT_EQ(peer.ReadLine(), "496 " + Hex(data.substr(2504)));

    // A Binary's payload goes the same way, without its 8-byte header.
    hosts.near.RunOnThread([&] {
        uint16_t port = 0;
        Held s(new RecordingUdp(port, true));
        s->PuttMaxMsgSize(4);
        Binary block;
        block.WriteBytes(reinterpret_cast<const unsigned char*>("abcdef"), 6, false);
        EXPECT_TRUE(s->SendRaw(block, Udp("198.18.1.2", peerPort)));
    });
    EXPECT_EQ(peer.ReadLine(), "4 " + Hex("abcd"));
    EXPECT_EQ(peer.ReadLine(), "2 " + Hex("ef"));
}

TEST(SysUdpSocket, ABurstOfEmptyDatagramsLeavesThePooledSocketWorking) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    hosts.near.RunOnThread([&] {
        uint16_t port = 0;
        Held s(new RecordingUdp(port, true));
        s->Start();
        // Forty empty datagrams, then one with data.
        std::vector<std::string> burst(40, "");
        burst.push_back(Hex("still here"));
        PyHelper peer(Sender("198.18.1.1", port, burst), hosts.far.Name());
        const uint16_t peerPort = static_cast<uint16_t>(peer.Port());
        EXPECT_EQ(peer.ReadLine(), "sent");
        ASSERT_TRUE(WaitFor([&] { return s->Count() == 1; }, 5000));
        EXPECT_EQ(s->Got()[0].first, "still here");
        EXPECT_EQ(s->Got()[0].second.GetIp().GetStr(), "198.18.1.2");
        EXPECT_EQ(s->Got()[0].second.mPort, peerPort);
        EXPECT_NE(s->mUdpFd.load(), -1);
        // Each empty datagram was taken off the queue by one read: nothing left to spin on.
        EXPECT_LE(s->readSets.load(), 41 + 2);
        int pending = -1;
        ioctl(s->mUdpFd.load(), FIONREAD, &pending);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(s->mEmptyReads.load(), 0);
    });
}

TEST(SysUdpSocket, AfterUnbindAllAndRebindAPooledSocketReceivesOnTheSamePort) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    TwoHosts hosts;
    hosts.near.RunOnThread([&] {
        uint16_t port = 0;
        Held s(new RecordingUdp(port, true));
        s->Start();
        {
            PyHelper peer(Sender("198.18.1.1", port, {Hex("before")}), hosts.far.Name());
            ASSERT_TRUE(WaitFor([&] { return s->Count() == 1; }, 5000));
        }
        const int oldFd = s->mUdpFd.load();
        UdpSocket::UnbindAll();
        EXPECT_EQ(s->mUdpFd.load(), -1);
        // Asleep: a datagram to the port finds nobody.
        {
            PyHelper peer(Sender("198.18.1.1", port, {Hex("asleep")}), hosts.far.Name());
            EXPECT_EQ(peer.ReadLine(), "sent");
        }
        UdpSocket::Rebind();
        ASSERT_NE(s->mUdpFd.load(), -1);
        EXPECT_EQ(s->GetBindPort(), port);
        EXPECT_EQ(BoundTo(s->mUdpFd.load()).second, port);
        (void)oldFd;
        PyHelper peer(Sender("198.18.1.1", port, {Hex("after")}), hosts.far.Name());
        ASSERT_TRUE(WaitFor([&] { return s->Count() == 2; }, 5000));
        EXPECT_EQ(s->Got()[1].first, "after");

        // Unbound and bound again at once: the pool keeps the socket.
        UdpSocket::UnbindAll();
        UdpSocket::Rebind();
        PyHelper again(Sender("198.18.1.1", port, {Hex("quick")}), hosts.far.Name());
        ASSERT_TRUE(WaitFor([&] { return s->Count() == 3; }, 5000));
        EXPECT_EQ(s->Got()[2].first, "quick");
    });
}

TEST(UdpSocket, ReadIntoABufferDropsInvalidSourcesAndSendMessageKeepsToOneDatagram) {
    uint16_t port = 0;
    Held s(new RecordingUdp(port, true));
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const uint16_t peerPort = BoundTo(peer).second;

    // A text message: the payload of its packed block (15 bytes with the header) as one
    // datagram.
    StringMessage text;
    text.mText = "hi";
    EXPECT_EQ(s->SendMessage(text, Udp("127.0.0.1", peerPort)), 1);
    unsigned char got[64];
    ASSERT_EQ(recv(peer, got, sizeof(got), 0), 7);
    const std::vector<unsigned char> expected = {
        0x42, 0x00, 0x01, 0x0b,  // StringMessage, version 1.11
        0x68, 0x69, 0x00,        // "hi"
    };
    EXPECT_EQ(std::vector<unsigned char>(got, got + 7), expected);
    // A packed block of mMaxMsgSize bytes or more is not sent at all.
    s->PuttMaxMsgSize(15);
    EXPECT_EQ(s->SendMessage(text, Udp("127.0.0.1", peerPort)), 0);
    EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), -1);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buf[64];
    IpDestination from;
    ASSERT_EQ(sendto(peer, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3);
    ASSERT_TRUE(WaitFor([&] { int n = 0; ioctl(s->mUdpFd.load(), FIONREAD, &n); return n > 0; }, 2000));
    EXPECT_EQ(s->Read(buf, sizeof(buf), from), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(from.mPort, peerPort);
    // A policy that takes no source: the datagram is consumed and dropped.
    s->mAcceptAll = s->mAcceptLocal = s->mAcceptVpn = false;
    s->mValidSources.clear();
    ASSERT_EQ(sendto(peer, "def", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3);
    ASSERT_TRUE(WaitFor([&] { int n = 0; ioctl(s->mUdpFd.load(), FIONREAD, &n); return n > 0; }, 2000));
    EXPECT_EQ(s->Read(buf, sizeof(buf), from), 0);
    int pending = -1;
    ioctl(s->mUdpFd.load(), FIONREAD, &pending);
    EXPECT_EQ(pending, 0);
    close(peer);
}

TEST(UdpSocket, SetupAndBindSocketBindsLaterAndSetsBroadcastWhenAsked) {
    class Broadcasting : public UdpSocket {
    public:
        Broadcasting() : UdpSocket(false, true) { mBroadcast = true; }
        void HandleRaw(Binary&, const IpDestination&) override {}
    };
    auto* s = new Broadcasting();
    s->GetInstance();
    EXPECT_EQ(s->mUdpFd.load(), -1);
    {
        MutexLocker lock(&UdpSocket::mSocketListMutex);
        EXPECT_EQ(UdpSocket::mSocketList.count(s), 0u);  // not bound, not registered
    }
    EXPECT_TRUE(s->SetupAndBindSocket());
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(s->mUdpFd.load(), SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1);
    EXPECT_NE(s->GetBindPort(), 0);
    {
        MutexLocker lock(&UdpSocket::mSocketListMutex);
        EXPECT_EQ(UdpSocket::mSocketList.count(s), 1u);
    }
    s->CloseSocket();
    BaseThread::ReleaseInstance(s, "");
}

TEST(UdpSocket, TheTestSocketCountsWhatItGetsAndStreamsBackToItsFirstSender) {
    uint16_t port = 0;
    auto* s = new TestUdpSocket(port, true, AF_INET);
    s->GetInstance();
    s->Start();
    const uint64_t before = TestUdpSocket::mBytesReceived.load();
    // Sends one 7-byte datagram, then prints the sizes of the first five it gets back.
    PyHelper peer("import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.settimeout(5)\n"
                  "s.sendto(b'start!!', ('127.0.0.1', " + std::to_string(port) + "))\n"
                  "print(' '.join(str(len(s.recvfrom(4096)[0])) for _ in range(5)))\n"
                  "import time; time.sleep(30)\n");
    EXPECT_EQ(peer.FirstLine(), "1100 1100 1100 1100 1100");
    EXPECT_EQ(TestUdpSocket::mBytesReceived.load() - before, 7u);
    // Closing the socket ends the answering thread: its next send fails.
    s->CloseSocket();
    BaseThread::ReleaseInstance(s, "");
    EXPECT_TRUE(WaitFor([] {
        MutexLocker lock(&BaseThread::runningThreadsMutex);
        for (BaseThread* t : BaseThread::runningThreads)
            if (t->GetMyClassName() == "SendBack")
                return false;
        return true;
    }, 3000));
}
