// The user's local CNAME file: any bytes, as a loaded block, read into the CNAME map. What was
// read must be names only, and must come back unchanged when written and read again.

#include <cstddef>
#include <cstdint>

#include "Binary.h"
#include "DnsCap.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Binary block(data, static_cast<unsigned int>(size));
    DnsCap::CNameTargets names;
    DnsCap::UnPackLocalCNames(block, names);
    for (const auto& [cname, targets] : names) {
        Check(!cname.empty() && DomainName::IsValidName(cname));
        for (const SecureName& target : targets) Check(!target.empty() && DomainName::IsValidName(target));
    }
    Binary written;
    DnsCap::PackLocalCNames(names, written);
    DnsCap::CNameTargets again;
    for (const auto& [cname, targets] : names)
        if (targets.size() > 0xffff) return 0;  // counts are 16 bits: such a map cannot be written whole
    Check(DnsCap::UnPackLocalCNames(written, again) && again == names);
    return 0;
}
