/*
 * Holds one packet for the tunnel device in a Binary, either taken over from the caller or built
 * here from a raw IPv4 packet. Each constructor stamps the receive time, and the destructor frees
 * the Binary, so a caller must not delete one it passed in.
 */
#include "DataPacket.h"

#include "ByteOrder.h"
#include "w_in_addr.h"

namespace {

// `word` is in network byte order, as it stands in the IP header.
tav::IPAddr FromWord(std::uint32_t word) {
    tav::IPAddr address;
    w_in_addr a;
    a.s_addr = word;
    address.PutIPv4(a);
    return address;
}

}  // namespace

DataPacket::DataPacket(std::uint32_t destination_, std::uint32_t source_, Binary* data_,
                       bool usePrimaryAdapter_)
    : destination(FromWord(destination_)),
      source(FromWord(source_)),
      data(data_),
      usePrimaryAdapter(usePrimaryAdapter_) {
    timeReceived.SetCurrentTime();
}

DataPacket::DataPacket(const tav::IPAddr& destination_, const tav::IPAddr& source_, Binary* data_,
                       bool usePrimaryAdapter_)
    : destination(destination_), source(source_), data(data_), usePrimaryAdapter(usePrimaryAdapter_) {
    timeReceived.SetCurrentTime();
}

DataPacket::DataPacket(const _iphdr* packet, bool usePrimaryAdapter_)
    : usePrimaryAdapter(usePrimaryAdapter_) {
    timeReceived.SetCurrentTime();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet);
    // A null packet counts as length 0: the Binary then holds just the family word and the
    // addresses keep their defaults.
    const unsigned int total = packet == nullptr ? 0u : tav::LoadBE16(bytes + 2);
    // A 40-byte packet needs 8 + 4 + 40 = 52 bytes.
    data = new Binary(static_cast<unsigned long>(Binary::kHeaderSize + kTunHeaderSize + total));
    data->WriteBytes(kTunHeaderInet, kTunHeaderSize, false);
    if (total != 0) {
        data->WriteBytes(bytes, total, false);
        destination = FromWord(packet->daddr);
        source = FromWord(packet->saddr);
    }
}

DataPacket::~DataPacket() { delete data; }

std::uint32_t DataPacket::GetSize() const {
    if (data == nullptr || data->GetData() == nullptr) return 0;
    const std::uint8_t* h = data->GetData();
    const std::uint32_t total = tav::LoadLE32(h);
    // For those 52 bytes the result is 44, family word included. The comparison keeps a shorter
    // length from wrapping below zero.
    return total > Binary::kHeaderSize ? total - Binary::kHeaderSize : 0;
}

std::uint8_t* DataPacket::Bytes() const {
    if (data == nullptr || data->GetData() == nullptr) return nullptr;
    return data->GetData() + Binary::kHeaderSize;
}
