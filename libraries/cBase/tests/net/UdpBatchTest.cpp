// Datagrams in batches: the batch buffers on real loopback sockets, a socket that finds a
// burst waiting reads all of it in order (checking each sender as a single read does), and a
// batched raw send delivers each datagram whole and in order.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EncapsulatedBinary.h"
#include "MessageTestSupport.h"
#include "SocketTestSupport.h"
#include "UdpBatch.h"

using namespace sockettest;

namespace {

std::vector<unsigned char> Bytes(unsigned int n, unsigned char seed) {
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i);
    return v;
}

// The datagram a framed UDP send makes of one small message.
std::vector<unsigned char> Frame(const std::string& text) {
    Binary b;
    Text(text).Pack(b);
    EncapsulatedBinary frame(b);
    return {frame.GetData() + Binary::kHeaderSize, frame.GetData() + Binary::kHeaderSize + frame.GetDataSize()};
}

class UdpBatchTest : public ::testing::Test {
protected:
    void SetUp() override { msgtest::StaticSetUp(); }
    void TearDown() override { Socket::WaitOnCloseAllSockets(5000); }
};

}  // namespace

// More datagrams than one batch holds, of sizes from empty to past a jumbo frame: each comes out
// once, in order, whole (a slot takes the largest datagram there is); an empty queue reads as
// EAGAIN.
TEST_F(UdpBatchTest, ReceiveBatchHandsOutEveryDatagramInOrder) {
    UdpPeer receiver("127.0.0.1");
    UdpPeer sender("127.0.0.1");
    const std::vector<unsigned int> sizes = {1, 0, 1450, 2500, 9000, 64};
    std::vector<std::vector<unsigned char>> sent;
    for (unsigned int round = 0; round < 6; ++round)
        for (unsigned int size : sizes) {
            sent.push_back(Bytes(size, static_cast<unsigned char>(sent.size())));
            sender.SendTo(sent.back(), receiver.port);
        }
    UdpReceiveBatch batch;
    std::size_t seen = 0;
    while (seen < sent.size()) {
        const int n = batch.Receive(receiver.fd);
        ASSERT_GT(n, 0) << "after " << seen << " datagrams";
        ASSERT_LE(static_cast<unsigned int>(n), UdpReceiveBatch::kSlots);
        UdpReceiveBatch::Datagram d;
        while (batch.Next(d)) {
            const std::vector<unsigned char>& want = sent[seen++];
            const bool cut = want.size() > UdpReceiveBatch::kSlotSize;
            EXPECT_EQ(d.truncated, cut);
            ASSERT_EQ(d.length, cut ? UdpReceiveBatch::kSlotSize : want.size());
            EXPECT_TRUE(std::equal(d.data, d.data + d.length, want.begin()));
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port), sender.port);
        }
    }
    EXPECT_EQ(batch.Receive(receiver.fd), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// A receive that takes fewer datagrams than the batch holds says the descriptor was drained;
// one that fills every slot does not (more may be waiting).
TEST_F(UdpBatchTest, ShortReceiveSaysDrainedFullOneDoesNot) {
    UdpPeer receiver("127.0.0.1");
    UdpPeer sender("127.0.0.1");
    for (unsigned int i = 0; i < UdpReceiveBatch::kSlots + 3; ++i) sender.SendTo(Bytes(20, 1), receiver.port);
    UdpReceiveBatch batch;
    ASSERT_EQ(batch.Receive(receiver.fd), static_cast<int>(UdpReceiveBatch::kSlots));
    EXPECT_FALSE(batch.Drained());
    ASSERT_EQ(batch.Receive(receiver.fd), 3);
    EXPECT_TRUE(batch.Drained());
}

// A batched send: every datagram whole and in order, over several sendmmsg calls when it holds
// more than one call takes; the bytes counted as written are the bytes sent.
TEST_F(UdpBatchTest, RawBatchSendDeliversEachDatagramInOrder) {
    UdpPeer far("127.0.0.1");
    uint16_t port = 0;
    Held<TestSocket> s(new TestSocket(true));
    const tav::IPAddr dest = Loopback();
    ASSERT_TRUE(s->OpenUdpSocket(port, &dest, far.port, true));
    s->socketUsage |= Socket::UDP_BITS;
    UdpSendBatch batch;
    std::vector<std::vector<unsigned char>> sent;
    std::uint64_t total = 0;
    for (unsigned int i = 0; i < UdpSendBatch::kSlots; ++i) {
        sent.push_back(Bytes(100 + 20 * i, static_cast<unsigned char>(i)));
        unsigned char* slot = batch.Reserve();
        ASSERT_NE(slot, nullptr);
        std::copy(sent.back().begin(), sent.back().end(), slot);
        batch.Commit(static_cast<unsigned int>(sent.back().size()));
        total += sent.back().size();
    }
    EXPECT_TRUE(batch.Full());
    EXPECT_EQ(batch.Reserve(), nullptr);
    const std::uint64_t before = s->mUdpBytesWritten.load();
    ASSERT_TRUE(s->SendUdpRawBatch(batch));
    EXPECT_EQ(batch.Count(), 0u);
    EXPECT_EQ(s->mUdpBytesWritten.load() - before, total);
    for (const auto& want : sent) {
        bool ok = false;
        uint16_t from = 0;
        EXPECT_EQ(far.Recv(ok, &from), want);
        ASSERT_TRUE(ok);
        EXPECT_EQ(from, port);
    }
    // A socket whose UDP side is not up sends nothing and drops what was gathered.
    s->socketUsage &= static_cast<uint16_t>(~Socket::UDP_ACTIVE);
    batch.Reserve()[0] = 1;
    batch.Commit(1);
    EXPECT_FALSE(s->SendUdpRawBatch(batch));
    EXPECT_EQ(batch.Count(), 0u);
    s->socketUsage = 0;
}

// Batches made one after another, each on a thread that then ends (as a link's thread and socket
// do), take over the buffers of those gone before: a later batch gets a buffer a previous one
// filled, and still hands out and sends exactly its own datagrams, short ones after long ones
// included, with nothing of the earlier bytes.
TEST_F(UdpBatchTest, ABatchThatTakesOverAnEndedBatchsBufferCarriesOnlyItsOwnDatagrams) {
    UdpPeer receiver("127.0.0.1");
    UdpPeer sender("127.0.0.1");
    UdpPeer far("127.0.0.1");
    std::set<const unsigned char*> receiveBuffers;
    std::set<const unsigned char*> sendBuffers;
    for (unsigned int round = 0; round < 4; ++round) {
        // Long datagrams first, then short ones: what a buffer held before must not show.
        const unsigned int size = round % 2 == 0 ? 1400 : 40;
        const auto seed = static_cast<unsigned char>(round * 31);
        std::thread link([&] {
            UdpReceiveBatch in;
            std::vector<std::vector<unsigned char>> sent;
            for (unsigned int k = 0; k < 3; ++k) {
                sent.push_back(Bytes(size + k, static_cast<unsigned char>(seed + k)));
                sender.SendTo(sent.back(), receiver.port);
            }
            std::size_t seen = 0;
            while (seen < sent.size()) {
                ASSERT_GT(in.Receive(receiver.fd), 0);
                UdpReceiveBatch::Datagram d;
                while (in.Next(d)) {
                    if (seen == 0) receiveBuffers.insert(d.data);
                    ASSERT_LT(seen, sent.size());
                    const std::vector<unsigned char>& want = sent[seen++];
                    ASSERT_EQ(d.length, want.size());
                    EXPECT_TRUE(std::equal(d.data, d.data + d.length, want.begin()));
                }
            }
            UdpSendBatch out;
            std::vector<std::vector<unsigned char>> queued;
            for (unsigned int k = 0; k < 3; ++k) {
                queued.push_back(Bytes(size - k, static_cast<unsigned char>(seed + 7 + k)));
                unsigned char* slot = out.Reserve();
                ASSERT_NE(slot, nullptr);
                if (k == 0) sendBuffers.insert(slot);
                std::copy(queued.back().begin(), queued.back().end(), slot);
                out.Commit(static_cast<unsigned int>(queued.back().size()));
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(far.port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::uint64_t bytes = 0;
            ASSERT_EQ(out.Send(sender.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, bytes), 3);
            for (const auto& want : queued) {
                bool ok = false;
                EXPECT_EQ(far.Recv(ok), want);
                ASSERT_TRUE(ok);
            }
        });
        link.join();
    }
    // Each round's buffers were those of the round before.
    EXPECT_EQ(receiveBuffers.size(), 1u);
    EXPECT_EQ(sendBuffers.size(), 1u);
}

// A burst that waits when the socket starts (more than a turn's bound) arrives whole and in
// order; a stranger's datagram inside it is dropped as a single read drops it.
TEST_F(UdpBatchTest, ABurstWaitingOnTheSocketArrivesWholeAndInOrder) {
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "own thread");
        UdpPeer far("127.0.0.1");
        UdpPeer stranger("127.0.0.1");
        uint16_t port = 0;
        Held<TestSocket> s(new TestSocket(pooled));
        const tav::IPAddr dest = Loopback();
        ASSERT_TRUE(s->OpenUdpSocket(port, &dest, far.port, true));
        const int count = 300;
        for (int i = 0; i < count; ++i) {
            far.SendTo(Frame(std::to_string(i)), port);
            if (i == 150) stranger.SendTo(Frame("stranger"), port);
        }
        s->Start();
        ASSERT_TRUE(WaitFor([&] { return s->Texts().size() >= static_cast<size_t>(count); }, 5000))
            << s->Texts().size();
        const auto texts = s->Texts();
        ASSERT_EQ(texts.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) EXPECT_EQ(texts[static_cast<size_t>(i)], std::to_string(i));
        EXPECT_EQ(s->GetSocketUsage() & Socket::UDP_BITS, Socket::UDP_BITS);
    }
}
