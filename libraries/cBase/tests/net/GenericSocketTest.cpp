// The blocking one-shot TCP and UDP helpers against python3 peers on the loopback interface,
// and, inside a network namespace, against an address that never answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "BaseMessage.h"
#include "Disconnect.h"
#include "GenericTcp.h"
#include "GenericUdp.h"
#include "IpDestination.h"
#include "LogCapture.h"
#include "MessageTestSupport.h"
#include "PyHelper.h"
#include "SilentAddress.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

tav::IPAddr Loopback() {
    tav::IPAddr a;
    a.Put("127.0.0.1");
    return a;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

uint16_t UnusedTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Accepts one connection and writes the given hex bytes to it; then either closes at once
// (closeAfterSend) or prints what it received (hex) once the client closes.
std::string TcpPeer(const std::string& replyHex, bool closeAfterSend = false) {
    return "import socket,sys\n"
           "s=socket.socket()\n"
           "s.bind(('127.0.0.1',0))\n"
           "s.listen(1)\n"
           "print(s.getsockname()[1])\n"
           "c,_=s.accept()\n"
           "c.sendall(bytes.fromhex('" + replyHex + "'))\n" +
           (closeAfterSend ? "c.close()\nsys.exit(0)\n" : "") +
           "data=b''\n"
           "while True:\n"
           "    d=c.recv(4096)\n"
           "    if not d: break\n"
           "    data+=d\n"
           "print('<'+data.hex()+'>')\n";
}

// Answers every datagram 40 00 01 0b (an echo request's message header) with 41 00 01 0b (an
// echo reply's) and ignores anything else.
const char* kUdpEcho = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1])
while True:
    d, a = s.recvfrom(4096)
    if d == bytes.fromhex('4000010b'):
        s.sendto(bytes.fromhex('4100010b'), a)
)";

}  // namespace

TEST(GenericTcp, CheckAccessToAListenerAndToAClosedPort) {
    PyHelper peer(TcpPeer(""));
    EXPECT_TRUE(GenericTcp::CheckAccess(Loopback(), static_cast<uint16_t>(peer.Port()), 1000));
    EXPECT_EQ(peer.ReadLine(), "<>");

    const uint16_t closed = UnusedTcpPort();
    LogCapture log;
    EXPECT_FALSE(GenericTcp::CheckAccess(Loopback(), closed, 1000));
    EXPECT_EQ(log.Count(Log::ERR, "GenericTcp::Connect connect failed [0-9]+, " + std::to_string(closed)), 1);
}

TEST(GenericTcp, ConnectByNameSendAndReceiveAMessage) {
    msgtest::StaticSetUp();
    // The peer sends one packed Disconnect block:
    //   0c000000 length 12 | 0000 flags | 0b00 version 11 | 5e00 type 94 | 01 major | 0b minor
    PyHelper peer(TcpPeer("0c00000000000b005e00010b"));
    const int fd = GenericTcp::CreateSocketFd();
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(GenericTcp::Connect(fd, "127.0.0.1", static_cast<uint16_t>(peer.Port()), 0));

    Disconnect bye;
    EXPECT_TRUE(GenericTcp::SendMessage(fd, bye));

    BaseMessage* m = nullptr;
    bool closed = false;
    timeval t{2, 0};
    ASSERT_TRUE(GenericTcp::RecvMessage(fd, m, closed, &t));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetType(), mtype::Disconnect);
    EXPECT_FALSE(closed);
    delete m;
    GenericTcp::CloseFd(fd);
    EXPECT_EQ(peer.ReadLine(), "<0c00000000000b005e00010b>");
}

TEST(GenericTcp, RecvMessageRefusesHostileHeaders) {
    struct Case {
        const char* name;
        const char* bytes;   // what the peer sends, hex
        bool closed;         // whether the peer's close is seen
    } cases[] = {
        // 0c080000: a block of 2060 bytes, payload 2052 > 2044.
        {"payload over the limit", "0c08000000000b00", false},
        // 04000000: a length shorter than the header itself.
        {"length below the header", "0400000000000b00", false},
        // A header that announces 12 bytes, then the peer closes after 2.
        {"payload cut short", "0c00000000000b005e00", true},
        // Three bytes of header, then the close.
        {"header cut short", "0c0000", true},
    };
    for (const auto& tc : cases) {
        PyHelper peer(TcpPeer(tc.bytes, tc.closed));
        const int fd = GenericTcp::CreateSocketFd();
        ASSERT_TRUE(GenericTcp::Connect(fd, Loopback(), static_cast<uint16_t>(peer.Port()), 1000));
        BaseMessage* m = nullptr;
        bool closed = false;
        timeval t{2, 0};
        LogCapture log;
        EXPECT_FALSE(GenericTcp::RecvMessage(fd, m, closed, &t)) << tc.name;
        EXPECT_EQ(m, nullptr) << tc.name;
        EXPECT_EQ(closed, tc.closed) << tc.name;
        if (!tc.closed) {
            EXPECT_EQ(log.Count(Log::ERR, "GenericTcp::RecvMessage adjsize > 2044 -?[0-9]+, 0x[0-9a-f]{8}"), 1)
                << tc.name;
        }
        GenericTcp::CloseFd(fd);
    }
}

TEST(GenericTcp, RecvExactlyNBytesStopsAtTheTimeOutWithoutClosing) {
    PyHelper peer(TcpPeer("0102"));
    const int fd = GenericTcp::CreateSocketFd();
    ASSERT_TRUE(GenericTcp::Connect(fd, Loopback(), static_cast<uint16_t>(peer.Port()), 1000));
    char buf[4];
    bool closed = false;
    timeval t{0, 300000};
    const auto start = Clock::now();
    EXPECT_FALSE(GenericTcp::RecvExactlyNBytes(fd, buf, 4, closed, &t));
    EXPECT_GE(MsSince(start), 250);
    EXPECT_FALSE(closed);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
    GenericTcp::CloseFd(fd);
}

TEST(SysGenericTcp, ConnectToASilentAddressGivesUpAtItsTimeOut) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    SilentAddress far;
    far.Near().RunOnThread([] {
        tav::IPAddr silent;
        silent.Put(SilentAddress::kSilentAddress);
        const auto start = Clock::now();
        EXPECT_FALSE(GenericTcp::CheckAccess(silent, 443, 700));
        EXPECT_GE(MsSince(start), 650);
        EXPECT_LT(MsSince(start), 3000);
    });
}

TEST(GenericUdp, BindReportsAPortAndRecvDataTimesOut) {
    const int fd = GenericUdp::CreateSocketFd();
    ASSERT_NE(fd, -1);
    const uint16_t port = GenericUdp::Bind(fd, true);
    EXPECT_NE(port, 0);
    char buf[64];
    const auto start = Clock::now();
    EXPECT_EQ(GenericUdp::RecvData(fd, buf, sizeof(buf), 0, 300), 0);
    EXPECT_GE(MsSince(start), 250);

    // A datagram that is there is returned with its length.
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    EXPECT_EQ(GenericUdp::RecvData(fd, buf, sizeof(buf), 0, 1000), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    close(sender);

    // A second bind of the same socket fails and reports 0.
    LogCapture log;
    EXPECT_EQ(GenericUdp::Bind(fd, false), 0);
    EXPECT_EQ(log.Count(Log::ERR, "GenericUdp::Bind Could not bind [0-9]+"), 1);
    GenericUdp::CloseFd(fd);
}

TEST(GenericUdp, CheckAccessExchangesEchoMessages) {
    msgtest::StaticSetUp();
    PyHelper echo(kUdpEcho);
    EXPECT_TRUE(GenericUdp::CheckAccess(Loopback(), static_cast<uint16_t>(echo.Port()), 2000));

    // A port where nothing answers: false after the wait.
    const int fd = GenericUdp::CreateSocketFd();
    const uint16_t quiet = GenericUdp::Bind(fd, true);
    EXPECT_FALSE(GenericUdp::CheckAccess(Loopback(), quiet, 300));
    GenericUdp::CloseFd(fd);
}
