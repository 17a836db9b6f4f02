#pragma once

#include <cstdio>
#include <cstdlib>

#include "Log.h"

// Every failed read writes an underrun report; the fuzzers make millions of them.
inline void QuietLogs() { logger.SetLogLevel(Log::NONE, false); }

// A property of the input that must hold: a breach stops the run as a finding, and says which
// property it was (a bare abort leaves only a stack, and a run on another machine only its log).
inline void Check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s:%u\n", file, line);
        std::abort();
    }
}
