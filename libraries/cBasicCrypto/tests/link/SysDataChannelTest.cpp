// The UDP data channel between two processes in namespaces of their own: TLS first, then the UDP
// connect exchange through the answering end's UDP-enabled listener, the key exchange, and
// records in both directions through the key rotation; the size probe over a small MTU; the fall
// back to TLS when UDP is dropped.
//
//   ns A (this process: dialling link)                ns B (forked: listener, answering link)
//   198.18.31.1:7622/udp  ----------- veth -----------  198.18.31.2:7621/tcp, 7623/udp

#include "DataLinkSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace linktest;
using testsupport::NetNs;
using testsupport::Veth;
using testsupport::WaitFor;

namespace {

constexpr const char* kDialAddr = "198.18.31.1";
constexpr const char* kAnswerAddr = "198.18.31.2";
constexpr uint16_t kTcpPort = 7621;
constexpr uint16_t kDialUdpPort = 7622;
constexpr uint16_t kListenerUdpPort = 7623;
constexpr size_t kRecordSize = 1280;
constexpr uint32_t kBulkRecords = 200000;
// Records in flight before a sender waits for the receiver (the receive buffers hold a few
// hundred datagrams).
constexpr uint64_t kWindow = 64;
constexpr uint32_t kNumbers = 1000;

tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text));
    return a;
}

enum class Scenario { Bulk, Probe, Fallback };

struct DataExchange {
    std::atomic<bool> listening{false};
    std::atomic<bool> registered{false};
    std::atomic<bool> serverUdpValid{false};
    std::atomic<bool> startBulk{false};
    std::atomic<bool> serverSent{false};
    std::atomic<bool> finish{false};
    std::atomic<uint64_t> serverReceived{0};
    std::atomic<uint64_t> clientReceived{0};
    std::atomic<uint64_t> serverDamaged{0};
    std::atomic<int> serverDecryptErrors{-1};
    std::atomic<int> serverSendFailures{0};
    std::atomic<int> serverMaxUdpPayload{0};
    std::atomic<bool> serverInOrder{false};
    std::atomic<int> step{0};
};

// Sends count bulk records, keeping at most kWindow ahead of what the peer has counted (a lost
// datagram holds a sender back 200 ms at most). Returns the send failures; rotations counts the
// changes of the send slot seen.
int SendBulk(DataLink* link, uint32_t count, const std::atomic<uint64_t>& peerReceived, int* rotations) {
    int failures = 0;
    uint16_t slot = link->GetSendIndex();
    for (uint32_t n = 0; n < count; ++n) {
        const auto start = Clock::now();
        while (n > peerReceived.load() + kWindow && Clock::now() - start < std::chrono::milliseconds(200))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const std::vector<unsigned char> r = BulkRecord(n, kRecordSize);
        if (link->SendUdpEncryptedData(r.data(), r.size(), false) != 0) failures++;
        const uint16_t now = link->GetSendIndex();
        if (now != slot && rotations != nullptr) ++*rotations;
        slot = now;
    }
    return failures;
}

class SysDataChannelTest : public LinkTest {
protected:
    // Each end knows the other's certificate beforehand, as a VPN peer's is.
    void SetUp() override {
        LinkTest::SetUp();
        if (IsSkipped()) return;
        for (const char* file : {"id", "srv"}) {
            X509* x = keytest::Pki::LoadCert(tp.Pem(file));
            ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
            X509_free(x);
        }
    }
    static int Serve(DataExchange* ex, Scenario mode) {
        LinkLogCapture log;
        auto* listener = new DataListener(kTcpPort, kListenerUdpPort, kServerName, kServerCertId);
        Held<DataListener> held(listener);
        if (!listener->Listen(false)) return 10;
        ex->listening = true;
        if (!WaitFor([&] { return listener->First() != nullptr && listener->First()->GetState() == 5; }, 60000))
            return 11;
        DataLink* link = listener->First();
        link->bulkMirror = &ex->serverReceived;
        // The answering end waits for the dialling end's first UdpConnect under the cookie pair.
        UdpEnabledListener::AddSocketToMap(kAnswerCookie, kDialCookie, link);
        ex->registered = true;
        ex->step = 1;
        if (!WaitFor([&] { return link->UdpIsValid(); }, 60000)) return 12;
        ex->serverMaxUdpPayload = link->mMaxUdpPayload.load();
        ex->serverUdpValid = true;
        ex->step = 2;
        if (mode == Scenario::Bulk) {
            if (!WaitFor([&] { return ex->startBulk.load(); }, 60000)) return 13;
            ex->serverSendFailures = SendBulk(link, kBulkRecords, ex->clientReceived, nullptr);
            ex->serverSent = true;
        }
        if (mode == Scenario::Fallback) {
            if (!WaitFor([&] { return link->Numbers().size() >= kNumbers; }, 120000)) return 14;
            ex->serverInOrder = InOrder(link->Numbers(), kNumbers);
        }
        ex->step = 3;
        if (!WaitFor([&] { return ex->finish.load(); }, 300000)) return 15;
        ex->serverDamaged = link->bulkDamaged.load();
        ex->serverDecryptErrors = log.Count(Log::ERR, "UDP Decryption Error");
        return 0;
    }

    std::thread StartServer(NetNs& ns, DataExchange* ex, Scenario mode, int& rc) {
        std::thread t([&ns, ex, mode, &rc] { rc = ns.ForkIn([ex, mode] { return Serve(ex, mode); }); });
        EXPECT_TRUE(WaitFor([&] { return ex->listening.load(); }, 30000));
        return t;
    }

    // TLS, then the UDP path through the listener and the size probe, then the keys.
    static void BringUp(DataLink* link, DataExchange* ex) {
        ASSERT_TRUE(link->Connect(Ip(kAnswerAddr), kTcpPort));
        ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
            << link->GetStateStr();
        ASSERT_TRUE(WaitFor([&] { return ex->registered.load(); }, 30000));
        const tav::IPAddr answer = Ip(kAnswerAddr);
        uint16_t port = kDialUdpPort;
        ASSERT_TRUE(link->OpenUdpSocket(port, &answer, kListenerUdpPort, false));
        link->SendUdpConnect();
        ASSERT_FALSE(link->AwaitingUdpConnectAck());
        link->StartKeyExchange();
        ASSERT_TRUE(WaitFor([&] { return link->UdpIsValid(); }, 30000));
        ASSERT_TRUE(WaitFor([&] { return ex->serverUdpValid.load(); }, 30000)) << "server step " << ex->step.load();
    }
};

TEST_F(SysDataChannelTest, TwoHundredThousandRecordsEachWayThroughSixKeyRotations) {
    NetNs a, b;
    Veth veth(a, kDialAddr, b, kAnswerAddr);
    SharedBlock<DataExchange> ex;
    int serverRc = -1;
    std::thread server = StartServer(b, ex.get(), Scenario::Bulk, serverRc);
    a.RunOnThread([&] {
        LinkLogCapture log;
        Held<DataLink> link(new DataLink(true, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
        link->bulkMirror = &ex->clientReceived;
        BringUp(link.get(), ex.get());
        // The path carried the largest probe.
        EXPECT_EQ(link->GetLargestAckedUdpSize(), 1450u);
        EXPECT_EQ(link->mMaxUdpPayload.load(), 1450);
        ex->startBulk = true;
        int rotations = 0;
        EXPECT_EQ(SendBulk(link.get(), kBulkRecords, ex->serverReceived, &rotations), 0);
        ASSERT_TRUE(WaitFor([&] { return ex->serverSent.load(); }, 300000)) << "server step " << ex->step.load();
        // Let the last datagrams arrive.
        WaitFor([&] { return ex->serverReceived.load() >= kBulkRecords && ex->clientReceived.load() >= kBulkRecords; },
                5000);
        EXPECT_GE(rotations, 6);
        EXPECT_EQ(ex->serverSendFailures.load(), 0);
        // Nothing opened wrong and nothing failed to open; a datagram lost on the way is all
        // that may be missing.
        EXPECT_EQ(link->bulkDamaged.load(), 0u);
        EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 0);
        EXPECT_GE(ex->clientReceived.load(), kBulkRecords * 995ull / 1000) << ex->clientReceived.load();
        EXPECT_GE(ex->serverReceived.load(), kBulkRecords * 995ull / 1000) << ex->serverReceived.load();
        std::cout << "records received: by the dialling end " << ex->clientReceived.load() << ", by the answering end "
                  << ex->serverReceived.load() << " of " << kBulkRecords << " each; send-slot changes " << rotations
                  << "\n";
        ex->finish = true;
    });
    ex->finish = true;
    server.join();
    EXPECT_EQ(serverRc, 0) << "server step " << ex->step.load();
    EXPECT_EQ(ex->serverDecryptErrors.load(), 0);
    EXPECT_EQ(ex->serverDamaged.load(), 0u);
}

TEST_F(SysDataChannelTest, ProbeOverAnMtuOf1300SettlesOn1250) {
    NetNs a, b;
    Veth veth(a, kDialAddr, b, kAnswerAddr);
    a.MustExec("ip link set dev " + veth.NameA() + " mtu 1300");
    b.MustExec("ip link set dev " + veth.NameB() + " mtu 1300");
    SharedBlock<DataExchange> ex;
    int serverRc = -1;
    std::thread server = StartServer(b, ex.get(), Scenario::Probe, serverRc);
    a.RunOnThread([&] {
        Held<DataLink> link(new DataLink(true, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
        link->mDontFragment = true;
        link->mProbeSizes = {1450, 1250};
        BringUp(link.get(), ex.get());
        // 1450 does not pass the path and goes unanswered; 1250 is acknowledged.
        EXPECT_EQ(link->GetLargestAckedUdpSize(), 1250u);
        EXPECT_EQ(link->mMaxUdpPayload.load(), 1250);
        EXPECT_EQ(ex->serverMaxUdpPayload.load(), 1250);
        ex->finish = true;
    });
    ex->finish = true;
    server.join();
    EXPECT_EQ(serverRc, 0) << "server step " << ex->step.load();
}

TEST_F(SysDataChannelTest, DroppedUdpFallsBackToTlsAndLosesNothing) {
    NetNs a, b;
    Veth veth(a, kDialAddr, b, kAnswerAddr);
    SharedBlock<DataExchange> ex;
    int serverRc = -1;
    std::thread server = StartServer(b, ex.get(), Scenario::Fallback, serverRc);
    a.RunOnThread([&] {
        Held<DataLink> link(new DataLink(true, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
        BringUp(link.get(), ex.get());
        // UDP goes over the path while it works.
        const uint64_t before = link->messagesOverUdp.load();
        ASSERT_TRUE(WaitFor([&] { return link->messagesOverUdp.load() > before; }, 30000));
        b.MustExec("nft add table inet drop_udp && "
                   "nft 'add chain inet drop_udp input { type filter hook input priority 0; }' && "
                   "nft 'add chain inet drop_udp output { type filter hook output priority 0; }' && "
                   "nft add rule inet drop_udp input meta l4proto udp drop && "
                   "nft add rule inet drop_udp output meta l4proto udp drop");
        // The silent UDP side times out; the link lives on over TLS.
        ASSERT_TRUE(WaitFor([&] { return !link->UdpIsValid(); }, 60000));
        EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_READY);
        for (uint32_t i = 0; i < kNumbers; ++i) ASSERT_TRUE(link->SendNumber(i, Socket::TRANSPORT_UDP)) << i;
        ASSERT_TRUE(WaitFor([&] { return ex->step.load() >= 3; }, 120000)) << "server step " << ex->step.load();
        EXPECT_TRUE(ex->serverInOrder.load());
        ex->finish = true;
    });
    ex->finish = true;
    server.join();
    EXPECT_EQ(serverRc, 0) << "server step " << ex->step.load();
}

}  // namespace
