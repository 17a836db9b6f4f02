// The saved DNS servers cache file from disk: any bytes, as a loaded block, read into the
// servers map.

#include <cstddef>
#include <cstdint>

#include "Binary.h"
#include "DnsInfo.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Binary block(data, static_cast<unsigned int>(size));
    DnsInfo::ServersMap servers;
    if (!DnsInfo::_UnPackStaticDnsServers(block, servers) && !servers.empty()) __builtin_trap();
    return 0;
}
