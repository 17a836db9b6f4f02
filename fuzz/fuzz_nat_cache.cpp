// The NAT status file of a network as a user could have written it, read the way the file is
// loaded. A file that decodes must encode to a block that decodes to the same values; one that
// does not changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Binary.h"
#include "FuzzSupport.h"
#include "NatTester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (QuietLogs(), true);
    (void)quiet;
    if (size > 4096) return 0;
    uint32_t first = 0;
    if (size >= 4) std::memcpy(&first, data, 4);
    Binary block;
    if (size >= Binary::kHeaderSize && first == size)
        block.PutSizeAndData(data, static_cast<unsigned int>(size));
    else
        block = Binary(data, static_cast<unsigned int>(size));
    std::unique_ptr<NatTester> tester(NatTester::CreateForTest());
    if (tester->UnPack(block)) {
        Check(!tester->mServerIp.IsValid() && tester->mNatStatus == 0 && !tester->mAnalysisComplete);
        return 0;
    }
    Check(tester->mMaxUdpSize <= NatTester::kTestLengths[0]);
    Check(tester->mLocalStunPort == NatTester::kLocalStunPort);
    Binary again;
    tester->Pack(again);
    again.SetReadPos(Binary::kHeaderSize);
    std::unique_ptr<NatTester> reread(NatTester::CreateForTest());
    Check(!reread->UnPack(again));
    Check(reread->mServerIp == tester->mServerIp && reread->mNatStatus == tester->mNatStatus &&
          reread->mMaxUdpSize == tester->mMaxUdpSize && reread->mPublicIp == tester->mPublicIp);
    return 0;
}
