// Runs of equal datagrams sent as one segmented message (UDP_SEGMENT) and datagrams received
// joined (UDP_GRO), between two namespaces joined by a veth link:
//
//   ns A (sender)                                     ns B (receivers)
//   198.18.93.1  ---------------- veth ----------------  198.18.93.2
//   link socket (Socket) -- batch of datagrams ------->  plain socket | joining socket | Socket
//
// What must hold: every datagram on the wire is the one a send of its own would make (same
// bytes, same length, same order), whichever receiver takes it; a framed send (the datagram-size
// probe's way) is never part of a joined message; a socket whose kernel refuses segmented sends
// delivers the same datagrams and stays on the plain way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EncapsulatedBinary.h"
#include "LogCapture.h"
#include "MessageTestSupport.h"
#include "SocketTestSupport.h"
#include "TestSupport.h"
#include "UdpBatch.h"

using namespace sockettest;

namespace {

constexpr const char* kSenderAddr = "198.18.93.1";
constexpr const char* kReceiverAddr = "198.18.93.2";

using Bytes = std::vector<unsigned char>;

Bytes Pattern(unsigned int n, unsigned int seed) {
    Bytes v(n);
    for (unsigned int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed * 7 + i);
    return v;
}

// The datagram a framed send makes of one text message.
Bytes FramedText(const std::string& text) {
    Binary b;
    Text(text).Pack(b);
    EncapsulatedBinary frame(b);
    return {frame.GetData() + Binary::kHeaderSize, frame.GetData() + Binary::kHeaderSize + frame.GetDataSize()};
}

// One buffer as a receiving socket takes it: the bytes and the gso_size the kernel reported (0
// when it did not join anything).
struct Buffer {
    Bytes bytes;
    unsigned int segment = 0;
};

// A UDP socket in the namespace of the calling thread, bound to kReceiverAddr; joining datagrams
// when asked.
struct Receiver {
    int fd = -1;
    uint16_t port = 0;
    explicit Receiver(bool join) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kReceiverAddr, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (join) {
            EXPECT_TRUE(EnableUdpGro(fd));
        }
    }
    ~Receiver() { ::close(fd); }
    bool Take(Buffer& out) const {
        out.bytes.resize(65536);
        iovec v{out.bytes.data(), out.bytes.size()};
        alignas(cmsghdr) unsigned char control[64];
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0) return false;
        out.bytes.resize(static_cast<size_t>(n));
        out.segment = UdpGroSegmentSize(m);
        return true;
    }
    // Buffers until `count` datagrams (cut as the batch reader cuts them) have come.
    std::vector<Bytes> TakeDatagrams(size_t count, unsigned int* joined = nullptr) const {
        std::vector<Bytes> out;
        Buffer b;
        while (out.size() < count && Take(b)) {
            UdpGroCursor cursor;
            cursor.Reset(b.bytes.size(), b.segment);
            std::size_t offset = 0, length = 0;
            unsigned int pieces = 0;
            while (cursor.Next(offset, length)) {
                out.emplace_back(b.bytes.begin() + static_cast<long>(offset),
                                 b.bytes.begin() + static_cast<long>(offset + length));
                ++pieces;
            }
            if (joined != nullptr && pieces > 1) ++*joined;
        }
        return out;
    }
};

// A link socket in the namespace of the calling thread with its UDP side aimed at `port` on
// kReceiverAddr.
void OpenLink(TestSocket& s, uint16_t port) {
    uint16_t local = 0;
    tav::IPAddr to;
    to.Put(kReceiverAddr);
    ASSERT_TRUE(s.OpenUdpSocket(local, &to, port, false));
    s.socketUsage |= Socket::UDP_BITS;
}

void Fill(UdpSendBatch& batch, const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams) {
        unsigned char* slot = batch.Reserve();
        ASSERT_NE(slot, nullptr);
        std::copy(d.begin(), d.end(), slot);
        batch.Commit(static_cast<unsigned int>(d.size()));
    }
}

// A super-packet's worth of records: `count` of one length, the last one shorter.
std::vector<Bytes> Records(unsigned int count, unsigned int length, unsigned int last, unsigned int seed) {
    std::vector<Bytes> out;
    for (unsigned int i = 0; i + 1 < count; ++i) out.push_back(Pattern(length, seed + i));
    out.push_back(Pattern(last, seed + count));
    return out;
}

class SysUdpOffload : public ::testing::Test {
protected:
    void SetUp() override { msgtest::StaticSetUp(); }
    void TearDown() override { Socket::WaitOnCloseAllSockets(5000); }

    testsupport::NetNs nsA;
    testsupport::NetNs nsB;
    testsupport::Veth link{nsA, kSenderAddr, nsB, kReceiverAddr};
};

}  // namespace

// Equal records, the last one shorter, leave as one segmented message: a plain socket takes
// them as the same datagrams in order, and a joining socket takes them joined and cut back into
// the same datagrams. The bytes counted as written are the bytes of the datagrams.
TEST_F(SysUdpOffload, EqualRecordsArriveAsTheSameDatagramsAtPlainAndJoiningSockets) {
    for (bool join : {false, true}) {
        SCOPED_TRACE(join ? "joining receiver" : "plain receiver");
        std::unique_ptr<Receiver> receiver;
        nsB.RunOnThread([&] { receiver = std::make_unique<Receiver>(join); });
        const std::vector<Bytes> sent = Records(UdpSendBatch::kSlots, 1340, 612, join ? 100 : 0);
        Held<TestSocket> s(new TestSocket(true));
        nsA.RunOnThread([&] {
            OpenLink(*s.get(), receiver->port);
            UdpSendBatch batch;
            Fill(batch, sent);
            const std::uint64_t before = s->mUdpBytesWritten.load();
            ASSERT_TRUE(s->SendUdpRawBatch(batch));
            std::uint64_t total = 0;
            for (const Bytes& d : sent) total += d.size();
            EXPECT_EQ(s->mUdpBytesWritten.load() - before, total);
        });
        EXPECT_FALSE(s->UdpSegmentationRefused());
        unsigned int joined = 0;
        const std::vector<Bytes> got = receiver->TakeDatagrams(sent.size(), &joined);
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
        // The veth link carries a segmented message whole: the joining socket sees it joined.
        if (join) EXPECT_GE(joined, 1u);
        else EXPECT_EQ(joined, 0u);
        nsA.RunOnThread([&] { s->CloseSocket(); });
    }
}

// Lengths that change within a batch: each run of one length (closed by at most one shorter
// datagram) is joined, a longer datagram starts a new run, an empty one goes alone; a second
// destination's batch stays its own. Every datagram arrives as sent, in order, at each place.
TEST_F(SysUdpOffload, MixedLengthsAndDestinationsArriveAsSent) {
    std::unique_ptr<Receiver> first, second;
    nsB.RunOnThread([&] {
        first = std::make_unique<Receiver>(true);
        second = std::make_unique<Receiver>(false);
    });
    const std::vector<unsigned int> lengths = {100, 100, 100, 1400, 1400, 90,   1400, 60, 60, 60, 60, 1400,
                                               500, 500, 1, 1, 1, 2, 1450, 1449, 1450, 700, 700, 700};
    std::vector<Bytes> toFirst, toSecond;
    for (size_t i = 0; i < lengths.size(); ++i) {
        toFirst.push_back(Pattern(lengths[i], static_cast<unsigned int>(i)));
        toSecond.push_back(Pattern(lengths[lengths.size() - 1 - i], static_cast<unsigned int>(i + 50)));
    }
    Held<TestSocket> a(new TestSocket(true));
    Held<TestSocket> b(new TestSocket(true));
    nsA.RunOnThread([&] {
        OpenLink(*a.get(), first->port);
        OpenLink(*b.get(), second->port);
        UdpSendBatch batch;
        // Alternating between the two links, in halves, as passes for two peers would.
        const size_t half = lengths.size() / 2;
        for (int round = 0; round < 2; ++round) {
            const auto from = static_cast<long>(round * half);
            const auto to = static_cast<long>(round == 0 ? half : lengths.size());
            Fill(batch, std::vector<Bytes>(toFirst.begin() + from, toFirst.begin() + to));
            ASSERT_TRUE(a->SendUdpRawBatch(batch));
            Fill(batch, std::vector<Bytes>(toSecond.begin() + from, toSecond.begin() + to));
            ASSERT_TRUE(b->SendUdpRawBatch(batch));
        }
    });
    const std::vector<Bytes> gotFirst = first->TakeDatagrams(toFirst.size());
    const std::vector<Bytes> gotSecond = second->TakeDatagrams(toSecond.size());
    EXPECT_EQ(gotFirst, toFirst);
    EXPECT_EQ(gotSecond, toSecond);
    nsA.RunOnThread([&] {
        a->CloseSocket();
        b->CloseSocket();
    });
}

// A framed send (the way the datagram-size probe leaves) between two batches of records of its
// own length is never joined to them: the joining receiver takes it as a buffer of its own, at
// its full size, and the records around it as sent.
TEST_F(SysUdpOffload, AFramedSendIsNeverJoinedToRecords) {
    std::unique_ptr<Receiver> receiver;
    nsB.RunOnThread([&] { receiver = std::make_unique<Receiver>(true); });
    const Bytes probe = FramedText(std::string(1300, 'p'));
    const std::vector<Bytes> before = Records(8, static_cast<unsigned int>(probe.size()), static_cast<unsigned int>(probe.size()), 1);
    const std::vector<Bytes> after = Records(8, static_cast<unsigned int>(probe.size()), static_cast<unsigned int>(probe.size()), 9);
    Held<TestSocket> s(new TestSocket(true));
    nsA.RunOnThread([&] {
        OpenLink(*s.get(), receiver->port);
        UdpSendBatch batch;
        Fill(batch, before);
        ASSERT_TRUE(s->SendUdpRawBatch(batch));
        Binary block;
        Text(std::string(1300, 'p')).Pack(block);
        ASSERT_TRUE(s->SendUdp(block, true));
        Fill(batch, after);
        ASSERT_TRUE(s->SendUdpRawBatch(batch));
    });
    std::vector<Buffer> buffers;
    size_t datagrams = 0;
    Buffer b;
    while (datagrams < before.size() + 1 + after.size() && receiver->Take(b)) {
        datagrams += b.segment == 0 ? 1 : (b.bytes.size() + b.segment - 1) / b.segment;
        buffers.push_back(b);
    }
    ASSERT_EQ(datagrams, before.size() + 1 + after.size());
    // The records before it, the probe alone, the records after it.
    std::vector<Bytes> flat;
    bool probeAlone = false;
    for (const Buffer& x : buffers) {
        if (x.bytes == probe && x.segment == 0) probeAlone = true;
        UdpGroCursor cursor;
        cursor.Reset(x.bytes.size(), x.segment);
        std::size_t offset = 0, length = 0;
        while (cursor.Next(offset, length))
            flat.emplace_back(x.bytes.begin() + static_cast<long>(offset), x.bytes.begin() + static_cast<long>(offset + length));
    }
    EXPECT_TRUE(probeAlone);
    std::vector<Bytes> want = before;
    want.push_back(probe);
    want.insert(want.end(), after.begin(), after.end());
    EXPECT_EQ(flat, want);
    nsA.RunOnThread([&] { s->CloseSocket(); });
}

// A socket whose kernel refuses segmented sends (here: checksums off on the socket, which the
// kernel will not cut for) delivers every datagram as sent, says so once, and sends later
// batches datagram by datagram.
TEST_F(SysUdpOffload, ARefusedSegmentedSendFallsBackToDatagramByDatagram) {
    std::unique_ptr<Receiver> receiver;
    nsB.RunOnThread([&] { receiver = std::make_unique<Receiver>(true); });
    const std::vector<Bytes> first = Records(20, 1200, 1200, 3);
    std::vector<Bytes> second = {Pattern(10, 1)};
    for (const Bytes& d : Records(12, 900, 300, 40)) second.push_back(d);
    Held<TestSocket> s(new TestSocket(true));
    LogCapture log;
    nsA.RunOnThread([&] {
        OpenLink(*s.get(), receiver->port);
        const int on = 1;
        ASSERT_EQ(::setsockopt(s->GetUdpFd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        UdpSendBatch batch;
        Fill(batch, first);
        ASSERT_TRUE(s->SendUdpRawBatch(batch));
        EXPECT_TRUE(s->UdpSegmentationRefused());
        Fill(batch, second);
        ASSERT_TRUE(s->SendUdpRawBatch(batch));
    });
    unsigned int joined = 0;
    std::vector<Bytes> want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(receiver->TakeDatagrams(want.size(), &joined), want);
    EXPECT_EQ(joined, 0u);
    EXPECT_EQ(log.Count(Log::INFO, "Socket::SendUdpRawBatch: udp-socket [0-9]+ refuses segmented sends, sending "
                                   "datagram by datagram"),
              1);
    nsA.RunOnThread([&] { s->CloseSocket(); });
}

// A link socket's own reader: once it reads, its descriptor takes datagrams joined, and a burst
// of equal framed datagrams sent segmented reaches the message handler one message each, in
// order.
TEST_F(SysUdpOffload, ALinkSocketCutsJoinedDatagramsIntoItsMessages) {
    Held<TestSocket> receiver(new TestSocket(false));
    uint16_t receiverPort = 0;
    Held<TestSocket> sender(new TestSocket(true));
    uint16_t senderPort = 0;
    // Every text the same length, so that the burst is one run.
    auto text = [](int i) {
        std::string t = std::to_string(100000 + i);
        return t + std::string(1200, static_cast<char>('a' + i % 26));
    };
    nsA.RunOnThread([&] {
        uint16_t port = 0;
        ASSERT_TRUE(sender->OpenUdpSocket(port, nullptr, 0, false));
        senderPort = port;
    });
    nsB.RunOnThread([&] {
        tav::IPAddr to;
        to.Put(kSenderAddr);
        uint16_t port = 0;
        ASSERT_TRUE(receiver->OpenUdpSocket(port, &to, senderPort, false));
        receiverPort = port;
        receiver->Start();
    });
    nsA.RunOnThread([&] {
        tav::IPAddr to;
        to.Put(kReceiverAddr);
        ASSERT_TRUE(sender->ConnectUdpSocket(to, receiverPort));
        sender->socketUsage |= Socket::UDP_BITS;
    });
    UdpSendBatch batch;
    // A first datagram, so that the reader has asked for joined datagrams before the burst.
    nsA.RunOnThread([&] {
        Fill(batch, {FramedText(text(0))});
        ASSERT_TRUE(sender->SendUdpRawBatch(batch));
    });
    ASSERT_TRUE(WaitFor([&] { return receiver->Texts().size() == 1; }, 5000));
    int grow = 0;
    socklen_t growLength = sizeof grow;
    ASSERT_EQ(::getsockopt(receiver->GetUdpFd(), SOL_UDP, UDP_GRO, &grow, &growLength), 0);
    EXPECT_EQ(grow, 1);
    const int count = 1 + 3 * static_cast<int>(UdpSendBatch::kSlots);
    nsA.RunOnThread([&] {
        for (int i = 1; i < count;) {
            std::vector<Bytes> part;
            for (; i < count && part.size() < UdpSendBatch::kSlots; ++i) part.push_back(FramedText(text(i)));
            Fill(batch, part);
            ASSERT_TRUE(sender->SendUdpRawBatch(batch));
        }
    });
    ASSERT_TRUE(WaitFor([&] { return receiver->Texts().size() >= static_cast<size_t>(count); }, 5000))
        << receiver->Texts().size();
    const auto texts = receiver->Texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(texts[static_cast<size_t>(i)], text(i)) << i;
    nsA.RunOnThread([&] { sender->CloseSocket(); });
    nsB.RunOnThread([&] { receiver->CloseSocket(); });
}
