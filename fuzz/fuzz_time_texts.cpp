// Time values from outside: the date texts of HTTP replies, certificates, tokens, the settings
// files and SQL-style records, and the packed time of received messages and cache files.
//
// Invariants: a text that reads to a time from 1970 to 9999 prints (in the same form) as a text
// that reads back to the same time (the parsers take fields out of range and let the calendar
// conversion carry them over, so other texts give times far outside what they print back); a
// packed time in the current layout packs back to the very bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Binary.h"
#include "FuzzSupport.h"
#include "TimeClass.h"

namespace {


// A time whose SQL text is in the calendar's own ranges: "YYYY-MM-DD hh:mm:ss", 1970 to 9999.
bool Ordinary(const TimeClass& t)
{
    const std::string text = t.GetSQLDateTime();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    return text.size() == 19 &&
           std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                       &used) == 6 &&
           used == 19 && year >= 1970;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    // Local-time texts read back the same only where every local time exists once.
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    TimeClass t;
    if (t.PutDateTime(text) && Ordinary(t)) {
        std::string printed = t.GetDateTime(false);
        TimeClass again;
        Check(again.PutDateTime(printed) && again == t);
    }
    std::string copy = text;
    if (t.PutMysqlDateTime(copy) && Ordinary(t)) {
        std::string printed = t.GetSQLDateTime();
        TimeClass again;
        Check(again.PutMysqlDateTime(printed) && again == t);
    }
    copy = text;
    t.PutHttpDateTime(copy);
    copy = text;
    t.PutX509DateTime(copy);
    copy = text;
    t.PutJwtDateTime(copy);
    copy = text;
    t.PutDate(copy);
    t.SetCertDate(text);
    t._SetCertDate(text);
    (void)t.GetZuluString();

    for (unsigned short version : {Binary::kCurrentVersion, static_cast<unsigned short>(7)}) {
        Binary in(data, static_cast<unsigned int>(size));
        in.SetVersion(version);
        TimeClass packed;
        if (!packed.UnPack(in) && version == Binary::kCurrentVersion) {
            Binary out;
            packed.Pack(out);
            const unsigned int used = in.GetReadPos() - Binary::kHeaderSize;
            Check(out.GetDataSize() == used && std::memcmp(out.GetData() + Binary::kHeaderSize, data, used) == 0);
            TimeClass again;
            Check(!again.UnPack(out) && again == packed);
        }
        in.SetReadPos(Binary::kHeaderSize);
        in.ClearError();
        try {
            packed.ShortInflate(in);
        } catch (const Binary::Exception&) {
        }
    }
    return 0;
}
