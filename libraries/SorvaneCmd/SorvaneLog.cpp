/*
 * Formats a message, stamps it with the local time to the millisecond and writes it to standard
 * error, unless the process-wide atomic flag silences it first.
 */
#include "SorvaneLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
std::atomic<bool> gQuiet{false};
}  // namespace

void SetSorvaneLogQuiet(bool quiet)
{
    gQuiet = quiet;
}

void SorvaneLog(const char* format, ...)
{
    if (gQuiet)
        return;
    // Longer messages are cut to 1023 characters; vsnprintf still ends the text.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One call per line, so that lines of several threads do not mix.
    std::fprintf(stderr, "%s.%03ld SorvaneCmd: %s\n", stamp, now.tv_nsec / 1000000, text);
}
