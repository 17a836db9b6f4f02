// The D-Bus message reader of the sleep signal: any bytes, taken as a stream of messages the
// way the reader walks its buffer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "LogindSleepSignal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const unsigned char> rest(data, size);
    for (;;) {
        size_t used = 0;
        platform::LogindSleepSignal::Message m;
        if (!platform::LogindSleepSignal::ParseMessage(rest, used, m) || used == 0) break;
        if (used > rest.size()) __builtin_trap();
        rest = rest.subspan(used);
    }
    return 0;
}
