// A datagram stream: the input is cut into chunks (each led by a one-byte length) that a
// receiver appends and takes whole blocks out of.
//
// Invariant: every block taken out is a plausible block (at least a header and one byte, at
// most the size asked for, its length field its size) whose bytes arrived in that order on the
// stream; resynchronising may drop bytes but never invents or reorders them. A cipher block
// handed out for decryption in place lies wholly inside the received bytes. A second receiver
// fed the same chunks drops each block where it lies instead of copying it out, and holds the
// same bytes as the first after every step.

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EncapsulatedBinary.h"
#include "FuzzSupport.h"

namespace {

constexpr unsigned long kLargestBlock = 2500;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EncapsulatedBinary rx;
    EncapsulatedBinary dropping;
    std::vector<unsigned char> stream;  // every byte handed to the receiver, in order
    size_t pos = 0;
    while (pos < size) {
        size_t n = data[pos++] * 8u + 1;
        if (n > size - pos) n = size - pos;
        rx.WriteBytes(data + pos, static_cast<unsigned int>(n), false);
        dropping.WriteBytes(data + pos, static_cast<unsigned int>(n), false);
        stream.insert(stream.end(), data + pos, data + pos + n);
        pos += n;
        for (;;) {
            // Both receivers look for a whole block at every step (the look itself may drop
            // bytes up to the next sync mark), so that they see the same stream.
            const bool whole = rx.GetDataSize() > 0 && rx.HasFullBinary(kLargestBlock);
            if (whole != (dropping.GetDataSize() > 0 && dropping.HasFullBinary(kLargestBlock))) std::abort();
            if (!whole) break;
            Binary out;
            rx.ExtractBinary(out);
            const unsigned int total = out.GetTotalSize();
            if (out.GetError() || total < EncapsulatedBinary::kMinimumFrameBlock || total > kLargestBlock)
                std::abort();
            const unsigned char* block = out.GetData();
            if (std::search(stream.begin(), stream.end(), block, block + total) == stream.end())
                std::abort();
            if (!dropping.DropFirstBinary()) std::abort();
            if (dropping.GetDataSize() != rx.GetDataSize() ||
                std::memcmp(dropping.GetData() + Binary::kHeaderSize, rx.GetData() + Binary::kHeaderSize,
                            rx.GetDataSize()) != 0)
                std::abort();
        }
        unsigned char* p = nullptr;
        unsigned int len = 0;
        if (rx.GetCypherDataPtr(p, len) &&
            (len < Binary::kHeaderSize || len > rx.GetDataSize()))
            std::abort();
    }
    return 0;
}
