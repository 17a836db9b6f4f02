#pragma once

#include "Log.h"

// Every failed read writes an underrun report; the fuzzers make millions of them.
inline void QuietLogs() { logger.SetLogLevel(Log::NONE, false); }
