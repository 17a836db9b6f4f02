// The interceptor's read and write paths over a real tunnel device in a namespace of the test's
// own. The test thread enters the namespace; the device, its address and every socket live
// there and go with it.
//
//   test sockets --(kernel routes 198.18.40.0/24)--> utunN --RunOnce--> doubled link
//   doubled link's packets --_IngestDataPacket--> utunN --> kernel --> test sockets

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppState.h"
#include "ByteOrder.h"
#include "DataPacket.h"
#include "InterceptTestSupport.h"
#include "PacketIntercept.h"
#include "TestSupport.h"
#include "ToolMap.h"
#include "TunDevice.h"

using namespace intercepttest;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in To(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

void SendUdp(const char* address, std::uint16_t port, std::size_t size) {
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    int off = IP_PMTUDISC_DONT;
    ::setsockopt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
    const sockaddr_in to = To(address, port);
    const std::string payload(size, 'u');
    ::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Incoming packets of the device as the kernel sees them (what the interceptor wrote).
class Capture {
public:
    explicit Capture(const std::string& device) : mFd(::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL))) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
        ::bind(mFd.fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    // Every packet written to the device within ms (its bytes, from the IP header on).
    std::vector<Bytes> Incoming(int ms) {
        std::vector<Bytes> out;
        pollfd p{mFd.fd, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            std::uint8_t buf[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(mFd.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) break;
            if (from.sll_pkttype != PACKET_OUTGOING) out.emplace_back(buf, buf + n);
            ms = 200;
        }
        return out;
    }

private:
    Fd mFd;
};

// A device with 198.18.40.1/24 (and fd00:40::1/64) in the namespace, an interceptor over it and
// the doubled table.
class Device {
public:
    explicit Device(const testsupport::NetNs& ns) {
        int error = 0;
        fd = platform::OpenTunDevice(name, error);
        if (fd < 0) throw std::runtime_error("no tunnel device");
        ns.MustExec("ip addr add 198.18.40.1/24 dev " + name + " && ip -6 addr add fd00:40::1/64 dev " + name +
                    " nodad && ip link set " + name + " mtu 1500 up");
        intercept = new PacketIntercept(fd);
        BasePacketIntercept::gInstance = intercept;
    }
    ~Device() {
        BasePacketIntercept::gInstance = nullptr;
        delete intercept;
        ::close(fd);
    }
    // Passes of the read loop until cond holds (each pass waits for the device at most 5 s).
    template <class F>
    bool Pump(F cond, int passes = 6) {
        for (int i = 0; i < passes && !cond(); ++i) intercept->RunOnce();
        return cond();
    }
    std::string name;
    int fd = -1;
    PacketIntercept* intercept = nullptr;
};

TEST(SysPacketIntercept, ReadLoopRoutesToTheLinkAndAnswersTheRest) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.9");
        ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);

        // UDP to the tunnel's address goes over the link.
        SendUdp("198.18.40.9", 5555, 100);
        ASSERT_TRUE(dev.Pump([&] { return link->TlsPackets().size() == 1; }));
        const Bytes got = link->TlsPackets()[0];
        ASSERT_EQ(got.size(), 128u);
        EXPECT_EQ(got[9], 17);
        EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 20), (Bytes{198, 18, 40, 9}));
        EXPECT_EQ(dev.intercept->mPacketCount.load(), 1u);

        // 1496 bytes fit the buffer; 1500 start purge mode and take the rest of the pass along.
        SendUdp("198.18.40.9", 5555, 1496 - 28);
        ASSERT_TRUE(dev.Pump([&] { return link->TlsPackets().size() == 2; }));
        EXPECT_EQ(link->TlsPackets()[1].size(), 1496u);
        SendUdp("198.18.40.9", 5555, 1500 - 28);
        SendUdp("198.18.40.9", 5555, 10);
        dev.intercept->RunOnce();
        EXPECT_EQ(link->TlsPackets().size(), 2u);

        // An IPv6 packet is skipped and the IPv4 one behind it still routed.
        {
            Fd s(::socket(AF_INET6, SOCK_DGRAM, 0));
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(5555);
            ::inet_pton(AF_INET6, "fd00:40::9", &to.sin6_addr);
            ::sendto(s.fd, "six", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        SendUdp("198.18.40.9", 5555, 20);
        ASSERT_TRUE(dev.Pump([&] { return link->TlsPackets().size() == 3; }));
        EXPECT_EQ(link->TlsPackets()[2].size(), 48u);

        // TCP to a private address without a tunnel is refused at once; UDP gets nothing.
        Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const sockaddr_in far = To("198.18.40.20", 80);
        ASSERT_EQ(::connect(tcp.fd, reinterpret_cast<const sockaddr*>(&far), sizeof far), -1);
        ASSERT_EQ(errno, EINPROGRESS);
        ASSERT_TRUE(dev.Pump([] { return BasePacketIntercept::DataPacketQueueSize() == 1; }));
        PacketIntercept::CheckForDataPackets();
        pollfd p{tcp.fd, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(tcp.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        EXPECT_EQ(error, ECONNREFUSED);
        SendUdp("198.18.40.21", 53, 30);
        dev.intercept->RunOnce();
        EXPECT_EQ(BasePacketIntercept::DataPacketQueueSize(), 0u);
        EXPECT_EQ(link->TlsPackets().size(), 3u);
    });
}

TEST(SysPacketIntercept, OwnAddressesAreWrittenBackNotSent) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.30");
        ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
        w_in_addr own;
        Ip("198.18.40.30").GetIPv4(own);
        dev.intercept->SetOwnVpnAddresses({own.s_addr});
        Capture capture(dev.name);
        SendUdp("198.18.40.30", 7000, 12);
        std::vector<Bytes> in;
        ASSERT_TRUE(dev.Pump([&] {
            for (const Bytes& b : capture.Incoming(100)) in.push_back(b);
            return !in.empty();
        }));
        EXPECT_EQ(in[0].size(), 40u);
        EXPECT_EQ(Bytes(in[0].begin() + 16, in[0].begin() + 20), (Bytes{198, 18, 40, 30}));
        EXPECT_TRUE(link->TlsPackets().empty());
    });
}

// The read loop keeps its own copy of the own addresses between passes: every change must
// reach the next pass, both ways, or packets to an address given up would loop back to the
// device and packets to a new own address would leave over a link.
TEST(SysPacketIntercept, ChangedOwnAddressesRouteTheNextPass) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.30");
        ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
        w_in_addr own;
        Ip("198.18.40.30").GetIPv4(own);
        Capture capture(dev.name);
        auto sentOverLink = [&](std::size_t before) {
            return dev.Pump([&] { return link->TlsPackets().size() > before; });
        };
        auto writtenBack = [&] {
            std::vector<Bytes> in;
            const bool seen = dev.Pump([&] {
                for (const Bytes& b : capture.Incoming(100)) in.push_back(b);
                return !in.empty();
            });
            return seen && Bytes(in[0].begin() + 16, in[0].begin() + 20) == (Bytes{198, 18, 40, 30});
        };
        for (int round = 0; round < 2; ++round) {
            dev.intercept->SetOwnVpnAddresses({});
            std::size_t before = link->TlsPackets().size();
            SendUdp("198.18.40.30", 7000, 12);
            ASSERT_TRUE(sentOverLink(before)) << round;
            capture.Incoming(100);  // the link's address is not ours: nothing comes back

            dev.intercept->SetOwnVpnAddresses({own.s_addr});
            before = link->TlsPackets().size();
            SendUdp("198.18.40.30", 7000, 12);
            ASSERT_TRUE(writtenBack()) << round;
            EXPECT_EQ(link->TlsPackets().size(), before) << round;
        }
    });
}

// A 1400-byte UDP packet 198.18.40.9:4000 -> 198.18.40.1:port (UDP checksum 0: none).
Bytes BigUdp(std::uint16_t port) {
    Bytes p = {0x45, 0x00, 0x05, 0x78, 0x4a, 0x4a, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
               198,  18,   40,   9,    198,  18,   40,   1,    0x0f, 0xa0,
               static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x05, 0x64, 0x00, 0x00};
    p.resize(1400, 'z');
    std::uint32_t s = 0;
    for (int i = 0; i < 20; i += 2) s += (std::uint32_t{p[i]} << 8) | p[i + 1];
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    tav::StoreBE16(p.data() + 10, static_cast<std::uint16_t>(~s));
    return p;
}

TEST(SysPacketIntercept, ALargePacketFromALinkIsWrittenAsTwoFragments) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        Fd server(::socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in at = To("198.18.40.1", 6000);
        ASSERT_EQ(::bind(server.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        Capture capture(dev.name);

        for (bool hasHeader : {false, true}) {
            const Bytes packet = BigUdp(6000);
            auto* data = new Binary();
            if (hasHeader) data->WriteBytes(DataPacket::kTunHeaderInet, 4, false);
            data->WriteBytes(packet.data(), static_cast<unsigned>(packet.size()), false);
            dev.intercept->_IngestDataPacket(new DataPacket(0u, 0u, data, false), hasHeader, nullptr);

            pollfd p{server.fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << hasHeader;
            char buf[2048];
            EXPECT_EQ(::recv(server.fd, buf, sizeof buf, 0), 1372) << hasHeader;
            const std::vector<Bytes> in = capture.Incoming(500);
            ASSERT_EQ(in.size(), 2u) << hasHeader;
            EXPECT_EQ(in[0].size(), 1276u);
            EXPECT_EQ(tav::LoadBE16(in[0].data() + 6), 0x2000);  // more fragments, offset 0
            EXPECT_EQ(in[1].size(), 144u);
            EXPECT_EQ(tav::LoadBE16(in[1].data() + 6), 157);
        }
        // A packet whose total length is past the bytes held is dropped.
        Bytes cut = BigUdp(6000);
        cut.resize(1000);
        dev.intercept->_IngestDataPacket(new DataPacket(0u, 0u, new Binary(cut.data(), 1000), false), false, nullptr);
        EXPECT_TRUE(capture.Incoming(300).empty());
    });
}

}  // namespace

namespace {

std::uint16_t OnesComplementSum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// A 36-byte ICMP echo request 198.18.40.9 -> 198.18.40.1 (the device's own address), checksums
// worked out here: the device's stack answers it while it is being written.
Bytes EchoToDevice() {
    Bytes p = {
        0x45, 0x00, 0x00, 0x24,  // IPv4, header 20, total length 36
        0x12, 0x34, 0x00, 0x00,  // id, no fragment
        0x40, 0x01, 0x00, 0x00,  // TTL 64, ICMP; checksum below
        198,  18,   40,   9,     // source: the peer behind the link
        198,  18,   40,   1,     // destination: the device
        0x08, 0x00, 0x00, 0x00,  // echo request; checksum below
        0x00, 0x07, 0x00, 0x01,  // identifier 7, sequence 1
        'e',  'c',  'h',  'o',  'e', 'c', 'h', 'o',  // payload
    };
    const std::uint16_t ip = OnesComplementSum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(ip >> 8);
    p[11] = static_cast<std::uint8_t>(ip);
    const std::uint16_t icmp = OnesComplementSum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<std::uint8_t>(icmp >> 8);
    p[23] = static_cast<std::uint8_t>(icmp);
    return p;
}

// A thread of this process as the kernel counts it: its state letter and the times it gave up
// its processor to wait.
struct ThreadState {
    char state = '?';
    long voluntarySwitches = -1;
};

ThreadState StateOf(pid_t tid) {
    ThreadState t;
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) t.state = line[close + 2];
    std::ifstream status(dir + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntarySwitches = std::stol(line.substr(24));
    }
    return t;
}

// Until cond holds (checked every millisecond, for at most 10 s).
template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < 10000 && !cond(); ++i) ::usleep(1000);
    return cond();
}

}  // namespace

// A link's thread writes its peer's packets to the device and reads what the device's stack
// answered to them itself. Those answers must not wake the interceptor thread, asleep in the
// read loop's wait, only for it to find them taken: on a busy link that is one useless thread
// hand-over per batch. What the device holds once the link's thread is done must still wake it.
TEST(SysPacketIntercept, ALinkThreadsAnswersDoNotWakeTheReadLoop) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.9");
        ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);

        std::atomic<pid_t> tid{0};
        std::atomic<int> passes{0};
        std::atomic<bool> stop{false};
        std::thread loop([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            while (!stop.load()) {
                dev.intercept->RunOnce();
                ++passes;
            }
        });
        struct Joiner {
            std::thread& t;
            std::atomic<bool>& stop;
            PacketIntercept* intercept;
            ~Joiner() {
                stop = true;
                intercept->_SignalSelect();
                t.join();
            }
        } joiner{loop, stop, dev.intercept};
        auto asleep = [&] { return tid.load() != 0 && StateOf(tid.load()).state == 'S'; };
        ASSERT_TRUE(Eventually(asleep));
        const long before = StateOf(tid.load()).voluntarySwitches;
        const int passesBefore = passes.load();

        // The link's thread's turn: the echo request is written, and the reply the device's stack
        // made of it goes over the link from this thread, before its batch ends.
        PacketIntercept::BeginDeviceBatch();
        const Bytes echo = EchoToDevice();
        dev.intercept->_IngestDataPacket(new DataPacket(reinterpret_cast<const _iphdr*>(echo.data()), false), true,
                                         nullptr);
        // The reply waits on the device now; the loop's thread sleeps on, not woken for it (a
        // woken thread is runnable until it has run, and waits once more after).
        const ThreadState written = StateOf(tid.load());
        EXPECT_EQ(written.state, 'S');
        EXPECT_EQ(written.voluntarySwitches, before);
        PacketIntercept::EndDeviceBatch();
        ASSERT_EQ(link->TlsPackets().size(), 1u);
        const Bytes reply = link->TlsPackets()[0];
        ASSERT_EQ(reply.size(), echo.size());
        EXPECT_EQ(reply[20], 0);  // echo reply
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{198, 18, 40, 9}));

        // Woken by its pipe, the loop makes one pass and waits again: it gave up its processor
        // once, not once more for the device's answer as well.
        dev.intercept->_SignalSelect();
        ASSERT_TRUE(Eventually([&] { return passes.load() > passesBefore && asleep(); }));
        EXPECT_EQ(StateOf(tid.load()).voluntarySwitches - before, 1) << "passes " << passes.load() - passesBefore;

        // A packet for the link that the device queues afterwards wakes the loop.
        SendUdp("198.18.40.9", 5555, 100);
        EXPECT_TRUE(Eventually([&] { return link->TlsPackets().size() == 2; }));
    });
}

// An ICMP message 198.18.40.9 -> 198.18.40.1 of `type` (8 bytes of payload), checksums worked out.
Bytes IcmpToDevice(std::uint8_t type) {
    Bytes p = EchoToDevice();
    p[20] = type;
    p[22] = p[23] = 0;
    const std::uint16_t icmp = OnesComplementSum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<std::uint8_t>(icmp >> 8);
    p[23] = static_cast<std::uint8_t>(icmp);
    return p;
}

// A 48-byte UDP datagram 198.18.40.9:4000 -> 198.18.40.1:port (UDP checksum 0: none).
Bytes SmallUdp(std::uint16_t port) {
    Bytes p = BigUdp(port);
    p.resize(48);
    tav::StoreBE16(p.data() + 2, 48);
    tav::StoreBE16(p.data() + 24, 28);
    p[10] = p[11] = 0;
    tav::StoreBE16(p.data() + 10, OnesComplementSum(p.data(), 20));
    return p;
}

// What the device's stack cannot answer while it is being written (a UDP datagram for a program,
// an ICMP reply) is written without holding the read loop's wake-ups and without a read of the
// device afterwards; a packet it may answer (an echo request) still has its answer read by the
// writing thread. What waits on the device meanwhile is left to the read loop, which it wakes.
TEST(SysPacketIntercept, ALinkThreadReadsTheDeviceOnlyAfterWritesItMayAnswer) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.9");
        ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
        Fd server(::socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in at = To("198.18.40.1", 6000);
        ASSERT_EQ(::bind(server.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        auto ingest = [&](const Bytes& packet) {
            dev.intercept->_IngestDataPacket(new DataPacket(reinterpret_cast<const _iphdr*>(packet.data()), false),
                                             true, nullptr);
        };

        // A packet for the link waits on the device, unread (no read loop runs yet).
        SendUdp("198.18.40.9", 5555, 100);
        PacketIntercept::BeginDeviceBatch();
        ingest(SmallUdp(6000));
        ingest(IcmpToDevice(0));  // echo reply
        ingest(IcmpToDevice(3));  // destination unreachable
        PacketIntercept::EndDeviceBatch();
        // Written: the program got its datagram.
        pollfd p{server.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char buf[2048];
        EXPECT_EQ(::recv(server.fd, buf, sizeof buf, 0), 20);
        // Not read: the waiting packet is still on the device.
        EXPECT_TRUE(link->TlsPackets().empty());

        // The read loop's wake-ups were not left held: its next pass finds the device readable.
        ASSERT_TRUE(dev.Pump([&] { return link->TlsPackets().size() == 1; }, 1));

        // An echo request: the writing thread reads its answer, and what waited before it.
        SendUdp("198.18.40.9", 5555, 30);
        PacketIntercept::BeginDeviceBatch();
        ingest(SmallUdp(6000));
        ingest(EchoToDevice());
        PacketIntercept::EndDeviceBatch();
        const auto sent = link->TlsPackets();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[1][9], 17);  // the datagram that waited
        EXPECT_EQ(sent[2][9], 1);
        EXPECT_EQ(sent[2][20], 0);  // the echo reply
    });
}

// The update loop's pass that a link's offer wakes builds its tunnel and answers the lookup
// waiting for it, and the same pass still reads the primary address and raises the network
// update when it differs from the one the process knows.
TEST(SysPacketIntercept, AnOfferedLinksPassBuildsItsTunnelAndStillReportsAChangedPrimaryAddress) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([&] {
        Links links;
        TableScope scope;
        Device dev(ns);
        ns.MustExec("ip link add tp-v0 type veth peer name tp-v1 && ip addr add 198.18.41.2/24 dev tp-v0 && "
                    "ip link set tp-v1 up && ip link set tp-v0 up && "
                    "ip route add default via 198.18.41.1");
        const tav::IPAddr known = AppState::mPrimaryIP;
        AppState::mPrimaryIP = Ip("198.18.41.99");
        AppState::mStateChanged.ResetSignals(AppStateUpdateNetwork);
        std::thread loop([&] { dev.intercept->_CheckUpdates(); });
        struct Stop {
            PacketIntercept* intercept;
            std::thread& loop;
            const tav::IPAddr& known;
            ~Stop() {
                intercept->StopUpdates();
                loop.join();
                AppState::mPrimaryIP = known;
            }
        } stop{dev.intercept, loop, known};

        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.31");
        BasePacketIntercept::AddVpn(link);
        EXPECT_NE(AppState::mStateChanged.Wait(10000, AppStateUpdateNetwork), 0u);
        bool built = false;
        for (int i = 0; i < 1000 && !built; ++i) {
            for (const std::string& c : scope.services.Copy(scope.services.callBacks))
                if (c == "laptop.bob.acme.tav=198.18.40.31/0") built = true;
            if (!built) BaseThread::ThreadSleep(10);
        }
        EXPECT_TRUE(built);
        BasePacketIntercept::vpnMapMutex.ReadLock();
        w_in_addr key;
        Ip("198.18.40.31").GetIPv4(key);
        const bool inTable = BasePacketIntercept::vpnMap.count(key.s_addr) != 0;
        BasePacketIntercept::vpnMapMutex.ReadUnlock();
        EXPECT_TRUE(inTable);
    });
}

// A pass that built a tunnel still flushes the system's DNS cache, with the flush program the
// system names (here a stand-in of the test's own, bound over the installed one in the child's
// mount namespace), a moment later.
TEST(SysPacketIntercept, APassThatBuiltATunnelFlushesTheDnsCache) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    testsupport::TempDir dir;
    const std::string marker = dir.Path() + "/flushed";
    const std::string tool = dir.Path() + "/dscacheutil";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\n[ \"$1\" = -flushcache ] && echo flushed >> " << marker << "\n";
    }
    ::chmod(tool.c_str(), 0755);
    const std::string installed = platform::ToolsDir() + "/dscacheutil";
    const int r = ns.ForkIn([&]() -> int {
        if (std::system(("mount --bind " + tool + " " + installed).c_str()) != 0) return 2;
        Links links;
        TableScope scope;
        FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "198.18.40.1", "198.18.40.32");
        BasePacketIntercept::AddVpn(link);
        BasePacketIntercept::AddNewTunnels();
        for (int i = 0; i < 1000 && !std::ifstream(marker).good(); ++i) BaseThread::ThreadSleep(10);
        std::ifstream in(marker);
        std::string line;
        return std::getline(in, line) && line == "flushed" ? 0 : 3;
    });
    EXPECT_EQ(r, 0);
}
