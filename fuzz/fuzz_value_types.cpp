// The packed value types read from received blocks: IP addresses, address blocks (with the
// largest-block search over what was read), hardware addresses, UUIDs, domain names, service
// rights and the MD5 running state. The first byte picks the reader and the block's format
// version; the rest is the payload.

#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "AddressBlock.h"
#include "Binary.h"
#include "DomainName.h"
#include "FuzzSupport.h"
#include "IPAddr.h"
#include "MacAddress.h"
#include "Md5Hash.h"
#include "Services.h"
#include "UUID.h"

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
            m.UnPack(in);
            (void)m.GetStr();
            break;
        }
        case 3: {
            tav::UUID u;
            u.UnPack(in);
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
                std::ostringstream os;
                os << s;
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
