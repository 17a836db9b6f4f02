#pragma once

#include <cstdlib>

#include "Log.h"

// Every failed read writes an underrun report; the fuzzers make millions of them.
inline void QuietLogs() { logger.SetLogLevel(Log::NONE, false); }

// A property of the input that must hold: a breach stops the run as a finding.
inline void Check(bool ok)
{
    if (!ok)
        std::abort();
}
