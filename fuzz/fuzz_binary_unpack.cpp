// A received packet read in place, unpacked as a whole block and then read field by field,
// and the same bytes as hex text, Base64 and CSV.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Binary.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> packet(data, data + size);
    Binary wrapped{std::span<unsigned char>(packet)};
    Binary block;
    block.UnPack(wrapped);

    Binary in(data, static_cast<unsigned int>(size));
    for (unsigned int version : {1u, 11u}) {
        in.SetVersion(static_cast<unsigned short>(version));
        in.SetReadPos(Binary::kHeaderSize);
        in.ClearError();
        try {
            for (size_t i = 0; i < 16 && in.ReadAvail() > 0; ++i) {
                unsigned char selector = 0;
                in.ReadByte(selector);
                switch (selector % 6) {
                    case 0: { unsigned short v; in.ReadUShort(v); break; }
                    case 1: { unsigned int v; in.ReadULong(v); break; }
                    case 2: { unsigned long long v; in.ReadULongLong(v); break; }
                    case 3: { std::string s; in.ReadString(s); break; }
                    case 4: { Binary out; in.ReadBinary(out); break; }
                    default: { unsigned char buf[32]; in.ReadBytes(buf, selector % 33); break; }
                }
            }
        } catch (const Binary::Exception&) {
        }
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream is(text);
    Binary hex;
    is >> hex;
    Binary b64;
    b64.PutBase64(text);
    Binary csv(text);
    return 0;
}
