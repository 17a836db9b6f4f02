// Message sockets between two processes in two network namespaces joined by a veth link:
//
//   ns A (client process)                     ns B (server process)
//   198.18.7.1  ---------------- veth ----------------  198.18.7.2
//   TCP client  ------------------------------------->  listener :7411, adopted socket
//   UDP :7413   <------------------------------------>  UDP :7412
//
// The server echoes every text on the transport it came on; at the end the client sends a block
// of an unregistered message type, and the server closes the link and blocks the client's
// address.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "MessageTestSupport.h"
#include "MutexLocker.h"
#include "SocketListener.h"
#include "SocketTestSupport.h"
#include "TestSupport.h"

using namespace sockettest;

namespace {

constexpr const char* kClientAddr = "198.18.7.1";
constexpr const char* kServerAddr = "198.18.7.2";
constexpr uint16_t kTcpPort = 7411;
constexpr uint16_t kServerUdpPort = 7412;
constexpr uint16_t kClientUdpPort = 7413;
constexpr int kMessages = 20;

// Echoes every text back, prefixed with "echo:", on the transport it came on. The sockets of
// both processes run their own threads: a forked process has none of its parent's workers.
class EchoSocket : public TestSocket {
public:
    EchoSocket() : TestSocket(false, "EchoSocket") {}
    void HandleMessage(BaseMessage* msg, bool tcp) override {
        if (auto* s = dynamic_cast<StringMessage*>(msg))
            SendMessage(Text("echo:" + s->mText), tcp ? TRANSPORT_TCP : TRANSPORT_UDP);
        TestSocket::HandleMessage(msg, tcp);
    }
};

tav::IPAddr Addr(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

int RunServer(int readyFd) {
    msgtest::StaticSetUp();
    Listener listener(kServerAddr, kTcpPort);
    if (listener.port != kTcpPort) return 10;
    const char one = 1;
    if (::write(readyFd, &one, 1) != 1) return 11;
    sockaddr_in peer{};
    const int fd = listener.Accept(peer);
    if (fd < 0) return 12;
    auto* s = new EchoSocket();
    s->GetInstance();
    if (!s->SetTcpSocket(fd, reinterpret_cast<sockaddr*>(&peer))) return 13;
    s->Start();
    // The UDP side is paired once the connection has formed (pairing makes the socket dial
    // out, so it would otherwise skip the accepted connection's opening); the client hears of
    // it over TCP before it sends on UDP.
    if (!WaitFor([&] { return s->mTcpBytesWritten.load() != 0; }, 5000)) return 19;  // its KeepAlive
    uint16_t port = kServerUdpPort;
    const tav::IPAddr client = Addr(kClientAddr);
    if (!s->OpenUdpSocket(port, &client, kClientUdpPort, false)) return 14;
    if (!s->SendMessage(Text("udp-ready"), Socket::TRANSPORT_TCP)) return 9;
    // The client's last block is of no registered type: the link goes and the client's address
    // is blocked for 10 s.
    if (!WaitFor([&] { return s->mLost.load(); }, 30000)) return 15;
    if (s->Texts().size() != 2 * kMessages + 1) {
        std::fprintf(stderr, "server got %zu texts\n", s->Texts().size());
        return 16;
    }
    MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
    auto it = SocketListener::mBlockedAddresses.find(client);
    if (it == SocketListener::mBlockedAddresses.end()) return 17;
    const long long left = it->second.mBlockUntil.mSeconds - TimeClass(0).mSeconds;
    if (left < 8 || left > 11) return 18;
    return 0;
}

int RunClient(int readyFd) {
    msgtest::StaticSetUp();
    pollfd p{readyFd, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) != 1 || ::read(readyFd, &c, 1) != 1) return 20;
    auto* s = new TestSocket(false, "ClientSocket");
    s->GetInstance();
    if (!s->Connect(Addr(kServerAddr), kTcpPort, kClientUdpPort, kServerUdpPort)) return 21;
    if (!WaitFor([&] { return s->Texts().size() == 1; }, 10000)) return 22;
    if (s->mRemoteSeed.load() == 0 || s->Texts()[0] != "udp-ready") return 35;
    s->mMaxUdpPayload = 1200;
    // The first UDP message alone: its echo shows the path works both ways.
    if (!s->SendMessage(Text("u0"), Socket::TRANSPORT_UDP)) return 23;
    if (!WaitFor([&] { return s->Texts().size() == 2; }, 5000)) return 24;
    for (int i = 0; i < kMessages; ++i) {
        if (!s->SendMessage(Text("t" + std::to_string(i)), Socket::TRANSPORT_TCP)) return 25;
        if (i > 0 && !s->SendMessage(Text("u" + std::to_string(i)), Socket::TRANSPORT_UDP)) return 26;
    }
    // A block of 2000 bytes and more over UDP: two datagrams of at most 1200 bytes (the
    // receiver takes frames of up to 2500 buffered bytes).
    const std::string big(2000, 'b');
    if (!s->SendMessage(Text(big), Socket::TRANSPORT_UDP)) return 27;
    if (!WaitFor([&] { return s->Texts().size() == 2 * kMessages + 2; }, 10000)) {
        std::fprintf(stderr, "client got %zu echoes\n", s->Texts().size());
        return 28;
    }
    std::vector<std::string> tcp, udp;
    for (const auto& r : s->Messages()) {
        if (r.type != mtype::StringMessage || r.text == "udp-ready") continue;
        (r.tcp ? tcp : udp).push_back(r.text);
    }
    for (int i = 0; i < kMessages; ++i) {
        if (tcp.at(i) != "echo:t" + std::to_string(i)) return 29;
        if (udp.at(i) != "echo:u" + std::to_string(i)) return 30;
    }
    if (udp.at(kMessages) != "echo:" + big) return 31;
    if (s->mUdpBytesRead.load() < 2000 || s->mUdpBytesWritten.load() < 2000) return 32;
    // A block of type 0x1234, which nobody registered.
    const unsigned char unknown[] = {0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x34, 0x12, 0x01, 0x0b};
    if (!s->SendTcpRaw(reinterpret_cast<const char*>(unknown), sizeof unknown)) return 33;
    // The server closes; without reconnect the client is lost.
    if (!WaitFor([&] { return s->mLost.load(); }, 10000)) return 34;
    return 0;
}

}  // namespace

TEST(SysSocket, TcpAndPairedUdpBetweenTwoProcessesInTwoNamespaces) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs nsA;
    testsupport::NetNs nsB;
    testsupport::Veth link(nsA, std::string(kClientAddr), nsB, std::string(kServerAddr));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int serverRc = -1;
    int clientRc = -1;
    std::thread server([&] {
        serverRc = nsB.ForkIn([&] {
            ::close(ready[0]);
            return RunServer(ready[1]);
        });
    });
    std::thread client([&] {
        clientRc = nsA.ForkIn([&] {
            ::close(ready[1]);
            return RunClient(ready[0]);
        });
    });
    server.join();
    client.join();
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(serverRc, 0);
    EXPECT_EQ(clientRc, 0);
}
