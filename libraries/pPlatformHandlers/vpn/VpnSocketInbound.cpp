// The UDP receive path of a link: records come out of the stream, wait in slots for the end
// of the turn of reading (or for a full set), are opened together and their packets delivered
// to the tunnel table in the order they came.
//
// A bulk stream's turn holds hundreds of records. Opening one (the digest and the cipher) and
// writing its packet to the device cost more than reading it, and one thread doing all of it is
// the limit of the link's throughput. So a turn's records are opened in sets: when a set is
// full it is handed to the link's receive stage, a thread of its own, and the socket's thread
// reads the next set meanwhile. Two sets take turns; the socket's thread waits for the stage
// before it hands over the next one, before it handles any message of the link and at the
// turn's end, so the order of packets and messages, the replay window and every count stay as
// one thread would have them. What must happen on the socket's thread (the disconnect after
// too many records that do not open) is counted by the stage and made there after the wait.

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "Binary.h"
#include "ByteOrder.h"
#include "CryptoEngine.h"
#include "EncapsulatedBinary.h"
#include "VpnSocket.h"
#include "VpnSocketInbound.h"
#include "VpnTunnelTable.h"

void VpnSocket::HandleRawData(EncapsulatedBinary& stream) { HandleVpnPayload(stream); }

void VpnSocket::HandleVpnPayload(EncapsulatedBinary& stream) {
    // A record re-arms the UDP deadline; only packets sent, and packets inside TLS, count as
    // data for the idle clock.
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
    unsigned char* cipher = nullptr;
    unsigned int length = 0;
    if (!stream.GetCypherDataPtr(cipher, length)) return;
    if (mReceiveTurn && length <= InboundRecords::kRecordRoom) {
        // Within a turn of reading the record waits to be opened with the others of the turn.
        if (!mInbound) mInbound = std::make_unique<InboundRecords>();
        InboundSet& in = mInbound->Filling();
        in.Ready();
        std::memcpy(in.Record(in.count), cipher, length);
        in.lengths[in.count++] = length;
        stream.DropFirstBinary();
        if (in.count == InboundSet::kSlots) HandOffInbound();
        return;
    }
    // Records that wait go first.
    OpenInbound();
    // Opened where it lies in the stream buffer (no copy), then dropped from the stream with its
    // framing, whatever it turned out to hold. Records opened here directly are not counted
    // against the decryption budget.
    Binary record(std::span<unsigned char>(cipher, length));
    // The packet is never longer than the record that carries it: a block of the record's
    // size holds it, where the default first block (4 KiB, zero-filled) cost more than the
    // packet's decryption.
    auto packet = std::make_unique<Binary>(static_cast<unsigned long>(length) + Binary::kHeaderSize);
    const int opened = record.GetError() ? -1 : DecryptCypher(record, *packet);
    stream.DropFirstBinary();
    if (record.GetError()) return;
    if (opened != 0) {
        // Undecryptable records in a row end the link as if the peer had asked for it.
        if (++mDecryptFailures > kMaxDecryptFailures) Disconnect();
        return;
    }
    // A packet refused by the filter neither clears nor raises the count (the filter logs).
    if (!mVpnLinkParams->PortFilter(*packet, false)) return;
    mDecryptFailures = 0;
    DeliverPacket(packet.release(), false);
}

void VpnSocket::ReceiveBatchBegin() {
    mBatchTable = VpnTunnelTable::Get();
    if (mBatchTable != nullptr) mBatchTable->BeginIngestBatch();
    mReceiveTurn = true;
    mDeviceWritesHeld = false;
}

void VpnSocket::ReceiveBatchEnd() {
    // The turn's records leave before the device's batch is written.
    OpenInbound();
    mReceiveTurn = false;
    mDeviceWritesHeld = false;
    VpnTunnelTable* tunnels = std::exchange(mBatchTable, nullptr);
    if (tunnels != nullptr) tunnels->EndIngestBatch();
}

void VpnSocket::WaitInbound() {
    if (!mInbound) return;
    InboundRecords& in = *mInbound;
    if (in.stage.joinable()) {
        std::unique_lock<std::mutex> lock(in.mutex);
        in.idle.wait(lock, [&in] { return in.handed == nullptr; });
    }
    for (unsigned n = in.disconnects.exchange(0); n > 0; --n) Disconnect();
}

void VpnSocket::OpenInbound() {
    if (!mInbound) return;
    WaitInbound();
    InboundSet& set = mInbound->Filling();
    if (set.count == 0) return;
    OpenSet(set, false);
    if (mReceiveTurn) mDeviceWritesHeld = true;
}

void VpnSocket::HandOffInbound() {
    InboundRecords& in = *mInbound;
    InboundSet& set = in.Filling();
    if (set.count == 0) return;
    // The set before this one is delivered first.
    WaitInbound();
    // Packets this thread holds in its device batch leave before the stage writes any.
    if (mDeviceWritesHeld && mBatchTable != nullptr) {
        mBatchTable->EndIngestBatch();
        mBatchTable->BeginIngestBatch();
    }
    mDeviceWritesHeld = false;
    if (!in.stage.joinable()) in.stage = std::thread([&in] { in.Run(); });
    // The stage holds the socket while it opens the set.
    GetInstance();
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        in.handed = &set;
        in.owner = this;
    }
    in.work.notify_one();
    in.filling ^= 1u;
}

void VpnSocket::OpenSet(InboundSet& in, bool onStage) {
    const std::size_t n = std::exchange(in.count, 0);
    in.views.clear();
    in.openings.clear();
    for (std::size_t i = 0; i < n; ++i) {
        in.views.emplace_back(std::span<unsigned char>(in.Record(i), in.lengths[i]));
        // A block whose header does not hold is dropped, as the single way drops it.
        if (in.views.back().GetError()) continue;
        in.openings.push_back({&in.views.back(), in.Plain(i), InboundSet::kPlainRoom});
    }
    // The stage writes the device in batches of its own.
    VpnTunnelTable* batch = onStage ? VpnTunnelTable::Get() : nullptr;
    if (batch != nullptr) batch->BeginIngestBatch();

    // Each record's result, in order, as the single way takes it.
    struct Deliver final : OpenedRecord {
        VpnSocket& socket;
        bool onStage;
        Deliver(VpnSocket& s, bool stage) : socket(s), onStage(stage) {}
        void Opened(std::size_t, int result, unsigned char* payload, unsigned length) override {
            if (result != 0) {
                // Undecryptable records in a row end the link as if the peer had asked for it
                // (the stage leaves that to the socket's thread).
                if (++socket.mDecryptFailures > kMaxDecryptFailures) {
                    if (onStage)
                        ++socket.mInbound->disconnects;
                    else
                        socket.Disconnect();
                }
                return;
            }
            // The packet as a block where it lies: its header goes into the room in front.
            unsigned char* block = payload - Binary::kHeaderSize;
            tav::StoreLE32(block, length + Binary::kHeaderSize);
            tav::StoreLE16(block + 4, 0);
            tav::StoreLE16(block + 6, Binary::kCurrentVersion);
            Binary packet(std::span<unsigned char>(block, length + Binary::kHeaderSize));
            // A packet refused by the filter neither clears nor raises the count (the filter logs).
            if (!socket.mVpnLinkParams->PortFilter(packet, false)) return;
            socket.mDecryptFailures = 0;
            if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->IngestPacket(packet, &socket);
        }
    } deliver(*this, onStage);
    DecryptCypherBatch(in.openings, in.scratch, deliver);

    // No plaintext stays behind in the rooms.
    for (const CryptoEngine::Opening& o : in.openings)
        OPENSSL_cleanse(o.plain - InboundSet::kHeadroom,
                        InboundSet::kHeadroom + std::min<std::size_t>(o.room, tav::LoadLE32(o.record->GetData())));
    if (in.scratch.GetDataSize() != 0) OPENSSL_cleanse(in.scratch.GetData() + Binary::kHeaderSize, in.scratch.GetDataSize());
    in.scratch.Clear();
    in.openings.clear();
    in.views.clear();
    if (batch != nullptr) batch->EndIngestBatch();
}
