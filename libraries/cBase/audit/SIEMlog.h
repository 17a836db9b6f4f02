#pragma once
// The security-event log: one JSON record per line ("SIEMlog.log"), with no date or level
// heading. The file has the usual counter line and rotation. Any thread may write; one entry
// holds the log's output locks (file, then console) from its first piece to its line feed, so
// entries never interleave.

#include <cstdarg>

#include "Log.h"

class SIEM_Log_Message;

class SIEMlog : public Log {
public:
    SIEMlog();
    ~SIEMlog() override;

    // Writes the record's JSON text in pieces that fit the format buffer, all on one line,
    // then one line feed.
    void Log(const SIEM_Log_Message& message);
    // Formats and writes one piece of text; no level, STATUS rule, listener, heading, system
    // log or cache applies.
    void Write(const char* format, ...) TAV_PRINTF_FORMAT(2, 3);
    void WriteLog(const char* format, va_list args) TAV_PRINTF_FORMAT(2, 0);
};
