// The tunnel read and write functions: the utun family word on pipes (hand-written bytes), and
// a real TUN device in a namespace of the test's own answering a ping.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TunDevice.h"

namespace {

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
    ASSERT_EQ(::write(p.fd[1], packet, sizeof packet), 4);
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
    ASSERT_EQ(::write(p.fd[1], v6, sizeof v6), 2);
    ASSERT_EQ(platform::TunRead(p.fd[0], buf.data(), buf.size()), 6);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[3], 0x1e);  // AF_INET6 on macOS is 30
    const unsigned char junk[] = {0x20, 0x01};  // version 2: not IP
    ASSERT_EQ(::write(p.fd[1], junk, sizeof junk), 2);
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

TEST(TunDevice, WriteStripsTheWord) {
    Pipe p;
    const unsigned char in[] = {0x00, 0x00, 0x00, 0x02,  // AF_INET
                                0x45, 0x00, 0x00, 0x1c};  // start of an IPv4 packet
    ASSERT_EQ(platform::TunWrite(p.fd[1], in, sizeof in), 8);
    unsigned char out[16] = {};
    ASSERT_EQ(::read(p.fd[0], out, sizeof out), 4);
    EXPECT_EQ(out[0], 0x45);
    EXPECT_EQ(out[3], 0x1c);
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

TEST(SysTunDevice, DeviceHoldsALongerTransmitQueueThanTheKernelDefault) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        std::string name;
        int error = 0;
        const int fd = platform::OpenTunDevice(name, error);
        if (fd < 0) return 10;
        const std::string want = std::to_string(platform::kTunTxQueueLength);
        // ip reads the namespace's own interface (sysfs here would be the host's).
        const std::string check = "ip link show " + name + " | grep -q ' qlen " + want + "$'";
        const int rc = std::system(check.c_str()) == 0 ? 0 : 11;
        ::close(fd);
        return rc;
    }), 0);
}

}  // namespace
