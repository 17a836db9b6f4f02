// The tunnel read and write functions: the utun family word and the virtio header on pipes
// (hand-written bytes); a real TUN device in a namespace of the test's own answering a ping; and
// a TCP stream between two devices in two namespaces, carried by this test from one device to the
// other packet by packet, with offloads and without, every packet checked by a strict parser.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TunDevice.h"
#include "TunOffload.h"
#include "TunPacketCheck.h"

namespace {

// A virtio header that asks for nothing, as the device puts before a plain packet.
const unsigned char kPlainHeader[platform::kTunVnetHeaderSize] = {};

// Writes a frame as the device hands it up: the plain header, then the packet.
ssize_t WriteFrame(int fd, const unsigned char* packet, size_t len) {
    std::vector<unsigned char> frame(kPlainHeader, kPlainHeader + sizeof kPlainHeader);
    frame.insert(frame.end(), packet, packet + len);
    return ::write(fd, frame.data(), frame.size());
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

TEST(TunDevice, ReadPutsTheFamilyWordBeforeAnIpv4Packet) {
    Pipe p;
    const unsigned char packet[] = {0x45, 0x00, 0x00, 0x14};  // version 4, IHL 5, length 20 (cut)
    ASSERT_EQ(WriteFrame(p.fd[1], packet, sizeof packet), 14);
    std::array<unsigned char, 64> buf{};
    ASSERT_EQ(platform::TunRead(p.fd[0], buf.data(), buf.size()), 8);
    const unsigned char expected[] = {0x00, 0x00, 0x00, 0x02,   // AF_INET, network order
                                      0x45, 0x00, 0x00, 0x14};  // the packet, unchanged
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 8),
              std::vector<unsigned char>(std::begin(expected), std::end(expected)));
}

TEST(TunDevice, ReadGivesIpv6TheMacFamilyWordAndOtherVersionsZero) {
    Pipe p;
    std::array<unsigned char, 16> buf{};
    const unsigned char v6[] = {0x60, 0x00};  // version 6
    ASSERT_EQ(WriteFrame(p.fd[1], v6, sizeof v6), 12);
    ASSERT_EQ(platform::TunRead(p.fd[0], buf.data(), buf.size()), 6);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[3], 0x1e);  // AF_INET6 on macOS is 30
    const unsigned char junk[] = {0x20, 0x01};  // version 2: not IP
    ASSERT_EQ(WriteFrame(p.fd[1], junk, sizeof junk), 12);
    ASSERT_EQ(platform::TunRead(p.fd[0], buf.data(), buf.size()), 6);
    EXPECT_EQ(buf[3], 0x00);
}

TEST(TunDevice, ReadRefusesABufferWithoutRoomForTheWord) {
    Pipe p;
    unsigned char buf[3];
    errno = 0;
    EXPECT_EQ(platform::TunRead(p.fd[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(platform::TunRead(p.fd[0], nullptr, 64), -1);
}

TEST(TunDevice, WritePutsAPlainVirtioHeaderInPlaceOfTheWord) {
    Pipe p;
    const unsigned char in[] = {0x00, 0x00, 0x00, 0x02,  // AF_INET
                                0x45, 0x00, 0x00, 0x1c};  // start of an IPv4 packet
    ASSERT_EQ(platform::TunWrite(p.fd[1], in, sizeof in), 8);
    unsigned char out[32] = {};
    ASSERT_EQ(::read(p.fd[0], out, sizeof out), 14);
    const unsigned char expected[] = {0x00,        // flags: checksum complete
                                      0x00,        // no segmentation
                                      0x00, 0x00,  // header length
                                      0x00, 0x00,  // segment size
                                      0x00, 0x00,  // checksum start
                                      0x00, 0x00,  // checksum offset
                                      0x45, 0x00, 0x00, 0x1c};  // the packet, unchanged
    EXPECT_EQ(std::vector<unsigned char>(out, out + 14), std::vector<unsigned char>(std::begin(expected), std::end(expected)));
}

TEST(TunDevice, ReadSkipsAFrameShorterThanItsHeader) {
    Pipe p;
    const unsigned char cut[] = {0x00, 0x00, 0x00};
    ASSERT_EQ(::write(p.fd[1], cut, sizeof cut), 3);
    ASSERT_EQ(::fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);
    std::array<unsigned char, 64> buf{};
    errno = 0;
    EXPECT_EQ(platform::TunRead(p.fd[0], buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(TunDevice, ReadCompletesAPartialChecksum) {
    Pipe p;
    // An ICMP echo request whose checksum field holds 0 and whose header asks for the checksum
    // from byte 20, field at offset 2 of that.
    unsigned char frame[10 + 28] = {0x01, 0, 0, 0, 0, 0, 20, 0, 2, 0};  // flags, type, hdr_len, gso_size, start 20, offset 2 (host order)
    unsigned char* ip = frame + 10;
    const unsigned char header[] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 198, 18, 5, 1, 198, 18, 5, 2};
    std::memcpy(ip, header, sizeof header);
    const uint16_t ipSum = tunpacketcheck::Checksum16(ip, 20);
    ip[10] = static_cast<unsigned char>(ipSum >> 8);
    ip[11] = static_cast<unsigned char>(ipSum);
    ip[20] = 8;  // echo request
    ip[24] = 0x12; ip[25] = 0x34; ip[26] = 0; ip[27] = 1;
    ASSERT_EQ(::write(p.fd[1], frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    std::array<unsigned char, 64> buf{};
    ASSERT_EQ(platform::TunRead(p.fd[0], buf.data(), buf.size()), 4 + 28);
    EXPECT_EQ(tunpacketcheck::Checksum16(buf.data() + 4 + 20, 8), 0);
    EXPECT_NE(buf[4 + 22] | buf[4 + 23], 0);
}

TEST(TunDevice, WriteRefusesShortWrongAndMismatchedWords) {
    Pipe p;
    const unsigned char shortOne[] = {0x00, 0x00, 0x00, 0x02};                // word only
    const unsigned char unknown[] = {0x00, 0x00, 0x00, 0x07, 0x45, 0x00};     // family 7
    const unsigned char mismatch[] = {0x00, 0x00, 0x00, 0x02, 0x60, 0x00};    // v4 word, v6 packet
    const unsigned char zero[] = {0x00, 0x00, 0x00, 0x00, 0x20, 0x00};        // no family
    for (const auto& [data, len] : std::vector<std::pair<const unsigned char*, size_t>>{
             {shortOne, sizeof shortOne}, {unknown, sizeof unknown},
             {mismatch, sizeof mismatch}, {zero, sizeof zero}}) {
        errno = 0;
        EXPECT_EQ(platform::TunWrite(p.fd[1], data, len), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Nothing reached the descriptor.
    pollfd pfd{p.fd[0], POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);
}

uint16_t Checksum(const unsigned char* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
    if (len % 2) sum += uint32_t{data[len - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// In the namespace: opens utunN, routes 198.18.5.0/24 into it, pings 198.18.5.2 and answers the
// echo request by hand through TunWrite. Returns 0 when the ping completes.
int PingThroughTun() {
    std::string name;
    int error = 0;
    const int fd = platform::OpenTunDevice(name, error);
    if (fd < 0) return 10;
    if (name.rfind("utun", 0) != 0) return 11;
    const std::string up = "ip link set " + name + " up && ip addr add 198.18.5.1/24 dev " + name;
    if (std::system(up.c_str()) != 0) return 12;
    const pid_t ping = ::fork();
    if (ping == 0) {
        ::execlp("ping", "ping", "-n", "-q", "-c", "1", "-W", "10", "198.18.5.2",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int result = 20;
    std::array<unsigned char, 2048> buf{};
    for (int tries = 0; tries < 50 && result == 20; ++tries) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0) { result = 21; break; }
        const ssize_t n = platform::TunRead(fd, buf.data(), buf.size());
        if (n < 4 + 28) continue;  // too short for IPv4 + ICMP: some other packet
        unsigned char* ip = buf.data() + 4;
        // Only the echo request: IPv4, protocol ICMP (1), to 198.18.5.2, type 8.
        if (ip[0] != 0x45 || ip[9] != 1) continue;
        const unsigned char dst[] = {198, 18, 5, 2};
        if (std::memcmp(ip + 16, dst, 4) != 0 || ip[20] != 8) continue;
        // utun's word for IPv4 precedes the packet.
        if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0 || buf[3] != 2) { result = 22; break; }
        // The reply: addresses swapped (the header checksum stays right), type 0, new ICMP sum.
        unsigned char tmp[4];
        std::memcpy(tmp, ip + 12, 4);
        std::memcpy(ip + 12, ip + 16, 4);
        std::memcpy(ip + 16, tmp, 4);
        ip[20] = 0;
        ip[22] = ip[23] = 0;
        const size_t total = (size_t{ip[2]} << 8) | ip[3];
        const uint16_t sum = Checksum(ip + 20, total - 20);
        ip[22] = static_cast<unsigned char>(sum >> 8);
        ip[23] = static_cast<unsigned char>(sum);
        if (platform::TunWrite(fd, buf.data(), 4 + total) != static_cast<ssize_t>(4 + total)) {
            result = 23;
            break;
        }
        result = 0;
    }
    int status = 0;
    if (result != 0) ::kill(ping, SIGKILL);
    ::waitpid(ping, &status, 0);
    ::close(fd);
    if (result != 0) return result;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 30;
}

TEST(SysTunDevice, PingRoutedIntoTheDeviceIsAnsweredThroughIt) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn(PingThroughTun), 0);
}

TEST(SysTunDevice, InterfaceLastsAsLongAsItsDescriptor) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        std::string a, b;
        int error = 0;
        const int fa = platform::OpenTunDevice(a, error);
        const int fb = platform::OpenTunDevice(b, error);
        if (fa < 0 || fb < 0) return 10;
        if (a == b) return 11;  // each open makes its own utunN
        if (std::system(("ip link show " + a + " >/dev/null 2>&1").c_str()) != 0) return 12;
        ::close(fa);
        if (std::system(("ip link show " + a + " >/dev/null 2>&1").c_str()) == 0) return 13;
        ::close(fb);
        return 0;
    }), 0);
}

TEST(SysTunDevice, TransmitQueueIsCountedInFramesWithOffloadsAndInPacketsWithout) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    for (const bool offloads : {true, false})
    EXPECT_EQ(ns.ForkIn([offloads]() -> int {
        std::string name;
        int error = 0;
        const int fd = platform::OpenTunDevice(name, error, offloads);
        if (fd < 0) return 10;
        if (platform::TunHasOffloads(fd) != offloads) return 12;
        const std::string want = std::to_string(offloads ? platform::kTunTxQueueLengthOffloads : platform::kTunTxQueueLength);
        // ip reads the namespace's own interface (sysfs here would be the host's).
        const std::string check = "ip link show " + name + " | grep -q ' qlen " + want + "$'";
        const int rc = std::system(check.c_str()) == 0 ? 0 : 11;
        ::close(fd);
        return rc;
    }), 0);
}

// A packet count of a device as the kernel counts it (one per frame): "tx" or "rx".
long Frames(const testsupport::NetNs& ns, const std::string& name, const char* way) {
    const std::string json = ns.MustExec("ip -s -j link show dev " + name);
    const auto tx = json.find(std::string("\"") + way + "\":{");
    if (tx == std::string::npos) return -1;
    const auto at = json.find("\"packets\":", tx);
    if (at == std::string::npos) return -1;
    return std::stol(json.substr(at + 10));
}

struct Stream {
    long packets = 0;       // packets read from the devices, both ways
    long tcpData = 0;       // of them, TCP packets with payload
    size_t largest = 0;     // the longest packet read (without the family word)
    std::string error;      // the first packet that failed the parser
    bool delivered = false; // every receiver got every byte, in order
    long txFramesA = 0;     // frames the sending side's device handed up
    long rxFramesB = 0;     // frames written into the receiving side's device
    long swapped = 0;       // data packets passed on out of order
};

struct StreamOptions {
    bool offloads = true;
    bool batch = false;     // what one drain of a device reads is written to the other as one batch
    bool reorder = false;   // in a batch, each pair of data packets towards the receiver is swapped
    int streams = 1;        // TCP connections side by side (distinct flows in one batch)
    bool freshThreads = false;  // each turn runs on a thread of its own that then ends, as a
                                // link's thread does: its batch is one an ended thread left
};

// Two namespaces, each with a TUN device; this process reads each device and writes what it
// reads to the other, so that the two stacks talk TCP through it:
//
//   [ns a] 198.18.7.1 --- utunA (fd) ==== this test ==== (fd) utunB --- 198.18.7.2 [ns b]
//          senders                       TunRead/TunWrite                 receivers
//
// Each sender writes kBytes of a counting pattern; its receiver checks every byte.
Stream RunStream(const StreamOptions& o) {
    constexpr size_t kBytes = 8u << 20;
    Stream result;
    testsupport::NetNs a, b;
    int fa = -1, fb = -1, listener = -1;
    std::vector<int> senders(static_cast<size_t>(o.streams), -1);
    std::string na, nb;
    a.RunOnThread([&] {
        int error = 0;
        fa = platform::OpenTunDevice(na, error, o.offloads);
        for (int& s : senders) s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    });
    b.RunOnThread([&] {
        int error = 0;
        fb = platform::OpenTunDevice(nb, error, o.offloads);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    });
    for (int s : senders)
        if (s < 0) result.error = "no socket";
    if (fa < 0 || fb < 0 || listener < 0 || !result.error.empty()) {
        result.error = "no device or socket";
        return result;
    }
    a.MustExec("ip addr add 198.18.7.1 peer 198.18.7.2 dev " + na + " && ip link set " + na + " mtu 1280 up");
    b.MustExec("ip addr add 198.18.7.2 peer 198.18.7.1 dev " + nb + " && ip link set " + nb + " mtu 1280 up");
    ::fcntl(fa, F_SETFL, O_NONBLOCK);
    ::fcntl(fb, F_SETFL, O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5001);
    to.sin_addr.s_addr = htonl(0xc6120702);  // 198.18.7.2
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::listen(listener, o.streams) != 0) {
        result.error = "listen";
        return result;
    }
    auto pattern = [](size_t i) { return static_cast<unsigned char>((i * 7) ^ (i >> 9)); };
    std::atomic<int> finished{0};
    std::atomic<int> good{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < o.streams; ++i)
        receivers.emplace_back([&] {
            const int c = ::accept(listener, nullptr, nullptr);
            std::vector<unsigned char> buf(65536);
            size_t got = 0;
            bool same = c >= 0;
            for (ssize_t n; same && (n = ::read(c, buf.data(), buf.size())) > 0;) {
                for (ssize_t k = 0; k < n && same; ++k) same = buf[k] == pattern(got + k);
                got += n;
            }
            if (same && got == kBytes) ++good;
            if (c >= 0) ::close(c);
            ++finished;
        });
    std::vector<std::thread> writers;
    for (int sender : senders)
        writers.emplace_back([&, sender] {
            if (::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                std::vector<unsigned char> data(kBytes);
                for (size_t i = 0; i < kBytes; ++i) data[i] = pattern(i);
                size_t sent = 0;
                for (ssize_t n; sent < kBytes && (n = ::write(sender, data.data() + sent, kBytes - sent)) > 0;) sent += n;
            }
            ::shutdown(sender, SHUT_WR);
        });
    std::array<unsigned char, 1508> buf{};
    std::array<unsigned char, 1508> held{};
    // Ends when the receivers have everything, or when nothing moves for a long while (a stream
    // that stalls on a broken packet).
    int idle = 0;
    while (finished.load() < o.streams) {
        pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
        const int ready = ::poll(p, 2, 200);
        if (ready < 0) break;
        idle = ready == 0 ? idle + 1 : 0;
        if (idle > 0 && !result.error.empty()) break;
        if (idle > 150) {
            result.error = "the stream stalled";
            break;
        }
        for (int side = 0; side < 2; ++side) {
          auto turn = [&, side] {
            const int from = side == 0 ? fa : fb, to_fd = side == 0 ? fb : fa;
            size_t heldLength = 0;
            if (o.batch) platform::TunBeginWriteBatch();
            ssize_t n;
            while ((n = platform::TunRead(from, buf.data(), buf.size())) > 0) {
                const size_t len = static_cast<size_t>(n) - 4;
                if (buf[4] >> 4 != 4) continue;  // the stacks' IPv6 chatter stays home
                ++result.packets;
                result.largest = std::max(result.largest, len);
                tunpacketcheck::Checked c;
                if (!tunpacketcheck::CheckPacket(buf.data() + 4, len, c)) {
                    if (result.error.empty()) result.error = c.error;
                    continue;
                }
                const bool data = c.tcp && c.payload > 0;
                if (data) ++result.tcpData;
                if (o.reorder && side == 0 && data) {
                    if (heldLength == 0) {
                        std::memcpy(held.data(), buf.data(), static_cast<size_t>(n));
                        heldLength = static_cast<size_t>(n);
                        continue;
                    }
                    (void)platform::TunWrite(to_fd, buf.data(), static_cast<size_t>(n));
                    (void)platform::TunWrite(to_fd, held.data(), heldLength);
                    heldLength = 0;
                    ++result.swapped;
                    continue;
                }
                (void)platform::TunWrite(to_fd, buf.data(), static_cast<size_t>(n));
            }
            if (heldLength != 0) (void)platform::TunWrite(to_fd, held.data(), heldLength);
            if (o.batch && !platform::TunEndWriteBatch() && result.error.empty()) result.error = "a batch write failed";
          };
          if (o.freshThreads)
              std::thread(turn).join();
          else
              turn();
        }
    }
    for (std::thread& w : writers) w.join();
    if (finished.load() < o.streams) ::shutdown(listener, SHUT_RDWR);
    for (std::thread& r : receivers) r.join();
    result.delivered = good.load() == o.streams;
    result.txFramesA = Frames(a, na, "tx");
    result.rxFramesB = Frames(b, nb, "rx");
    for (int s : senders) ::close(s);
    ::close(listener);
    ::close(fa);
    ::close(fb);
    return result;
}

TEST(SysTunDevice, TcpStreamCrossesAsCheckedPacketsWithOffloads) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    const Stream s = RunStream({});
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.delivered);
    EXPECT_LE(s.largest, 1280u);
    // The sending stack handed up super-packets: far fewer frames than the packets cut from them.
    EXPECT_GT(s.tcpData, 8l * 1024 * 1024 / 1240);
    EXPECT_LT(s.txFramesA * 2, s.tcpData) << "frames " << s.txFramesA;
}

TEST(SysTunDevice, TcpStreamCrossesAsCheckedPacketsWithoutOffloads) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    StreamOptions o;
    o.offloads = false;
    const Stream s = RunStream(o);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.delivered);
    EXPECT_LE(s.largest, 1280u);
    // One frame a packet.
    EXPECT_GE(s.txFramesA, s.tcpData);
}

TEST(SysTunDevice, SegmentsWrittenInBatchesReachTheSocketIntactAsSuperPackets) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    StreamOptions o;
    o.batch = true;
    const Stream s = RunStream(o);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.delivered);
    // The receiving device took fewer frames than the data packets carried to it.
    EXPECT_LT(s.rxFramesB, s.tcpData) << "frames " << s.rxFramesB;
}

TEST(SysTunDevice, BatchesOfTwoStreamsSwappedOutOfOrderArriveIntact) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    StreamOptions o;
    o.batch = true;
    o.reorder = true;
    o.streams = 2;
    const Stream s = RunStream(o);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.delivered);
    EXPECT_GT(s.swapped, 0);
}

// A link's thread ends with its link and the next one takes over its write batch: batches that
// pass from thread to thread (a new thread each turn) still
// deliver every byte in order, joined into super-packets, also with two streams swapped out of
// order.
TEST(SysTunDevice, BatchesTakenOverFromEndedThreadsDeliverIntact) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    StreamOptions o;
    o.batch = true;
    o.freshThreads = true;
    const Stream joined = RunStream(o);
    EXPECT_EQ(joined.error, "");
    EXPECT_TRUE(joined.delivered);
    EXPECT_LT(joined.rxFramesB, joined.tcpData) << "frames " << joined.rxFramesB;
    o.reorder = true;
    o.streams = 2;
    const Stream swapped = RunStream(o);
    EXPECT_EQ(swapped.error, "");
    EXPECT_TRUE(swapped.delivered);
    EXPECT_GT(swapped.swapped, 0);
}

TEST(SysTunDevice, BatchesWithoutOffloadsWriteSinglePackets) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    StreamOptions o;
    o.offloads = false;
    o.batch = true;
    const Stream s = RunStream(o);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.delivered);
    // Every packet carried is a frame of its own on the receiving device.
    EXPECT_GE(s.rxFramesB, s.tcpData);
}

}  // namespace
