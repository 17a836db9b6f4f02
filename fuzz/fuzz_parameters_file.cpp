// The identity parameters file as a user could have written it, read the way the file is loaded
// (a whole block when its header's length is the file's size, else a payload behind a fresh
// header). Values that decode must encode to a block that decodes to the same values, and that
// block must encode the same way again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Binary.h"
#include "FuzzSupport.h"
#include "TimeClass.h"
#include "pIdentityInfo.h"

namespace {

Binary AsLoaded(const uint8_t* data, size_t size) {
    uint32_t first = 0;
    if (size >= 4) std::memcpy(&first, data, 4);  // little-endian hosts only, as the file format
    if (size >= Binary::kHeaderSize && first == size) {
        Binary whole;
        whole.PutSizeAndData(data, static_cast<unsigned int>(size));
        return whole;
    }
    return Binary(data, static_cast<unsigned int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (QuietLogs(), true);
    (void)quiet;
    if (size > 4096) return 0;
    Binary block = AsLoaded(data, size);
    long long timeToLive = 0;
    TimeClass lastUpdate;
    if (!pIdentityInfo::DecodeParameters(block, timeToLive, lastUpdate)) return 0;

    Binary once;
    pIdentityInfo::EncodeParameters(once, timeToLive, lastUpdate);
    Binary reread(once);
    reread.SetReadPos(Binary::kHeaderSize);
    long long ttl2 = 0;
    TimeClass when2;
    if (!pIdentityInfo::DecodeParameters(reread, ttl2, when2)) __builtin_trap();
    if (ttl2 != (timeToLive & 0xffffffffLL) || !(when2 == lastUpdate)) __builtin_trap();
    Binary twice;
    pIdentityInfo::EncodeParameters(twice, ttl2, when2);
    if (!(once == twice)) __builtin_trap();
    return 0;
}
