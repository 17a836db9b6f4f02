// A received packet read in place, unpacked as a whole block and then read field by field,
// and the same bytes as hex text, Base64 and CSV.
//
// Invariants: a block that unpacks packs back to the very bytes it was read from; a nested
// block read by ReadBinary is exactly the bytes its length announced (from version 2 on with
// its own header, the length field set to that length); a string read stops before its NUL
// and nothing it holds is a NUL; hex text and Base64 that read back write out and read in again
// to the same block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Binary.h"
#include "FuzzSupport.h"

namespace {


bool SamePayload(const Binary& a, const Binary& b)
{
    return a.GetDataSize() == b.GetDataSize() &&
           std::equal(a.GetData() + Binary::kHeaderSize, a.GetData() + a.GetTotalSize(),
                      b.GetData() + Binary::kHeaderSize);
}

// Whole blocks: the payload of the wrapped packet holds a packed block.
void UnPackBlock(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> packet(data, data + size);
    Binary wrapped{std::span<unsigned char>(packet)};
    Binary block;
    const unsigned int start = wrapped.GetReadPos();
    if (block.UnPack(wrapped))
        return;
    const unsigned int used = wrapped.GetReadPos() - start;
    Check(used == block.GetTotalSize() && used >= Binary::kHeaderSize);
    Binary again;
    block.Pack(again);
    Check(again.GetDataSize() == used);
    Check(std::memcmp(again.GetData() + Binary::kHeaderSize, packet.data() + start, used) == 0);
}

// Fields one after another, each chosen by a byte of the input.
void ReadFields(const uint8_t* data, size_t size)
{
    Binary in(data, static_cast<unsigned int>(size));
    for (unsigned int version : {1u, 11u}) {
        in.SetVersion(static_cast<unsigned short>(version));
        in.SetReadPos(Binary::kHeaderSize);
        in.ClearError();
        try {
            for (size_t i = 0; i < 16 && in.ReadAvail() > 0; ++i) {
                unsigned char selector = 0;
                in.ReadByte(selector);
                const unsigned int at = in.GetReadPos();
                const unsigned char* here = in.GetData() + at;
                switch (selector % 6) {
                    case 0: { unsigned short v; in.ReadUShort(v); break; }
                    case 1: { unsigned int v; in.ReadULong(v); break; }
                    case 2: { unsigned long long v; in.ReadULongLong(v); break; }
                    case 3: {
                        std::string s;
                        in.ReadString(s);
                        Check(s.find('\0') == std::string::npos);
                        Check(in.GetReadPos() == at + s.size() + 1 && here[s.size()] == 0);
                        Check(std::memcmp(here, s.data(), s.size()) == 0);
                        break;
                    }
                    case 4: {
                        Binary out;
                        in.ReadBinary(out);
                        unsigned int n = 0;
                        std::memcpy(&n, here, 4);  // little-endian host
                        Check(in.GetReadPos() == at + 4 + n);
                        if (version >= 2) {
                            Check(out.GetTotalSize() == n && out.GetReadPos() == Binary::kHeaderSize);
                            Check(std::memcmp(out.GetData() + 4, here + 8, n - 4) == 0);
                        } else {
                            Check(out.GetDataSize() == n);
                            Check(n == 0 || std::memcmp(out.GetData() + Binary::kHeaderSize, here + 4, n) == 0);
                        }
                        break;
                    }
                    default: { unsigned char buf[32]; in.ReadBytes(buf, selector % 33); break; }
                }
            }
        } catch (const Binary::Exception&) {
        }
    }
}

void Texts(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream is(text);
    Binary hex;
    if (is >> hex) {
        std::ostringstream os;
        os << hex;
        std::istringstream back(os.str());
        Binary again;
        Check(static_cast<bool>(back >> again) && again == hex);
    }

    Binary b64;
    if (b64.PutBase64(text)) {
        Binary again;
        Check(again.PutBase64(b64.GetBase64(false, size % 2 == 0)));
        Check(SamePayload(again, b64));
    }
    Binary csv(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UnPackBlock(data, size);
    ReadFields(data, size);
    Texts(data, size);
    return 0;
}
