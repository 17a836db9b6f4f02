// A datagram stream: the input is cut into chunks (each led by a one-byte length) that a
// receiver appends and takes whole blocks out of.

#include <cstddef>
#include <cstdint>

#include "EncapsulatedBinary.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EncapsulatedBinary rx;
    size_t pos = 0;
    while (pos < size) {
        size_t n = data[pos++] * 8u + 1;
        if (n > size - pos) n = size - pos;
        rx.WriteBytes(data + pos, static_cast<unsigned int>(n), false);
        pos += n;
        while (rx.GetDataSize() > 0 && rx.HasFullBinary(2500)) {
            Binary out;
            rx.ExtractBinary(out);
        }
        unsigned char* p = nullptr;
        unsigned int len = 0;
        rx.GetCypherDataPtr(p, len);
    }
    return 0;
}
