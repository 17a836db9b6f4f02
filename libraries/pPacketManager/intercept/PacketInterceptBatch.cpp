// Outbound datagrams in batches: a read pass of the interceptor gathers the encrypted
// datagrams it makes for a link and hands them to the link together, which sends them with one
// system call. The batch and the record buffer belong to the thread that uses them.
//
// Packets that go over TLS are written as they come, one message and one record each; but once
// a pass has a second one for the same link, the link's records wait in its record buffer and
// leave together, in one send, when the pass ends or turns to another link or to the link's
// datagrams. A lone packet waits for nothing, and no record waits past the end of its pass.

#include <cstring>

#include "Binary.h"
#include "InterceptLink.h"
#include "Log.h"
#include "PacketIntercept.h"
#include "RecordBatch.h"
#include "Socket.h"
#include "UdpBatch.h"

namespace {

struct OutboundBatch {
    InterceptLink* link = nullptr;  // holds a reference while its datagrams wait
    UdpSendBatch datagrams;
    // The records of `datagrams` left unsealed by the cipher, sealed together right before the
    // datagrams leave (SendHeld): their CBC chains run side by side.
    RecordBatch records{UdpSendBatch::kSlots};
    unsigned int tlsPackets = 0;  // packets sent over the link's TLS in this pass
    bool tlsGathered = false;     // the link's TLS records wait for the end of the pass
};

thread_local OutboundBatch* tOpenBatch = nullptr;

OutboundBatch& ThreadBatch() {
    // Made once per thread and kept for its life: no allocation per packet or per pass.
    thread_local OutboundBatch batch;
    return batch;
}

// Seals the gathered records and sends the datagrams; nothing leaves unsealed, or without its
// digest (when one could not be made, the batch is dropped as a failed encryption drops its
// packet). The link's last-send time is set once, as the batch leaves: the datagrams were held
// until now, and reading the clock and taking the link's time lock for every one of them cost
// the read loop more than the rest of a datagram's routing.
void SendHeld(OutboundBatch& batch, InterceptLink* link) {
    const bool sealed = batch.records.Seal();
    if (sealed && batch.datagrams.Count() != 0) {
        link->SetLastSendTime();
        link->SendVpnDatagrams(batch.datagrams);
    }
    batch.datagrams.Clear();
}

}  // namespace

void PacketIntercept::BeginOutboundBatch() { tOpenBatch = &ThreadBatch(); }

void PacketIntercept::EndOutboundBatch() {
    FlushOutboundBatch();
    tOpenBatch = nullptr;
}

void PacketIntercept::FlushOutboundBatch() {
    OutboundBatch* batch = tOpenBatch;
    if (batch == nullptr || batch->link == nullptr) return;
    InterceptLink* link = batch->link;
    batch->link = nullptr;
    SendHeld(*batch, link);
    const bool gathered = batch->tlsGathered;
    batch->tlsGathered = false;
    batch->tlsPackets = 0;
    // The records of the pass leave now; a TCP side that cannot take them fails as a send would.
    if (gathered && !link->SendGatheredTls()) {
        logger.Write(Log::INFO, "PacketIntercept::SendPacketOutVpn: SendMessage error: closing socket");
        link->CloseSocket();
    }
    BaseThread::ReleaseInstance(link, "");
}

void PacketIntercept::PrepareOutboundTls(InterceptLink* link) {
    OutboundBatch* batch = tOpenBatch;
    if (batch == nullptr || link == nullptr) return;
    if (batch->link != link) {
        FlushOutboundBatch();
        link->GetInstance();
        batch->link = link;
    } else if (batch->datagrams.Count() != 0) {
        // The link's datagrams of this pass were made first, so they leave first.
        SendHeld(*batch, link);
    }
    if (batch->tlsPackets++ != 0 && !batch->tlsGathered) {
        link->GatherTlsSends();
        batch->tlsGathered = true;
    }
}

bool PacketIntercept::QueueOutboundDatagram(InterceptLink* link, const unsigned char* data, unsigned long length,
                                            const CryptoEngine::SealKey& unsealed) {
    OutboundBatch* batch = tOpenBatch;
    if (batch == nullptr || link == nullptr) return false;
    // A datagram that a raw send would cut in pieces goes the single way, after what waits.
    if (length == 0 || length > Socket::kRawUdpPayload || length > UdpSendBatch::kSlotSize) {
        FlushOutboundBatch();
        return false;
    }
    // A link that sent over TLS in this pass has its records sent before the datagram.
    if (batch->link != link || batch->tlsPackets != 0) {
        FlushOutboundBatch();
        link->GetInstance();
        batch->link = link;
    }
    unsigned char* slot = batch->datagrams.Reserve();
    std::memcpy(slot, data, length);
    // An unsealed record that the batch cannot hold is not sent at all.
    if (unsealed && !batch->records.Add(slot + Binary::kHeaderSize, length - Binary::kHeaderSize, unsealed))
        return true;
    batch->datagrams.Commit(static_cast<unsigned int>(length));
    if (batch->datagrams.Full()) SendHeld(*batch, batch->link);
    return true;
}

Binary& PacketIntercept::OutboundRecord() {
    // Room for the largest packet sent over UDP and what the cipher adds to it.
    thread_local Binary record(static_cast<unsigned long>(kMaxPacket + 200 + Binary::kHeaderSize));
    record.Clear();
    record.ClearError();
    return record;
}
