// Packets built by the views checked by parties that share no code with them: a python3 checker
// of the checksums, and the Linux stack itself, which answers an echo request and delivers a UDP
// datagram only when their checksums hold.
//
//   namespace A  198.18.0.1 [veth] 198.18.0.2  namespace B
//   raw socket sends the built packets  ->  kernel answers the echo; UDP socket on port 40000

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IcmpPacket.h"
#include "TcpPacket.h"
#include "TestSupport.h"
#include "UdpPacket.h"

namespace {

w_in_addr Addr(const char* text) {
    w_in_addr w;
    inet_pton(AF_INET, text, &w.s_addr);
    return w;
}

std::string Hex(const std::uint8_t* p, std::uint32_t n) {
    std::ostringstream os;
    static const char* digits = "0123456789abcdef";
    for (std::uint32_t i = 0; i < n; ++i) os << digits[p[i] >> 4] << digits[p[i] & 15];
    return os.str();
}

// An echo request with an odd-length payload.
IcmpPacket EchoRequest(const char* from, const char* to, std::uint16_t id) {
    const std::string payload = "hello";
    IcmpPacket ic(28 + static_cast<std::uint32_t>(payload.size()), Addr(from), Addr(to), nullptr,
                  0);
    std::uint8_t* icmp = ic.mData + 20;
    icmp[0] = 8;  // echo request, code 0
    icmp[4] = static_cast<std::uint8_t>(id >> 8);
    icmp[5] = static_cast<std::uint8_t>(id);
    icmp[7] = 1;  // sequence 1
    std::memcpy(icmp + 8, payload.data(), payload.size());
    ic.PrepareHeader();
    return ic;
}

UdpPacket Datagram(const char* from, const char* to, std::uint16_t dport, const std::string& text) {
    UdpPacket u;
    u.Init(1500, 0, Addr(from), Addr(to), IpPacket::PROTO_UDP);
    u.SetSrcPort(40001);
    u.SetDestPort(dport);
    u.SetPayload(reinterpret_cast<const std::uint8_t*>(text.data()),
                 static_cast<std::uint32_t>(text.size()));
    u.PrepareHeader();
    return u;
}

TEST(IpPacketPython, ChecksumsOfBuiltPacketsVerify) {
    std::vector<std::string> lines;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;

    IcmpPacket echo = EchoRequest("198.18.0.1", "198.18.0.2", 7);
    ASSERT_TRUE(echo.GetPacketData(data, length, 0));
    lines.push_back(Hex(data, length));

    UdpPacket udp = Datagram("198.18.0.1", "198.18.0.2", 53, "odd-length");  // 10 bytes
    UdpPacket udp7 = Datagram("198.18.0.1", "198.18.0.2", 53, "seven!!");
    ASSERT_TRUE(udp.GetPacketData(data, length, 0));
    lines.push_back(Hex(data, length));
    ASSERT_TRUE(udp7.GetPacketData(data, length, 0));
    ASSERT_EQ(length % 2, 1u);
    lines.push_back(Hex(data, length));

    TcpPacket syn(60, Addr("198.18.0.1"), Addr("198.18.0.2"), nullptr, 0);
    syn.SetSrcPort(49152);
    syn.SetDestPort(443);
    syn.mData[33] = TcpPacket::kSyn;
    syn.PrepareHeader();
    TcpPacket rst(1500, Addr("198.18.0.2"), Addr("198.18.0.1"), nullptr, 0);
    rst.SetRst(true);
    rst.SetSrcPort(syn.GetDestPort());
    rst.SetDestPort(syn.GetSrcPort());
    rst.SetSeq(syn.GetAckNum());
    rst.PrepareHeader();
    ASSERT_TRUE(rst.GetPacketData(data, length, 0));
    lines.push_back(Hex(data, length));

    testsupport::TempDir dir;
    const std::string file = dir.Path() + "/packets.hex";
    {
        std::ofstream out(file);
        for (const auto& l : lines) out << l << "\n";
    }
    const auto r = testsupport::Shell("python3 " TAV_TEST_DATA_DIR "/verify_checksums.py < " + file);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "icmp ok\nudp ok\nudp ok\ntcp ok\n");
}

// Waits up to ms for the descriptor to be readable.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

int SendRaw(int raw, IpPacket& p, const char* to) {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!p.GetPacketData(data, length, 0)) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, to, &sa.sin_addr);
    return static_cast<int>(
        sendto(raw, data, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

TEST(SysIpPacket, KernelAnswersEchoAndTakesOnlyGoodUdp) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs a;
    testsupport::NetNs b;
    testsupport::Veth link(a, "198.18.0.1", b, "198.18.0.2");
    const std::string aPath = "/run/netns/" + a.Name();

    const int rc = b.ForkIn([&]() -> int {
        // The receiving UDP socket belongs to B; the sockets made after setns belong to A.
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(40000);
        inet_pton(AF_INET, "198.18.0.2", &local.sin_addr);
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 10;
        const int nsfd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return 11;
        const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        const int icmpIn = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (raw < 0 || icmpIn < 0) return 12;

        IcmpPacket echo = EchoRequest("198.18.0.1", "198.18.0.2", 0x4242);
        if (SendRaw(raw, echo, "198.18.0.2") <= 0) return 13;
        bool answered = false;
        while (!answered && Readable(icmpIn, 3000)) {
            std::uint8_t buf[1600];
            const ssize_t n = recv(icmpIn, buf, sizeof buf, 0);
            if (n <= 0) return 14;
            IcmpPacket reply(buf, static_cast<std::uint32_t>(n), 0);
            if (!reply.IsValidPacket()) continue;
            const std::uint8_t* icmp = buf + (buf[0] & 0x0F) * 4;
            // An echo reply (type 0) to our identifier, carrying our payload.
            if (icmp[0] == 0 && icmp[4] == 0x42 && icmp[5] == 0x42 &&
                std::memcmp(icmp + 8, "hello", 5) == 0)
                answered = true;
        }
        if (!answered) return 15;

        // A datagram with a spoilt checksum is dropped by the kernel; the good one arrives.
        UdpPacket bad = Datagram("198.18.0.1", "198.18.0.2", 40000, "bad");
        bad.mData[26] ^= 0x01;
        UdpPacket good = Datagram("198.18.0.1", "198.18.0.2", 40000, "odd");
        if (SendRaw(raw, bad, "198.18.0.2") <= 0 || SendRaw(raw, good, "198.18.0.2") <= 0) return 16;
        if (!Readable(udp, 3000)) return 17;
        char got[16] = {};
        const ssize_t n = recv(udp, got, sizeof got, 0);
        if (n != 3 || std::memcmp(got, "odd", 3) != 0) return 18;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
