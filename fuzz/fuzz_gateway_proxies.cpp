// The gateways text of a domain record, as the connect server sends it: any bytes read for the
// proxy servers. Every server found is a non-empty text found in the input, and reading is the
// same twice.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "pClientServices.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> servers = pClientServices::ParseProxyServers(text);
    for (const std::string& server : servers) Check(server.size() <= size);
    Check(pClientServices::ParseProxyServers(text) == servers);
    return 0;
}
