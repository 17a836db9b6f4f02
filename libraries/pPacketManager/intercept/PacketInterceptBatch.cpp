// Outbound datagrams in batches: a read pass of the interceptor gathers the encrypted
// datagrams it makes for a link and hands them to the link together, which sends them with one
// system call. The batch and the record buffer belong to the thread that uses them.

#include <cstring>

#include "Binary.h"
#include "InterceptLink.h"
#include "PacketIntercept.h"
#include "Socket.h"
#include "UdpBatch.h"

namespace {

struct OutboundBatch {
    InterceptLink* link = nullptr;  // holds a reference while its datagrams wait
    UdpSendBatch datagrams;
};

thread_local OutboundBatch* tOpenBatch = nullptr;

OutboundBatch& ThreadBatch() {
    // Made once per thread and kept for its life: no allocation per packet or per pass.
    thread_local OutboundBatch batch;
    return batch;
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
    if (batch->datagrams.Count() != 0) link->SendVpnDatagrams(batch->datagrams);
    batch->datagrams.Clear();
    BaseThread::ReleaseInstance(link, "");
}

bool PacketIntercept::QueueOutboundDatagram(InterceptLink* link, const unsigned char* data, unsigned long length) {
    OutboundBatch* batch = tOpenBatch;
    if (batch == nullptr || link == nullptr) return false;
    // A datagram that a raw send would cut in pieces goes the single way, after what waits.
    if (length == 0 || length > Socket::kRawUdpPayload || length > UdpSendBatch::kSlotSize) {
        FlushOutboundBatch();
        return false;
    }
    if (batch->link != link) {
        FlushOutboundBatch();
        link->GetInstance();
        batch->link = link;
    }
    unsigned char* slot = batch->datagrams.Reserve();
    std::memcpy(slot, data, length);
    batch->datagrams.Commit(static_cast<unsigned int>(length));
    if (batch->datagrams.Full()) {
        batch->link->SendVpnDatagrams(batch->datagrams);
        batch->datagrams.Clear();
    }
    return true;
}

Binary& PacketIntercept::OutboundRecord() {
    // Room for the largest packet sent over UDP and what the cipher adds to it.
    thread_local Binary record(static_cast<unsigned long>(kMaxPacket + 200 + Binary::kHeaderSize));
    record.Clear();
    record.ClearError();
    return record;
}
