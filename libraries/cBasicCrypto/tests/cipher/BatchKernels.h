#pragma once
// The batch cipher's kernels a test can run on this processor, and a guard that gives the
// cipher back its best kernel when a test has chosen another.

#include "AesCbcBatch.h"

#include <vector>

namespace cryptotest {

// Every kernel this processor can run (None excluded).
inline std::vector<AesCbcBatch::Kernel> Kernels()
{
    std::vector<AesCbcBatch::Kernel> k;
    if (AesCbcBatch::Best() == AesCbcBatch::Kernel::Vaes)
        k.push_back(AesCbcBatch::Kernel::Vaes);
    if (AesCbcBatch::Best() != AesCbcBatch::Kernel::None)
        k.push_back(AesCbcBatch::Kernel::AesNi);
    return k;
}

struct KernelGuard {
    ~KernelGuard() { AesCbcBatch::Select(AesCbcBatch::Best()); }
};

}  // namespace cryptotest
