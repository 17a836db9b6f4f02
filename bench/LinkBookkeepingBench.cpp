// The per-packet bookkeeping of a link's data path, as it is now against what it was.
//
// Send side: one read pass of the interceptor routes 44 packets of 1280 bytes to one link
// (BeginOutboundBatch .. EndOutboundBatch: gathered, sealed together, handed to the link in one
// batch). The link's last-send time is set as the VPN link sets it: the clock read and its time
// lock. Subject: the pass as it runs now (the time set once, as the batch leaves). Baseline: the
// same pass with the time also set before each packet, as it was set for every packet before
// (one more setting than before in all, so the ratio is a little in the baseline's favour).
//
// Receive side: one turn of reading of a VPN link: 44 records (1280-byte packets) handed over as
// its UDP stream and counted as read, opened together at the turn's end and given to a tunnel
// table that keeps nothing. Subject: the turn as it runs now (the UDP deadline re-armed at the
// first record and at the turn's end, the read rate sampled at the end). Baseline: the same turn
// plus, for each record, what the link did for it before and no longer does: the deadline
// re-armed (a clock read under the socket's time lock) and the read rate sampled (a clock read
// and the rate's lock).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BaseOsUtils.h"
#include "BenchRatio.h"
#include "Binary.h"
#include "ChannelRateInfo.h"
#include "CryptoEngine.h"
#include "EncapsulatedBinary.h"
#include "InterceptTestSupport.h"
#include "Mutex.h"
#include "MutexLocker.h"
#include "PacketIntercept.h"
#include "ProtocolDecoders.h"
#include "TimeClass.h"
#include "UdpBatch.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"

using namespace intercepttest;

namespace {

constexpr unsigned kPacket = 1280;
constexpr int kPass = 44;

// A 1280-byte IPv4 UDP packet from 100.72.0.1 to 100.72.9.9 behind 8 free bytes.
std::vector<std::uint8_t> Framed() {
    std::vector<std::uint8_t> b(8 + kPacket, 0x5a);
    std::uint8_t* ip = b.data() + 8;
    const std::uint8_t head[20] = {0x45, 0, static_cast<std::uint8_t>(kPacket >> 8), static_cast<std::uint8_t>(kPacket & 0xff),
                                   0, 1, 0, 0, 64, 17, 0, 0, 100, 72, 0, 1, 100, 72, 9, 9};
    std::memcpy(ip, head, sizeof head);
    return b;
}

// A link whose last-send time costs what the VPN link's costs and whose datagrams go nowhere.
class TimedLink : public FakeLink {
public:
    TimedLink() : FakeLink("a.b.c.tav", "p.b.c.tav", "100.72.0.1", "100.72.9.9") {}
    void SetLastSendTime() override {
        TimeClass now;
        now.SetCurrentTime();
        MutexLocker lock(&mTimes);
        mLast = now;
    }
    void SendVpnDatagrams(UdpSendBatch& batch) override {
        sent += batch.Count();
        batch.Clear();
    }
    Mutex mTimes;
    TimeClass mLast;
    std::uint64_t sent = 0;
};

void BM_ReadPassLastSendTime(benchmark::State& state) {
    TableScope scope;
    auto* link = new TimedLink();
    if (!link->Cypher(0).GenerateSymmetricKey(128, true)) {
        state.SkipWithError("no key");
        return;
    }
    link->udpReady = true;
    std::vector<std::vector<std::uint8_t>> packets(kPass, Framed());
    auto pass = [&](bool perPacket) {
        // A fresh key for every pass, so that the key's sequence never runs out.
        link->Cypher(0).GenerateSymmetricKey(128, true);
        PacketIntercept::BeginOutboundBatch();
        for (auto& p : packets) {
            if (perPacket) link->SetLastSendTime();
            PacketIntercept::SendPacketOutVpn(link, p.data() + 8, kPacket);
        }
        PacketIntercept::EndOutboundBatch();
    };
    benchratio::Compare(
        state, 1.0, 20,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) pass(false);
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) pass(true);
        });
    if (link->sent == 0) state.SkipWithError("no datagram left the pass");
    state.counters["packets_per_pass"] = kPass;
    delete link;
}
BENCHMARK(BM_ReadPassLastSendTime)->UseRealTime();

// A tunnel table that takes the packets and keeps nothing.
class CountingTable : public VpnTunnelTable {
public:
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    bool IngestPacket(Binary&, Socket*) override {
        ++packets;
        return true;
    }
    bool IngestDataPacket(Binary* packet, bool, Socket*) override {
        delete packet;
        ++packets;
        return true;
    }
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    std::uint64_t packets = 0;
};

void BM_ReceiveTurnBookkeeping(benchmark::State& state) {
    RegisterProtocolDecoders();
    CountingTable table;
    VpnTunnelTable::Set(&table);
    VpnLinkParams params;
    params.myCommonName = "phone.bob.acme.tcom";
    params.remoteCommonName = "laptop.bob.acme.tcom";
    params.myPrivateAddress = AddressBlock(Ip("100.72.9.9"), 32u);
    params.remotePrivateAddress = AddressBlock(Ip("100.72.0.1"), 32u);
    params.PutAllowedUdpPorts({0, 65535});
    auto* link = new VpnSocket(false, params, VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED);
    link->GetInstance();
    link->SetState(SslSocket::SSL_SOCKET_READY);
    CryptoEngine peer;
    Binary secret;
    if (!link->Cypher(0).GenerateSymmetricKey(128, true) || !link->Cypher(0).PackSessionSecret(secret) ||
        !peer.UnpackSessionSecret(secret)) {
        state.SkipWithError("no key");
        return;
    }
    // A UDP packet from the peer to this end, port 5000 to 5000.
    std::vector<std::uint8_t> packet = Framed();
    packet.erase(packet.begin(), packet.begin() + 8);
    const std::uint8_t addresses[8] = {100, 72, 0, 1, 100, 72, 9, 9};
    std::memcpy(packet.data() + 12, addresses, sizeof addresses);
    packet[20] = packet[22] = 0x13;
    packet[21] = packet[23] = 0x88;
    packet[24] = static_cast<std::uint8_t>((kPacket - 20) >> 8);
    packet[25] = static_cast<std::uint8_t>((kPacket - 20) & 0xff);
    packet[26] = packet[27] = 0;
    // A turn's datagrams, made afresh (new sequence numbers) for every turn.
    std::vector<std::vector<std::uint8_t>> datagrams(kPass);
    auto make = [&] {
        // A fresh key for every turn, so that neither sequence nor replay window runs out.
        Binary fresh;
        peer.GenerateSymmetricKey(128, true);
        peer.PackSessionSecret(fresh);
        link->Cypher(0).UnpackSessionSecret(fresh);
        for (auto& d : datagrams) {
            Binary record;
            record.SetCypherDataFlg(true);
            peer.Encrypt(packet.data(), kPacket, record);
            d.assign(record.GetData(), record.GetData() + record.GetTotalSize());
            d.insert(d.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
        }
    };
    Mutex timeLock;
    TimeClass deadline;
    ChannelRateInfo rate;
    std::uint64_t total = 0;
    auto turn = [&](bool perRecord) {
        make();
        link->ReceiveBatchBegin();
        for (auto& d : datagrams) {
            link->IncrementUdpBytesRead(d.size());
            if (perRecord) {
                // What the link did for each record before: the deadline and the rate.
                {
                    const TimeClass at(static_cast<long long>(60));
                    MutexLocker lock(&timeLock);
                    deadline = at;
                }
                total += d.size();
                TimeClass now;
                now.SetCurrentTime();
                rate.Update(total, now);
            }
            EncapsulatedBinary stream;
            stream.WriteBytes(d.data(), static_cast<unsigned>(d.size()), false);
            link->HandleRawData(stream);
        }
        link->ReceiveBatchEnd();
    };
    // Both sides make the same records and keys in their timed part.
    benchratio::Compare(
        state, 1.0, 10,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) turn(false);
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) turn(true);
        });
    if (table.packets == 0) state.SkipWithError("no packet reached the table");
    state.counters["records_per_turn"] = kPass;
    link->CloseSocket();
    BaseThread::ReleaseInstance(link, "");
    VpnTunnelTable::Set(nullptr);
}
BENCHMARK(BM_ReceiveTurnBookkeeping)->UseRealTime();

}  // namespace
