// The VPN link's data path without a peer: packets of the peer arrive as encrypted records on
// the UDP stream (made here with a copy of the link's key), inside TLS, or in an encrypted
// envelope; what passes reaches the tunnel table (a recording stand-in), what does not is
// dropped. The link's offers to and deletions from the table.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "CryptoEngine.h"
#include "EncapsulatedBinary.h"
#include "LogCapture.h"
#include "PendingRoutes.h"
#include "PrivateAddressManager.h"
#include "ProtocolDecoders.h"
#include "SslMessage.h"
#include "TestSupport.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"
#include "VpnTunnelTable.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The tunnel table as the link sees it: records what it is given.
class RecordingTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    void AddVpn(InterceptLink* link) override {
        ++adds;
        {
            std::lock_guard<std::mutex> g(mutex);
            if (holdTaking) {
                offered.push_back(link);
                return;
            }
            taken = true;
        }
        // Taken at once: the tunnel reports its link up, as the real table's does.
        link->SendVpnState(true, 0);
    }
    // With holdTaking set, the links offered wait until this takes them (as the table's update
    // loop does a moment after the offer).
    void Take() {
        std::vector<InterceptLink*> links;
        {
            std::lock_guard<std::mutex> g(mutex);
            links.swap(offered);
            taken = true;
        }
        for (InterceptLink* link : links) link->SendVpnState(true, 0);
    }
    // Packets handed in while a link was offered and not yet taken.
    int Early() {
        std::lock_guard<std::mutex> g(mutex);
        return early;
    }
    void DeleteVpn(const std::string& peer, bool sendDisconnect, bool noReconnect) override {
        std::lock_guard<std::mutex> g(mutex);
        deletes.push_back(peer + (sendDisconnect ? " send" : " quiet") + (noReconnect ? " final" : " again"));
    }
    void VpnRefused(const std::string& peer, int code) override {
        std::lock_guard<std::mutex> g(mutex);
        refusals.push_back(peer + "/" + std::to_string(code));
    }
    bool IngestDataPacket(Binary* data, bool hasHeader, Socket*) override {
        std::lock_guard<std::mutex> g(mutex);
        if (holdTaking && !taken) ++early;
        if (PendingRoutes::Shared().IsPending(vpntest::Ip("100.72.0.2"))) ++beforeRoute;
        packets.emplace_back(Bytes(data->GetData() + Binary::kHeaderSize,
                                   data->GetData() + Binary::kHeaderSize + data->GetDataSize()),
                             hasHeader);
        delete data;
        return true;
    }
    std::vector<std::pair<Bytes, bool>> Packets() {
        std::lock_guard<std::mutex> g(mutex);
        return packets;
    }
    std::vector<std::string> Deletes() {
        std::lock_guard<std::mutex> g(mutex);
        return deletes;
    }
    std::vector<std::string> Refusals() {
        std::lock_guard<std::mutex> g(mutex);
        return refusals;
    }

    std::mutex mutex;
    std::vector<std::pair<Bytes, bool>> packets;
    std::vector<std::string> deletes;
    std::vector<std::string> refusals;
    std::atomic<int> adds{0};
    bool holdTaking = false;
    std::vector<InterceptLink*> offered;
    bool taken = false;
    int early = 0;
    int beforeRoute = 0;  // packets handed in while the host route to the peer was being made
};

// An IPv4 packet of `protocol` from `source` to `destination` with ports (UDP and TCP) and
// `payload` bytes after a 20-byte transport header.
Bytes Packet(std::uint8_t protocol, const Bytes& source, const Bytes& destination, std::uint16_t sourcePort = 0,
             std::uint16_t destinationPort = 0, std::uint8_t tcpFlags = 0, std::size_t payload = 8) {
    const std::size_t total = 20 + 20 + payload;
    Bytes p(total, 0);
    p[0] = 0x45;
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p[8] = 64;
    p[9] = protocol;
    std::copy(source.begin(), source.end(), p.begin() + 12);
    std::copy(destination.begin(), destination.end(), p.begin() + 16);
    p[20] = static_cast<unsigned char>(sourcePort >> 8);
    p[21] = static_cast<unsigned char>(sourcePort);
    p[22] = static_cast<unsigned char>(destinationPort >> 8);
    p[23] = static_cast<unsigned char>(destinationPort);
    if (protocol == 6) p[33] = tcpFlags;
    return p;
}

const Bytes kPeer = {100, 72, 0, 2};
const Bytes kMe = {100, 72, 0, 1};
const Bytes kElsewhere = {100, 72, 0, 9};

Bytes Echo() { return Packet(1, kPeer, kMe); }

// A socket that is never connected, with the test's reference; closed and let go at the end.
class HeldVpn {
public:
    explicit HeldVpn(VpnSocket* s) : socket(s) { socket->GetInstance(); }
    ~HeldVpn() {
        socket->CloseSocket();
        testsupport::WaitFor([&] { return socket->GetRefCount() == 1; }, 10000);
        // Given to the clean-up pass while still held: once the last reference goes, a pass may
        // delete it at any moment.
        BaseThread::RemoveThread(socket);
        BaseThread::ReleaseInstance(socket, "");
    }
    VpnSocket* operator->() const { return socket; }
    VpnSocket* socket;
};

class VpnDataPath : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        RegisterProtocolDecoders();
        VpnTunnelTable::Set(&mTable);
        mLink = new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED);
        mHeld = std::make_unique<HeldVpn>(mLink);
        mLink->SetState(SslSocket::SSL_SOCKET_READY);
        // The peer holds a copy of the link's first key, as after the exchange inside TLS.
        ASSERT_TRUE(mLink->Cypher(0).GenerateSymmetricKey(128, true));
        Binary secret;
        ASSERT_TRUE(mLink->Cypher(0).PackSessionSecret(secret));
        ASSERT_TRUE(mPeer.UnpackSessionSecret(secret));
    }
    void TearDown() override {
        mHeld.reset();
        VpnTunnelTable::Set(nullptr);
        BaseOsUtils::SetDefaultHKey("");
    }

    static VpnLinkParams Link() {
        VpnLinkParams link;
        link.myCommonName = "laptop.alice.acme.tcom";
        link.remoteCommonName = "laptop.bob.acme.tcom";
        link.myCookie = 111;
        link.remoteCookie = 222;
        link.myPrivateAddress = vpntest::Block("100.72.0.1", "255.255.255.255");
        link.remotePrivateAddress = vpntest::Block("100.72.0.2", "255.255.255.255");
        link.PutAllowedUdpPorts({5000, 5000});
        link.PutAllowedTcpPorts({22, 22});
        return link;
    }

    // One datagram as the peer's interceptor sends it: the encrypted block, then the sync mark.
    Bytes Datagram(const Bytes& packet) {
        Binary record;
        record.SetCypherDataFlg(true);
        EXPECT_EQ(mPeer.Encrypt(packet.data(), static_cast<unsigned>(packet.size()), record),
                  CryptoEngine::CypherOk);
        Bytes d(record.GetData(), record.GetData() + record.GetTotalSize());
        d.insert(d.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
        return d;
    }
    // Hands the bytes to the link as its UDP stream; the bytes left unread.
    unsigned int Receive(const Bytes& bytes) {
        EncapsulatedBinary stream;
        stream.WriteBytes(bytes.data(), static_cast<unsigned>(bytes.size()), false);
        while (stream.GetDataSize() > 0 && stream.HasFullBinary(65535) && stream.HasCypherData()) {
            const unsigned int before = stream.GetDataSize();
            mLink->HandleRawData(stream);
            if (stream.GetDataSize() == before) break;
        }
        return stream.GetDataSize();
    }

    // The datagrams as one turn of the link's reading: their records wait and open together
    // at the turn's end. The bytes left unread.
    unsigned int ReceiveInTurn(const std::vector<Bytes>& datagrams) {
        mLink->ReceiveBatchBegin();
        unsigned int left = 0;
        for (const Bytes& d : datagrams) left += Receive(d);
        mLink->ReceiveBatchEnd();
        return left;
    }

    testsupport::TempHome mHome;
    RecordingTable mTable;
    CryptoEngine mPeer;
    VpnSocket* mLink = nullptr;
    std::unique_ptr<HeldVpn> mHeld;
};

// What the port filter lets through, the same over each of the three ways in.
struct Case {
    const char* what;
    Bytes packet;
    bool passes;
};

std::vector<Case> Cases() {
    Bytes headerTooShort = Echo();
    headerTooShort[0] = 0x44;
    Bytes headerPastPacket = Echo();
    headerPastPacket[0] = 0x4f;
    Bytes six = Echo();
    six[0] = 0x60;
    const Bytes echo = Echo();
    const Bytes udp = Packet(17, kPeer, kMe, 7000, 5000);
    return {
        {"ICMP to my address", Echo(), true},
        {"UDP to an allowed port", Packet(17, kPeer, kMe, 7000, 5000), true},
        {"TCP SYN to an allowed port", Packet(6, kPeer, kMe, 40000, 22, 0x02), true},
        {"TCP ACK to any port", Packet(6, kPeer, kMe, 80, 40000, 0x10), true},
        {"ICMP to another address", Packet(1, kPeer, kElsewhere), false},
        {"UDP to a port not allowed", Packet(17, kPeer, kMe, 7000, 5001), false},
        {"TCP SYN to a port not allowed", Packet(6, kPeer, kMe, 40000, 23, 0x02), false},
        {"another protocol", Packet(47, kPeer, kMe), false},
        {"IPv6", six, false},
        {"header under 20 bytes", headerTooShort, false},
        {"header past the packet", headerPastPacket, false},
        {"truncated header", Bytes(echo.begin(), echo.begin() + 12), false},
        {"UDP without its ports", Bytes(udp.begin(), udp.begin() + 20), false},
        {"a single byte", Bytes{0x45}, false},
    };
}

TEST_F(VpnDataPath, UdpRecordsPassTheFilterOrAreDropped) {
    std::size_t delivered = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Receive(Datagram(c.packet)), 0u);  // the record is consumed either way
        const auto packets = mTable.Packets();
        if (c.passes) {
            ASSERT_EQ(packets.size(), ++delivered);
            EXPECT_EQ(packets.back().first, c.packet);
            EXPECT_FALSE(packets.back().second);  // no family word in front
        } else {
            EXPECT_EQ(packets.size(), delivered);
        }
    }
    EXPECT_FALSE(mLink->Closed());
}

TEST_F(VpnDataPath, PacketsInsideTlsOrAnEnvelopeCarryTheFamilyWord) {
    std::size_t delivered = 0;
    for (const bool overTcp : {true, false}) {
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.what) + (overTcp ? " inside TLS" : " in an envelope"));
            if (overTcp)
                mLink->HandleMessage(new SslMessage(c.packet), true);
            else
                mLink->HandleDecryptedMessage(new SslMessage(c.packet), false);
            const auto packets = mTable.Packets();
            if (!c.passes) {
                EXPECT_EQ(packets.size(), delivered);
                continue;
            }
            ASSERT_EQ(packets.size(), ++delivered);
            Bytes expected = {0, 0, 0, 2};
            expected.insert(expected.end(), c.packet.begin(), c.packet.end());
            EXPECT_EQ(packets.back().first, expected);
            EXPECT_TRUE(packets.back().second);
        }
    }
}

// Bytes on the UDP stream that are not a whole record, or a record no key opens.
TEST_F(VpnDataPath, BrokenRecordsDeliverNothing) {
    const Bytes whole = Datagram(Echo());
    // Half a record waits for the rest.
    const Bytes half(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    EXPECT_EQ(Receive(half), half.size());
    // A record whose cipher text was changed does not open.
    Bytes changed = whole;
    changed[changed.size() - 20] ^= 0x01;
    EXPECT_EQ(Receive(changed), 0u);
    // The same record twice: the second is a replay.
    EXPECT_EQ(Receive(whole), 0u);
    EXPECT_EQ(Receive(whole), 0u);
    // Cipher-marked garbage of a plausible length.
    Bytes garbage(64, 0xa5);
    garbage[0] = 64;
    garbage[1] = garbage[2] = garbage[3] = 0;
    garbage[4] = 0x02;
    garbage[5] = 0;
    garbage.insert(garbage.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
    EXPECT_EQ(Receive(garbage), 0u);
    ASSERT_EQ(mTable.Packets().size(), 1u);
    EXPECT_EQ(mTable.Packets()[0].first, Echo());
    EXPECT_FALSE(mLink->Closed());
}

// Records that do not open: twenty in a row and a good one leave the link up and start the
// count again; twenty-one in a row end it as a disconnect by the peer. A record the filter
// refuses counts neither way.
TEST_F(VpnDataPath, TheTwentyFirstUnopenedRecordInARowEndsTheLink) {
    Bytes bad = Datagram(Echo());
    bad[bad.size() - 20] ^= 0x01;
    for (int i = 0; i < 20; ++i) Receive(bad);
    Receive(Datagram(Echo()));
    for (int i = 0; i < 20; ++i) Receive(bad);
    Receive(Datagram(Packet(1, kPeer, kElsewhere)));
    EXPECT_FALSE(mLink->Closed());
    Receive(bad);
    EXPECT_TRUE(mLink->Closed());
    EXPECT_TRUE(mLink->ClosedByRemote());
    // Closed by the peer: the tunnel goes without a disconnect of ours, not to be set up again.
    EXPECT_EQ(mTable.Deletes(), std::vector<std::string>{"laptop.bob.acme.tcom quiet again"});
}

// The source port of a packet we send lets the answers to it through.
TEST_F(VpnDataPath, AnOutboundSourcePortOpensTheFilterForItsAnswers) {
    const Bytes answer = Packet(17, kPeer, kMe, 53, 41000);
    Receive(Datagram(answer));
    EXPECT_TRUE(mTable.Packets().empty());
    const Bytes query = Packet(17, kMe, kPeer, 41000, 53);
    mLink->CheckSourcePort(query.data(), static_cast<unsigned>(query.size()));
    Receive(Datagram(answer));
    ASSERT_EQ(mTable.Packets().size(), 1u);
}

// Closing locally tells the peer and deletes the tunnel for good.
TEST_F(VpnDataPath, ALocalCloseDeletesTheTunnelOnce) {
    mLink->CloseSocket();
    mLink->CloseSocket();
    EXPECT_EQ(mTable.Deletes(), std::vector<std::string>{"laptop.bob.acme.tcom send final"});
}

// A dialled link that fails or is lost before it is ready refuses the name lookups waiting
// for it (error 4, a system error); a ready link, an accepted one, or any link while there is
// no private-address manager, reports nothing.
TEST_F(VpnDataPath, ADialledLinkThatFailsBeforeItIsReadyIsReportedRefused) {
    mLink->SetState(SslSocket::SSL_SOCKET_INIT);
    mLink->ConnectionFailed();
    EXPECT_TRUE(mTable.Refusals().empty());  // no manager yet
    ASSERT_NE(PrivateAddressManager::GetSingleton(), nullptr);
    mLink->ConnectionFailed();
    mLink->ConnectionLost();
    EXPECT_EQ(mTable.Refusals(), (std::vector<std::string>{"laptop.bob.acme.tcom/4", "laptop.bob.acme.tcom/4"}));
    mLink->SetState(SslSocket::SSL_SOCKET_READY);
    mLink->ConnectionLost();
    HeldVpn accepted(new VpnSocket(false));
    accepted->ConnectionFailed();
    EXPECT_EQ(mTable.Refusals().size(), 2u);
}

// A link that fails hands the address it dialled to the relay locations, which reload their
// list when it is one of their relays; an accepted link dialled nothing and hands an empty one.
TEST_F(VpnDataPath, AFailedLinkHandsTheAddressItDialledToTheRelayReload) {
    vpntest::FakeClientServices services;
    VpnClientServices::Set(&services);
    const Log::LOG_LEVEL level = logger.GetLogLevel();
    logger.SetLogLevel(Log::INFO, false);
    LogCapture log;
    // A port nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const uint16_t port = ntohs(address.sin_port);
    {
        HeldVpn dialler(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
        dialler->Connect(vpntest::Ip("127.0.0.1"), port);
        EXPECT_TRUE(testsupport::WaitFor([&] { return !services.RelayReloads().empty(); }, 10000));
        HeldVpn accepted(new VpnSocket(false));
        accepted->ConnectionFailed();
    }
    VpnClientServices::Set(nullptr);
    logger.SetLogLevel(level, false);
    const std::vector<IpDestination> reloads = services.RelayReloads();
    ASSERT_EQ(reloads.size(), 2u);
    EXPECT_EQ(reloads[0].GetIp().GetStr(), "127.0.0.1");
    EXPECT_EQ(reloads[0].mPort, port);
    EXPECT_EQ(reloads[1], IpDestination());
    EXPECT_EQ(log.Count(Log::EVENT, ".*ConnectionFailed.* Relays reloading\\."), 2);
}

// The reason the close records give: this end's disconnect comes first, then the peer's, then
// the idle time-out.
TEST_F(VpnDataPath, TheCloseReasonPutsThisEndsDisconnectFirst) {
    auto text = [](const VpnSocket::CloseReason& r) { return std::to_string(r.code) + " " + r.text; };
    EXPECT_EQ(text(mLink->GetCloseReason()), "3 closed or deleted");
    VpnSocket::SetClock(&vpntest::FakeNow);
    {
        HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
        vpntest::gFakeSeconds += 301;
        EXPECT_EQ(text(s->GetCloseReason()), "3 timed-out");
        s->Disconnect();
        EXPECT_EQ(text(s->GetCloseReason()), "2 closed by remote side");
        s->mClosedBySource = true;
        EXPECT_EQ(text(s->GetCloseReason()), "1 closed by source");
    }
    VpnSocket::SetClock(nullptr);
    // A close of this end tells the peer: the tunnel table marks it.
    mLink->disconnectSent = true;
    EXPECT_EQ(text(mLink->GetCloseReason()), "1 closed by source");
}

}  // namespace

namespace {

// A link whose UDP deadline the test can read.
class DeadlineProbe : public VpnSocket {
public:
    DeadlineProbe() : VpnSocket(false, VpnLinkParams(), VPN_CLIENT, 0, false, NAT_NOT_SUPORTED) {}
    TimeClass UdpDeadline() const { return GetUdpDeadline(); }
};

long long Micros(const TimeClass& t) { return t.mSeconds * 1000000LL + t.mMicroseconds; }

// Returns once the system clock has moved on from `t`.
void PastClock(const TimeClass& t) {
    for (;;) {
        TimeClass now;
        now.SetCurrentTime();
        if (Micros(now) > Micros(t)) return;
    }
}

}  // namespace

// Within a turn of reading, the first record re-arms the UDP deadline; the later ones leave it
// to the turn's end, which re-arms it once more. Outside a turn every record re-arms it.
TEST_F(VpnDataPath, ATurnReArmsTheUdpDeadlineAtItsFirstRecordAndAtItsEnd) {
    auto* probe = new DeadlineProbe();
    HeldVpn held(probe);
    probe->SetState(SslSocket::SSL_SOCKET_READY);
    // Records no slot opens (the probe holds no key): each still re-arms the deadline.
    const Bytes record = Datagram(Echo());
    auto feed = [&] {
        EncapsulatedBinary stream;
        stream.WriteBytes(record.data(), static_cast<unsigned>(record.size()), false);
        probe->HandleRawData(stream);
    };
    TimeClass start;
    start.SetCurrentTime();
    PastClock(start);
    probe->ReceiveBatchBegin();
    feed();
    const TimeClass first = probe->UdpDeadline();
    EXPECT_GT(Micros(first), Micros(start));
    PastClock(first - static_cast<long long>(probe->udpTimeoutSecs.load()));
    feed();
    feed();
    EXPECT_EQ(Micros(probe->UdpDeadline()), Micros(first));  // left to the turn's end
    probe->ReceiveBatchEnd();
    const TimeClass end = probe->UdpDeadline();
    EXPECT_GT(Micros(end), Micros(first));
    PastClock(end - static_cast<long long>(probe->udpTimeoutSecs.load()));
    feed();  // outside a turn: at once
    EXPECT_GT(Micros(probe->UdpDeadline()), Micros(end));
    probe->ReceiveBatchBegin();
    probe->ReceiveBatchEnd();  // a turn without records re-arms nothing
    const TimeClass idle = probe->UdpDeadline();
    probe->ReceiveBatchBegin();
    probe->ReceiveBatchEnd();
    EXPECT_EQ(Micros(probe->UdpDeadline()), Micros(idle));
}

// The read rate is sampled from the byte total once at the end of a turn of reading, not at each
// datagram of it; outside a turn at each read, as the interval allows.
TEST_F(VpnDataPath, ATurnSamplesTheReadRateOnceAtItsEnd) {
    VpnSocket::SetClock(&vpntest::FakeNow);
    const uint64_t before = mLink->GetRateInfo().udpRead.GetSamples();
    mLink->ReceiveBatchBegin();
    mLink->IncrementUdpBytesRead(1000);
    vpntest::gFakeSeconds += 6;
    mLink->IncrementUdpBytesRead(1000);
    EXPECT_EQ(mLink->GetRateInfo().udpRead.GetSamples(), before);
    mLink->ReceiveBatchEnd();
    EXPECT_EQ(mLink->GetRateInfo().udpRead.GetSamples(), before + 1);
    vpntest::gFakeSeconds += 6;
    mLink->IncrementUdpBytesRead(1000);  // outside a turn: at once
    EXPECT_EQ(mLink->GetRateInfo().udpRead.GetSamples(), before + 2);
    mLink->ReceiveBatchBegin();
    vpntest::gFakeSeconds += 6;
    mLink->ReceiveBatchEnd();  // nothing read: nothing sampled
    EXPECT_EQ(mLink->GetRateInfo().udpRead.GetSamples(), before + 2);
    VpnSocket::SetClock(nullptr);
}

// One turn of reading: the records wait and open together, passing or failing each as alone,
// their packets delivered in the order the records came.
TEST_F(VpnDataPath, RecordsOfOneTurnOpenTogetherInTheOrderTheyCame) {
    std::vector<Bytes> turn;
    std::vector<Bytes> expected;
    for (const Case& c : Cases()) {
        turn.push_back(Datagram(c.packet));
        if (c.passes) expected.push_back(c.packet);
    }
    // Lost in the middle of the turn: a damaged record, a repeat, cipher-marked garbage.
    Bytes changed = Datagram(Echo());
    changed[changed.size() - 20] ^= 0x01;
    turn.push_back(changed);
    const Bytes first = Datagram(Echo());
    turn.push_back(first);
    expected.push_back(Echo());
    turn.push_back(first);
    Bytes garbage(64, 0xa5);
    garbage[0] = 64;
    garbage[1] = garbage[2] = garbage[3] = 0;
    garbage[4] = 0x02;
    garbage[5] = 0;
    garbage.insert(garbage.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
    turn.push_back(garbage);
    for (int i = 0; i < 100; ++i) {
        const Bytes p = Packet(17, kPeer, kMe, 7000, 5000, 0, static_cast<std::size_t>(1000 + i * 4));
        turn.push_back(Datagram(p));
        expected.push_back(p);
    }
    EXPECT_EQ(ReceiveInTurn(turn), 0u);
    std::vector<Bytes> got;
    for (const auto& [packet, header] : mTable.Packets()) {
        got.push_back(packet);
        EXPECT_FALSE(header);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(mLink->Closed());
}

// A message of the link in the middle of a turn is handled after the records that came before
// it and before those that come after it.
TEST_F(VpnDataPath, AMessageInATurnWaitsForTheRecordsBeforeIt) {
    const Bytes one = Packet(17, kPeer, kMe, 7000, 5000, 0, 10);
    const Bytes two = Packet(17, kPeer, kMe, 7000, 5000, 0, 20);
    const Bytes three = Packet(17, kPeer, kMe, 7000, 5000, 0, 30);
    mLink->ReceiveBatchBegin();
    Receive(Datagram(one));
    mLink->HandleMessage(new SslMessage(two), true);
    Receive(Datagram(three));
    mLink->ReceiveBatchEnd();
    const auto packets = mTable.Packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].first, one);
    Bytes framed = {0, 0, 0, 2};
    framed.insert(framed.end(), two.begin(), two.end());
    EXPECT_EQ(packets[1].first, framed);
    EXPECT_EQ(packets[2].first, three);
}

// The count of records that do not open runs across a turn as across single records: twenty
// and a good one in one turn leave the link up, twenty-one in a row in one turn end it.
TEST_F(VpnDataPath, TheTwentyFirstUnopenedRecordInOneTurnEndsTheLink) {
    Bytes bad = Datagram(Echo());
    bad[bad.size() - 20] ^= 0x01;
    std::vector<Bytes> turn(20, bad);
    turn.push_back(Datagram(Echo()));
    turn.insert(turn.end(), 20, bad);
    turn.push_back(Datagram(Packet(1, kPeer, kElsewhere)));
    ReceiveInTurn(turn);
    EXPECT_FALSE(mLink->Closed());
    EXPECT_EQ(mTable.Packets().size(), 1u);
    ReceiveInTurn({bad, Datagram(Echo())});
    EXPECT_TRUE(mLink->Closed());
    EXPECT_TRUE(mLink->ClosedByRemote());
    EXPECT_EQ(mTable.Deletes(), std::vector<std::string>{"laptop.bob.acme.tcom quiet again"});
}

// --- Turns of many records ---

// A turn of hundreds of records (more than the slots that wait to be opened together): a
// packet inside TLS in the middle of the turn comes after the records before it and before
// those after it, and every packet is delivered when the turn ends.
TEST_F(VpnDataPath, ATurnOfManyRecordsKeepsItsOrderAroundAPacketInsideTls) {
    std::vector<Bytes> expected;
    mLink->ReceiveBatchBegin();
    for (int i = 0; i < 300; ++i) {
        if (i == 130) {
            const Bytes inside = Packet(17, kPeer, kMe, 7000, 5000, 0, 3);
            mLink->HandleMessage(new SslMessage(inside), true);
            Bytes framed = {0, 0, 0, 2};
            framed.insert(framed.end(), inside.begin(), inside.end());
            expected.push_back(framed);
        }
        const Bytes p = Packet(17, kPeer, kMe, 7000, 5000, 0, static_cast<std::size_t>(100 + i));
        EXPECT_EQ(Receive(Datagram(p)), 0u);
        expected.push_back(p);
    }
    mLink->ReceiveBatchEnd();
    std::vector<Bytes> got;
    for (const auto& [packet, header] : mTable.Packets()) got.push_back(packet);
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(mLink->Closed());
}

// The twenty-first record in a row that does not open ends the link when it lies deep in a
// long turn: one disconnect, and the records after it are handled as the single way would.
TEST_F(VpnDataPath, TheTwentyFirstUnopenedRecordDeepInALongTurnEndsTheLinkOnce) {
    Bytes bad = Datagram(Echo());
    bad[bad.size() - 20] ^= 0x01;
    std::vector<Bytes> turn;
    for (int i = 0; i < 100; ++i) turn.push_back(Datagram(Echo()));
    turn.insert(turn.end(), 21, bad);  // records 100 to 120
    for (int i = 0; i < 40; ++i) turn.push_back(Datagram(Echo()));
    LogCapture log;
    ReceiveInTurn(turn);
    EXPECT_TRUE(mLink->Closed());
    EXPECT_TRUE(mLink->ClosedByRemote());
    EXPECT_EQ(log.Count(Log::EVENT, "VpnSocket::Disconnect: laptop\\.bob\\.acme\\.tcom 0x.*"), 1);
    EXPECT_EQ(mTable.Packets().size(), 140u);
    EXPECT_EQ(mTable.Deletes(), std::vector<std::string>{"laptop.bob.acme.tcom quiet again"});
}

// The peer's next key in the middle of a turn: records under it open with the next slot and
// move the receive slot there, late records under the old key still open, all in order.
TEST_F(VpnDataPath, RecordsUnderTheNextKeyInTheMiddleOfATurnMoveTheReceiveSlot) {
    ASSERT_TRUE(mLink->Cypher(1).GenerateSymmetricKey(128, true));
    Binary secret;
    ASSERT_TRUE(mLink->Cypher(1).PackSessionSecret(secret));
    CryptoEngine next;
    ASSERT_TRUE(next.UnpackSessionSecret(secret));
    auto under = [](CryptoEngine& engine, const Bytes& packet) {
        Binary record;
        record.SetCypherDataFlg(true);
        EXPECT_EQ(engine.Encrypt(packet.data(), static_cast<unsigned>(packet.size()), record), CryptoEngine::CypherOk);
        Bytes d(record.GetData(), record.GetData() + record.GetTotalSize());
        d.insert(d.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
        return d;
    };
    std::vector<Bytes> turn;
    std::vector<Bytes> expected;
    for (int i = 0; i < 310; ++i) {
        const Bytes p = Packet(17, kPeer, kMe, 7000, 5000, 0, static_cast<std::size_t>(50 + i));
        // 100 under the first key, 200 under the next, 10 late ones under the first.
        turn.push_back(i >= 100 && i < 300 ? under(next, p) : under(mPeer, p));
        expected.push_back(p);
    }
    EXPECT_EQ(ReceiveInTurn(turn), 0u);
    std::vector<Bytes> got;
    for (const auto& [packet, header] : mTable.Packets()) got.push_back(packet);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(mLink->GetReceiveIndex(), 1);
    EXPECT_FALSE(mLink->Closed());
}

// A link closed from another thread in the middle of a turn: the turn ends as before and the
// tunnel is deleted once.
TEST_F(VpnDataPath, ALinkClosedInTheMiddleOfATurnEndsItsTurnAndGoesOnce) {
    mLink->ReceiveBatchBegin();
    for (int i = 0; i < 200; ++i) {
        if (i == 70) mLink->CloseSocket();
        Receive(Datagram(Echo()));
    }
    mLink->ReceiveBatchEnd();
    EXPECT_TRUE(mLink->Closed());
    EXPECT_EQ(mTable.Packets().size(), 200u);
    EXPECT_EQ(mTable.Deletes(), std::vector<std::string>{"laptop.bob.acme.tcom send final"});
}

namespace {

// The peer's first packets can arrive while the link, its handshake done, is offered to the
// tunnel table but not yet taken: handed in then, the device's answer to them would find no link
// and be dropped. They wait for the table, in a turn of reading and alone, and all go in.
TEST_F(VpnDataPath, ThePeersFirstPacketsWaitForTheTableToTakeTheOfferedLink) {
    mTable.holdTaking = true;
    mLink->ClientHandshakeComplete();
    ASSERT_EQ(mTable.adds.load(), 1);
    // The table takes the link a while after the packets arrived.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        mTable.Take();
    });
    EXPECT_EQ(ReceiveInTurn({Datagram(Echo()), Datagram(Echo())}), 0u);
    EXPECT_EQ(Receive(Datagram(Echo())), 0u);
    taker.join();
    EXPECT_EQ(mTable.Packets().size(), 3u);
    EXPECT_EQ(mTable.Early(), 0);
}

// Records read in a turn wait for the pair's host route as a packet read alone does: nothing
// the peer sends is answered while the answer would still leave by the underlay.
TEST_F(VpnDataPath, RecordsOfATurnWaitForThePairsHostRoute) {
    const tav::IPAddr peer = vpntest::Ip("100.72.0.2");
    PendingRoutes::Shared().Mark(peer);
    std::thread router([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PendingRoutes::Shared().Done(peer);
    });
    EXPECT_EQ(ReceiveInTurn({Datagram(Echo()), Datagram(Echo())}), 0u);
    router.join();
    EXPECT_EQ(mTable.Packets().size(), 2u);
    std::lock_guard<std::mutex> g(mTable.mutex);
    EXPECT_EQ(mTable.beforeRoute, 0);
}

// The same for a first packet read alone, outside a turn.
TEST_F(VpnDataPath, APacketReadAloneWaitsForTheTableToTakeTheOfferedLink) {
    mTable.holdTaking = true;
    mLink->ClientHandshakeComplete();
    ASSERT_EQ(mTable.adds.load(), 1);
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        mTable.Take();
    });
    EXPECT_EQ(Receive(Datagram(Echo())), 0u);
    taker.join();
    EXPECT_EQ(mTable.Packets().size(), 1u);
    EXPECT_EQ(mTable.Early(), 0);
}

}  // namespace
