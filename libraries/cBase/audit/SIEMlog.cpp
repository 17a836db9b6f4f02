#include "SIEMlog.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "MutexLocker.h"
#include "SIEM_Log_Message.h"

SIEMlog::SIEMlog()
{
    // The save flag writes nothing yet: no settings key path is set.
    SetLogLevel(ALL, true);
    SetMaxLines(DefaultMaxLines);
}

SIEMlog::~SIEMlog() = default;

void SIEMlog::Log(const SIEM_Log_Message& message)
{
    const std::string text = message.ToJSON();
    MutexLocker locks(nullptr);
    const unsigned int mode = GetLogMode();
    if (mode & MODE_FILE)
        locks.Lock(&FileMutex());
    if (mode & MODE_CONSOLE)
        locks.Lock(&ConsoleMutex());

    SetNoHeading(true);
    SetNoNewline(true);
    size_t p = 0;
    while (p < text.size()) {
        std::string piece = text.substr(p, WriteStrPieceSize);
        const size_t lastFeed = piece.rfind('\n');
        if (lastFeed != std::string::npos)
            piece.resize(lastFeed + 1);
        // WriteLog takes the added line feed off again, so the piece is written unchanged.
        Write("%s\n", piece.c_str());
        p += piece.size();
    }
    SetNoNewline(false);
    Write("\n");
    SetNoHeading(false);
}

void SIEMlog::Write(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLog(format, args);
    va_end(args);
}

void SIEMlog::WriteLog(const char* format, va_list args)
{
    if (format == nullptr)
        format = "";
    char text[FormatBufferSize] = {};
    std::vsnprintf(text, sizeof text, format, args);
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';
    const char* eol = NewlineOffHere() ? "" : "\n";
    const unsigned int mode = GetLogMode();

    if (mode & MODE_CONSOLE) {
        MutexLocker lock(&mConsoleMutex);
        std::printf("%s%s", text, eol);
        if (mColor)
            std::fputs(GetTextMode(NOTSET), stdout);
    }
    if (mode & MODE_FILE) {
        MutexLocker lock(&mFileMutex);
        if (OpenLogFile()) {
            std::string line;
            line.reserve(len + 16);
            line.append(text, len).append(eol);
            if (mColor)
                line.append(GetTextMode(NOTSET));
            AppendToFile(line.data(), line.size());
            mLineCount += CountLines(format) + 1;
            // As the process log does: between pieces the file stays open while its path stays
            // as it was (the disk holds what a close leaves), so the pieces of one record and the
            // records of one link's set-up do not resolve the path and arm its watch each time.
            if (mLineCount > mMaxLines.load(std::memory_order_relaxed))
                CloseLogFile();
            else if (!(mode & MODE_KEEP_OPEN))
                ParkLogFile();
        }
    }
    if (mode & MODE_FLUSH) {
        if (mode & MODE_FILE) {
            MutexLocker lock(&mFileMutex);
            if (mFile != nullptr)
                std::fflush(mFile);
        }
        if (mode & MODE_CONSOLE) {
            MutexLocker lock(&mConsoleMutex);
            std::fflush(stdout);
        }
    }
}
