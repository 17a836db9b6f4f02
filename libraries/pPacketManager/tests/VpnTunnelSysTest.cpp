// Two devices joined by a VPN link, each a process of its own in its own network, IPC, PID and
// mount namespaces, joined by a veth: a real tunnel device each side, the packet interceptor
// and its tunnel table over it, the link between them. `ping` on each device reaches the other
// through the tunnel.
//
//   ns A: utun 100.72.0.1 peer 100.72.0.2, veth 198.18.0.1   alice dials (VPN_CLIENT)
//   ns B: utun 100.72.0.2 peer 100.72.0.1, veth 198.18.0.2   bob's listener accepts
//
// The devices meet through files in a folder of the test: bob says when he listens, each says
// when its tunnel is up and when its traffic is done, and neither ends its link before both are.
// The traffic is one of: pings each way; iperf3 (TCP and UDP, each way) from alice to bob's
// server; pings of 1400-byte packets, which reach the far device's TUN as two fragments each
// (the interceptor splits them for the device) and are put back together by its kernel; or none,
// while the test kills alice's process with SIGKILL and bob's side watches its link go; or
// numbered UDP datagrams, one alone and then bursts, that bob's echo program checks and sends
// back and alice checks again, after which alice closes her link; or pings that bob answers
// with no read loop of his interceptor running, so that his answers leave only through his
// link's thread, which reads the device right after it has written the requests.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "BasePacketIntercept.h"
#include "InterceptTunnelTable.h"
#include "InterceptTestSupport.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "MutexLocker.h"
#include "PacketIntercept.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "TunDevice.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkTestBed.h"
#include "VpnTunnelTable.h"

namespace {

using testsupport::WaitFor;

constexpr std::uint16_t kPort = 17770;
constexpr std::uint16_t kUdpPort = 17780;
constexpr std::uint16_t kAliceUdpPort = 17790;
constexpr std::uint16_t kIperfPort = 5201;
constexpr std::uint16_t kEchoPort = 7007;
constexpr int kLinkWaitMs = 60000;
constexpr int kPeerWaitMs = 120000;

enum class Traffic { Ping, Iperf, BigPing, PeerKilled, Echoes, PingNoReadLoop };

struct Side {
    bool dialler = false;
    std::string me;            // name of the side's flag files
    std::string other;
    std::string tunAddress;    // the side's private address
    std::string peerAddress;   // the other side's private address
    bool dropUdp = false;      // UDP over the veth dropped in this side's namespace
    std::string flags;         // the folder of the flag files
    Traffic traffic = Traffic::Ping;
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool TunnelUp(const std::string& remote) {
    tav::IPAddr address;
    address.Put(remote);
    const std::uint32_t key = BasePacketIntercept::KeyOf(address);
    BasePacketIntercept::vpnMapMutex.ReadLock();
    const bool up = BasePacketIntercept::vpnMap.count(key) != 0;
    BasePacketIntercept::vpnMapMutex.ReadUnlock();
    return up;
}

bool Quiescent(const std::string& remote) {
    tav::IPAddr address;
    address.Put(remote);
    MutexLocker lock(&BasePacketIntercept::quiescentMutex);
    return BasePacketIntercept::quiescentMap.count(BasePacketIntercept::KeyOf(address)) != 0;
}

// A counter of the "Ip:" line of /proc/net/snmp of this process's network namespace.
long long IpCounter(const std::string& name) {
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Ip:", 0) != 0) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string key;
        std::string value;
        while (n >> key && v >> value)
            if (key == name) return std::stoll(value);
    }
    return -1;
}

// One iperf3 run against the peer's server: the bytes its receiving end counted (-1: it failed).
long long IperfReceived(const std::string& server, const std::string& options) {
    const testsupport::CmdResult run = testsupport::Shell(
        "iperf3 -c " + server + " -p " + std::to_string(kIperfPort) + " --connect-timeout 10000 -t 2 -J " + options +
        " | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"end\"][\"sum_received\"][\"bytes\"])'");
    if (run.status != 0) {
        std::fprintf(stderr, "iperf3 %s: %s\n", options.c_str(), run.output.c_str());
        return -1;
    }
    return std::atoll(run.output.c_str());
}

// Datagram number n: its number (4 bytes, big-endian), then bytes that depend on n and their
// place, 16 to 1200 bytes in all, so that a datagram cut, joined, mixed up or out of place is
// seen. Bob's program takes the lone one and kEchoRounds x kEchoBurst more in order and sends
// each one back as it is; alice's sends one alone and waits for it, then bursts of kEchoBurst
// back to back, each burst's echoes taken in order before the next. A burst stays within the
// device's transmit queue (kTunTxQueueLengthOffloads frames), which drops what overflows it
// while its reader is not running.
constexpr const char* kEchoCommon = R"(
import socket, struct, sys
def datagram(n):
    size = 16 + (n * 389) % 1185
    return struct.pack(">I", n) + bytes((n * 7 + i) & 0xff for i in range(size - 4))
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE: a burst is never dropped here
    s.settimeout(20)
    return s
)";
constexpr int kEchoBurst = 32;
constexpr int kEchoRounds = 16;

std::string EchoServer(const std::string& address, const std::string& done) {
    return std::string("python3 -c '") + kEchoCommon + R"(
s = udp(); s.bind((")" + address + R"(", )" + std::to_string(kEchoPort) + R"())
s.settimeout(None)
open(")" + done + R"(.bound", "w").write("1\n")
for n in range(1 + )" + std::to_string(kEchoRounds * kEchoBurst) + R"():
    data, peer = s.recvfrom(2048)
    if data != datagram(n): sys.exit("bob: datagram %d is not the one expected" % n)
    s.sendto(data, peer)
open(")" + done + R"(", "w").write("1\n")
' >)" + done + ".log 2>&1 &";
}

std::string EchoClient(const std::string& peer) {
    return std::string("python3 -c '") + kEchoCommon + R"(
s = udp(); s.connect((")" + peer + R"(", )" + std::to_string(kEchoPort) + R"())
s.send(datagram(0))
if s.recv(2048) != datagram(0): sys.exit("alice: the lone datagram came back changed")
n = 1
for r in range()" + std::to_string(kEchoRounds) + R"():
    for i in range()" + std::to_string(kEchoBurst) + R"():
        s.send(datagram(n + i))
    for i in range()" + std::to_string(kEchoBurst) + R"():
        try: got = s.recv(2048)
        except socket.timeout: sys.exit("alice: no echo %d" % (n + i))
        if got != datagram(n + i): sys.exit("alice: echo %d is not the one expected" % (n + i))
    n += )" + std::to_string(kEchoBurst) + R"(
print("echoed", n)
' 2>&1)";
}

// One device: its tunnel device, interceptor and link; 0 when its traffic got through.
int RunSide(const Side& side) {
    Touch(side.flags + "/" + side.me + ".forked");
    std::string tun;
    int error = 0;
    const int fd = platform::OpenTunDevice(tun, error);
    SIDE_CHECK(fd >= 0);
    // Full-sized TCP segments of a 1500-byte device would meet the read loop's purge; the
    // bulk transfer runs at the device's own MTU.
    const std::string mtu = side.traffic == Traffic::Iperf ? "1280" : "1500";
    SIDE_CHECK(testsupport::Shell("ip addr add " + side.tunAddress + " peer " + side.peerAddress + " dev " + tun +
                                  " && ip link set " + tun + " mtu " + mtu + " up")
                   .status == 0);
    if (side.dropUdp) {
        SIDE_CHECK(testsupport::Shell("nft add table inet tavt && "
                                      "nft add chain inet tavt in '{ type filter hook input priority 0; }' && "
                                      "nft add chain inet tavt out '{ type filter hook output priority 0; }' && "
                                      "nft add rule inet tavt in ip saddr 198.18.0.0/15 meta l4proto udp drop && "
                                      "nft add rule inet tavt out ip daddr 198.18.0.0/15 meta l4proto udp drop")
                       .status == 0);
    }

    // The interceptor, the table and the handshake stand-in stay until the process ends: the
    // links' tasks may still reach them while the side returns.
    auto* intercept = new PacketIntercept(fd);
    BasePacketIntercept::gInstance = intercept;
    VpnTunnelTable::Set(new InterceptTunnelTable());
    intercept->Init();
    // The read loop ends before the side returns, whatever happens from here on.
    std::optional<intercepttest::ReadLoop> readLoop;
    if (side.traffic != Traffic::PingNoReadLoop || side.dialler) readLoop.emplace(intercept);

    auto* handshake = new vpntest::FakeHandshake();
    VpnLinkParams bobLink = vpntest::BobLink();
    // The iperf3 server's port is open to the peer, as a gateway service would open it.
    if (side.traffic == Traffic::Iperf) {
        bobLink.PutAllowedTcpPorts({kIperfPort, kIperfPort});
        bobLink.PutAllowedUdpPorts({kIperfPort, kIperfPort});
    }
    if (side.traffic == Traffic::Echoes) bobLink.PutAllowedUdpPorts({kEchoPort, kEchoPort});
    handshake->Pending(bobLink);
    VpnHandshakeLinks::Set(handshake);
    std::unique_ptr<vpntest::HeldListener> listener;
    std::unique_ptr<vpntest::HeldLink> held;
    VpnSocket* link = nullptr;
    if (side.dialler) {
        SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".listening"); }, kPeerWaitMs));
        held = std::make_unique<vpntest::HeldLink>(vpntest::Dialler(vpntest::AliceLink()));
        link = held->socket;
        SIDE_CHECK(link->Connect(vpntest::Ip("198.18.0.2"), kPort, kAliceUdpPort, kUdpPort));
    } else {
        listener = std::make_unique<vpntest::HeldListener>(new vpntest::TestVpnListener(kPort, kUdpPort));
        SIDE_CHECK((*listener)->Listen(false));
        Touch(side.flags + "/" + side.me + ".listening");
        SIDE_CHECK(WaitFor([&] { return (*listener)->First() != nullptr; }, kLinkWaitMs));
        link = (*listener)->First();
    }
    SIDE_CHECK(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, kLinkWaitMs));
    // The link offered itself to the table; the update loop builds its tunnel.
    SIDE_CHECK(WaitFor([&] { return TunnelUp(side.peerAddress); }, kLinkWaitMs));
    if (!side.dropUdp && side.dialler)
        SIDE_CHECK(WaitFor([&] { return link->UdpConfirmed() && link->UdpIsValid(); }, kLinkWaitMs));
    if (side.traffic == Traffic::Iperf && !side.dialler)
        SIDE_CHECK(testsupport::Shell("iperf3 -s -D -p " + std::to_string(kIperfPort) + " -B " + side.tunAddress).status ==
                   0);
    const std::string echoed = side.flags + "/bob.echoed";
    if (side.traffic == Traffic::Echoes && !side.dialler)
    {
        SIDE_CHECK(testsupport::Shell(EchoServer(side.tunAddress, echoed)).status == 0);
        SIDE_CHECK(WaitFor([&] { return Exists(echoed + ".bound"); }, kPeerWaitMs));
    }
    Touch(side.flags + "/" + side.me + ".ready");
    SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".ready"); }, kPeerWaitMs));

    switch (side.traffic) {
        case Traffic::Ping:
        case Traffic::PingNoReadLoop: break;
        case Traffic::Echoes: {
            if (side.dialler) {
                const std::uint64_t udpWrittenBefore = link->mUdpBytesWritten.load();
                const testsupport::CmdResult echo = testsupport::Shell(EchoClient(side.peerAddress));
                if (echo.status != 0) {
                    std::fprintf(stderr, "alice: %s\n", echo.output.c_str());
                    Touch(side.flags + "/" + side.me + ".done");
                }
                SIDE_CHECK(echo.status == 0);
                SIDE_CHECK(link->mUdpBytesWritten.load() > udpWrittenBefore);
                SIDE_CHECK(link->GetState() == SslSocket::SSL_SOCKET_READY);
                // Every echo came back before the close; once the link is closed and out of the
                // table, nothing of it is held anywhere but here (no datagram, no reference
                // waiting in a batch).
                link->CloseSocket();
                SIDE_CHECK(WaitFor([&] { return !TunnelUp(side.peerAddress); }, kLinkWaitMs));
                SIDE_CHECK(WaitFor([&] { return !BaseThread::IsRunning(link); }, kLinkWaitMs));
                SIDE_CHECK(WaitFor([&] { return link->GetRefCount() == 1; }, kLinkWaitMs));
                SIDE_CHECK(link->tcpSockfd.load() == -1 && link->udpSockfd.load() == -1);
            } else {
                // Bob's program saw every datagram in order; his link ends with alice's close.
                if (!WaitFor([&] { return Exists(echoed) || Exists(side.flags + "/alice.done"); }, kPeerWaitMs) ||
                    !Exists(echoed)) {
                    std::fprintf(stderr, "bob: %s\n", testsupport::Shell("cat " + echoed + ".log").output.c_str());
                    return 1;
                }
                SIDE_CHECK(WaitFor([&] { return link->Closed() && !TunnelUp(side.peerAddress); }, kPeerWaitMs));
            }
            Touch(side.flags + "/" + side.me + ".done");
            SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".done"); }, kPeerWaitMs));
            return 0;
        }
        case Traffic::Iperf: {
            if (side.dialler) {
                // TCP and UDP, to bob and (reversed) from bob; only that data arrived is checked.
                for (const char* options : {"", "-R", "-u -b 20M", "-u -b 20M -R"}) {
                    const long long received = IperfReceived(side.peerAddress, options);
                    if (received <= 0) std::fprintf(stderr, "iperf3 %s received %lld\n", options, received);
                    SIDE_CHECK(received > 0);
                }
            } else {
                SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".done"); }, kPeerWaitMs));
            }
            SIDE_CHECK(link->GetState() == SslSocket::SSL_SOCKET_READY);
            SIDE_CHECK(!link->Closed());
            SIDE_CHECK(TunnelUp(side.peerAddress));
            Touch(side.flags + "/" + side.me + ".done");
            SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".done"); }, kPeerWaitMs));
            return 0;
        }
        case Traffic::BigPing: {
            // 1372 bytes of data: 1400-byte packets, more than the device takes in one piece.
            const long long reassembledBefore = IpCounter("ReasmOKs");
            const long long fragmentsBefore = IpCounter("ReasmReqds");
            const testsupport::CmdResult ping =
                testsupport::Shell("ping -M dont -s 1372 -c 5 -i 0.3 -W 5 " + side.peerAddress);
            if (ping.status != 0) std::fprintf(stderr, "%s: %s\n", side.me.c_str(), ping.output.c_str());
            const bool linkStayed = link->GetState() == SslSocket::SSL_SOCKET_READY;
            Touch(side.flags + "/" + side.me + ".done");
            SIDE_CHECK(linkStayed);
            SIDE_CHECK(ping.status == 0);
            SIDE_CHECK(ping.output.find(" 0% packet loss") != std::string::npos);
            // Every echo reply (at least) came as two fragments and was put back together here.
            SIDE_CHECK(IpCounter("ReasmOKs") - reassembledBefore >= 5);
            SIDE_CHECK(IpCounter("ReasmReqds") - fragmentsBefore >= 10);
            SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".done"); }, kPeerWaitMs));
            return 0;
        }
        case Traffic::PeerKilled: {
            // Alice waits to be killed; bob's link ends and its tunnel leaves the table.
            if (side.dialler) {
                WaitFor([] { return false; }, kPeerWaitMs);
                return 1;
            }
            SIDE_CHECK(WaitFor([&] { return link->Closed() && !TunnelUp(side.peerAddress); }, kPeerWaitMs));
            // The tunnel waits, quiescent, for traffic that would bring the link back.
            SIDE_CHECK(WaitFor([&] { return Quiescent(side.peerAddress); }, kLinkWaitMs));
            SIDE_CHECK(WaitFor([&] { return !BaseThread::IsRunning(link); }, kLinkWaitMs));
            SIDE_CHECK(link->tcpSockfd.load() == -1 && link->udpSockfd.load() == -1);
            Touch(side.flags + "/" + side.me + ".done");
            return 0;
        }
    }

    const std::uint64_t udpReadBefore = link->mUdpBytesRead.load();
    const std::uint64_t udpWrittenBefore = link->mUdpBytesWritten.load();
    // Without his read loop bob's device is read only after his link's writes: he sends nothing
    // of his own.
    if (side.traffic == Traffic::PingNoReadLoop && !side.dialler) {
        Touch(side.flags + "/" + side.me + ".done");
        SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".done"); }, kPeerWaitMs));
        SIDE_CHECK(link->mUdpBytesWritten.load() > udpWrittenBefore);
        return 0;
    }
    const testsupport::CmdResult ping = testsupport::Shell("ping -c 5 -i 0.3 -W 5 " + side.peerAddress);
    if (ping.status != 0) std::fprintf(stderr, "%s: %s\n", side.me.c_str(), ping.output.c_str());
    // Checked before the other side may end the link.
    const bool linkStayed = link->GetState() == SslSocket::SSL_SOCKET_READY;
    Touch(side.flags + "/" + side.me + ".done");
    SIDE_CHECK(linkStayed);
    SIDE_CHECK(ping.status == 0);
    SIDE_CHECK(ping.output.find(" 0% packet loss") != std::string::npos);
    if (side.dropUdp) {
        // Nothing came over UDP: the packets went inside TLS.
        SIDE_CHECK(!link->UdpConfirmed());
        SIDE_CHECK(link->mUdpBytesRead.load() == udpReadBefore);
    } else if (side.dialler) {
        // The echo requests left as encrypted datagrams.
        SIDE_CHECK(link->mUdpBytesWritten.load() > udpWrittenBefore);
    }
    SIDE_CHECK(WaitFor([&] { return Exists(side.flags + "/" + side.other + ".done"); }, kPeerWaitMs));
    return 0;
}

class SysVpnTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (testsupport::Shell("command -v nft && command -v ping").status != 0) GTEST_SKIP() << "needs nft and ping";
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(vpntest::InstallBothIdentities(testsupport::TestPki(), error)) << error;
        RegisterProtocolDecoders();
    }
    void TearDown() override {
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
    }

    // Both devices at once; each side's result.
    std::pair<int, int> RunPair(bool dropUdpAtAlice, Traffic traffic = Traffic::Ping) {
        testsupport::NetNs a;
        testsupport::NetNs b;
        testsupport::Veth veth(a, "198.18.0.1", b, "198.18.0.2");
        testsupport::TempDir flags;
        const Side alice{true, "alice", "bob", "100.72.0.1", "100.72.0.2", dropUdpAtAlice, flags.Path(), traffic};
        const Side bob{false, "bob", "alice", "100.72.0.2", "100.72.0.1", false, flags.Path(), traffic};
        int aliceResult = -1;
        int bobResult = -1;
        // One fork at a time: a fork while another thread of this process holds a lock (stdio's,
        // in the other fork's flush) would leave the child that lock held for ever.
        std::thread bobThread([&] { bobResult = b.ForkIn([&] { return RunSide(bob); }, true, true); });
        WaitFor([&] { return Exists(flags.Path() + "/bob.forked"); }, kPeerWaitMs);
        std::thread aliceThread([&] { aliceResult = a.ForkIn([&] { return RunSide(alice); }, true, true); });
        if (traffic == Traffic::PeerKilled) {
            // Once both tunnels are up, every process of alice's device goes at once.
            if (WaitFor([&] { return Exists(flags.Path() + "/alice.ready") && Exists(flags.Path() + "/bob.ready"); },
                        kPeerWaitMs))
                testsupport::Shell("ip netns pids " + a.Name() + " | xargs -r kill -9");
        }
        aliceThread.join();
        bobThread.join();
        return {aliceResult, bobResult};
    }

    testsupport::TempHome mHome;
};

TEST_F(SysVpnTunnel, PingPassesEachWayThroughTheTunnelOverUdp) {
    const auto [alice, bob] = RunPair(false);
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
}

TEST_F(SysVpnTunnel, WithUdpDroppedPingPassesEachWayInsideTls) {
    const auto [alice, bob] = RunPair(true);
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
}

TEST_F(SysVpnTunnel, Iperf3TcpAndUdpPassEachWayAndTheLinksStayUp) {
    if (testsupport::Shell("command -v iperf3 && command -v python3").status != 0) GTEST_SKIP() << "needs iperf3";
    const auto [alice, bob] = RunPair(false, Traffic::Iperf);
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
}

TEST_F(SysVpnTunnel, PacketsLargerThanTheDeviceTakesArriveAsFragmentsAndAreAnswered) {
    const auto [alice, bob] = RunPair(false, Traffic::BigPing);
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
}

TEST_F(SysVpnTunnel, WhenThePeersProcessIsKilledTheLinkEndsAndItsTunnelLeavesTheTable) {
    const auto [alice, bob] = RunPair(false, Traffic::PeerKilled);
    EXPECT_EQ(alice, 128 + 9);
    EXPECT_EQ(bob, 0);
}

TEST_F(SysVpnTunnel, ALoneDatagramAndBurstsArriveIntactAndInOrderEachWayAndNothingStaysQueuedAfterTheClose) {
    if (testsupport::Shell("command -v python3").status != 0) GTEST_SKIP() << "needs python3";
    const auto [alice, bob] = RunPair(false, Traffic::Echoes);
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
}

TEST_F(SysVpnTunnel, TheLinkThreadSendsTheAnswersItsWritesBroughtWithoutTheReadLoop) {
    const auto [alice, bob] = RunPair(false, Traffic::PingNoReadLoop);
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
}

}  // namespace
