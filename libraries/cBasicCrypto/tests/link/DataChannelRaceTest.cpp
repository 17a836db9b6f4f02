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

// The key a slot holds now (empty when it holds none).
std::vector<unsigned char> KeyOf(RaceLink* link, unsigned short slot) {
    Binary packed;
    if (!link->Cypher(slot).HasKey() || !link->Cypher(slot).PackSessionSecret(packed)) return {};
    return {packed.GetData() + Binary::kHeaderSize, packed.GetData() + Binary::kHeaderSize + packed.GetDataSize()};
}

// Each direction sends more records than two keys allow while the other direction runs; every
// record opens, intact, and both ends keep a valid UDP path. The two directions share the key
// slots, so how many rotations happen (and which slot each end sends with at the end) depends
// on how the threads interleave; at least two do: the first brings slot 2 its key, the second
// gives slot 0 a new one, on both ends.
TEST_F(DataChannelRace, BothDirectionsAtOnceAcrossRotations) {
    ASSERT_TRUE(a->UdpIsValid());
    ASSERT_TRUE(b->UdpIsValid());
    const std::vector<unsigned char> firstKey = KeyOf(a, 0);
    ASSERT_FALSE(firstKey.empty());
    ASSERT_EQ(KeyOf(b, 0), firstKey);
    ASSERT_TRUE(KeyOf(a, 2).empty());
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
    for (RaceLink* l : {a, b}) {
        EXPECT_FALSE(KeyOf(l, 2).empty());
        const std::vector<unsigned char> now = KeyOf(l, 0);
        EXPECT_FALSE(now.empty());
        EXPECT_NE(now, firstKey);
    }
}

// Keys installed on one thread while the other encrypts and decrypts with the link's slots:
// each install is whole before a record uses it, and records under the current keys still open.
// The installs start once the traffic has opened records, and the traffic goes on until they
// are done (and stays below what one key encrypts, so that it never moves onto a slot that
// is being replaced).
TEST_F(DataChannelRace, KeyInstallsBesideTraffic) {
    constexpr uint64_t kChunk = 100;
    constexpr uint64_t kMostRecords = CryptoEngine::kMaxSendSequence / 2;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    Tally ab;
    std::thread traffic([&] {
        uint64_t sent = 0;
        do {
            Stream(a, b, kChunk, 0xab, ab);
            sent += kChunk;
            running = true;
        } while (!stop.load() && sent + kChunk <= kMostRecords);
    });
    while (!running.load()) std::this_thread::yield();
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
    EXPECT_EQ(a->GetSendIndex(), 0);
    EXPECT_TRUE(a->UdpIsValid());
    EXPECT_TRUE(b->UdpIsValid());
}

}  // namespace
