// The record cache files and the record blocks inside messages: the first byte picks the record
// (and, for the device record, its second byte the block's format version), the rest is a cache
// file's content as a user could have written it, read the way the caches load a file (a whole
// block when its header's length is the file's size, else a payload). A record that unpacks
// must pack to bytes that unpack and pack to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "AccountInfo.h"
#include "BasePeerInfo.h"
#include "Binary.h"
#include "DeviceInfo.h"
#include "DomainGroup.h"
#include "DomainInfo.h"
#include "FuzzSupport.h"
#include "Geolocation.h"
#include "PeerUserInfo.h"
#include "Presence.h"
#include "SecurityPolicy.h"
#include "pPeerSecurity.h"

namespace {

std::vector<unsigned char> Payload(const Binary& b) {
    return std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// Unpack, then check that packing is stable across one more round.
template <class Record>
void RoundTrip(Binary& block) {
    Record first;
    if (first.UnPack(block))
        return;
    Binary once;
    first.Pack(once);
    Record second;
    Binary reread(once);
    reread.SetReadPos(Binary::kHeaderSize);
    if (second.UnPack(reread))
        __builtin_trap();
    Binary twice;
    second.Pack(twice);
    if (Payload(once) != Payload(twice))
        __builtin_trap();
}

void TimeStampsRoundTrip(Binary& block) {
    AccountInfo::TimeStamps first;
    if (AccountInfo::UnPackTimeStamps(block, first))
        return;
    Binary once;
    AccountInfo::PackTimeStamps(first, once, true);
    AccountInfo::TimeStamps second;
    Binary reread(once);
    reread.SetReadPos(Binary::kHeaderSize);
    if (AccountInfo::UnPackTimeStamps(reread, second))
        __builtin_trap();
    Binary twice;
    AccountInfo::PackTimeStamps(second, twice, true);
    if (Payload(once) != Payload(twice))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const unsigned char kind = data[0];
    const unsigned short version = data[1];
    const uint8_t* content = data + 2;
    const unsigned int n = static_cast<unsigned int>(size - 2);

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

    switch (kind % 11) {
        case 0: RoundTrip<Presence>(block); break;
        case 1: RoundTrip<Geolocation>(block); break;
        case 2: RoundTrip<SecurityPolicy>(block); break;
        case 3: RoundTrip<DeviceInfo>(block); break;
        case 4: RoundTrip<DomainGroup>(block); break;
        case 5: RoundTrip<DomainInfo>(block); break;
        case 6: RoundTrip<PeerUserInfo>(block); break;
        case 7: RoundTrip<pPeerSecurity>(block); break;
        case 8: RoundTrip<AccountInfo>(block); break;
        case 10: RoundTrip<BasePeerInfo>(block); break;
        default: TimeStampsRoundTrip(block); break;
    }
    return 0;
}
