// Gathered writes of the secure link, between two links of this process on the loopback of a
// network namespace of its own: a pass of messages leaves in one send and arrives whole; passes
// to a slow reader through small socket buffers (short sends) lose and reorder nothing; and the
// messages that another thread sends meanwhile keep their order, among themselves and behind
// every record that was made before them.
//
//   ns (loopback): client link (this test's threads) --TLS--> 127.0.0.1:7611 server link

#include "LinkTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace linktest;
using testsupport::NetNs;
using testsupport::WaitFor;

namespace {

constexpr uint16_t kLinkPort = 7611;
constexpr size_t kPacket = 1200;

tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text));
    return a;
}

// A link that sends no keep-alive of its own during a test (each would be one more send), that
// can take its time over each block (a slow reader), and that notes, for each number it
// receives, how many blocks had arrived before it.
class OrderLink : public TestLink {
public:
    OrderLink(int flags, const LinkParams& params) : TestLink(flags, params) { mKeepAliveIdleSecs = 3600; }
    void HandleMessage(BaseMessage* m, bool tcp) override {
        if (m != nullptr && GetState() == SSL_SOCKET_READY && m->GetType() == mtype::StringMessage) {
            std::lock_guard<std::mutex> g(mMutex);
            mBlocksBefore.push_back(bulkBlocks.load());
        } else if (m != nullptr && m->GetType() == mtype::SslMessage && slow.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        TestLink::HandleMessage(m, tcp);
    }
    std::vector<uint32_t> BlocksBefore() {
        std::lock_guard<std::mutex> g(mMutex);
        return mBlocksBefore;
    }
    int TcpFd() const { return tcpSockfd.load(); }

    std::atomic<bool> slow{false};

private:
    std::mutex mMutex;
    std::vector<uint32_t> mBlocksBefore;
};

class OrderListener : public SocketListener {
public:
    OrderListener() : SocketListener(kLinkPort, 0) {}
    ~OrderListener() override {
        std::lock_guard<std::mutex> g(mMutex);
        for (OrderLink* l : mLinks) {
            l->CloseSocket();
            BaseThread::ReleaseInstance(l, "");
        }
    }
    std::string GetMyClassName() const override { return "OrderListener"; }
    Socket* GetNewHandler() override {
        auto* l = new OrderLink(OsSslSocket::kFlagServer, LinkParams(kServerName, kServerCertId, "", nullptr));
        l->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mLinks.push_back(l);
        return l;
    }
    OrderLink* First() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLinks.empty() ? nullptr : mLinks.front();
    }

private:
    std::mutex mMutex;
    std::vector<OrderLink*> mLinks;
};

class SysSslGatheredWrites : public LinkTest {
protected:
    // Runs body(client, server) with a ready pair of links in a namespace of its own.
    template <class Body>
    void WithLinks(Body&& body) {
        NetNs ns;
        ns.RunOnThread([&] {
            auto* listener = new OrderListener();
            listener->GetInstance();
            struct Stop {
                OrderListener* l;
                ~Stop() {
                    l->StopNextLoop(true);
                    BaseThread::ReleaseInstance(l, "");
                }
            } stop{listener};
            ASSERT_TRUE(listener->Listen(true));
            auto* link = new OrderLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, kServerName, nullptr));
            link->GetInstance();
            struct Close {
                OrderLink* l;
                ~Close() {
                    l->CloseSocket();
                    BaseThread::ReleaseInstance(l, "");
                }
            } close{link};
            ASSERT_TRUE(link->Connect(Ip("127.0.0.1"), kLinkPort));
            ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
            ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
            OrderLink* server = listener->First();
            // Both ends' keep-alive clocks now run on the long idle period.
            ASSERT_TRUE(server->SendNumber(0));
            ASSERT_TRUE(link->SendNumber(0));
            ASSERT_TRUE(WaitFor([&] { return link->Numbers().size() == 1 && server->Numbers().size() == 1; }, 30000));
            body(*link, *server);
        });
    }

    // Sends block n (PatternByte bytes, as the receiving link checks them).
    static bool SendBlock(OrderLink& link, uint32_t n) {
        std::vector<unsigned char> bytes(kPacket);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(n, i);
        return link.SendMessage(SslMessage(bytes), Socket::TRANSPORT_TCP);
    }
};

TEST_F(SysSslGatheredWrites, APassOfMessagesLeavesInOneSendAndArrivesWhole) {
    WithLinks([](OrderLink& link, OrderLink& server) {
        constexpr uint32_t kBlocks = 20;
        const size_t sends = link.TcpSends();
        link.BeginGatheredWrites();
        for (uint32_t n = 0; n < kBlocks; ++n) ASSERT_TRUE(SendBlock(link, n)) << n;
        // Every message was written (its record made) and waits.
        EXPECT_EQ(link.TcpSends(), sends);
        EXPECT_GT(link.GatheredBytes(), kBlocks * kPacket);
        EXPECT_EQ(server.bulkBlocks.load(), 0u);
        ASSERT_TRUE(link.EndGatheredWrites());
        EXPECT_EQ(link.TcpSends() - sends, 1u);
        EXPECT_EQ(link.GatheredBytes(), 0u);
        ASSERT_TRUE(WaitFor([&] { return server.bulkBlocks.load() >= kBlocks; }, 30000)) << server.bulkBlocks.load();
        EXPECT_EQ(server.bulkBlocks.load(), kBlocks);
        EXPECT_EQ(server.bulkDamaged.load(), 0u);
        EXPECT_EQ(server.bulkBytes.load(), uint64_t{kBlocks} * kPacket);

        // Outside a gathering each message leaves at once.
        ASSERT_TRUE(SendBlock(link, kBlocks));
        EXPECT_EQ(link.TcpSends() - sends, 2u);
        EXPECT_EQ(link.GatheredBytes(), 0u);
        ASSERT_TRUE(WaitFor([&] { return server.bulkBlocks.load() >= kBlocks + 1; }, 30000));
        EXPECT_EQ(server.bulkDamaged.load(), 0u);
    });
}

// Passes larger than the record buffer and the sockets together, to a reader that takes its
// time: the sends come back short, the writer waits and goes on; meanwhile another thread sends
// numbered messages. Every block arrives intact and in order (a block out of place fails the
// receiver's byte check), every number in order, and each number behind every block whose
// message had returned before the number was sent.
TEST_F(SysSslGatheredWrites, ShortSendsAndAnotherThreadsMessagesLoseAndReorderNothing) {
    WithLinks([](OrderLink& link, OrderLink& server) {
        const int small = 8192;
        ASSERT_EQ(::setsockopt(link.TcpFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(::setsockopt(server.TcpFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        server.slow = true;
        // Through buffers this small the kernel paces the stream by its window probes (about
        // 100 kB/s here), and the sending end, which hears nothing meanwhile, ends the link after
        // 15 quiet seconds: the transfer is kept to a few seconds, each pass still many times
        // the buffers.
        constexpr uint32_t kPasses = 4;
        constexpr uint32_t kPerPass = 100;  // 120 kB a pass
        constexpr uint32_t kNumbers = 300;
        std::atomic<uint32_t> produced{0};  // blocks whose send has returned
        std::vector<uint32_t> producedBefore(kNumbers + 1, 0);
        std::atomic<bool> controlOk{true};
        std::thread control([&] {
            for (uint32_t i = 1; i <= kNumbers; ++i) {
                producedBefore[i] = produced.load();
                if (!link.SendNumber(i)) controlOk = false;
                if (i % 10 == 0) std::this_thread::yield();
            }
        });
        bool sent = true;
        uint32_t n = 0;
        for (uint32_t pass = 0; pass < kPasses && sent; ++pass) {
            link.BeginGatheredWrites();
            for (uint32_t k = 0; k < kPerPass && sent; ++k, ++n) {
                sent = SendBlock(link, n);
                produced = n + 1;
            }
            sent = link.EndGatheredWrites() && sent;
        }
        control.join();
        ASSERT_TRUE(sent);
        EXPECT_TRUE(controlOk.load());
        const uint32_t blocks = kPasses * kPerPass;
        ASSERT_TRUE(WaitFor([&] { return server.bulkBlocks.load() >= blocks && server.Numbers().size() > kNumbers; },
                            120000))
            << server.bulkBlocks.load() << " blocks, " << server.Numbers().size() << " numbers";
        EXPECT_EQ(server.bulkBlocks.load(), blocks);
        EXPECT_EQ(server.bulkDamaged.load(), 0u);
        EXPECT_EQ(server.bulkBytes.load(), uint64_t{blocks} * kPacket);
        EXPECT_TRUE(InOrder(server.Numbers(), kNumbers + 1));
        const std::vector<uint32_t> before = server.BlocksBefore();
        ASSERT_EQ(before.size(), kNumbers + 1);
        for (uint32_t i = 1; i <= kNumbers; ++i)
            EXPECT_GE(before[i], producedBefore[i]) << "number " << i << " overtook a block made before it";
        EXPECT_EQ(link.GetState(), SslSocket::SSL_SOCKET_READY);
    });
}

}  // namespace
