// The server product's client-user cache file as a user could have written it, read the way the
// cache loads a file (a whole block when its header's length is the file's size, else a payload
// of the block version in the first byte). A record that unpacks must pack to bytes that unpack
// and pack to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Binary.h"
#include "FuzzSupport.h"
#include "ServerClientInfo.h"

namespace {

std::vector<unsigned char> Payload(const Binary& b) {
    return std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned short version = data[0];
    const uint8_t* content = data + 1;
    const unsigned int n = static_cast<unsigned int>(size - 1);

    Binary block;
    const bool whole = n >= Binary::kHeaderSize &&
                       (content[0] | content[1] << 8 | content[2] << 16 | static_cast<unsigned int>(content[3]) << 24) == n;
    if (whole) {
        Binary raw;
        raw.WriteBytes(content, n);
        if (block.UnPack(raw))
            return 0;
    } else {
        block = Binary(content, n);
        block.SetVersion(version);
    }

    ServerClientInfo first;
    if (first.UnPack(block))
        return 0;
    Binary once;
    first.Pack(once);
    ServerClientInfo second;
    Binary reread(once);
    reread.SetReadPos(Binary::kHeaderSize);
    if (second.UnPack(reread))
        __builtin_trap();
    Binary twice;
    second.Pack(twice);
    if (Payload(once) != Payload(twice))
        __builtin_trap();
    return 0;
}
