#pragma once
// The log writer. A Log takes printf-style messages with a level, drops those below its
// thresholds and writes the rest as lines
//     MM/DD/YYYY - hh:mm:ss[.uuuuuu]-LEVEL: text
// to standard output, to a log file, to the system log and to an in-memory cache of recent
// lines. A log file starts with a 16-digit line counter ("%016u\n") that is rewritten at every
// close; when it exceeds the maximum lines (20000) at a close, the file moves to path1 and the
// older path1..path3 move up one, path4 being dropped.
//
// Any thread may write to any log. Locks, all recursive: the entry lock (audit entries) before
// the file lock before the console lock; the STATUS and cache locks are held alone.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "Mutex.h"
#include "PathWatch.h"

#if defined(__GNUC__)
#define TAV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAV_PRINTF_FORMAT(fmt, args)
#endif

class Log {
public:
    // A message at level L passes a threshold T when L >= T.
    enum LOG_LEVEL : int {
        NOTSET = 0,
        ALL = 1,
        DEBUG2 = 2,
        DEBUG1 = 3,
        METRICS = 4,
        INFO = 5,
        STATUS = 6,
        WARNING = 7,
        ERR = 8,
        CRITICAL = 9,
        FATAL = 10,
        EVENT = 11,
        AUDIT = 12,
        NONE = 13,
    };

    // Bits of SetLogMode; other bits have no meaning.
    static constexpr unsigned int MODE_FILE = 0x01;       // write to the log file
    static constexpr unsigned int MODE_CONSOLE = 0x02;    // write to standard output
    static constexpr unsigned int MODE_FLUSH = 0x08;      // flush file and stdout after each line
    static constexpr unsigned int MODE_KEEP_OPEN = 0x10;  // keep the file open between lines
    static constexpr unsigned int MODE_SYSLOG = 0x40;     // also send each line to the system log

    static constexpr unsigned int maxCacheSize = 10000;   // cache entries kept (less one)
    static constexpr unsigned int DefaultMaxLines = 20000;
    static constexpr size_t FormatBufferSize = 1024;      // one message: at most 1023 characters
    static constexpr size_t WriteStrPieceSize = 974;      // WriteStr pieces fit the buffer

    // Receives every line that passes Write, before it is written (level, text without heading).
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void Notify(LOG_LEVEL level, const std::string& text) = 0;
    };

    Log();
    // Closes the file like CloseLogFile (counter written, rotation when over the maximum).
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // --- Writing ---
    void Write(LOG_LEVEL level, const char* format, ...) TAV_PRINTF_FORMAT(3, 4);
    void WriteLog(LOG_LEVEL level, const char* format, va_list args) TAV_PRINTF_FORMAT(3, 0);
    // A text of any length as one entry: one heading, the text unchanged, one line feed.
    void WriteStr(LOG_LEVEL level, const std::string& text);
    // WriteStr(level, heading), then the frames of the current call stack, one per line.
    void WriteCallStack(LOG_LEVEL level, std::string heading);

    // --- Configuration ---
    // Stores the settings hive and key path and reads "LogPath" and "LogLevel" from them.
    void SetRegistryLocation(std::string hKey, const std::string& key);
    // Sets the mode bits; with MODE_FILE and a name, the file becomes log directory + "/" + name
    // (or the name alone while the directory is empty) and is opened.
    void SetLogMode(unsigned int mode, std::string name);
    // Sets the output threshold; with save and a settings key path, "LogLevel" is stored too.
    void SetLogLevel(LOG_LEVEL level, bool save);
    void SetLogLevel(const std::string& name, bool save);
    // Sets the log directory (stored as "LogPath" with a settings key path); the current file
    // path does not change.
    void SetLogPath(const std::string& directory);
    void EnableCache(LOG_LEVEL level, unsigned int a, unsigned int b);
    void SetHostname();
    // Once it returns, the previous listener is no longer called, on any thread.
    void SetListener(Listener* listener);

    LOG_LEVEL GetLogLevel() const { return mLevel.load(std::memory_order_relaxed); }
    unsigned int GetLogMode() const { return mMode.load(std::memory_order_relaxed); }
    std::string GetFileName() const;
    std::string GetLogPath() const;
    // Makes the headings read the time zone again (at the latest they do so every minute); the
    // process's notification of a changed system time zone calls it.
    static void TimeZoneChanged();
    // Time stamps with microseconds.
    void SetUSecs(bool on) { mUSecs.store(on, std::memory_order_relaxed); }
    bool GetUSecs() const { return mUSecs.load(std::memory_order_relaxed); }
    void SetMaxLines(unsigned int lines) { mMaxLines.store(lines, std::memory_order_relaxed); }

    // Heading-off and newline-off switches. They are meant for a writer that holds this log's
    // output locks (file, then console) and writes one entry in pieces; they apply to that
    // thread's lines only, so a line another thread writes meanwhile keeps its heading and line
    // feed.
    void SetNoHeading(bool on);
    void SetNoNewline(bool on);
    Mutex& FileMutex() { return mFileMutex; }
    Mutex& ConsoleMutex() { return mConsoleMutex; }
    // Held by an audit writer around one whole entry, before the file lock.
    Mutex& EntryMutex() { return mEntryMutex; }

    // --- Level names ---
    // The level of an exact (case-sensitive) name; any other text gives NONE.
    static LOG_LEVEL StringToLogLevel(const std::string& name);
    // The name of a level; outside 0..13 "NONE".
    static std::string LogLevelToString(LOG_LEVEL level);
    // The name of a level; outside 0..13 the empty string.
    static std::string GetStringFromLvl(LOG_LEVEL level);
    // The terminal colour code of a level.
    const char* GetTextMode(LOG_LEVEL level) const;

    // --- File ---
    bool OpenLogFile();
    void CloseLogFile();
    static unsigned int CountLines(const char* text);
    void CheckOwner();
    bool CheckLogPath();

    // --- Cache ---
    bool GetCacheData(std::deque<std::string>& out, bool clear);
    bool WriteCache(Log& target);
    bool WriteCache();
    void ClearCache();

    // --- The process loggers ---
    // The daemon's set-up: files processName + ".log", "Events.log", "Audit.log", "Alerts.log",
    // and "SIEMlog.log".
    static void SetUpDaemonLoggers(const std::string& processName);
    // The watchdog's set-up: "Nimbrel.log" only.
    static void SetUpWatchdogLoggers();

protected:
    std::string Heading(LOG_LEVEL level) const;
    // The heading into out (kHeadingSize bytes, no NUL); returns its length.
    static constexpr size_t kHeadingSize = 128;
    static constexpr size_t kColorCodeSize = 16;
    size_t FormatHeading(LOG_LEVEL level, char* out) const;
    bool HeadingOffHere() const;
    bool NewlineOffHere() const;
    void Rotate();
    void ParkLogFile();
    void ReadCounter();
    static void PutCounterLine(int fd, const char* text);
    // Appends one whole entry at the end of the open file (file lock held); false when it did not fit.
    bool AppendToFile(const char* data, size_t n);

    Mutex mConsoleMutex;
    Mutex mFileMutex;
    std::atomic<LOG_LEVEL> mLevel{INFO};
    std::string mFileName;                    // guarded by the file lock
    std::atomic<unsigned int> mMode{MODE_CONSOLE};
    FILE* mFile = nullptr;                    // guarded by the file lock
    // A file that the mode would have closed after its line is kept open (parked) while
    // nothing on its path changes: the watch, armed before the file was opened, vouches that
    // the path still names the same file (see OpenLogFile). All guarded by the file lock.
    bool mParked = false;
    uint64_t mParkedState = 0;
    PathWatch mFileWatch;
    bool mColor = false;
    unsigned int mLineCount = 0;              // guarded by the file lock
    std::atomic<unsigned int> mMaxLines{DefaultMaxLines};
    std::atomic<Listener*> mListener{nullptr};
    // Held around each call of the listener and by SetListener (recursive: a listener may
    // write to its log or set the listener itself).
    Mutex mListenerMutex;
    std::string mLastStatus;                  // guarded by the STATUS lock
    Mutex mStatusMutex;
    std::string mLogDir;                      // guarded by the file lock
    std::atomic<bool> mUSecs{false};
    // Heading-off and newline-off switches: the thread that turned each on, or no thread
    // while it is off (see SetNoHeading).
    std::atomic<std::thread::id> mNoHeading{};
    std::atomic<std::thread::id> mNoNewline{};
    std::string mRegKey;                      // guarded by the file lock
    std::string mRegHKey;                     // guarded by the file lock
    std::atomic<LOG_LEVEL> mCacheLevel{NONE};
    Mutex mCacheMutex;
    std::deque<std::string> mCache;           // oldest first, guarded by the cache lock
    unsigned int mCacheA = 0;
    unsigned int mCacheB = 0;
    Mutex mEntryMutex;
};

// The process-wide loggers, constructed in this order before other static objects of the program.
extern Log& eventLogger;
extern Log& actionsLogger;
extern Log& logger;
extern Log& myLogger;
extern Log& auditLogger;
extern Log& alertLogger;
class Audit;
class SIEMlog;
extern Audit& auditor;
extern SIEMlog& SIEMlogger;
