// The data channel of two secure links in one process, driven from two threads at once: one
// thread encrypts on A and opens on B, the other encrypts on B and opens on A, so that each link
// encrypts on one thread while it decrypts on the other, and both cross several key rotations
// (whose keys and acknowledgements are handed to the peer link on the rotating thread, into a
// link that the other thread is using). Run under ThreadSanitizer by scripts/tsan.

#include "LinkTestSupport.h"

#include "BaseThread.h"
#include "CryptoEngine.h"
#include "SslSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kNameA = "dev.user1.reg.tcom";
const std::string kNameB = "srv.user2.reg.tcom";

// A ready link whose sends go to its peer link at once (no sockets); its TCP side is one end of
// a socket pair, so that it counts as valid without a TLS session.
class RaceLink : public SslSocket {
public:
    RaceLink(const std::string& me, const std::string& peer)
        : SslSocket(false, OsSslSocket::kFlagClient, LinkParams(me, 0, peer, nullptr)) {
        SetState(SSL_SOCKET_READY);
    }
    std::string GetMyClassName() const override { return "RaceLink"; }

    int SendEncryptedData(const unsigned char* data, unsigned long len, TransportMode mode, bool encapsulate,
                          bool) override {
        if (mode == TRANSPORT_TCP && !TcpIsValid()) return kEncryptedSendFailed;
        RaceLink* p = peer.load();
        if (p == nullptr) return 0;
        Binary b;
        if (encapsulate)
            b = Binary(data, static_cast<unsigned int>(len));
        else
            b.PutSizeAndData(data, static_cast<unsigned int>(len));
        p->HandleDecryptedMessage(BaseMessage::CreateAndUnPack(b), mode == TRANSPORT_TCP);
        return 0;
    }
    std::atomic<RaceLink*> peer{nullptr};
};

class DataChannelRace : public ::testing::Test {
protected:
    void SetUp() override {
        linktest::RegisterLinkMessages();
        a = new RaceLink(kNameA, kNameB);
        b = new RaceLink(kNameB, kNameA);
        a->GetInstance();
        b->GetInstance();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a->tcpSockfd = fds[0];
        b->tcpSockfd = fds[1];
        a->socketUsage = 0xFF;
        b->socketUsage = 0xFF;
        a->peer = b;
        b->peer = a;
        // What the VPN socket does once the UDP path is up.
        for (unsigned short i = 0; i < SslSocket::kKeySlots; ++i) a->Cypher(i).rotationEnabled = true;
        a->CreateAndSendCypherSecret(0);
        a->CreateAndSendCypherSecret(1);
    }
    void TearDown() override {
        a->peer = nullptr;
        b->peer = nullptr;
        for (RaceLink* l : {a, b}) {
            l->CloseSocket();
            BaseThread::ReleaseInstance(l, "");
        }
    }
    RaceLink* a = nullptr;
    RaceLink* b = nullptr;
};

struct Tally {
    uint64_t opened = 0;
    uint64_t failed = 0;   // encrypt or decrypt refused
    uint64_t damaged = 0;  // opened, but not the bytes sent
};

// n records of 64 bytes from one link to the other, each opened as soon as it is made.
void Stream(RaceLink* from, RaceLink* to, uint64_t n, unsigned char tag, Tally& tally) {
    std::vector<unsigned char> payload(64);
    Binary record;
    Binary clear;
    for (uint64_t i = 0; i < n; ++i) {
        payload[0] = tag;
        std::memcpy(payload.data() + 1, &i, sizeof i);
        Binary plain(payload.data(), static_cast<unsigned>(payload.size()));
        record.Clear();
        clear.Clear();
        if (from->EncryptCypher(plain, record) != 0 || to->DecryptCypher(record, clear) != 0) {
            ++tally.failed;
            continue;
        }
        ++tally.opened;
        if (clear.GetDataSize() != payload.size() ||
            std::memcmp(clear.GetData() + Binary::kHeaderSize, payload.data(), payload.size()) != 0)
            ++tally.damaged;
    }
}

// Each direction crosses two rotations of its sender's keys while the other direction runs;
// every record opens, intact, and both ends keep a valid UDP path.
TEST_F(DataChannelRace, BothDirectionsAtOnceAcrossRotations) {
    ASSERT_TRUE(a->UdpIsValid());
    ASSERT_TRUE(b->UdpIsValid());
    constexpr uint64_t kRecords = 2 * (CryptoEngine::kMaxSendSequence + 1) + 500;
    Tally ab;
    Tally ba;
    std::thread t1([&] { Stream(a, b, kRecords, 0xab, ab); });
    std::thread t2([&] { Stream(b, a, kRecords, 0xba, ba); });
    t1.join();
    t2.join();
    EXPECT_EQ(ab.failed, 0u);
    EXPECT_EQ(ba.failed, 0u);
    EXPECT_EQ(ab.opened, kRecords);
    EXPECT_EQ(ba.opened, kRecords);
    EXPECT_EQ(ab.damaged, 0u);
    EXPECT_EQ(ba.damaged, 0u);
    EXPECT_TRUE(a->UdpIsValid());
    EXPECT_TRUE(b->UdpIsValid());
    // Two rotations each way moved both ends off the first slot.
    EXPECT_NE(a->GetSendIndex(), 0);
    EXPECT_NE(b->GetSendIndex(), 0);
}

// Keys installed on one thread while the other encrypts and decrypts with the link's slots:
// each install is whole before a record uses it, and records under the current keys still open.
TEST_F(DataChannelRace, KeyInstallsBesideTraffic) {
    std::atomic<bool> stop{false};
    Tally ab;
    std::thread traffic([&] {
        while (!stop.load()) Stream(a, b, 200, 0xab, ab);
    });
    // A's own rotation start again and again: fresh keys for slots 1 and 2, sent to B and
    // acknowledged, while records use slot 0.
    for (int round = 0; round < 200; ++round) {
        a->CreateAndSendCypherSecret(1);
        a->CreateAndSendCypherSecret(2);
    }
    stop = true;
    traffic.join();
    EXPECT_GT(ab.opened, 0u);
    EXPECT_EQ(ab.damaged, 0u);
    EXPECT_EQ(ab.failed, 0u);
    EXPECT_TRUE(a->UdpIsValid());
    EXPECT_TRUE(b->UdpIsValid());
}

}  // namespace
