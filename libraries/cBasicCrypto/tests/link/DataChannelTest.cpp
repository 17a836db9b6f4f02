// The data channel of two secure links in one process: their key messages and records are
// handed straight to the other link (no sockets), so that the key exchange, every step of the
// rotation and the recovery from late and replayed records can be followed record by record.

#include "LinkLogCapture.h"
#include "LinkTestSupport.h"

#include "BaseThread.h"
#include "CryptoEngine.h"
#include "RecordBatch.h"
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "SslSocket.h"
#include "UdpAck.h"
#include "UdpConfirmation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

using linktest::LinkLogCapture;
using testsupport::WaitFor;

namespace {

const std::string kNameA = "dev.user1.reg.tcom";
const std::string kNameB = "srv.user2.reg.tcom";

// A ready link whose sends go to its peer link at once; its TCP side is one end of a socket
// pair, so that it counts as valid without a TLS session.
class PairLink : public SslSocket {
public:
    PairLink(const std::string& me, const std::string& peer)
        : SslSocket(false, OsSslSocket::kFlagClient, LinkParams(me, 0, peer, nullptr)) {
        SetState(SSL_SOCKET_READY);
    }
    std::string GetMyClassName() const override { return "PairLink"; }

    int SendEncryptedData(const unsigned char* data, unsigned long len, TransportMode mode, bool encapsulate,
                          bool) override {
        if (mode == TRANSPORT_TCP && !TcpIsValid()) return kEncryptedSendFailed;
        if (mode == TRANSPORT_TCP) tcpSends++; else udpSends++;
        if (hold.load()) {
            // On its way: delivered, in the order sent, by DeliverHeld.
            held.push_back({std::vector<unsigned char>(data, data + len), encapsulate});
            return 0;
        }
        if (encapsulate) {
            Deliver(data, len, mode == TRANSPORT_TCP);
        } else {
            // A whole packed block.
            Binary b;
            b.PutSizeAndData(data, static_cast<unsigned int>(len));
            if (PairLink* p = peer.load()) p->HandleDecryptedMessage(BaseMessage::CreateAndUnPack(b), true);
        }
        return 0;
    }
    int SendUdpEncryptedData(const unsigned char* data, unsigned long len, bool) override {
        if (failUdp.load()) return kEncryptedSendFailed;
        redeliveries++;
        if (!dropRedeliveries.load()) Deliver(data, len, false);
        return 0;
    }
    void UdpLost() override { udpLost = true; }
    void Deliver(const unsigned char* data, unsigned long len, bool tcp) {
        PairLink* p = peer.load();
        if (p == nullptr) return;
        Binary b(data, static_cast<unsigned int>(len));
        BaseMessage* m = BaseMessage::CreateAndUnPack(b);
        if (m != nullptr && m->GetType() == mtype::SessionSecretAck && dropAcks.load()) {
            // Lost on the way.
            acksDropped++;
            delete m;
            return;
        }
        p->HandleDecryptedMessage(m, tcp);
    }
    // Delivers the oldest message held on its way to the peer; false when none is.
    bool DeliverOneHeld() {
        if (held.empty()) return false;
        auto [bytes, encapsulate] = held.front();
        held.erase(held.begin());
        Binary b;
        if (encapsulate)
            b = Binary(bytes.data(), static_cast<unsigned int>(bytes.size()));
        else
            b.PutSizeAndData(bytes.data(), static_cast<unsigned int>(bytes.size()));
        if (PairLink* p = peer.load()) p->HandleDecryptedMessage(BaseMessage::CreateAndUnPack(b), true);
        return true;
    }
    // This end takes the accepting side of the link.
    void Accepting() { mIsServer = 1; }
    void ConnectAckSeen() { mAwaitingUdpConnectAck = false; }
    // Current indices.
    std::pair<int, int> Indices() { return {GetSendIndex(), GetReceiveIndex()}; }

    std::atomic<PairLink*> peer{nullptr};
    std::atomic<int> tcpSends{0};
    std::atomic<int> udpSends{0};
    std::atomic<int> redeliveries{0};
    std::atomic<bool> failUdp{false};
    std::atomic<bool> dropRedeliveries{false};
    std::atomic<bool> dropAcks{false};
    std::atomic<int> acksDropped{0};
    std::atomic<bool> udpLost{false};
    std::atomic<bool> hold{false};
    std::vector<std::pair<std::vector<unsigned char>, bool>> held;
};

// Two paired links, A the end that starts the exchange; both UDP sides count as up.
class DataChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        linktest::RegisterLinkMessages();
        a = new PairLink(kNameA, kNameB);
        b = new PairLink(kNameB, kNameA);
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
    }
    void TearDown() override {
        a->peer = nullptr;
        b->peer = nullptr;
        for (PairLink* l : {a, b}) {
            l->CloseSocket();
            BaseThread::ReleaseInstance(l, "");
        }
    }
    // What the VPN socket does once the UDP path is up.
    void StartExchange() {
        for (unsigned short i = 0; i < SslSocket::kKeySlots; ++i) a->Cypher(i).rotationEnabled = true;
        a->CreateAndSendCypherSecret(0);
        a->CreateAndSendCypherSecret(1);
    }
    // One record from one link to the other; the decrypt result.
    static int Pass(PairLink* from, PairLink* to, const std::string& text) {
        Binary clear(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
        Binary record;
        if (from->EncryptCypher(clear, record) != 0) return -100;
        Binary out;
        const int r = to->DecryptCypher(record, out);
        if (r == 0 && std::string(reinterpret_cast<const char*>(out.GetData() + 8), out.GetDataSize()) != text)
            return -200;
        return r;
    }
    static Binary Record(PairLink* from, const std::string& text) {
        Binary clear(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
        Binary record;
        EXPECT_EQ(from->EncryptCypher(clear, record), 0);
        return record;
    }
    PairLink* a = nullptr;
    PairLink* b = nullptr;
};

TEST_F(DataChannelTest, ExchangeInstallsTwoKeysAndMakesUdpValidOnBothEnds) {
    EXPECT_FALSE(a->UdpIsValid());
    StartExchange();
    // Both keys went inside TLS and were acknowledged there.
    EXPECT_EQ(a->tcpSends.load(), 2);
    EXPECT_EQ(b->tcpSends.load(), 2);
    for (unsigned short i : {0, 1}) {
        EXPECT_TRUE(b->Cypher(i).HasKey());
        EXPECT_TRUE(a->Cypher(i).keyConfirmed);
        EXPECT_TRUE(b->Cypher(i).keyConfirmed);
    }
    EXPECT_FALSE(b->Cypher(2).HasKey());
    // B's send index followed the last key: (1 + 2) mod 3.
    EXPECT_EQ(b->Indices(), std::make_pair(0, 0));
    EXPECT_EQ(a->Indices(), std::make_pair(0, 0));
    EXPECT_TRUE(a->UdpIsValid());
    EXPECT_TRUE(b->UdpIsValid());
    EXPECT_TRUE(a->SecretInstalled());
    EXPECT_TRUE(b->SecretInstalled());
    EXPECT_EQ(Pass(a, b, "to b"), 0);
    EXPECT_EQ(Pass(b, a, "to a"), 0);
    // Without the UDP bits the path is not valid, keys or not.
    a->socketUsage = 0x7F;
    EXPECT_FALSE(a->UdpIsValid());
}

TEST_F(DataChannelTest, SevenRotationsInEachDirectionWithoutALostRecord) {
    StartExchange();
    LinkLogCapture log;
    const long perKey = CryptoEngine::kMaxSendSequence + 1;
    const long records = 7 * perKey + 100;
    for (long i = 0; i < records; ++i) ASSERT_EQ(Pass(a, b, "a" + std::to_string(i)), 0) << i;
    EXPECT_EQ(log.Count(Log::STATUS, "Changing cypher to #"), 7);
    EXPECT_EQ(a->Indices(), std::make_pair(7 % 3, 0));
    // B follows A's rotation through the receive index; its own sends use A's keys.
    EXPECT_EQ(b->GetReceiveIndex(), 7 % 3);
    for (long i = 0; i < records; ++i) ASSERT_EQ(Pass(b, a, "b" + std::to_string(i)), 0) << i;
    EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 0);
    EXPECT_EQ(log.Count(Log::ERR, "CryptoEngine encryption error"), 0);
}

TEST_F(DataChannelTest, RecordsSealedInBatchesAcrossTwoRotationsOpenInOrder) {
    // The interceptor's way: a pass's records are numbered one by one and sealed together; the
    // batches that straddle a rotation hold records of two keys.
    StartExchange();
    LinkLogCapture log;
    const long perKey = CryptoEngine::kMaxSendSequence + 1;
    const long records = 2 * perKey + 100;
    constexpr long kBatch = 44;
    RecordBatch batch(kBatch);
    std::vector<Binary> held(kBatch);
    std::vector<std::string> texts(kBatch);
    long straddling = 0;
    for (long first = 0; first < records; first += kBatch) {
        const long n = std::min(kBatch, records - first);
        CryptoEngine::SealKey firstKey;
        bool twoKeys = false;
        for (long i = 0; i < n; ++i) {
            texts[i] = "record " + std::to_string(first + i) + std::string(static_cast<size_t>((first + i) % 1300), 'x');
            Binary clear(reinterpret_cast<const unsigned char*>(texts[i].data()), static_cast<unsigned int>(texts[i].size()));
            held[i].Clear();
            CryptoEngine::SealKey key;
            ASSERT_EQ(a->EncryptCypher(clear, held[i], key), 0) << first + i;
            ASSERT_TRUE(key) << "the batch cipher is in use on this processor";
            if (i == 0) firstKey = key; else if (key != firstKey) twoKeys = true;
            ASSERT_TRUE(batch.Add(held[i].GetData() + Binary::kHeaderSize, held[i].GetDataSize(), key));
        }
        straddling += twoKeys ? 1 : 0;
        batch.Seal();
        for (long i = 0; i < n; ++i) {
            Binary out;
            ASSERT_EQ(b->DecryptCypher(held[i], out), 0) << first + i;
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.GetData() + 8), out.GetDataSize()), texts[i]);
        }
    }
    EXPECT_EQ(log.Count(Log::STATUS, "Changing cypher to #"), 2);
    EXPECT_EQ(straddling, 2);
    EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 0);
}

TEST_F(DataChannelTest, TheQuietEndsSendsDriveTheRotationThroughTheStarter) {
    StartExchange();
    LinkLogCapture log;
    const long records = 4 * (CryptoEngine::kMaxSendSequence + 1L) + 1;
    // Only B sends: each time B moves on, A sees the next slot, moves its own send index and
    // sends the key after it.
    for (long i = 0; i < records; ++i) ASSERT_EQ(Pass(b, a, "b" + std::to_string(i)), 0) << i;
    EXPECT_EQ(log.Count(Log::STATUS, "Changing cypher to #"), 4);
    EXPECT_EQ(a->GetReceiveIndex(), 4 % 3);
    EXPECT_EQ(a->GetSendIndex(), 4 % 3);
    EXPECT_EQ(Pass(a, b, "after"), 0);
}

TEST_F(DataChannelTest, LateRecordsOpenWithThePreviousKeyAndReplaysAreRefused) {
    StartExchange();
    Binary replayed = Record(a, "first");
    Binary out;
    ASSERT_EQ(b->DecryptCypher(replayed, out), 0);
    replayed.SetReadPos(Binary::kHeaderSize);
    LinkLogCapture log;
    EXPECT_EQ(b->DecryptCypher(replayed, out), -4);
    EXPECT_EQ(log.Count(Log::STATUS, "Decrypt replay error from peer " + kNameA), 1);

    // The last record of slot 0 stays behind; A moves to slot 1 and B follows on the first
    // record under it.
    for (long i = 1; i < CryptoEngine::kMaxSendSequence; ++i) Record(a, "x");
    Binary late = Record(a, "late");
    ASSERT_EQ(Pass(a, b, "under slot 1"), 0);
    ASSERT_EQ(b->GetReceiveIndex(), 1);
    // A record of slot 0 written before the change opens with the second attempt and leaves the
    // receive index where it is.
    Binary clear;
    EXPECT_EQ(b->DecryptCypher(late, clear), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clear.GetData() + 8), clear.GetDataSize()), "late");
    EXPECT_EQ(b->GetReceiveIndex(), 1);
    EXPECT_EQ(log.Count(Log::STATUS, "Cypher(1) 1 from " + kNameA), 1);

    // A record that no slot opens.
    Binary garbage = Record(a, "garbage");
    garbage.GetData()[Binary::kHeaderSize + 20] ^= 0x40;
    EXPECT_EQ(b->DecryptCypher(garbage, clear), -4);
    EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 1);
}

TEST_F(DataChannelTest, InstalledSlotRepointsTheSendIndex) {
    const struct {
        unsigned short slot;
        int send;
    } cases[] = {{2, 1}, {0, 2}, {1, 0}};
    Binary pack;
    a->Cypher(0).GenerateSymmetricKey(256, true);
    a->Cypher(0).PackSessionSecret(pack);
    const std::vector<unsigned char> secret(pack.GetData() + 8, pack.GetData() + pack.GetTotalSize());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        SessionSecret s(secret, c.slot);
        s.SendAck = false;
        b->HandleSessionSecret(&s, true);
        EXPECT_EQ(b->GetSendIndex(), c.send);
        EXPECT_TRUE(b->Cypher(c.slot).keyConfirmed);
        // The link now makes keys of the peer's size.
        EXPECT_EQ(b->GetKeyLength(), 256);
    }
    EXPECT_EQ(b->tcpSends.load(), 0);
}

TEST_F(DataChannelTest, SecretWithoutTheTrailingFlagsInstallsWithoutFrontOrAnswer) {
    Binary pack;
    a->Cypher(1).GenerateSymmetricKey(128, true);
    a->Cypher(1).PackSessionSecret(pack);
    const unsigned char header[] = {0x24, 0x00, 0x01, 0x0b, 0x01, 0x00, 0x14, 0x00};
    std::vector<unsigned char> bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), pack.GetData() + 8, pack.GetData() + pack.GetTotalSize());
    Binary block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    b->HandleDecryptedMessage(BaseMessage::CreateAndUnPack(block), true);
    EXPECT_TRUE(b->Cypher(1).HasKey());
    EXPECT_FALSE(b->Cypher(1).InsertIVAtFront.load());
    EXPECT_EQ(b->tcpSends.load(), 0);
}

TEST_F(DataChannelTest, ShortOrBogusSecretsChangeNothing) {
    StartExchange();
    ASSERT_EQ(b->GetKeyLength(), 128);
    const std::vector<unsigned char> key(32, 0x5a);
    auto secret = [&](unsigned bits, unsigned length, size_t keyBytes) {
        std::vector<unsigned char> s = {static_cast<unsigned char>(bits & 0xff), static_cast<unsigned char>(bits >> 8),
                                        static_cast<unsigned char>(length & 0xff),
                                        static_cast<unsigned char>(length >> 8)};
        s.insert(s.end(), key.begin(), key.begin() + static_cast<long>(keyBytes));
        return s;
    };
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
        unsigned short slot;
    } cases[] = {
        {"empty", {}, 0},
        {"one byte", {0x00}, 0},
        {"256 bits, 4 key bytes", secret(256, 4, 4), 0},
        {"256 bits, length 32, 10 bytes", secret(256, 32, 10), 0},
        {"192 bits", secret(192, 24, 24), 0},
        {"512 bits", secret(512, 32, 32), 0},
        {"slot 3", secret(256, 32, 32), 3},
        {"slot 65535", secret(256, 32, 32), 65535},
    };
    LinkLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionSecret s(c.bytes, c.slot);
        b->HandleSessionSecret(&s, true);
        EXPECT_EQ(b->GetKeyLength(), 128);
        EXPECT_EQ(b->Indices(), std::make_pair(0, 0));
        EXPECT_FALSE(b->Cypher(2).HasKey());
        // The installed keys still open A's records.
        EXPECT_EQ(Pass(a, b, c.what), 0);
    }
    // (The log writes a STATUS line that repeats the one before it once.)
    EXPECT_GE(log.Count(Log::STATUS, "SslSocket::HandleSessionSecret unpack failed."), 1);
    EXPECT_EQ(log.Count(Log::STATUS, "unpack success"), 0);
}

TEST_F(DataChannelTest, NoKeyNoRecord) {
    Binary clear(reinterpret_cast<const unsigned char*>("x"), 1);
    Binary record;
    LinkLogCapture log;
    EXPECT_EQ(a->EncryptCypher(clear, record), -3);
    EXPECT_EQ(log.Count(Log::ERR, "CryptoEngine encryption error"), 1);
    EXPECT_EQ(a->SendUdpEncryptedData(nullptr, 0, false), 0);
}

TEST_F(DataChannelTest, UnacknowledgedKeyIsResentOverUdpUntilItsAcknowledgement) {
    StartExchange();
    // The TCP side is gone; acknowledgements have been seen: slot 2's key goes to the
    // re-sending task, whose sends B does not get until the test lets one through.
    ::shutdown(a->tcpSockfd.load(), SHUT_RDWR);
    a->socketUsage = 0xF0;
    a->dropRedeliveries = true;
    LinkLogCapture log;
    a->CreateAndSendCypherSecret(2);
    EXPECT_EQ(log.Count(Log::ERR, "SslSocket::CreateAndSendCypherSecret: SendEncryptedData failed on TCP channel"), 1);
    ASSERT_TRUE(WaitFor([&] { return a->redeliveries.load() >= 2; }, 30000));
    EXPECT_FALSE(b->Cypher(2).HasKey());
    a->dropRedeliveries = false;
    ASSERT_TRUE(WaitFor([&] { return log.Count(Log::STATUS, "DeliverSessionSecret success to " + kNameB) == 1; }, 30000));
    EXPECT_TRUE(b->Cypher(2).HasKey());
    EXPECT_GE(a->redeliveries.load(), 3);
}

// Once TCP is gone and acknowledgements have been seen, a rotation's new key goes to the
// re-sending task. Its first copy must still reach the peer before the records that follow
// under the new slot: a peer that met those first would make a key of its own for the same
// slot, each end would keep the other's, and the next rotation would open nothing.
TEST_F(DataChannelTest, RotationsAfterTcpIsGoneKeepBothEndsOnOneKeyPerSlot) {
    StartExchange();
    // Both ends of a VPN link take part in the rotation.
    for (unsigned short i = 0; i < SslSocket::kKeySlots; ++i) b->Cypher(i).rotationEnabled = true;
    ASSERT_EQ(Pass(a, b, "first"), 0);
    ASSERT_EQ(Pass(b, a, "back"), 0);
    ::shutdown(a->tcpSockfd.load(), SHUT_RDWR);
    a->socketUsage = 0xF0;
    b->socketUsage = 0xF0;
    LinkLogCapture log;
    // A sends in bulk and B answers now and then, through three of A's rotations.
    for (int i = 0; i < 3 * 32767 + 100; ++i) {
        ASSERT_EQ(Pass(a, b, "packet"), 0) << "record " << i;
        if (i % 16 == 0) {
            ASSERT_EQ(Pass(b, a, "ack"), 0) << "answer " << i;
        }
    }
    EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 0);
    EXPECT_GE(log.Count(Log::ERR, "SslSocket::CreateAndSendCypherSecret: SendEncryptedData failed on TCP channel"), 1);
}

// Both ends rotate on their own, so both may make a key for one slot at once, and the two keys
// then cross on their way. Whichever arrives first, both ends must end up holding one key for
// the slot (the accepting end's), and the records of the next rotations must open.
TEST_F(DataChannelTest, KeysMadeForOneSlotByBothEndsAtOnceEndAsOne) {
    for (const bool acceptingEndsFirst : {false, true}) {
        SCOPED_TRACE(acceptingEndsFirst ? "the accepting end's key delivered first" : "the other's first");
        TearDown();
        SetUp();
        b->Accepting();
        StartExchange();
        for (unsigned short i = 0; i < SslSocket::kKeySlots; ++i) b->Cypher(i).rotationEnabled = true;
        ASSERT_EQ(Pass(a, b, "first"), 0);
        ASSERT_EQ(Pass(b, a, "back"), 0);
        LinkLogCapture log;
        a->hold = true;
        b->hold = true;
        a->CreateAndSendCypherSecret(2);
        b->CreateAndSendCypherSecret(2);
        // Each direction keeps its order; the two take turns, starting with the one chosen.
        PairLink* first = acceptingEndsFirst ? b : a;
        PairLink* second = acceptingEndsFirst ? a : b;
        for (bool moved = true; moved;) {
            moved = first->DeliverOneHeld();
            moved = second->DeliverOneHeld() || moved;
        }
        a->hold = false;
        b->hold = false;
        Binary keyA;
        Binary keyB;
        ASSERT_TRUE(a->Cypher(2).PackSessionSecret(keyA));
        ASSERT_TRUE(b->Cypher(2).PackSessionSecret(keyB));
        ASSERT_EQ(keyA.GetDataSize(), keyB.GetDataSize());
        EXPECT_TRUE(std::equal(keyA.GetData(), keyA.GetData() + keyA.GetTotalSize(), keyB.GetData()))
            << "the ends hold different keys for slot 2";
        EXPECT_EQ(log.Count(Log::STATUS, "crossed our own, keeping ours"), 1);
        // Through slot 2 and on, both ways.
        const long records = 2 * (CryptoEngine::kMaxSendSequence + 1) + 100;
        for (long i = 0; i < records; ++i) ASSERT_EQ(Pass(a, b, "a" + std::to_string(i)), 0) << i;
        for (long i = 0; i < records; ++i) ASSERT_EQ(Pass(b, a, "b" + std::to_string(i)), 0) << i;
        EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 0);
    }
}

// Once TCP is gone a key goes over UDP and is re-sent until acknowledged. In a bulk stream a slot
// is keyed afresh every few tenths of a second, so the end that makes the keys can make a newer
// key for a slot while the older one still waits for its acknowledgement (lost, or late from a
// starved peer). The copy re-sent then must be the key the slot holds now: a copy of the older
// one would replace the newer key at the peer, and the ends would hold different keys.
TEST_F(DataChannelTest, KeyResentAfterALostAcknowledgementIsTheSlotsNewestKey) {
    StartExchange();
    ASSERT_EQ(Pass(a, b, "first"), 0);
    ::shutdown(a->tcpSockfd.load(), SHUT_RDWR);
    a->socketUsage = 0xF0;
    b->socketUsage = 0xF0;
    b->dropAcks = true;
    LinkLogCapture log;
    a->CreateAndSendCypherSecret(2);  // the older key: B installs it, its acknowledgement is lost
    ASSERT_TRUE(b->Cypher(2).HasKey());
    a->CreateAndSendCypherSecret(2);  // the newer key, made while the older one is re-sent
    const int before = a->redeliveries.load();
    // The re-sending task's next copy reaches B (its acknowledgement is lost again).
    ASSERT_TRUE(WaitFor([&] { return a->redeliveries.load() > before; }, 30000));
    Binary keyA;
    Binary keyB;
    ASSERT_TRUE(a->Cypher(2).PackSessionSecret(keyA));
    ASSERT_TRUE(b->Cypher(2).PackSessionSecret(keyB));
    ASSERT_EQ(keyA.GetTotalSize(), keyB.GetTotalSize());
    EXPECT_TRUE(std::equal(keyA.GetData(), keyA.GetData() + keyA.GetTotalSize(), keyB.GetData()))
        << "the re-sent copy replaced the slot's newer key at the peer";
    b->dropAcks = false;
    ASSERT_TRUE(WaitFor([&] { return log.Count(Log::STATUS, "DeliverSessionSecret success to " + kNameB) == 1; }, 30000));
    // Into slot 2 and through it.
    for (long i = 0; i < 2 * (CryptoEngine::kMaxSendSequence + 1); ++i) ASSERT_EQ(Pass(a, b, "a"), 0) << i;
    EXPECT_EQ(log.Count(Log::ERR, "UDP Decryption Error"), 0);
}

// A re-sent copy of the key a slot already holds (its acknowledgement was late or lost) arrives
// while records under that key travel both ways. Installing it again would restart the slot's
// sequence and replay window and move the send index back: the peer would take this end's next
// records under it for replays, and drop them.
TEST_F(DataChannelTest, CopyOfTheKeyASlotHoldsIsAcknowledgedAndChangesNothing) {
    StartExchange();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Pass(a, b, "a" + std::to_string(i)), 0);
        ASSERT_EQ(Pass(b, a, "b" + std::to_string(i)), 0);
    }
    const std::pair<int, int> indices = b->Indices();
    Binary held;
    ASSERT_TRUE(b->Cypher(indices.first).PackSessionSecret(held));
    const std::vector<unsigned char> secret(held.GetData() + 8, held.GetData() + held.GetTotalSize());
    const int acks = a->udpSends.load() + b->udpSends.load();
    LinkLogCapture log;
    SessionSecret copy(secret, static_cast<unsigned short>(indices.first));
    b->HandleSessionSecret(&copy, false);
    EXPECT_EQ(b->Indices(), indices);
    EXPECT_EQ(log.Count(Log::STATUS, "is the key it already holds"), 1);
    // Acknowledged again, over the transport it came on.
    EXPECT_EQ(a->udpSends.load() + b->udpSends.load(), acks + 1);
    // B's next records still open at A, and A's at B.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Pass(b, a, "b again " + std::to_string(i)), 0) << i;
        ASSERT_EQ(Pass(a, b, "a again " + std::to_string(i)), 0) << i;
    }
    EXPECT_EQ(log.Count(Log::STATUS, "Decrypt replay error"), 0);
}

TEST_F(DataChannelTest, FailedResendLosesTheUdpSide) {
    StartExchange();
    ::shutdown(a->tcpSockfd.load(), SHUT_RDWR);
    a->socketUsage = 0xF0;
    a->failUdp = true;
    LinkLogCapture log;
    a->CreateAndSendCypherSecret(2);
    ASSERT_TRUE(WaitFor([&] { return log.Count(Log::STATUS, "DeliverSessionSecret success to " + kNameB) == 1; }, 30000));
    EXPECT_TRUE(a->udpLost.load());
    EXPECT_EQ(log.Count(Log::ERR, "SendUdpEncrytpedData to " + kNameB + " failed - socket lost"), 1);
}

TEST_F(DataChannelTest, ConfirmationWhileTheConnectAckIsAwaitedSetsOnlyItsFlag) {
    a->socketUsage = 0x3F;
    UdpConfirmation c;
    a->HandleUdpConfirmation(&c);
    EXPECT_TRUE(a->UdpConfirmed());
    EXPECT_EQ(a->GetSocketUsage(), 0x3F);
    a->ConnectAckSeen();
    a->HandleUdpConfirmation(&c);
    EXPECT_EQ(a->GetSocketUsage(), 0xFF);
    a->HandleUdpConfirmation(nullptr);
    UdpAck u;
    u.myInternalPort = 3007;
    a->HandleUdpAck(&u);
    EXPECT_EQ(a->GetPeerInternalUdpPort(), 3007);
}

}  // namespace
