// The packed value types read from received blocks: IP addresses, address blocks (with the
// largest-block search over what was read), hardware addresses, UUIDs, domain names, service
// rights, IP destinations and the MD5 running state. The first byte picks the reader and the
// block's format version; the rest is the payload.
//
// Invariants: a value read from a block of the current version packs back to the very bytes it
// was read from; an address or destination does so into a block of the version it was read
// from, whatever that is (an old peer's block carries a bare IPv4 address both ways). Service rights are the exception: a set may arrive with trailing zero bytes,
// which packing leaves out, so for them what is packed reads back and packs the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "AddressBlock.h"
#include "Binary.h"
#include "DomainName.h"
#include "FuzzSupport.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "MacAddress.h"
#include "Md5Hash.h"
#include "Services.h"
#include "UUID.h"

namespace {

// For a block of the current version: packing the value gives the bytes it was read from.
template <class T>
void PacksBack(const T& value, const Binary& in, unsigned int start, bool anyVersion = false) {
    if (!anyVersion && in.GetVersion() != Binary::kCurrentVersion) return;
    Binary again;
    again.SetVersion(in.GetVersion());
    value.Pack(again);
    const unsigned int used = in.GetReadPos() - start;
    if (again.GetDataSize() != used ||
        std::memcmp(again.GetData() + Binary::kHeaderSize, in.GetData() + start, used) != 0)
        std::abort();
}

// Packing, reading back and packing again gives the same bytes.
template <class T>
void PacksStable(const T& value) {
    Binary once;
    value.Pack(once);
    T again;
    Binary in(once);
    in.SetReadPos(Binary::kHeaderSize);
    if (again.UnPack(in)) std::abort();
    Binary twice;
    again.Pack(twice);
    if (!(twice == once)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned int selector = data[0];
    Binary in(data + 1, static_cast<unsigned int>(size - 1));
    in.SetVersion(static_cast<unsigned short>(1 + (selector >> 4) % 11));
    switch (selector % 8) {
        case 0: {
            tav::IPAddr a;
            if (!a.UnPack(in)) {
                PacksBack(a, in, Binary::kHeaderSize, true);
                (void)a.GetStr();
                (void)a.GetNetmaskSize();
            }
            break;
        }
        case 1: {
            // A block and then the used blocks that follow it.
            AddressBlock block;
            if (block.UnPack(in)) {
                break;
            }
            PacksBack(block, in, Binary::kHeaderSize);
            std::set<AddressBlock> used;
            for (int i = 0; i < 8 && in.ReadAvail() > 0; ++i) {
                AddressBlock u;
                if (u.UnPack(in)) {
                    break;
                }
                used.insert(u);
            }
            block.GetLargestBlock(used);
            (void)block.GetBlockString();
            break;
        }
        case 2: {
            MacAddress m;
            if (!m.UnPack(in)) PacksBack(m, in, Binary::kHeaderSize);
            (void)m.GetStr();
            break;
        }
        case 3: {
            tav::UUID u;
            if (!u.UnPack(in)) PacksBack(u, in, Binary::kHeaderSize);
            (void)u.ToString();
            break;
        }
        case 4: {
            DomainName d;
            d.UnPack(in);
            (void)d.c_str();
            break;
        }
        case 5: {
            Services s;
            if (!s.UnPack(in)) {
                PacksStable(s);
                std::ostringstream os;
                os << s;
            }
            break;
        }
        case 7: {
            // A destination whose address is not valid looks its host name up when packed, so
            // only those with a valid address are packed here.
            Binary copy(data + 1, static_cast<unsigned int>(size - 1));
            copy.SetVersion(in.GetVersion());
            tav::IPAddr address;
            const bool valid = !address.UnPack(copy) && address.IsValid();
            IpDestination d;
            if (!d.UnPack(in) && valid) {
                PacksBack(d, in, Binary::kHeaderSize, true);
            }
            break;
        }
        default: {
            Md5Hash h;
            if (!h.Unpack(in)) {
                h.AddData(data, size);
                std::string out;
                h.GetHash(out);
            }
            break;
        }
    }
    return 0;
}
