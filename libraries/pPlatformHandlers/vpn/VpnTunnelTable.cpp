#include "VpnTunnelTable.h"

#include "Binary.h"

bool VpnTunnelTable::IngestDataPacket(Binary* data, bool, Socket*) {
    delete data;
    return false;
}
