// Socket pools over real kernel sockets: placement of clients on pools, many echo clients
// answered through pooled reads, the wake-up channel, time-outs, removals and descriptor
// exceptions, and the wake-up of a pool when the whole process stops its threads.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseThread.h"
#include "LogCapture.h"
#include "PoolClient.h"
#include "PyHelper.h"
#include "TestSupport.h"
#include "SocketPool.h"
#include "SocketPools.h"

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::WaitFor;

// A pooled client over plain descriptors that records what the pool asks of it. Clients live
// as long as the pools hold them; PoolClose hands them to the deferred deletion.
class TestClient : public PoolClient {
public:
    explicit TestClient(int tcp = -1, int udp = -1) : PoolClient(true), mTcp(tcp), mUdp(udp) {}
    ~TestClient() override {
        if (mTcp.load() != -1)
            close(mTcp.load());
        if (mUdp.load() != -1)
            close(mUdp.load());
    }
    void ThreadIterate() override {}
    std::string GetMyClassName() const override { return "TestClient"; }
    void CloseSocket() override {}
    int GetUdpFd() const override { return HiddenHere() ? -1 : mUdp.load(); }
    int GetTcpFd() const override { return HiddenHere() ? -1 : mTcp.load(); }
    bool GetIsConnecting() const override { return false; }
    bool CheckTimeout(bool) override {
        ++checks;
        return timeOutOnce.exchange(false);
    }
    void CheckForQuietSend() override {}
    bool DoOnIterate() override {
        ++iterates;
        return false;
    }
    bool ExceptionSet(bool tcp, bool) override {
        if (tcp)
            ++exceptions;
        return true;
    }
    void ReadSet(bool tcp, bool) override {
        if (!tcp)
            return;
        std::vector<char> buf(4096);
        const ssize_t n = recv(mTcp.load(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            std::lock_guard<std::mutex> g(mMutex);
            mReceived.append(buf.data(), static_cast<size_t>(n));
        }
        ++reads;
    }
    void SocketLost() override {
        ++lost;
        if (closeOnLost)
            PoolClose();
    }
    std::string Received() {
        std::lock_guard<std::mutex> g(mMutex);
        return mReceived;
    }
    // Drops the descriptors from the client's view; the test closes them once the pool let go.
    void Forget() {
        mTcp.store(-1);
        mUdp.store(-1);
    }
    // Hides the descriptors from the calling thread only: the test's own update call sees a
    // client without descriptors, while a pool pass running at that moment still sees it whole
    // and has no reason to report it lost.
    void HideFromThisThread() { mHiddenFrom.store(std::this_thread::get_id()); }

    std::atomic<int> iterates{0}, checks{0}, reads{0}, exceptions{0}, lost{0};
    std::atomic<bool> timeOutOnce{false};
    std::atomic<bool> closeOnLost{false};

private:
    bool HiddenHere() const { return mHiddenFrom.load() == std::this_thread::get_id(); }

    std::atomic<int> mTcp;
    std::atomic<int> mUdp;
    std::atomic<std::thread::id> mHiddenFrom{};
    std::mutex mMutex;
    std::string mReceived;
};

int UdpFd() { return socket(AF_INET, SOCK_DGRAM, 0); }

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::map<SocketPool*, int> Spread(const std::vector<TestClient*>& clients) {
    std::map<SocketPool*, int> m;
    for (auto* c : clients)
        ++m[c->mPool.load()];
    return m;
}

const char* kEchoServer = R"(
import selectors, socket
sel = selectors.DefaultSelector()
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(256)
s.setblocking(False)
sel.register(s, selectors.EVENT_READ)
print(s.getsockname()[1])
while True:
    for key, _ in sel.select():
        if key.fileobj is s:
            c, _ = s.accept()
            c.setblocking(True)
            sel.register(c, selectors.EVENT_READ)
        else:
            c = key.fileobj
            try:
                d = c.recv(4096)
            except OSError:
                d = b''
            if d:
                c.sendall(d)
            else:
                sel.unregister(c)
                c.close()
)";

}  // namespace

TEST(SocketPool, ManyEchoClientsSpreadOverPoolsAndAllAnswer) {
    PyHelper echo(kEchoServer);
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    constexpr int kClients = 45;
    std::vector<TestClient*> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(echo.Port());
        ASSERT_NE(fd, -1);
        auto* c = new TestClient(fd, -1);
        ASSERT_NE(pools.AddSocket(*c), nullptr);
        clients.push_back(c);
    }
    // Twenty to a pool before a new one is made: 20, 20 and 5.
    std::multiset<int> loads;
    for (const auto& [pool, n] : Spread(clients))
        loads.insert(n);
    EXPECT_EQ(loads, (std::multiset<int>{5, 20, 20}));
    std::multiset<uint32_t> ranked;
    for (const auto& [count, pool] : pools.GetRanking()) {
        ranked.insert(count);
        EXPECT_EQ(pool->GetCount(), count);
    }
    EXPECT_EQ(ranked, (std::multiset<uint32_t>{5, 20, 20}));

    for (int i = 0; i < kClients; ++i) {
        const std::string text = "client " + std::to_string(i) + "\n";
        ASSERT_EQ(send(clients[i]->GetTcpFd(), text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    for (int i = 0; i < kClients; ++i) {
        const std::string text = "client " + std::to_string(i) + "\n";
        EXPECT_TRUE(WaitFor([&] { return clients[i]->Received() == text; }, 10000))
            << i << " got [" << clients[i]->Received() << "]";
    }
    for (auto* c : clients)
        c->PoolClose();
}

TEST(SocketPool, SignalSelectEndsTheWaitAtOnce) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    auto* c = new TestClient(-1, UdpFd());
    SocketPool* pool = pools.AddSocket(*c);
    ASSERT_NE(pool, nullptr);
    // Let the pool settle into its five-second wait.
    ASSERT_TRUE(WaitFor([&] { return c->iterates.load() > 0; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int before = c->iterates.load();
    const auto start = Clock::now();
    pool->SignalSelect(1);
    // The next pass (which calls DoOnIterate) comes at once, not when the wait ends ~4.7 s on.
    EXPECT_TRUE(WaitFor([&] { return c->iterates.load() > before; }, 2500));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2500);
    c->PoolClose();
}

// Every pass looks at the deadlines, not only a pass at least five seconds after the last
// check: a peer that trickles bytes wakes the pool often, and each pass near the five-second mark
// could otherwise fall on a moment when its socket is being read.
TEST(SocketPool, EveryPassChecksTheDeadlines) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    auto* c = new TestClient(-1, UdpFd());
    SocketPool* pool = pools.AddSocket(*c);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(WaitFor([&] { return c->iterates.load() > 0; }, 2000));
    // A few passes woken one after the other, well within one five-second period.
    for (int i = 0; i < 5; ++i) {
        const int before = c->iterates.load();
        pool->SignalSelect(1);
        ASSERT_TRUE(WaitFor([&] { return c->iterates.load() > before; }, 2500));
    }
    // The deadline check comes before DoOnIterate in each pass.
    const int passes = c->iterates.load();
    EXPECT_GE(c->checks.load(), passes);
    EXPECT_GE(passes, 6);
    c->PoolClose();
}

TEST(SocketPool, TheTwentyFirstClientMakesASecondPoolAndFreedRoomIsUsedFirst) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    std::vector<TestClient*> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(new TestClient(-1, UdpFd()));
        pools.AddSocket(*clients.back());
    }
    const auto ranking = pools.GetRanking();
    ASSERT_EQ(ranking.size(), 3u);
    // Empty fifteen places of the second pool: 20, 5 and 20.
    SocketPool* middle = clients[20]->mPool.load();
    for (int i = 20; i < 35; ++i) {
        EXPECT_EQ(clients[i]->mPool.load(), middle);
        middle->RemoveSocket(*clients[i]);
    }
    ASSERT_TRUE(WaitFor([&] { return pools.GetRanking().begin()->first == 5; }, 3000));
    EXPECT_EQ(pools.GetRanking().begin()->second, middle);
    EXPECT_EQ(middle->GetCount(), 5u);

    auto* next = new TestClient(-1, UdpFd());
    EXPECT_EQ(pools.AddSocket(*next), middle);
    EXPECT_EQ(pools.GetRanking().size(), 3u);
    clients.push_back(next);
    for (auto* c : clients)
        c->PoolClose();
}

TEST(SocketPool, AClientWithAPoolKeepsIt) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    auto* c = new TestClient(-1, UdpFd());
    SocketPool* pool = pools.AddSocket(*c);
    LogCapture log;
    EXPECT_EQ(pools.AddSocket(*c), pool);
    EXPECT_EQ(log.Count(Log::ERR, "SocketPools::AddScoket should not get here, socket already belongs to pool"), 1);
    EXPECT_EQ(pool->GetCount(), 1u);
    EXPECT_EQ(pools.GetRanking().begin()->first, 1u);
    c->PoolClose();
}

TEST(SocketPool, AfterAHundredPoolsClientsGoToTheLeastLoaded) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    std::vector<TestClient*> clients;
    // Clients without descriptors: placement only.
    for (size_t i = 0; i < SocketPools::socketsPerPool * 99 + 1; ++i) {
        clients.push_back(new TestClient());
        pools.AddSocket(*clients.back());
    }
    EXPECT_EQ(pools.GetRanking().size(), SocketPools::kMaxPools);
    EXPECT_TRUE(pools.MaxPoolsReached());
    // Fill every pool to 20, then one more: no 101st pool.
    for (int i = 0; i < 20; ++i) {
        clients.push_back(new TestClient());
        pools.AddSocket(*clients.back());
    }
    const auto ranking = pools.GetRanking();
    EXPECT_EQ(ranking.size(), SocketPools::kMaxPools);
    EXPECT_EQ(ranking.begin()->first, 20u);
    EXPECT_EQ(ranking.rbegin()->first, 21u);
    for (auto* c : clients)
        c->PoolClose();
}

TEST(SocketPool, ATimedOutClientIsLostOnceAndLeaves) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    auto* c = new TestClient(-1, UdpFd());
    c->closeOnLost = true;
    c->timeOutOnce = true;
    c->GetInstance();  // the test reads the client after it closed itself
    SocketPool* pool = pools.AddSocket(*c);
    ASSERT_TRUE(WaitFor([&] { return pool->GetCount() == 0; }, 3000));
    EXPECT_EQ(c->lost.load(), 1);
    EXPECT_TRUE(WaitFor([&] { return pools.GetRanking().begin()->first == 0; }, 1000));
    BaseThread::ReleaseInstance(c, "test");
}

TEST(SocketPool, UpdateWithoutDescriptorsRemovesUnlessKept) {
    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    const int fd1 = UdpFd();
    auto* gone = new TestClient(-1, fd1);
    SocketPool* pool = pools.AddSocket(*gone);
    gone->HideFromThisThread();
    pool->UpdateSocket(*gone, false);
    ASSERT_TRUE(WaitFor([&] { return pool->GetCount() == 0; }, 3000));
    EXPECT_EQ(gone->lost.load(), 0);
    gone->Forget();
    close(fd1);
    BaseThread::RemoveThread(gone);

    const int fd2 = UdpFd();
    auto* kept = new TestClient(-1, fd2);
    pool->AddSocket(*kept);
    kept->mPool.store(pool);
    kept->Forget();
    pool->UpdateSocket(*kept, true);
    // Kept in the map, and the next check pass finds it without descriptors: lost.
    EXPECT_TRUE(WaitFor([&] { return kept->lost.load() > 0; }, 3000));
    EXPECT_EQ(pool->GetCount(), 1u);
    pool->RemoveSocket(*kept);
    ASSERT_TRUE(WaitFor([&] { return pool->GetCount() == 0; }, 3000));
    close(fd2);
    BaseThread::RemoveThread(kept);
}

TEST(SocketPool, APeerResetIsHandedOverAsAnException) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int fd = ConnectLoopback(ntohs(a.sin_port));
    const int peer = accept(listener, nullptr, nullptr);
    close(listener);

    SocketPools& pools = *new SocketPools();  // lives as long as its pools: the process
    auto* c = new TestClient(fd, -1);
    SocketPool* pool = pools.AddSocket(*c);
    LogCapture log;
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(peer);  // a reset
    EXPECT_TRUE(WaitFor([&] { return c->exceptions.load() > 0; }, 3000));
    EXPECT_GE(log.Count(Log::ERR, "SocketPool exception: TestClient 0x[0-9a-f]+ (true|false)"), 1);
    c->PoolClose();
    ASSERT_TRUE(WaitFor([&] { return pool->GetCount() == 0; }, 3000));
}


TEST(SocketPoolDeathTest, StoppingAllThreadsWakesAPoolAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // StopAllThreads also raises SIGPIPE, which would interrupt the pool's poll on its
            // own; ignored, only the pool's stop wake-up can end the wait early.
            signal(SIGPIPE, SIG_IGN);
            auto* c = new TestClient(-1, UdpFd());
            SocketPool* pool = SocketPools::GetSingleton()->AddSocket(*c);
            WaitFor([&] { return c->iterates.load() > 0; }, 2000);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto start = Clock::now();
            BaseThread::StopAllThreads(6000);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Without the wake-up the pool would sit in its wait for another ~4.7 s.
            _exit(ms < 4000 && !BaseThread::IsRunning(pool) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SocketPool, AClientAddedAgainBeforeItsRemovalStays) {
    // A pool whose thread is not started: its passes run here, one at a time.
    auto* pool = new SocketPool();
    const int fd = UdpFd();
    auto* client = new TestClient(-1, fd);
    pool->AddSocket(*client);
    client->mPool.store(pool);
    pool->RemoveSocket(*client);
    pool->AddSocket(*client);  // unbound and bound again before the pool's next pass
    pool->SignalSelect(1);     // the pass's wait ends at once
    pool->ThreadIterate();
    EXPECT_EQ(pool->GetCount(), 1u);

    pool->RemoveSocket(*client);
    pool->SignalSelect(1);
    pool->ThreadIterate();
    EXPECT_EQ(pool->GetCount(), 0u);
    client->mPool.store(nullptr);
    BaseThread::RemoveThread(client);
    BaseThread::RemoveThread(pool);
}
