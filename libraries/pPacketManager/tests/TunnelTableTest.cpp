// The tunnel table with doubled links and services: set-up, tear-down, quiescent tunnels,
// reconnects, resets, the packet queue and the lookups.

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "BasePacketIntercept.h"
#include "ByteOrder.h"
#include "ClientConnectLinkHost.h"
#include "ConnectionStartThread.h"
#include "DataPacket.h"
#include "InterceptTunnelTable.h"
#include "InterceptTestSupport.h"
#include "LogCapture.h"
#include "ReleasableCondition.h"
#include "TestSupport.h"

using namespace intercepttest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A TCP segment 100.72.0.1:40000 -> 100.72.9.9:80 with the given flags, numbers and payload
// length (checksums left 0: the reset is built from the fields, not the sums).
Bytes Segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t payload = 0) {
    // The 40 bytes are a 20-byte IPv4 header and a 20-byte TCP header, both without options. A
    // payload of 10 gives 50, stored high byte first as 0x00 0x32.
    const auto total = static_cast<std::uint16_t>(40 + payload);
    Bytes p = {
        0x45, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),  // v4, IHL 5, length
        0x12, 0x34, 0x40, 0x00,                                                              // id, DF
        0x40, 0x06, 0x00, 0x00,                                                              // TTL 64, TCP
        0x64, 0x48, 0x00, 0x01,                                                              // 100.72.0.1
        0x64, 0x48, 0x09, 0x09,                                                              // 100.72.9.9
        0x9c, 0x40, 0x00, 0x50,                                                              // 40000 -> 80
        static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
        static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),                 // sequence
        static_cast<std::uint8_t>(ack >> 24), static_cast<std::uint8_t>(ack >> 16),
        static_cast<std::uint8_t>(ack >> 8), static_cast<std::uint8_t>(ack),                 // acknowledgement
        0x50, flags, 0xff, 0xff,                                                             // offset 5, flags, window
        0x00, 0x00, 0x00, 0x00,                                                              // checksum, urgent
    };
    // The literal above is exactly 40 bytes, so this never cuts anything: it appends the payload
    // as filler bytes, or nothing when payload is 0.
    p.resize(total, 0xab);
    return p;
}

// Changes just the protocol byte of a TCP segment to 17 (UDP). What follows the IP header keeps
// the TCP layout, so the packet serves tests that look no further than the protocol.
Bytes Udp(std::uint16_t payload) {
    Bytes p = Segment(0, 0, 0, payload);
    p[9] = 17;
    return p;
}

// Adds the bytes as big-endian 16-bit words, as the Internet checksum does, without folding the
// carries. The bytes 45 00 00 28 give 0x4500 + 0x0028 = 0x4528. An odd last byte counts as the
// high half of a word. The start value s lets one sum continue another, which is how the
// pseudo-header gets into the TCP sum.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) s += (std::uint32_t{p[i]} << 8) | p[i + 1];
    if (n % 2) s += std::uint32_t{p[n - 1]} << 8;
    return s;
}
// Folds the carries above 16 bits back in until none is left; one round may not do, as the
// addition can carry again. 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. A block that includes its own
// correct checksum folds to 0xFFFF, which is what the tests compare with.
std::uint16_t Fold(std::uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

// The reset as the device gets it: family word 00 00 00 02, then the packet.
Bytes TakeQueued() {
    // The caller owns the packet it takes, so the bytes are copied out before the delete. An empty
    // queue gives null, returned here as an empty vector; the loops that drain the queue use that
    // as their end mark.
    DataPacket* p = BasePacketIntercept::TakeDataPacket();
    if (p == nullptr) return {};
    Bytes b(p->Bytes(), p->Bytes() + p->GetSize());
    delete p;
    return b;
}

// One segment and the reset expected for it. The name becomes part of the test's name, so it has
// to be made of letters, digits or underscores and be unique in the table.
struct RstCase {
    const char* name;
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::uint16_t payload;
    std::uint8_t wantFlags;  // RST alone, or RST|ACK
    std::uint32_t wantSeq, wantAck;
};

// A segment without ACK gets RST|ACK acknowledging it (SYN and FIN count one); one with ACK
// gets a bare RST whose sequence is that acknowledgement.
const RstCase kRstCases[] = {
    {"Syn", 0x02, 1000, 0, 0, 0x14, 0, 1001},
    {"SynWithData", 0x02, 1000, 0, 10, 0x14, 0, 1011},
    {"Fin", 0x01, 5, 0, 0, 0x14, 0, 6},
    {"Ack", 0x10, 77, 777, 0, 0x04, 777, 0},
    {"FinAck", 0x11, 77, 888, 3, 0x04, 888, 0},
};

class TcpRstCases : public ::testing::TestWithParam<RstCase> {};

// Sends one segment through SendTcpRst and checks the queued answer field by field. SynWithData
// shows the arithmetic: sequence 1000 plus 10 payload bytes plus 1 for the SYN gives the
// acknowledgement 1011.
TEST_P(TcpRstCases, AnswersWithTheSwappedEndsAndTheRightNumbers) {
    TableScope scope;
    const RstCase& c = GetParam();
    const Bytes in = Segment(c.flags, c.seq, c.ack, c.payload);
    BasePacketIntercept::SendTcpRst(reinterpret_cast<const _iphdr*>(in.data()));
    const Bytes out = TakeQueued();
    // 4 bytes of family word and 40 of packet: the reset carries no payload, even when the segment
    // did. This has to be an ASSERT, since the reads below index into the vector.
    ASSERT_EQ(out.size(), 44u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 2}));
    const std::uint8_t* ip = out.data() + 4;
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(tav::LoadBE16(ip + 2), 40);
    EXPECT_EQ(ip[9], 6);
    EXPECT_EQ(Bytes(ip + 12, ip + 16), (Bytes{0x64, 0x48, 0x09, 0x09}));  // from the segment's destination
    EXPECT_EQ(Bytes(ip + 16, ip + 20), (Bytes{0x64, 0x48, 0x00, 0x01}));  // to its source
    // The sum runs over the header with its checksum field included, so a right checksum gives
    // 0xFFFF and there is no need to compute the expected value separately.
    EXPECT_EQ(Fold(Sum(ip, 20)), 0xFFFF);
    const std::uint8_t* tcp = ip + 20;
    EXPECT_EQ(tav::LoadBE16(tcp), 80);
    EXPECT_EQ(tav::LoadBE16(tcp + 2), 40000);
    EXPECT_EQ(tav::LoadBE32(tcp + 4), c.wantSeq);
    EXPECT_EQ(tav::LoadBE32(tcp + 8), c.wantAck);
    EXPECT_EQ(tcp[12] >> 4, 5);
    EXPECT_EQ(tcp[13], c.wantFlags);
    // The TCP checksum over the pseudo-header (addresses, protocol 6, length 20) and segment.
    std::uint32_t pseudo = Sum(ip + 12, 8) + 6 + 20;
    // The pseudo sum is the start value for the 20 TCP bytes. Addresses taken from the reset
    // itself are enough here, because the checks above have already pinned them.
    EXPECT_EQ(Fold(Sum(tcp, 20, pseudo)), 0xFFFF);
    // The one packet taken above was all there was: a segment causes a single reset.
    EXPECT_EQ(BasePacketIntercept::DataPacketQueueSize(), 0u);
}

// Without the name generator the cases would be listed by index, and a failure would not say which
// flags it was about.
INSTANTIATE_TEST_SUITE_P(TunnelTable, TcpRstCases, ::testing::ValuesIn(kRstCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three packets that must leave the queue empty: a segment that is itself a reset (0x14 is
// RST|ACK), since answering resets with resets could go on without end; a packet that is not TCP;
// and one whose header length does not fit its total length.
TEST(TunnelTable, NoResetForAResetOrAnotherProtocol) {
    TableScope scope;
    const Bytes rst = Segment(0x14, 1, 2);
    BasePacketIntercept::SendTcpRst(reinterpret_cast<const _iphdr*>(rst.data()));
    const Bytes udp = Udp(8);
    BasePacketIntercept::SendTcpRst(reinterpret_cast<const _iphdr*>(udp.data()));
    Bytes cut = Segment(0x02, 1, 0);
    // The low half of the first byte is the header length in 32-bit words: 15 * 4 = 60 bytes. The
    // total length field still says 40, so there is no room for a TCP header to read.
    cut[0] = 0x4f;  // a 60-byte header in a 40-byte packet
    BasePacketIntercept::SendTcpRst(reinterpret_cast<const _iphdr*>(cut.data()));
    EXPECT_EQ(BasePacketIntercept::DataPacketQueueSize(), 0u);
}

// Queues 101 packets with sequences 0 to 100. The queue is held at 100 by giving up the oldest
// entry, not by refusing the new one.
TEST(TunnelTable, TheLocalQueueKeepsTheNewest100) {
    TableScope scope;
    // The drop counter is compared with its value before the loop, so drops counted earlier in the
    // same process do not disturb the test.
    const std::uint64_t dropped = BasePacketIntercept::DataPacketsDropped();
    for (std::uint32_t i = 0; i < 101; ++i) {
        const Bytes s = Segment(0x02, i, 0);
        // The queue takes over the new packet. The segment it was built from ends with this round
        // of the loop, so the check of the bytes further down also shows that the packet has its
        // own copy.
        BasePacketIntercept::AddDataPacket(new DataPacket(reinterpret_cast<const _iphdr*>(s.data()), false), true);
    }
    EXPECT_EQ(BasePacketIntercept::DataPacketQueueSize(), 100u);
    EXPECT_EQ(BasePacketIntercept::DataPacketsDropped(), dropped + 1);
    const Bytes first = TakeQueued();
    ASSERT_EQ(first.size(), 44u);
    // Offset 28 is the 4-byte family word, the 20-byte IP header and the 4 bytes of ports. The
    // oldest packet left is the second one queued.
    EXPECT_EQ(tav::LoadBE32(first.data() + 4 + 24), 1u);  // sequence 0 went
}

// --- Set-up and tear-down ---

TEST(TunnelTable, AnOfferedLinkBecomesATunnelWithItsNamesAndAnswers) {
    // Declared before the scope and therefore destroyed after it, so the links still exist while
    // the scope is being torn down. The other tests keep this order too.
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    // Set-up takes two steps: AddVpn puts the link on the pending list, and AddNewTunnels, which
    // the test calls itself, turns pending links into tunnels. The check at the end that the
    // pending list is empty shows that the second step consumed the entry.
    BasePacketIntercept::AddVpn(link);
    BasePacketIntercept::AddNewTunnels();

    EXPECT_EQ(BasePacketIntercept::vpnMap.size(), 1u);
    EXPECT_EQ(BasePacketIntercept::vpnMap.count(BasePacketIntercept::KeyOf(Ip("100.72.9.9"))), 1u);
    EXPECT_EQ(link->upReports.load(), 1);
    std::string stored;
    EXPECT_TRUE(BasePacketIntercept::PeerExists(SecureName("laptop.bob.acme.tav"), stored));
    EXPECT_TRUE(BasePacketIntercept::IsVpnAddress(Ip("100.72.9.9")));
    EXPECT_EQ(scope.services.Copy(scope.services.callBacks),
              (std::vector<std::string>{"laptop.bob.acme.tav=100.72.9.9/0"}));
    EXPECT_EQ(scope.services.Copy(scope.services.connected),
              (std::vector<std::string>{"desk.alice.acme.tav>laptop.bob.acme.tav"}));
    std::vector<AuditMessage> report;
    link->GetConnectMessages(report);
    EXPECT_EQ(report.size(), 1u);
    EXPECT_TRUE(BasePacketIntercept::pendingVpnList.empty());
}

// The table is keyed by the remote address, so a different peer name does not make room for a
// second link. AddTunnel answers -1 and the first tunnel stays.
TEST(TunnelTable, ASecondLinkForAHeldAddressIsNotAdded) {
    Links links;
    TableScope scope;
    FakeLink* a = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    FakeLink* b = links.Make("desk.alice.acme.tav", "phone.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    EXPECT_EQ(BasePacketIntercept::AddTunnel(a), 0);
    EXPECT_EQ(BasePacketIntercept::AddTunnel(b), -1);
    EXPECT_EQ(BasePacketIntercept::vpnMap.size(), 1u);
}

TEST(TunnelTable, TheLimitCountsConnectServerSockets) {
    Links links;
    TableScope scope;
    // The limit is a static member that outlives the test, so it is saved here and put back at the
    // end. The checks in between are EXPECTs, which carry on after a failure, so the restoring
    // line is still reached.
    const std::uint32_t limit = BasePacketIntercept::mChannelLimit;
    BasePacketIntercept::mChannelLimit = 4;
    scope.services.csSockets = 2;
    EXPECT_EQ(BasePacketIntercept::AddTunnel(links.Make("a.b.c.tav", "p1.b.c.tav", "100.72.0.1", "100.72.9.1")), 0);
    EXPECT_EQ(BasePacketIntercept::AddTunnel(links.Make("a.b.c.tav", "p2.b.c.tav", "100.72.0.1", "100.72.9.2")), 0);
    // Two connect server sockets and two tunnels make 4, which is already the limit: it is reached
    // at equality, and the third tunnel is refused.
    EXPECT_TRUE(BasePacketIntercept::TunnelLimitReached());
    EXPECT_EQ(BasePacketIntercept::AddTunnel(links.Make("a.b.c.tav", "p3.b.c.tav", "100.72.0.1", "100.72.9.3")), -1);
    // Zero means no limit, not a limit of zero tunnels: the same two tunnels and two sockets now
    // count as below it.
    BasePacketIntercept::mChannelLimit = 0;
    EXPECT_FALSE(BasePacketIntercept::TunnelLimitReached());
    BasePacketIntercept::mChannelLimit = limit;
}

// The table takes its clock as a plain function pointer, which cannot carry state, so the time
// lives here. It stands still until a test moves it, which makes exact comparisons of times
// possible.
TimeClass gNow;
TimeClass FakeNow() { return gNow; }

// A SYN to the peer's address. The sequence serves as a label: the reset for it acknowledges seq +
// 1, so the resets taken from the queue tell which SYNs they answer.
Bytes Syn(std::uint32_t seq) {
    Bytes s = Segment(0x02, seq, 0);
    s[16] = 0x64, s[17] = 0x48, s[18] = 0x09, s[19] = 0x09;
    return s;
}

// Follows one address from live tunnel to quiescent entry to purge. The clock is moved by hand and
// stands at 0, 3, 10, 20 and 21 s after the tunnel went quiescent, to hit both sides of the 10 s
// restart interval and the 20 s lifetime.
TEST(TunnelTable, ADeadLinkLeavesAQuiescentTunnelWhoseSynsAreResetWhenItExpires) {
    Links links;
    TableScope scope;
    gNow.SetCurrentTime();
    BasePacketIntercept::SetClock(&FakeNow);
    BasePacketIntercept table;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    link->alive = false;  // died without a disconnect request
    // With this flag set, DeleteTunnels works at once instead of waiting for its timed pass. A
    // pass clears the flag, so it is set again before the later ones.
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    EXPECT_TRUE(BasePacketIntercept::vpnMap.empty());
    EXPECT_TRUE(BasePacketIntercept::HasQuiescentTunnel(Ip("100.72.9.9")));
    std::string stored;
    EXPECT_FALSE(BasePacketIntercept::PeerExists(SecureName("laptop.bob.acme.tav"), stored));
    EXPECT_TRUE(BasePacketIntercept::connectedVpnList.empty());

    const tav::IPAddr peer = Ip("100.72.9.9");
    const Bytes s1 = Syn(100), s2 = Syn(200), s3 = Syn(300), udp = Udp(4);
    // The first packet for a quiescent address is kept and asks for a restart. The request is made
    // from another thread, so the test waits for its effect instead of reading the list straight
    // away.
    EXPECT_EQ(BasePacketIntercept::QueueAndRestart(peer, reinterpret_cast<const _iphdr*>(s1.data()), 40), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return scope.services.Copy(scope.services.reconnects).size() == 1; }, 5000));
    gNow = gNow + 3LL;
    // 3 s after the first restart, so this SYN is queued without asking for another one.
    BasePacketIntercept::QueueAndRestart(peer, reinterpret_cast<const _iphdr*>(s2.data()), 40);
    BasePacketIntercept::QueueAndRestart(peer, reinterpret_cast<const _iphdr*>(udp.data()), 32);
    // 3 + 7 = 10 s since the first restart, which is enough: the interval is met at equality.
    gNow = gNow + 7LL;  // 10 s after the first
    BasePacketIntercept::QueueAndRestart(peer, reinterpret_cast<const _iphdr*>(s3.data()), 40);
    ASSERT_TRUE(testsupport::WaitFor([&] { return scope.services.Copy(scope.services.reconnects).size() == 2; }, 5000));
    // Four packets were offered and three are kept: the UDP packet is not queued, as there is no
    // reset to answer it with later.
    EXPECT_EQ(BasePacketIntercept::quiescentMap.begin()->second.mQueuedPackets.size(), 3u);
    // An address with neither tunnel nor quiescent entry is not taken on: the answer is -1 and the
    // packet stays the caller's concern.
    EXPECT_EQ(BasePacketIntercept::QueueAndRestart(Ip("100.72.9.8"), reinterpret_cast<const _iphdr*>(s1.data()), 40), -1);

    gNow = gNow + 10LL;  // 20 s: not yet
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    EXPECT_TRUE(BasePacketIntercept::HasQuiescentTunnel(peer));
    // The entry is purged once it is older than 20 s, so an age of exactly 20 s survived the pass
    // above and 21 s does not.
    gNow = gNow + 1LL;
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(peer));
    std::vector<std::uint32_t> acks;
    // Offset 32 is the family word (4), the IP header (20) and the acknowledgement's place in the
    // TCP header (8). Draining until the queue is empty also shows that there are no resets beyond
    // the three.
    for (Bytes r = TakeQueued(); !r.empty(); r = TakeQueued()) acks.push_back(tav::LoadBE32(r.data() + 4 + 28));
    EXPECT_EQ(acks, (std::vector<std::uint32_t>{101, 201, 301}));
}

// A peer killed outright: its link ends without a word. The update loop's timed pass (every 5 s
// on the table's clock) takes the tunnel out within 10 s of the end; SYNs for the address over
// the next 20 s ask for a restart at most once per 10 s, and the purge answers every one of them
// with a reset. The order of events and the number of restarts are what is shown.
TEST(TunnelTable, AKilledPeersTunnelGoesWithin10SecondsAndItsSynsRestartAtMostOncePer10s) {
    Links links;
    TableScope scope;
    LogCapture log;
    gNow.SetCurrentTime();
    const TimeClass start = gNow;
    BasePacketIntercept::SetClock(&FakeNow);
    BasePacketIntercept table;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    // This pass clears the flag left by AddTunnel or set here and fixes the time from which the
    // next timed pass is reckoned. Without it the pass in the loop below would not be due at 5 s.
    table.mTunnelsChanged = true;
    table.DeleteTunnels();  // the loop's pass at 0 s
    const tav::IPAddr peer = Ip("100.72.9.9");
    // Reads the map under its read lock, as code outside the table has to.
    const auto inTable = [&] {
        BasePacketIntercept::vpnMapMutex.ReadLock();
        const bool held = BasePacketIntercept::vpnMap.count(BasePacketIntercept::KeyOf(peer)) != 0;
        BasePacketIntercept::vpnMapMutex.ReadUnlock();
        return held;
    };

    // 1 s: the peer is killed. The loop passes every second without a change flagged.
    gNow = start + 1LL;
    // Nothing is flagged here, unlike in the tests that set mTunnelsChanged: the table has to
    // notice the dead link by itself.
    link->alive = false;
    long long left = -1;
    // At 2, 3 and 4 s the calls come too early and leave the tunnel in place; at 5 s the timed
    // pass is due. The value -1 stands for not yet gone, and the upper bound of 11 s ends the loop
    // if the tunnel is never removed.
    for (long long t = 2; t <= 11 && left < 0; ++t) {
        gNow = start + t;
        table.DeleteTunnels();
        if (!inTable()) left = t;
        // The tunnel leaves the table and enters the quiescent map in the same pass, so after
        // every call the address is in exactly one of the two.
        EXPECT_EQ(BasePacketIntercept::HasQuiescentTunnel(peer), left >= 0) << "at " << t << " s";
    }
    EXPECT_EQ(left, 5) << "the timed pass 5 s after the last one takes the tunnel out";
    EXPECT_LE(left - 1, 10);
    EXPECT_EQ(log.Count(Log::EVENT, ".* Adding VPN desk.alice.acme.tav->laptop.bob.acme.tav to quiescentMap"), 1);

    // One SYN a second for 20 s, the loop passing after each; restarts are asked for at once and
    // then only 10 s after the last one.
    std::vector<long long> restartsAt;
    // The clock runs from 5 s to 24 s, so the quiescent entry is at most 19 s old here and must
    // survive every pass of this loop.
    for (long long i = 0; i < 20; ++i) {
        gNow = start + (left + i);
        const Bytes syn = Syn(static_cast<std::uint32_t>(1000 + i));
        // Counted before the call, since the restart's thread may add to the list at any moment
        // after it.
        const std::size_t before = scope.services.Copy(scope.services.reconnects).size();
        ASSERT_EQ(BasePacketIntercept::QueueAndRestart(peer, reinterpret_cast<const _iphdr*>(syn.data()), 40), 0)
            << "SYN " << i;
        bool due = false;
        {
            // The lock is held just for this read and released before the wait below, so the
            // restart's thread is not blocked by the test while the test waits for it.
            MutexLocker lock(&BasePacketIntercept::quiescentMutex);
            const QuiescentTunnel& entry = BasePacketIntercept::quiescentMap.begin()->second;
            // The clock stands still during the call, so a last restart equal to the present time
            // means that this very SYN caused it. Exact equality would not work on a real clock.
            due = (entry.mLastRestart - gNow).mSeconds == 0 && (entry.mLastRestart - gNow).mMicroseconds == 0;
        }
        if (due) {
            restartsAt.push_back(i);
            // Waiting for each restart to arrive before the next SYN keeps the counts of later
            // rounds steady.
            ASSERT_TRUE(testsupport::WaitFor(
                [&] { return scope.services.Copy(scope.services.reconnects).size() == before + 1; }, 5000));
        }
        table.DeleteTunnels();
        ASSERT_TRUE(BasePacketIntercept::HasQuiescentTunnel(peer)) << "gone too early, SYN " << i;
    }
    // Restart at SYN 0, then none for SYNs 1 to 9, then one at SYN 10. SYN 20, which would be
    // next, is not sent.
    EXPECT_EQ(restartsAt, (std::vector<long long>{0, 10}));
    EXPECT_EQ(scope.services.Copy(scope.services.reconnects),
              (std::vector<std::string>{"desk.alice.acme.tav>laptop.bob.acme.tav",
                                        "desk.alice.acme.tav>laptop.bob.acme.tav"}));
    EXPECT_EQ(TakeQueued(), Bytes()) << "no reset while the tunnel may come back";

    // Past 20 s the next timed pass purges the entry and resets each waiting SYN, in order.
    for (long long t = left + 20; t <= left + 30 && BasePacketIntercept::HasQuiescentTunnel(peer); ++t) {
        // The entry began at 5 s, so at 25 s it is exactly 20 s old, which is not yet enough. The
        // bound of 35 s leaves time for the timed pass after that.
        gNow = start + t;
        table.DeleteTunnels();
    }
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(peer));
    std::vector<std::uint32_t> acks;
    for (Bytes r = TakeQueued(); !r.empty(); r = TakeQueued()) acks.push_back(tav::LoadBE32(r.data() + 4 + 28));
    ASSERT_EQ(acks.size(), 20u);
    // SYN i had the sequence 1000 + i, so its reset acknowledges 1001 + i. Comparing by position
    // proves the order as well as the set.
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(acks[i], 1001 + i);
    EXPECT_EQ(scope.services.Copy(scope.services.reconnects).size(), 2u) << "no restart after the purge";
}

// A refusal ends the quiescent tunnel early. The clock is not moved, so the purge cannot come from
// the entry's age: it comes from mRestartFailed.
TEST(TunnelTable, ARefusedRestartResetsAtTheNextPass) {
    Links links;
    TableScope scope;
    scope.services.reconnectAnswer = TunnelServices::kReconnectRefused;
    BasePacketIntercept table;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    link->alive = false;
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    const Bytes s = Syn(41);
    BasePacketIntercept::QueueAndRestart(Ip("100.72.9.9"), reinterpret_cast<const _iphdr*>(s.data()), 40);
    // The refusal is noted by another thread, so the flag is polled under the mutex that guards
    // the map. Running the delete pass before the flag is set would leave the entry in place and
    // fail the test.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        MutexLocker lock(&BasePacketIntercept::quiescentMutex);
        auto it = BasePacketIntercept::quiescentMap.begin();
        return it != BasePacketIntercept::quiescentMap.end() && it->second.mRestartFailed;
    }, 5000));
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(Ip("100.72.9.9")));
    // One SYN was waiting, so there is one reset.
    EXPECT_EQ(BasePacketIntercept::DataPacketQueueSize(), 1u);
}

TEST(TunnelTable, CloudAndServerDevicesKeepNoQuiescentTunnels) {
    Links links;
    TableScope scope;
    // The device type comes from a replaceable static source. It is taken out again right after
    // the pass, so that later tests do not run as a cloud device.
    BasePacketIntercept::SetDeviceTypeSource([] { return Services::CLOUD; });
    BasePacketIntercept table;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    link->alive = false;
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    BasePacketIntercept::SetDeviceTypeSource(nullptr);
    EXPECT_TRUE(BasePacketIntercept::vpnMap.empty());
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(Ip("100.72.9.9")));
}

// The opposite of a purge: when a new link for the address arrives, the quiescent entry goes and
// its waiting SYN gets no reset. A reset would make the connecting program give up, whereas a SYN
// left unanswered is sent again by TCP and can use the new tunnel.
TEST(TunnelTable, ANewTunnelReplacesAQuiescentOneWithoutResets) {
    Links links;
    TableScope scope;
    BasePacketIntercept table;
    FakeLink* old = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(old), 0);
    old->alive = false;
    table.mTunnelsChanged = true;
    table.DeleteTunnels();
    const Bytes s = Syn(7);
    BasePacketIntercept::QueueAndRestart(Ip("100.72.9.9"), reinterpret_cast<const _iphdr*>(s.data()), 40);
    FakeLink* again = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(again), 0);
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(Ip("100.72.9.9")));
    EXPECT_EQ(BasePacketIntercept::DataPacketQueueSize(), 0u);
    // The SYN's restart task asks client services once: the test ends only after it did, since
    // the services double goes with the test.
    EXPECT_TRUE(testsupport::WaitFor([&] { return scope.services.Copy(scope.services.reconnects).size() == 1; }, 10000));
}

// Tear-down on request takes three steps that must come in this order: the identity's links are
// noted for disconnection, DisconnectTunnels marks them and sets mTunnelsChanged, and
// DeleteTunnels removes what is marked. The flag is not set by hand here, which shows that the
// second step does it.
TEST(TunnelTable, DisconnectMarksTheTunnelAndTheNextPassDeletesIt) {
    Links links;
    TableScope scope;
    BasePacketIntercept table;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    BasePacketIntercept::DisconnectIdentityVpns(SecureName("desk.alice.acme.tav"));
    table.DisconnectTunnels();
    EXPECT_TRUE(table.mTunnelsChanged);
    EXPECT_EQ(link->downReports.load(), 1);
    table.DeleteTunnels();
    EXPECT_TRUE(BasePacketIntercept::vpnMap.empty());
    // The link is closed from another thread, after the tunnel has already left the map.
    EXPECT_TRUE(testsupport::WaitFor([&] { return link->closes.load() == 1; }, 5000));
}

// The same call is made twice for one live link, first with a quiescent entry for its address and
// then without, so the difference in the disconnect count is due to that entry alone.
TEST(TunnelTable, DeleteVpnSendsNoDisconnectToAQuiescentAddress) {
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    {
        w_in_addr l, r;
        Ip("100.72.0.1").GetIPv4(l);
        Ip("100.72.9.9").GetIPv4(r);
        MutexLocker lock(&BasePacketIntercept::quiescentMutex);
        // The entry is put in by hand under the map's 32-bit IPv4 key, because the table's own
        // calls do not leave a live tunnel and a quiescent one at the same address.
        BasePacketIntercept::quiescentMap.insert_or_assign(r.s_addr, QuiescentTunnel("x", l, "y", r));
    }
    BasePacketIntercept::DeleteVpn("laptop.bob.acme.tav", true, true);
    EXPECT_EQ(link->disconnects.load(), 0);
    // The request to take the tunnel down is still noted: the quiescent entry holds back the
    // message to the peer, not the local tear-down.
    EXPECT_EQ(BasePacketIntercept::disconnectVpnList.count(SecureName("laptop.bob.acme.tav")), 1u);

    BasePacketIntercept::quiescentMap.clear();
    BasePacketIntercept::DeleteVpn("laptop.bob.acme.tav", true, true);
    EXPECT_EQ(link->disconnects.load(), 1);
    EXPECT_TRUE(link->disconnectSent.load());
}

TEST(TunnelTable, DeleteAllWithReconnectSavesTheLinksAndTheNextTunnelConsumesThem) {
    Links links;
    TableScope scope;
    BasePacketIntercept table;
    BasePacketIntercept* previous = BasePacketIntercept::gInstance;
    // The static calls reach the table object through this pointer. It is put back before the test
    // ends, as it would otherwise point at a destroyed local.
    BasePacketIntercept::gInstance = &table;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    BasePacketIntercept::DeleteAllVpns(true);
    BasePacketIntercept::gInstance = previous;

    EXPECT_TRUE(BasePacketIntercept::vpnMap.empty());
    // A tunnel removed on purpose leaves no quiescent entry, unlike one whose link died; what is
    // kept instead is the saved pair of addresses.
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(Ip("100.72.9.9")));
    EXPECT_EQ(link->disconnects.load(), 1);
    tav::IPAddrPair saved;
    const SecureNamePair names(SecureName("desk.alice.acme.tav"), SecureName("laptop.bob.acme.tav"));
    // Looking up the entry does not use it up: the login below still finds it.
    ASSERT_TRUE(BasePacketIntercept::GetReconnectVpn(names, saved));
    EXPECT_EQ(saved.first.GetStr(), "100.72.0.1");
    EXPECT_EQ(saved.second.GetStr(), "100.72.9.9");

    // An identity's login, as the connect link reports it to its host in a device.
    ClientConnectLinkHost host;
    host.ReconnectVpns(SecureName("desk.alice.acme.tav"), true);
    host.ReconnectVpns(SecureName("other.alice.acme.tav"), true);
    // The first identity has a saved link and gets a connection request with the saved addresses.
    // The second has none, so it adds nothing to the list.
    EXPECT_EQ(scope.services.Copy(scope.services.connections),
              (std::vector<std::string>{"desk.alice.acme.tav>laptop.bob.acme.tav@100.72.0.1-100.72.9.9"}));

    FakeLink* back = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    BasePacketIntercept::AddVpn(back);
    BasePacketIntercept::AddNewTunnels();
    // The entry lives until a tunnel for the pair is really there, not merely until the request,
    // so a failed attempt could be made again.
    EXPECT_FALSE(BasePacketIntercept::GetReconnectVpn(names, saved));
    EXPECT_EQ(back->portUpdates.load(), 1);
}

TEST(TunnelTable, ReconnectEntriesExpireAfter120Seconds) {
    Links links;
    TableScope scope;
    gNow.SetCurrentTime();
    BasePacketIntercept::SetClock(&FakeNow);
    const SecureNamePair old(SecureName("desk.alice.acme.tav"), SecureName("old.bob.acme.tav"));
    const SecureNamePair recent(SecureName("desk.alice.acme.tav"), SecureName("new.bob.acme.tav"));
    tav::IPAddrPair a(Ip("100.72.0.1"), Ip("100.72.9.1"), MacAddress());
    tav::IPAddrPair b(Ip("100.72.0.1"), Ip("100.72.9.2"), MacAddress());
    // 121 s is just past the limit of 120 s and 60 s is well inside it. The times are set
    // directly, so the clock does not have to move.
    a.time = gNow - 121LL;
    b.time = gNow - 60LL;
    BasePacketIntercept::reconnectVpnList.emplace(old, a);
    BasePacketIntercept::reconnectVpnList.emplace(recent, b);
    BasePacketIntercept::SaveReconnectVpns(nullptr);
    tav::IPAddrPair out;
    EXPECT_FALSE(BasePacketIntercept::GetReconnectVpn(old, out));
    EXPECT_TRUE(BasePacketIntercept::GetReconnectVpn(recent, out));
}

// --- Lookups ---

TEST(TunnelTable, LookupsByNamePairAndAddress) {
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    // Made but not given to AddTunnel: it stands for a link that the table does not hold.
    FakeLink* stranger = links.Make("desk.alice.acme.tav", "x.y.z.tav", "100.72.0.1", "100.72.9.7");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    BasePacketIntercept::UpdateVpnStatus();

    tav::IPAddr address;
    std::uint32_t ms = 0;
    // The local name in this pair has no tunnel at all; the answer comes from the peer's name,
    // since a peer has the same address whichever local name asks.
    EXPECT_TRUE(BasePacketIntercept::GetNamePairIP(
        SecureNamePair(SecureName("never.alice.acme.tav"), SecureName("laptop.bob.acme.tav")), address, ms));
    EXPECT_EQ(address.GetStr(), "100.72.9.9");

    const SecureNamePair second(SecureName("work.alice.acme.tav"), SecureName("laptop.bob.acme.tav"));
    // A further pair can be hung only on a link that is in the table, so the stranger is refused
    // and the pair stays free for the real link in the next step.
    EXPECT_FALSE(BasePacketIntercept::AddNamePair(second, stranger));
    EXPECT_TRUE(BasePacketIntercept::AddNamePairToVpnLists(second, link));
    EXPECT_TRUE(BasePacketIntercept::AddNamePair(
        SecureNamePair(SecureName("desk.alice.acme.tav"), SecureName("files.bob.acme.tav")), link));

    std::map<SecureNamePair, tav::IPAddrPair> peers;
    BasePacketIntercept::GetActiveVpnPeers(peers);
    // The tunnel's own pair, one with another local name and one with another remote name. All
    // three share one link, hence the same two addresses.
    ASSERT_EQ(peers.size(), 3u);
    for (const auto& [names, addresses] : peers) {
        EXPECT_EQ(addresses.first.GetStr(), "100.72.0.1");
        EXPECT_EQ(addresses.second.GetStr(), "100.72.9.9");
    }
    std::set<SecureName> names;
    EXPECT_TRUE(BasePacketIntercept::GetDestinationsForIp(Ip("100.72.9.9"), names));
    // Two of the three pairs name the laptop, so the set of destinations has two members, not
    // three.
    EXPECT_EQ(names, (std::set<SecureName>{SecureName("laptop.bob.acme.tav"), SecureName("files.bob.acme.tav")}));
    EXPECT_FALSE(BasePacketIntercept::GetDestinationsForIp(Ip("100.72.9.7"), names));

    // The link comes back with a reference for the caller, who has to release it.
    InterceptLink* found = BasePacketIntercept::GetNamePairVpnSocket(second);
    EXPECT_EQ(found, link);
    BaseThread::ReleaseInstance(found, "");
    // Unlike the address lookup above, this one needs the exact pair: a known peer with an unknown
    // local name gives null.
    EXPECT_EQ(BasePacketIntercept::GetNamePairVpnSocket(
                  SecureNamePair(SecureName("other.alice.acme.tav"), SecureName("laptop.bob.acme.tav"))),
              nullptr);
    std::set<SecureName> locals;
    EXPECT_TRUE(BasePacketIntercept::GetVpnSourceNames(SecureName("laptop.bob.acme.tav"), locals));
    EXPECT_EQ(locals.size(), 2u);
    EXPECT_EQ(BasePacketIntercept::GetProxyVpnAddress().GetStr(), "0.0.0.0");
    w_in_addr l, r;
    EXPECT_FALSE(BasePacketIntercept::GetProxyVpnAddresses(l, r));
    // Quiescent tunnels are keyed by IPv4 address, so an IPv6 one has no entry and the answer is
    // plain false.
    EXPECT_FALSE(BasePacketIntercept::HasQuiescentTunnel(Ip("fd00::1")));
}

// The links by their peers' hardware addresses: rebuilt from the tunnels at each status
// rebuild (the first tunnel in address order wins a shared address), each entry holding a
// reference; a disconnect request takes the peer's entry out at once, the delete pass's rebuild
// gives a shared address to the tunnel left.
TEST(TunnelTable, LinksByHardwareAddress) {
    Links links;
    TableScope scope;
    LogCapture log;
    BasePacketIntercept table;
    const MacAddress shared("02:00:00:00:00:01"), own("02:00:00:00:00:02"), unknown("02:00:00:00:00:09");
    FakeLink* first = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.1");
    FakeLink* second = links.Make("desk.alice.acme.tav", "pc.carol.acme.tav", "100.72.0.1", "100.72.9.2");
    FakeLink* later = links.Make("desk.alice.acme.tav", "nas.bob.acme.tav", "100.72.0.1", "100.72.9.3");
    // The hardware addresses are set before the links are added, so the rebuild below finds them.
    first->params.remotePrimaryMac = shared;
    second->params.remotePrimaryMac = own;
    later->params.remotePrimaryMac = shared;
    // Added from the highest address to the lowest, so that the order of adding and the order of
    // addresses disagree. The first link can then win the shared address only through its lower IP
    // address.
    for (FakeLink* link : {later, second, first}) ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    EXPECT_EQ(BasePacketIntercept::GetVpnByMacAddress(shared), nullptr);  // not before a rebuild
    BasePacketIntercept::UpdateVpnStatus();

    InterceptTunnelTable tunnels;  // what the link side asks
    struct Case {
        const char* what;
        MacAddress mac;
        FakeLink* expected;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Read before the lookup, because the lookup itself adds the reference that is checked
            // below.
            const int refs = c.expected == nullptr ? 0 : c.expected->GetRefCount();
            InterceptLink* found = tunnels.GetVpnByMacAddress(c.mac);
            EXPECT_EQ(found, c.expected);
            // A miss hands out no reference, so there is nothing to count or release.
            if (found == nullptr) continue;
            EXPECT_EQ(found->GetRefCount(), refs + 1);  // the caller's reference
            BaseThread::ReleaseInstance(found, "");
        }
    };
    check({{"shared: the lower address", shared, first}, {"its own", own, second}, {"unknown", unknown, nullptr}});
    // Both counts are taken now, while each address has been looked up just once; later checks ask
    // for the same address again.
    EXPECT_EQ(log.Count(Log::STATUS, "BasePacketIntercept::GetVpnByMacAddress: found: " + own.GetStr()), 1);
    EXPECT_EQ(log.Count(Log::STATUS, "BasePacketIntercept::GetVpnByMacAddress: " + unknown.GetStr() + " not found\\."), 1);

    // Taking a peer's entry out gives its reference back; a peer without a link changes nothing.
    const int refs = second->GetRefCount();
    BasePacketIntercept::RemoveVpnFromMacList(SecureName("pc.carol.acme.tav"));
    BasePacketIntercept::RemoveVpnFromMacList(SecureName("none.carol.acme.tav"));
    // The count drops by one although two removals were asked for: the second names a peer that is
    // not in the list.
    EXPECT_EQ(second->GetRefCount(), refs - 1);
    check({{"removed", own, nullptr}, {"shared, untouched", shared, first}});

    // A disconnect request: the entry goes at once; the delete pass's rebuild gives the shared
    // address to the other link of it.
    BasePacketIntercept::DisconnectVpn(SecureName("laptop.bob.acme.tav"));
    // The other link with this address does not step in at once: until the next rebuild the
    // address has no link at all.
    check({{"disconnecting", shared, nullptr}});
    table.DisconnectTunnels();
    table.DeleteTunnels();
    // The second link is back because its tunnel was never removed, just its entry in the list;
    // the rebuild works from the tunnels.
    check({{"after the delete pass", shared, later}, {"rebuilt", own, second}});
}

// Set-up, tear-down and lookups from several threads at once end, and leave the table whole.
TEST(TunnelTable, ThreadsAddingDeletingAndLookingUpEnd) {
    Links links;
    TableScope scope;
    BasePacketIntercept table;
    BasePacketIntercept* previous = BasePacketIntercept::gInstance;
    BasePacketIntercept::gInstance = &table;
    std::vector<FakeLink*> made;
    for (int i = 0; i < 40; ++i)
        made.push_back(links.Make("desk.alice.acme.tav", "p" + std::to_string(i) + ".bob.acme.tav", "100.72.0.1",
                                  "100.72.9." + std::to_string(i + 1)));
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (FakeLink* link : made) {
            BasePacketIntercept::AddVpn(link);
            BasePacketIntercept::AddNewTunnels();
        }
    });
    std::thread deleter([&] {
        // Every third peer, 14 in all. The adder may or may not have got to a peer when its
        // deletion is asked for, and both orders have to work.
        for (int i = 0; i < 40; i += 3) {
            BasePacketIntercept::DeleteVpn("p" + std::to_string(i) + ".bob.acme.tav", true, false);
            // The mutex covers both steps, so that marking and deleting form one pass against
            // anyone else who takes it. The request before it needs no such cover.
            MutexLocker pass(&BasePacketIntercept::deletePassMutex);
            table.DisconnectTunnels();
            table.DeleteTunnels();
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            std::set<SecureName> names;
            // This address belongs to p4, which the deleter leaves alone, so the lookup mostly
            // meets a tunnel that is present while its neighbours come and go.
            BasePacketIntercept::GetDestinationsForIp(Ip("100.72.9.5"), names);
            std::map<SecureNamePair, tav::IPAddrPair> peers;
            BasePacketIntercept::GetActiveVpnPeers(peers);
            std::vector<InterceptLink*> active;
            BasePacketIntercept::GetActiveVpns(active);
            // Every link in the list carries a reference for the caller; without the release the
            // links could not be let go after their tunnels are deleted.
            for (InterceptLink* link : active) BaseThread::ReleaseInstance(link, "");
            BasePacketIntercept::IsVpnAddress(Ip("100.72.9.5"));
        }
    });
    adder.join();
    deleter.join();
    // The reader is still running at this point, on purpose: the removal of the whole table also
    // has to get along with lookups. It is told to stop only afterwards.
    BasePacketIntercept::DeleteAllVpns(false);
    done = true;
    reader.join();
    BasePacketIntercept::gInstance = previous;
    EXPECT_TRUE(BasePacketIntercept::vpnMap.empty());
    EXPECT_TRUE(BasePacketIntercept::connectedVpnList.empty());
}

// A further local name for a peer with a live link: the link is asked to carry the pair (once
// it carries it, the waiting lookups get the peer's address at once); without a live link the
// caller learns that none is there. The connection-start queue takes the same road for a new
// link to such a peer, and asks for no second link.
TEST(TunnelTable, AFurtherLocalNameOfALivePeerIsAskedOfItsLink) {
    Links links;
    TableScope scope;
    FakeLink* link = links.Make("desk.alice.acme.tav", "laptop.bob.acme.tav", "100.72.0.1", "100.72.9.9");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    BasePacketIntercept::UpdateVpnStatus();
    const SecureNamePair further(SecureName("work.alice.acme.tav"), SecureName("laptop.bob.acme.tav"));

    ReleasableCondition* caller = ReleasableCondition::Create();
    EXPECT_TRUE(BasePacketIntercept::RequestNewSourceName(further, caller));
    // The caller is told the outcome through the condition as well as by the return value: 1 when
    // the peer has a live link, 0 further down where it has none.
    EXPECT_EQ(caller->Wait(0, 1), 1u);
    // Copied under the link's mutex, since the connection-start thread also adds requests later in
    // this test.
    const auto asked = [&] {
        std::lock_guard<std::mutex> lock(link->mutex);
        return link->pairRequests;
    };
    EXPECT_EQ(asked(), (std::vector<std::string>{"work.alice.acme.tav->laptop.bob.acme.tav"}));

    // Carried already: nothing is asked, the lookups are answered.
    ASSERT_TRUE(BasePacketIntercept::AddNamePairToVpnLists(further, link));
    // Adding the tunnel has already caused answers, so the earlier list is kept and the expected
    // result is that list plus one entry.
    std::vector<std::string> answers = scope.services.Copy(scope.services.callBacks);
    EXPECT_TRUE(BasePacketIntercept::RequestNewSourceName(further, caller));
    EXPECT_EQ(caller->Wait(0, 1), 1u);
    // Still the one request from before: a pair the link already carries is not asked for again.
    EXPECT_EQ(asked().size(), 1u);
    answers.push_back("laptop.bob.acme.tav=100.72.9.9/0");
    EXPECT_EQ(scope.services.Copy(scope.services.callBacks), answers);

    // No live link to the peer.
    const SecureNamePair elsewhere(SecureName("work.alice.acme.tav"), SecureName("nas.bob.acme.tav"));
    EXPECT_FALSE(BasePacketIntercept::RequestNewSourceName(elsewhere, caller));
    EXPECT_EQ(caller->Wait(0, 1), 0u);
    // The test created the condition, so it gives up its own reference here, after the last wait.
    ReleasableCondition::ReleaseInstance(caller);

    // The queue: the live peer's pair goes to its link, the other one to a new link.
    ConnectionStartThread::AddConnection({SecureNamePair(SecureName("home.alice.acme.tav"),
                                                         SecureName("laptop.bob.acme.tav")),
                                          tav::IPAddrPair()});
    // The pair with no link is queued second, and its effect is the one waited for. The last check
    // relies on the first entry having been handled by then.
    ConnectionStartThread::AddConnection({elsewhere, tav::IPAddrPair()});
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return scope.services.Copy(scope.services.reconnects).size() == 1u; }, 10000));
    // A single entry, although two pairs were queued: the live peer's pair did not ask for a new
    // link.
    EXPECT_EQ(scope.services.Copy(scope.services.reconnects),
              (std::vector<std::string>{"work.alice.acme.tav>nas.bob.acme.tav"}));
    EXPECT_EQ(asked().back(), "home.alice.acme.tav->laptop.bob.acme.tav");
}

}  // namespace
