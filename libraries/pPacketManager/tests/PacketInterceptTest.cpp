// Sending one packet over a link, both paths, with a doubled link.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Binary.h"
#include "ByteOrder.h"
#include "CryptoEngine.h"
#include "InterceptTestSupport.h"
#include "PacketIntercept.h"
#include "UdpBatch.h"

using namespace intercepttest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 8 free bytes, then a 28-byte ICMP echo 100.72.0.1 -> 100.72.9.9.
Bytes Framed() {
    Bytes b(8, 0xee);
    const Bytes echo = {0x45, 0x00, 0x00, 0x1c, 0x00, 0x07, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00,
                        0x64, 0x48, 0x00, 0x01, 0x64, 0x48, 0x09, 0x09, 0x08, 0x00, 0xf7, 0xfd,
                        0x00, 0x01, 0x00, 0x01};
    b.insert(b.end(), echo.begin(), echo.end());
    return b;
}

// A link whose UDP side is ready, and a peer that holds the link's session secret.
void UdpLinkAndPeer(Links& links, FakeLink*& link, CryptoEngine& peer) {
    link = links.Make("a.b.c.tav", "p.b.c.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_TRUE(link->Cypher(0).GenerateSymmetricKey(128, true));
    Binary secret;
    ASSERT_TRUE(link->Cypher(0).PackSessionSecret(secret));
    ASSERT_TRUE(peer.UnpackSessionSecret(secret));
    link->udpReady = true;
}

// Opens one datagram (an encrypted block, then the 8-byte sync pattern) with the peer's keys.
::testing::AssertionResult Open(CryptoEngine& peer, const Bytes& d, Binary& clear) {
    const std::uint32_t block = tav::LoadLE32(d.data());
    if (d.size() != block + 8u) return ::testing::AssertionFailure() << d.size() << " bytes for a block of " << block;
    Binary record;
    record.PutSizeAndData(d.data(), block);
    if (peer.Decrypt(record, clear) != CryptoEngine::CypherOk) return ::testing::AssertionFailure() << "does not open";
    return ::testing::AssertionSuccess();
}

TEST(PacketIntercept, WithoutAReadyUdpPathAPacketGoesOverTls) {
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("a.b.c.tav", "p.b.c.tav", "100.72.0.1", "100.72.9.9");
    Bytes b = Framed();
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    const auto sent = link->TlsPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Bytes(b.begin() + 8, b.end()));
    EXPECT_EQ(link->sendStamps.load(), 1);

    link->sendOk = false;  // a failed send closes the link
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    EXPECT_EQ(link->closes.load(), 1);
}

TEST(PacketIntercept, OverUdpThePacketIsOneEncryptedBlockAndTheSyncPattern) {
    Links links;
    TableScope scope;
    FakeLink* link = nullptr;
    CryptoEngine peer;
    ASSERT_NO_FATAL_FAILURE(UdpLinkAndPeer(links, link, peer));

    Bytes b = Framed();
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    ASSERT_EQ(link->datagrams.size(), 1u);
    const Bytes& d = link->datagrams[0];
    ASSERT_GT(d.size(), 16u);
    EXPECT_EQ(Bytes(d.end() - 8, d.end()), (Bytes{0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41}));
    // The Binary header written in front of the packet: length 36, flags 0, version 11.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{36, 0, 0, 0, 0, 0, 11, 0}));

    Binary clear;
    ASSERT_TRUE(Open(peer, d, clear));
    ASSERT_EQ(clear.GetDataSize(), 28u);
    EXPECT_EQ(Bytes(clear.GetData() + 8, clear.GetData() + 36), Bytes(b.begin() + 8, b.end()));
}

TEST(PacketIntercept, NothingGoesOverAClosingLinkOrABadPacketOverUdp) {
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("a.b.c.tav", "p.b.c.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_TRUE(link->Cypher(0).GenerateSymmetricKey(128, true));
    link->udpReady = true;
    Bytes b = Framed();
    b[8] = 0x65;  // not IPv4
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    EXPECT_TRUE(link->datagrams.empty());
    b = Framed();
    link->SetState(SslSocket::SSL_CLOSING_SOCKET);
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    EXPECT_TRUE(link->datagrams.empty());
    PacketIntercept::SendPacketOutVpn(nullptr, b.data() + 8, 28);
}

// Inside a read pass the datagrams for a link are gathered and handed over together: a full
// batch at once, the rest when the pass ends, every one in order; a packet that goes over TLS
// sends what was gathered first. Outside a pass each datagram leaves at once.
TEST(PacketIntercept, AReadPassHandsTheLinkItsDatagramsInBatchesInOrder) {
    Links links;
    TableScope scope;
    FakeLink* link = nullptr;
    CryptoEngine peer;
    ASSERT_NO_FATAL_FAILURE(UdpLinkAndPeer(links, link, peer));
    const unsigned int full = UdpSendBatch::kSlots;
    auto send = [&](unsigned int id) {
        Bytes b = Framed();
        tav::StoreBE16(b.data() + 8 + 4, static_cast<std::uint16_t>(id));  // the IP id tells them apart
        PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    };

    PacketIntercept::BeginOutboundBatch();
    for (unsigned int id = 0; id < full - 1; ++id) send(id);
    EXPECT_TRUE(link->datagrams.empty());
    send(full - 1);
    EXPECT_EQ(link->datagrams.size(), full);
    for (unsigned int id = full; id < full + 5; ++id) send(id);
    EXPECT_EQ(link->datagrams.size(), full);
    link->udpReady = false;  // the next packet goes over TLS: what waits leaves first
    send(full + 5);
    EXPECT_EQ(link->datagrams.size(), full + 5);
    EXPECT_EQ(link->TlsPackets().size(), 1u);
    link->udpReady = true;
    send(full + 6);
    PacketIntercept::EndOutboundBatch();
    ASSERT_EQ(link->datagrams.size(), full + 6);
    EXPECT_EQ(link->datagramBatches.load(), 3);
    send(full + 7);  // no pass open: at once, on its own
    ASSERT_EQ(link->datagrams.size(), full + 7);
    EXPECT_EQ(link->datagramBatches.load(), 3);

    std::vector<unsigned int> ids;
    for (const Bytes& d : link->datagrams) {
        Binary clear;
        ASSERT_TRUE(Open(peer, d, clear));
        ASSERT_EQ(clear.GetDataSize(), 28u);
        ids.push_back(tav::LoadBE16(clear.GetData() + 8 + 4));
    }
    std::vector<unsigned int> want;
    for (unsigned int id = 0; id < full + 8; ++id)
        if (id != full + 5) want.push_back(id);
    EXPECT_EQ(ids, want);
}

// The idle clock of a link whose datagrams a read pass gathers moves once for each batch, right
// before the batch leaves (a full one at once, the rest at the end of the pass); outside a pass
// it moves with each datagram; a datagram that is not sent does not move it.
TEST(PacketIntercept, GatheredDatagramsSetTheLastSendTimeOnceABatchAsItLeaves) {
    Links links;
    TableScope scope;
    FakeLink* link = nullptr;
    CryptoEngine peer;
    ASSERT_NO_FATAL_FAILURE(UdpLinkAndPeer(links, link, peer));
    const unsigned int full = UdpSendBatch::kSlots;
    auto send = [&]() {
        Bytes b = Framed();
        PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    };
    PacketIntercept::BeginOutboundBatch();
    for (unsigned int i = 0; i + 1 < full; ++i) send();
    EXPECT_EQ(link->sendStamps.load(), 0);  // nothing has left yet
    send();
    EXPECT_EQ(link->sendStamps.load(), 1);  // the full batch left
    for (unsigned int i = 0; i < 5; ++i) send();
    EXPECT_EQ(link->sendStamps.load(), 1);
    PacketIntercept::EndOutboundBatch();
    EXPECT_EQ(link->sendStamps.load(), 2);
    EXPECT_EQ(link->datagrams.size(), full + 5);
    EXPECT_EQ(link->datagramBatches.load(), 2);
    PacketIntercept::BeginOutboundBatch();
    PacketIntercept::EndOutboundBatch();  // an empty pass sends nothing and moves nothing
    EXPECT_EQ(link->sendStamps.load(), 2);
    send();  // no pass open: at once
    EXPECT_EQ(link->sendStamps.load(), 3);
    Bytes bad = Framed();
    bad[8] = 0x65;  // not IPv4: dropped, not sent
    PacketIntercept::BeginOutboundBatch();
    PacketIntercept::SendPacketOutVpn(link, bad.data() + 8, 28);
    PacketIntercept::EndOutboundBatch();
    EXPECT_EQ(link->sendStamps.load(), 3);
    EXPECT_EQ(link->datagrams.size(), full + 6);
}

// Over TLS every packet is its own message, written at once; inside a read pass, from the
// second packet for a link on, the link's records wait and leave together when the pass ends.
// The link's datagrams of the pass leave before its TLS records, its TLS records before a later
// datagram, and a turn to another link sends the first link's records. A lone packet waits for
// nothing; outside a pass nothing waits.
TEST(PacketIntercept, TlsRecordsOfOnePassLeaveTogetherWhenItEnds) {
    Links links;
    TableScope scope;
    FakeLink* link = nullptr;
    CryptoEngine peer;
    ASSERT_NO_FATAL_FAILURE(UdpLinkAndPeer(links, link, peer));
    FakeLink* other = links.Make("a.b.c.tav", "q.b.c.tav", "100.72.0.1", "100.72.9.10");
    auto send = [](FakeLink* to, unsigned int id) {
        Bytes b = Framed();
        tav::StoreBE16(b.data() + 8 + 4, static_cast<std::uint16_t>(id));
        PacketIntercept::SendPacketOutVpn(to, b.data() + 8, 28);
    };
    using Events = std::vector<std::string>;

    // A pass with one packet over TLS: written, nothing gathered.
    link->udpReady = false;
    PacketIntercept::BeginOutboundBatch();
    send(link, 0);
    PacketIntercept::EndOutboundBatch();
    EXPECT_EQ(link->events, (Events{"tls"}));

    // Datagrams, then three packets over TLS, then a datagram, then TLS again.
    link->events.clear();
    PacketIntercept::BeginOutboundBatch();
    link->udpReady = true;
    send(link, 1);
    send(link, 2);
    link->udpReady = false;
    send(link, 3);
    send(link, 4);
    send(link, 5);
    EXPECT_EQ(link->events, (Events{"datagrams 2", "tls", "gather", "tls", "tls"}));
    link->udpReady = true;
    send(link, 6);
    EXPECT_EQ(link->events.back(), "send gathered");
    link->udpReady = false;
    send(link, 7);
    send(link, 8);
    // Another link's packet ends this link's share of the pass.
    send(other, 9);
    send(other, 10);
    EXPECT_EQ(link->events.back(), "send gathered");
    EXPECT_EQ(other->events, (Events{"tls", "gather", "tls"}));
    PacketIntercept::EndOutboundBatch();
    EXPECT_EQ(link->events, (Events{"datagrams 2", "tls", "gather", "tls", "tls", "send gathered", "datagrams 1",
                                    "tls", "gather", "tls", "send gathered"}));
    EXPECT_EQ(other->events, (Events{"tls", "gather", "tls", "send gathered"}));

    // Every packet was written once, in order, as one message.
    std::vector<unsigned int> ids;
    for (const Bytes& p : link->TlsPackets()) ids.push_back(tav::LoadBE16(p.data() + 4));
    EXPECT_EQ(ids, (std::vector<unsigned int>{0, 3, 4, 5, 7, 8}));
    EXPECT_EQ(other->TlsPackets().size(), 2u);

    // Outside a pass nothing waits.
    other->events.clear();
    send(other, 11);
    send(other, 12);
    EXPECT_EQ(other->events, (Events{"tls", "tls"}));
    EXPECT_EQ(link->closes.load(), 0);
    EXPECT_EQ(other->closes.load(), 0);
}

// A TCP side that cannot take a pass's gathered records fails the link as a failed send does:
// it is closed, once.
TEST(PacketIntercept, APassWhoseGatheredRecordsCannotLeaveClosesTheLink) {
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("a.b.c.tav", "p.b.c.tav", "100.72.0.1", "100.72.9.9");
    link->gatheredSendOk = false;
    Bytes b = Framed();
    PacketIntercept::BeginOutboundBatch();
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    PacketIntercept::SendPacketOutVpn(link, b.data() + 8, 28);
    EXPECT_EQ(link->closes.load(), 0);
    PacketIntercept::EndOutboundBatch();
    EXPECT_EQ(link->closes.load(), 1);
    EXPECT_EQ(link->events, (std::vector<std::string>{"tls", "gather", "tls", "send gathered"}));
}

}  // namespace

// The records of a pass are sealed together right before they leave: every datagram, batched
// or sent alone because it is too large for a batch, carries no clear byte of its packet and
// opens at the peer, in the order the packets were read.
TEST(PacketIntercept, EveryDatagramOfAPassLeavesSealed) {
    Links links;
    TableScope scope;
    FakeLink* link = nullptr;
    CryptoEngine peer;
    ASSERT_NO_FATAL_FAILURE(UdpLinkAndPeer(links, link, peer));
    // An IPv4 packet 100.72.0.1 -> 100.72.9.9 of `total` bytes whose body repeats a marker.
    auto packet = [](unsigned int id, unsigned int total) {
        Bytes b = Framed();
        b.resize(8 + total);
        tav::StoreBE16(b.data() + 8 + 2, static_cast<std::uint16_t>(total));
        tav::StoreBE16(b.data() + 8 + 4, static_cast<std::uint16_t>(id));
        for (unsigned int i = 28; i < total; ++i) b[8 + i] = "CLEARTEXT"[i % 9];
        return b;
    };
    // 1200 bytes fit a batch's datagram; 1400 do not (they leave alone, after what waits).
    const std::vector<unsigned int> sizes = {28, 1200, 1200, 1400, 1200, 28, 1400};
    std::vector<Bytes> sent;
    PacketIntercept::BeginOutboundBatch();
    for (unsigned int id = 0; id < sizes.size(); ++id) {
        Bytes b = packet(id, sizes[id]);
        PacketIntercept::SendPacketOutVpn(link, b.data() + 8, sizes[id]);
        sent.emplace_back(b.begin() + 8, b.end());
    }
    PacketIntercept::EndOutboundBatch();
    ASSERT_EQ(link->datagrams.size(), sizes.size());
    const std::string marker = "CLEARTEXTCLEARTEXT";
    for (unsigned int i = 0; i < sizes.size(); ++i) {
        const Bytes& d = link->datagrams[i];
        EXPECT_EQ(std::search(d.begin(), d.end(), marker.begin(), marker.end()), d.end()) << "datagram " << i;
        Binary clear;
        ASSERT_TRUE(Open(peer, d, clear)) << "datagram " << i;
        ASSERT_EQ(clear.GetDataSize(), sizes[i]);
        EXPECT_EQ(Bytes(clear.GetData() + 8, clear.GetData() + 8 + sizes[i]), sent[i]) << "datagram " << i;
    }
}
