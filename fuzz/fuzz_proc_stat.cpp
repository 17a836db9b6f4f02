// Process records of /proc/PID/stat, whose command name any local program chooses (it may hold
// blanks, parentheses and digits): the input as a whole record, and a well-formed record built
// around the input as the command name.
//
// Invariant: a record built around any command name parses, and gives back that name and the
// fields after it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ProcTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    platform::ProcStatFields fields;
    (void)platform::ParseProcStat(text, fields);

    // The kernel cuts a command name to 15 bytes and never puts a NUL or line feed in it.
    std::string comm = text.substr(0, 15);
    for (char& c : comm)
        if (c == '\0' || c == '\n') c = '?';
    const std::string record = "4242 (" + comm +
                               ") S 1 4242 4242 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 123456 "
                               "1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
    platform::ProcStatFields parsed;
    if (!platform::ParseProcStat(record, parsed) || parsed.comm != comm || parsed.pid != 4242 ||
        parsed.state != 'S' || parsed.ppid != 1 || parsed.utime != 7 || parsed.stime != 3 ||
        parsed.numThreads != 1 || parsed.startTime != 123456)
        std::abort();
    return 0;
}
