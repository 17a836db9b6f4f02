/*
 * Fallback for a table that writes nowhere: the packet is freed and refused, and IngestPacket
 * passes on a copy so the link keeps its buffer.
 */
#include "VpnTunnelTable.h"

#include "Binary.h"

bool VpnTunnelTable::IngestDataPacket(Binary* data, bool, Socket*) {
    delete data;
    return false;
}

bool VpnTunnelTable::IngestPacket(Binary& packet, Socket* from) {
    const unsigned int size = packet.GetDataSize();
    auto* copy = new Binary(static_cast<unsigned long>(size) + Binary::kHeaderSize);
    if (size != 0) copy->WriteBytes(packet.GetData() + Binary::kHeaderSize, size, false);
    return IngestDataPacket(copy, false, from);
}
