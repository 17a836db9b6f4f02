// The relay cache file of a registrar as a user could have written it, read the way the file is
// loaded. A list that decodes must encode to a block that decodes to the same list.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Binary.h"
#include "FuzzSupport.h"
#include "RelayServiceLocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (QuietLogs(), true);
    (void)quiet;
    if (size > 8192) return 0;
    uint32_t first = 0;
    if (size >= 4) std::memcpy(&first, data, 4);
    Binary block;
    if (size >= Binary::kHeaderSize && first == size)
        block.PutSizeAndData(data, static_cast<unsigned int>(size));
    else
        block = Binary(data, static_cast<unsigned int>(size));
    RelayServiceLocation location(SecureName("laptop.alice.acme.tcom"));
    bool hasFlag = false, flag = false;
    if (!location.UnPackCache(block, hasFlag, flag)) {
        Check(location.GetAddresses().empty() && location.mStunServices.empty());
        return 0;
    }
    for (const auto& [name, params] : location.mStunServices)
        Check(!params.stunEnabled || (params.ipAddr.IsValid() && params.primaryPort != 0 &&
                                      params.alternatePort != 0 && params.primaryPort != params.alternatePort));
    Binary again;
    location.PackCache(again);
    again.SetReadPos(Binary::kHeaderSize);
    RelayServiceLocation reread(SecureName("laptop.alice.acme.tcom"));
    bool hasFlag2 = false, flag2 = false;
    Check(reread.UnPackCache(again, hasFlag2, flag2));
    Check(reread.GetAddresses() == location.GetAddresses());
    Check(reread.mStunServices.size() == location.mStunServices.size());
    return 0;
}
