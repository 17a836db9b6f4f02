#include "Log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Audit.h"
#include "BaseOsUtils.h"
#include "BaseOsUtils.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "UserTree.h"
#include "SIEMlog.h"
#include "TimeClass.h"

namespace {

// Storage for a process logger that is constructed but never destroyed: pool and socket threads
// may still be writing while the process exits, after static destructors have run.
template <class T>
union Immortal {
    T value;
    Immortal() : value() {}
    ~Immortal() {}
};

}  // namespace

// The process loggers come before every other static object of the program, so that objects
// constructed and destroyed statically can still write to them.
static Immortal<Log> gEventLogger __attribute__((init_priority(200)));
static Immortal<Log> gActionsLogger __attribute__((init_priority(200)));
static Immortal<Log> gLogger __attribute__((init_priority(200)));
static Immortal<Log> gMyLogger __attribute__((init_priority(200)));
static Immortal<Log> gAuditLogger __attribute__((init_priority(200)));
static Immortal<Log> gAlertLogger __attribute__((init_priority(200)));
static Immortal<Audit> gAuditor __attribute__((init_priority(200)));
static Immortal<SIEMlog> gSIEMlogger __attribute__((init_priority(200)));
Log& eventLogger = gEventLogger.value;
Log& actionsLogger = gActionsLogger.value;
Log& logger = gLogger.value;
Log& myLogger = gMyLogger.value;
Log& auditLogger = gAuditLogger.value;
Log& alertLogger = gAlertLogger.value;
Audit& auditor = gAuditor.value;
SIEMlog& SIEMlogger = gSIEMlogger.value;

namespace {

// Closes the loggers' files (counter line written, rotation done) when the program's static
// objects are destroyed: this one was made right after the loggers, so it goes after all the
// program's other static objects. A thread that writes later opens its file again.
struct CloseLogsAtExit {
    ~CloseLogsAtExit()
    {
        for (Log* log : {&eventLogger, &actionsLogger, &logger, &myLogger, &auditLogger, &alertLogger,
                         static_cast<Log*>(&auditor), static_cast<Log*>(&SIEMlogger)})
            log->CloseLogFile();
    }
};
CloseLogsAtExit gCloseLogsAtExit __attribute__((init_priority(200)));

}  // namespace

namespace {

constexpr const char* kLevelNames[] = {"NOTSET",  "ALL", "DEBUG2",   "DEBUG1", "METRICS",
                                       "INFO",    "STATUS", "WARNING", "ERR",    "CRITICAL",
                                       "FATAL",   "EVENT",  "AUDIT",   "NONE"};
constexpr int kLevelCount = static_cast<int>(sizeof kLevelNames / sizeof kLevelNames[0]);
constexpr const char kEmptyCounterLine[] = "0000000000000000\n";  // 16 digits and a line feed
constexpr size_t kCounterLineSize = sizeof kEmptyCounterLine - 1;
constexpr size_t kFirstLineMax = 80;          // the counter line is read as at most 79 characters
constexpr mode_t kLogFileMode = 0640;
constexpr int kMaxRotated = 4;                // path1 (newest) .. path4 (oldest)
constexpr int kMaxStackFrames = 100;
constexpr const char* kResetCode = "\033[0m";
constexpr const char* kDefaultLogPath = "~/.tavoria/logs";
constexpr const char* kDefaultLogLevel = "ERR";

// Holds a log's output locks (file, then console, as its mode asks) for one whole entry.
class OutputLocks {
public:
    explicit OutputLocks(Log& log)
    {
        unsigned int mode = log.GetLogMode();
        if (mode & Log::MODE_FILE)
            Take(log.FileMutex());
        if (mode & Log::MODE_CONSOLE)
            Take(log.ConsoleMutex());
    }
    ~OutputLocks()
    {
        for (int i = mCount - 1; i >= 0; --i)
            mHeld[i]->Unlock();
    }
    OutputLocks(const OutputLocks&) = delete;
    OutputLocks& operator=(const OutputLocks&) = delete;

private:
    void Take(Mutex& m)
    {
        m.Lock();
        mHeld[mCount++] = &m;
    }
    Mutex* mHeld[2] = {nullptr, nullptr};
    int mCount = 0;
};

// Opens path for reading and writing without creating it. The log folder may be the user's: no
// link on the way is followed, and only a regular file without other hard links is taken (a
// FIFO put in its place would block every writer).
FILE* OpenExisting(const std::string& path)
{
    int fd = UserTree::OpenFile(path, O_RDWR).Release();
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "r+");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// Hands an open file to the user named by "USER" or "USERNAME" and gives it mode 0640, through
// the descriptor, so that a link swapped in for the path cannot redirect the change. Failures are
// ignored: the log goes on with the file as it is.
void HandToUser(int fd)
{
    const char* user = std::getenv("USER");
    if (user == nullptr)
        user = std::getenv("USERNAME");
    int uid = 0;
    int gid = 0;
    if (user != nullptr && OsUtils::GetUserGroupId(user, uid, gid))
        (void)::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    (void)::fchmod(fd, kLogFileMode);
}

// The decimal number at the start of a counter line (0 when it begins with none).
unsigned int ParseCounter(const char* line)
{
    unsigned long long n = 0;
    for (const char* p = line; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > 0xffffffffULL)
            return 0xffffffffU;
    }
    return static_cast<unsigned int>(n);
}

// A thread inside a log's own file work (opening, checking the folder, handing over, closing,
// rotating) may meet failures that the helpers it calls report through a log. Such a line never
// goes to a log file from that thread: it would open a log file again, and a folder that cannot
// be made would recurse without end. It goes to standard error instead.
thread_local int tInLogFileWork = 0;

class LogFileWork {
public:
    LogFileWork() { ++tInLogFileWork; }
    ~LogFileWork() { --tInLogFileWork; }
    LogFileWork(const LogFileWork&) = delete;
    LogFileWork& operator=(const LogFileWork&) = delete;
};

// Lines that no log file could take go to standard error, at most kStderrLinesPerMinute a
// minute for the whole process (a full disk must not turn into a flood); the number of lines
// held back is said when the next minute starts. A plain lock and write(2) only: nothing here
// may log.
constexpr unsigned kStderrLinesPerMinute = 20;
std::mutex gStderrMutex;
long long gStderrMinute = -1;
unsigned gStderrShown = 0;
unsigned gStderrHeld = 0;

void WriteAllTo(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void ToStandardError(const char* line, size_t n)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long minute = static_cast<long long>(now.tv_sec) / 60;
    std::lock_guard<std::mutex> lock(gStderrMutex);
    if (minute != gStderrMinute) {
        if (gStderrHeld > 0) {
            char note[96];
            const int k = std::snprintf(note, sizeof note, "Log: %u lines that no log file took were not shown\n",
                                        gStderrHeld);
            if (k > 0)
                WriteAllTo(STDERR_FILENO, note, std::min(static_cast<size_t>(k), sizeof note - 1));
        }
        gStderrMinute = minute;
        gStderrShown = 0;
        gStderrHeld = 0;
    }
    if (gStderrShown >= kStderrLinesPerMinute) {
        ++gStderrHeld;
        return;
    }
    ++gStderrShown;
    WriteAllTo(STDERR_FILENO, line, n);
    if (n == 0 || line[n - 1] != '\n')
        WriteAllTo(STDERR_FILENO, "\n", 1);
}

// Appends one whole entry at the end of the open log file, or nothing: a write cut short (a
// full disk) is taken back, so that no line stands cut with the next one glued to it. The bytes
// go to the descriptor directly, never into a stdio buffer that would write the rest later.
bool AppendWhole(FILE* f, const char* data, size_t n)
{
    std::fflush(f);
    const int fd = ::fileno(f);
    const off_t before = ::lseek(fd, 0, SEEK_END);
    if (before < 0)
        return false;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int err = errno;
            if (::ftruncate(fd, before) == 0)
                ::lseek(fd, before, SEEK_SET);
            errno = err;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// The time stamps of the headings. Reading the time zone costs a look at the zone file, so it
// is read once, again after TimeZoneChanged and at the start of each minute (a zone changed
// without notice shows within a minute); the formatted second is kept per thread, so that lines
// within one second only copy it. The zone is read and used through TimeClass, under the
// process's one lock for the C library's zone state.
std::atomic<unsigned> gZoneGeneration{0};

struct StampCache {
    long long second = LLONG_MIN;
    long long minute = LLONG_MIN;
    unsigned zone = UINT_MAX;
    char text[80] = {};
    size_t length = 0;
};
thread_local StampCache tStamp;

// "MM/DD/YYYY - hh:mm:ss" of the local time of sec into out (room for 80); returns its length.
size_t LocalStamp(time_t sec, char* out)
{
    StampCache& c = tStamp;
    const unsigned zone = gZoneGeneration.load(std::memory_order_relaxed);
    if (static_cast<long long>(sec) != c.second || zone != c.zone) {
        const long long minute = static_cast<long long>(sec) / 60;
        if (zone != c.zone || minute != c.minute) {
            TimeClass::ReadTimeZone();
            c.zone = zone;
            c.minute = minute;
        }
        std::tm tm{};
        int year = 1900, month = 1, day = 1, hour = 0, min = 0, s = 0;
        if (TimeClass::LocalTm(sec, tm, false)) {
            year = tm.tm_year + 1900;
            month = tm.tm_mon + 1;
            day = tm.tm_mday;
            hour = tm.tm_hour;
            min = tm.tm_min;
            s = tm.tm_sec;
        }
        const int n = std::snprintf(c.text, sizeof c.text, "%02d/%02d/%02d - %02d:%02d:%02d", month, day, year,
                                    hour, min, s);
        c.length = n > 0 ? std::min(static_cast<size_t>(n), sizeof c.text - 1) : 0;
        c.second = static_cast<long long>(sec);
    }
    std::memcpy(out, c.text, c.length);
    return c.length;
}

// Appends text to a fixed buffer, cutting what does not fit.
class LineBuffer {
public:
    LineBuffer(char* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {}
    void Add(const char* text, size_t n)
    {
        n = std::min(n, mCapacity - mLength);
        std::memcpy(mBuffer + mLength, text, n);
        mLength += n;
    }
    void Add(const char* text) { Add(text, std::strlen(text)); }
    size_t Length() const { return mLength; }

private:
    char* mBuffer;
    size_t mCapacity;
    size_t mLength = 0;
};

int SyslogPriority(Log::LOG_LEVEL level)
{
    switch (level) {
    case Log::METRICS:
    case Log::INFO:
    case Log::STATUS:
    case Log::EVENT:
        return LOG_DAEMON | LOG_INFO;
    case Log::WARNING:
    case Log::ERR:
        return LOG_DAEMON | LOG_ERR;
    case Log::CRITICAL:
    case Log::FATAL:
        return LOG_DAEMON | LOG_CRIT;
    default:
        return LOG_DAEMON | LOG_DEBUG;
    }
}

} // namespace

Log::Log() = default;

Log::~Log()
{
    MutexLocker lock(&mFileMutex);
    CloseLogFile();
}

// ---------------------------------------------------------------------------------------------
// Writing

void Log::Write(LOG_LEVEL level, const char* format, ...)
{
    if (level < GetLogLevel() && level < mCacheLevel.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    WriteLog(level, format, args);
    va_end(args);
}

std::string Log::Heading(LOG_LEVEL level) const
{
    char heading[kHeadingSize];
    return std::string(heading, FormatHeading(level, heading));
}

size_t Log::FormatHeading(LOG_LEVEL level, char* out) const
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    size_t n = LocalStamp(now.tv_sec, out);
    if (GetUSecs()) {
        const int u = std::snprintf(out + n, kHeadingSize - n, ".%06lld", static_cast<long long>(now.tv_usec));
        n += u > 0 ? std::min(static_cast<size_t>(u), kHeadingSize - 1 - n) : 0;
    }
    const int v = static_cast<int>(level);
    const char* name = (v >= 0 && v < kLevelCount) ? kLevelNames[v] : "";
    const size_t nameLength = std::strlen(name);
    out[n++] = '-';
    std::memcpy(out + n, name, nameLength);
    n += nameLength;
    out[n++] = ':';
    out[n++] = ' ';
    return n;
}

void Log::TimeZoneChanged()
{
    gZoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

bool Log::HeadingOffHere() const
{
    return mNoHeading.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool Log::NewlineOffHere() const
{
    return mNoNewline.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void Log::SetNoHeading(bool on)
{
    mNoHeading.store(on ? std::this_thread::get_id() : std::thread::id{}, std::memory_order_relaxed);
}

void Log::SetNoNewline(bool on)
{
    mNoNewline.store(on ? std::this_thread::get_id() : std::thread::id{}, std::memory_order_relaxed);
}

void Log::WriteLog(LOG_LEVEL level, const char* format, va_list args)
{
    if (format == nullptr)
        format = "";
    char text[FormatBufferSize] = {};
    std::vsnprintf(text, sizeof text, format, args);
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';

    if (level == STATUS) {
        MutexLocker lock(&mStatusMutex);
        if (mLastStatus == text)
            return;
        mLastStatus = text;
    }

    // Under the listener lock, which SetListener takes too: once SetListener has returned, no
    // thread is still inside the old listener, and its owner may destroy it.
    if (mListener.load(std::memory_order_acquire) != nullptr) {
        MutexLocker lock(&mListenerMutex);
        if (Listener* listener = mListener.load(std::memory_order_relaxed))
            listener->Notify(level, text);
    }

    char heading[kHeadingSize];
    const size_t headingLength = HeadingOffHere() ? 0 : FormatHeading(level, heading);
    const bool eol = !NewlineOffHere();
    const unsigned int mode = GetLogMode();

    if (level >= GetLogLevel()) {
        // The whole line (colour codes, heading, text, line feed) is put together first and
        // handed to the stream in one piece, so that each output gets one write per line.
        char line[kColorCodeSize + kHeadingSize + FormatBufferSize + kColorCodeSize];
        LineBuffer out(line, sizeof line);
        if (mColor)
            out.Add(GetTextMode(level));
        out.Add(heading, headingLength);
        out.Add(text, len);
        if (eol)
            out.Add("\n", 1);
        if (mColor)
            out.Add(kResetCode);
        if (mode & MODE_CONSOLE) {
            MutexLocker lock(&mConsoleMutex);
            std::fwrite(line, 1, out.Length(), stdout);
        }
        if ((mode & MODE_FILE) && tInLogFileWork > 0) {
            // Reported by a helper of a log's own file work (see LogFileWork).
            ToStandardError(line, out.Length());
        } else if (mode & MODE_FILE) {
            MutexLocker lock(&mFileMutex);
            if (!OpenLogFile()) {
                ToStandardError(line, out.Length());
            } else {
                if (AppendWhole(mFile, line, out.Length()))
                    mLineCount += 1 + CountLines(format);
                else
                    ToStandardError(line, out.Length());
                if (mLineCount > mMaxLines.load(std::memory_order_relaxed))
                    CloseLogFile();
                else if (!(mode & MODE_KEEP_OPEN))
                    ParkLogFile();
            }
        }
        if (mode & MODE_SYSLOG) {
            const int v = static_cast<int>(level);
            ::syslog(SyslogPriority(level), "%s: %s", (v >= 0 && v < kLevelCount) ? kLevelNames[v] : "", text);
        }
    }

    if (level >= mCacheLevel.load(std::memory_order_relaxed)) {
        MutexLocker lock(&mCacheMutex);
        std::string entry;
        entry.reserve(headingLength + len);
        entry.append(heading, headingLength).append(text, len);
        mCache.push_back(std::move(entry));
        if (mCache.size() >= maxCacheSize)
            mCache.pop_front();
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

void Log::WriteStr(LOG_LEVEL level, const std::string& text)
{
    OutputLocks locks(*this);
    // The heading alone, without its line feed.
    SetNoNewline(true);
    Write(level, "%s", "");
    SetNoHeading(true);
    size_t p = 0;
    while (p < text.size()) {
        std::string piece = text.substr(p, WriteStrPieceSize);
        size_t lastFeed = piece.rfind('\n');
        if (lastFeed != std::string::npos)
            piece.resize(lastFeed + 1);
        // The added line feed is taken off again by WriteLog, so the piece stands unchanged.
        Write(level, "%s\n", piece.c_str());
        p += piece.size();
    }
    SetNoNewline(false);
    Write(level, "\n");
    SetNoHeading(false);
}

void Log::WriteCallStack(LOG_LEVEL level, std::string heading)
{
    WriteStr(level, heading);
    if (level < GetLogLevel() && level < mCacheLevel.load(std::memory_order_relaxed))
        return;
    void* frames[kMaxStackFrames];
    int n = ::backtrace(frames, kMaxStackFrames);
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols == nullptr)
        return;
    {
        OutputLocks locks(*this);
        SetNoHeading(true);
        for (int i = 1; i < n; ++i)  // frame 0 is this function
            Write(level, "%s\n", symbols[i]);
        SetNoHeading(false);
    }
    std::free(symbols);
}

// ---------------------------------------------------------------------------------------------
// Configuration

void Log::SetRegistryLocation(std::string hKey, const std::string& key)
{
    // The store is read before the file lock is taken: the store itself logs, and a logger
    // waiting on the store while holding its file lock would invert the lock order.
    std::string directory;
    std::string name;
    if (!key.empty()) {
        BaseOsUtils::GetRegistryDirectory(hKey, key, "LogPath", directory, kDefaultLogPath);
        BaseOsUtils::GetRegistryString(hKey, key, "LogLevel", name, kDefaultLogLevel);
    }
    MutexLocker lock(&mFileMutex);
    mRegKey = key;
    mRegHKey = std::move(hKey);
    if (mRegKey.empty())
        return;
    mLogDir = directory;
    mLevel.store(StringToLogLevel(name), std::memory_order_relaxed);
}

void Log::SetLogMode(unsigned int mode, std::string name)
{
    mMode.store(mode, std::memory_order_relaxed);
    if (!(mode & MODE_FILE))
        return;
    MutexLocker lock(&mFileMutex);
    if (!name.empty()) {
        // The old file is closed (and rotated when due) under its own name.
        CloseLogFile();
        mFileName = mLogDir.empty() ? name : mLogDir + "/" + name;
        CheckOwner();
        OpenLogFile();
    }
    if (!CheckLogPath()) {
        std::fprintf(stderr, "Error cannot access log directory/file: %s\n", mFileName.c_str());
        mMode.fetch_and(~MODE_FILE, std::memory_order_relaxed);
    }
}

void Log::SetLogLevel(LOG_LEVEL level, bool save)
{
    mLevel.store(level, std::memory_order_relaxed);
    if (!save)
        return;
    std::string hKey, key;
    {
        MutexLocker lock(&mFileMutex);
        hKey = mRegHKey;
        key = mRegKey;
    }
    if (!key.empty())
        BaseOsUtils::SetRegistryString(hKey, key, "LogLevel", LogLevelToString(level));
}

void Log::SetLogLevel(const std::string& name, bool save)
{
    SetLogLevel(StringToLogLevel(name), save);
}

void Log::SetLogPath(const std::string& directory)
{
    std::string hKey, key;
    {
        MutexLocker lock(&mFileMutex);
        mLogDir = directory;
        hKey = mRegHKey;
        key = mRegKey;
    }
    if (!key.empty())
        BaseOsUtils::SetRegistryString(hKey, key, "LogPath", directory);
}

void Log::EnableCache(LOG_LEVEL level, unsigned int a, unsigned int b)
{
    mCacheLevel.store(level, std::memory_order_relaxed);
    mCacheA = a;
    mCacheB = b;
}

void Log::SetHostname() {}

void Log::SetListener(Listener* listener)
{
    // Waits for a Notify under way on another thread (see WriteLog).
    MutexLocker lock(&mListenerMutex);
    mListener.store(listener, std::memory_order_release);
}

std::string Log::GetFileName() const
{
    MutexLocker lock(const_cast<Mutex*>(&mFileMutex));
    return mFileName;
}

std::string Log::GetLogPath() const
{
    MutexLocker lock(const_cast<Mutex*>(&mFileMutex));
    return mLogDir;
}

// ---------------------------------------------------------------------------------------------
// Level names

Log::LOG_LEVEL Log::StringToLogLevel(const std::string& name)
{
    for (int i = 0; i < kLevelCount; ++i) {
        if (name == kLevelNames[i])
            return static_cast<LOG_LEVEL>(i);
    }
    return NONE;
}

std::string Log::LogLevelToString(LOG_LEVEL level)
{
    int v = static_cast<int>(level);
    return (v >= 0 && v < kLevelCount) ? kLevelNames[v] : "NONE";
}

std::string Log::GetStringFromLvl(LOG_LEVEL level)
{
    int v = static_cast<int>(level);
    return (v >= 0 && v < kLevelCount) ? kLevelNames[v] : "";
}

const char* Log::GetTextMode(LOG_LEVEL level) const
{
    switch (level) {
    case METRICS:
        return "\033[01;36m";
    case INFO:
        return "\033[01;28m";
    case STATUS:
        return "\033[01;32m";
    case WARNING:
        return "\033[01;33m";
    case ERR:
    case CRITICAL:
    case FATAL:
        return "\033[01;31m";
    default:
        return kResetCode;
    }
}

// ---------------------------------------------------------------------------------------------
// File

bool Log::OpenLogFile()
{
    MutexLocker lock(&mFileMutex);
    if (mFile != nullptr && !mParked)
        return true;
    if (mFile != nullptr) {
        mParked = false;
        if (mParkedState != 0 && mFileWatch.State() == mParkedState) {
            // Nothing on the path changed since the file was opened through it: opening it again
            // would give this very file. Its counter is read again as an open reads it.
            ReadCounter();
            return true;
        }
        // Renamed, removed, replaced, linked or changed in owner or mode, or a folder on the way
        // was: the file is let go (its counter line was written when it was parked) and the path
        // is opened afresh, with every check of a first open.
        std::fclose(mFile);
        mFile = nullptr;
    }
    if (mFileName.empty())
        return false;
    LogFileWork work;
    // Armed before the open, so that any change to the path after it is seen at the next line.
    const bool watched = mFileWatch.Arm({{mFileName, false}});
    FILE* f = OpenExisting(mFileName);
    if (f == nullptr) {
        CheckLogPath();
        // Created exclusively and never through a link; owner and mode are set on the new file
        // itself. A file that appeared meanwhile is simply opened below.
        int fd = UserTree::OpenFile(mFileName, O_WRONLY | O_CREAT | O_EXCL, kLogFileMode).Release();
        if (fd < 0 && errno != EEXIST)
            return false;
        if (fd >= 0) {
            const bool written = ::write(fd, kEmptyCounterLine, kCounterLineSize) ==
                                 static_cast<ssize_t>(kCounterLineSize);
            HandToUser(fd);
            ::close(fd);
            if (!written) {
                // No room even for the counter line: no file rather than a broken one.
                UserTree::Unlink(mFileName);
                return false;
            }
        }
        f = OpenExisting(mFileName);
        if (f == nullptr)
            return false;
    }
    mFile = f;
    // A file this call created (or one changed meanwhile) gives 0: it is not parked, and the
    // next line opens it again with the watch armed on it.
    mParkedState = watched ? mFileWatch.State() : 0;
    ReadCounter();
    return true;
}

void Log::ReadCounter()
{
    // Read and written at fixed offsets through the descriptor: a line costs no seek to the start
    // and back, and no read of a stdio buffer's worth of the file's head and tail. Whatever stdio
    // holds of the file is given back first (AppendWhole and CloseLogFile work through it too).
    std::fflush(mFile);
    const int fd = ::fileno(mFile);
    char line[kFirstLineMax] = {};
    ssize_t n;
    do {
        n = ::pread(fd, line, sizeof line - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        mLineCount = ParseCounter(line);
    } else {
        PutCounterLine(fd, kEmptyCounterLine);
        mLineCount = 0;
    }
}

bool Log::AppendToFile(const char* data, size_t n)
{
    return mFile != nullptr && AppendWhole(mFile, data, n);
}

// The counter line over the first bytes of the file, in place.
void Log::PutCounterLine(int fd, const char* text)
{
    size_t done = 0;
    while (done < kCounterLineSize) {
        const ssize_t w = ::pwrite(fd, text + done, kCounterLineSize - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        done += static_cast<size_t>(w);
    }
}

// What CloseLogFile leaves on disk (the counter line rewritten), with the descriptor kept for the
// next line. Whether the path still leads to this file is asked by that next line's open, which
// lets the file go when anything on the path changed meanwhile.
void Log::ParkLogFile()
{
    MutexLocker lock(&mFileMutex);
    if (mFile == nullptr)
        return;
    LogFileWork work;
    std::fflush(mFile);
    char counter[kCounterLineSize + 1];
    std::snprintf(counter, sizeof counter, "%016u\n", mLineCount);
    PutCounterLine(::fileno(mFile), counter);
    if (mParkedState == 0) {
        std::fclose(mFile);
        mFile = nullptr;
        return;
    }
    mParked = true;
}

void Log::CloseLogFile()
{
    MutexLocker lock(&mFileMutex);
    if (mFile == nullptr)
        return;
    if (mParked) {
        // Closed already as far as the file is concerned; its count is below the maximum.
        std::fclose(mFile);
        mFile = nullptr;
        mParked = false;
        return;
    }
    LogFileWork work;
    std::fseek(mFile, 0, SEEK_SET);
    std::fprintf(mFile, "%016u\n", mLineCount);
    std::fclose(mFile);
    mFile = nullptr;
    if (mLineCount <= mMaxLines.load(std::memory_order_relaxed))
        return;
    Rotate();
    mLineCount = 0;
}

void Log::Rotate()
{
    // Through descriptors of the folder: a log folder swapped for a link is never followed.
    const std::string& p = mFileName;
    UserTree::Unlink(p + std::to_string(kMaxRotated));
    struct stat st {};
    for (int i = kMaxRotated - 1; i >= 1; --i) {
        std::string from = p + std::to_string(i);
        if (UserTree::Stat(from, st))
            UserTree::Rename(from, p + std::to_string(i + 1));
    }
    if (UserTree::Stat(p, st))
        UserTree::Rename(p, p + "1");
}

unsigned int Log::CountLines(const char* text)
{
    unsigned int n = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == '\n')
            ++n;
    }
    return n;
}

void Log::CheckOwner()
{
    MutexLocker lock(&mFileMutex);
    if (mFileName.empty())
        return;
    LogFileWork work;
    UserTree::Fd fd = UserTree::OpenFile(mFileName, O_RDONLY);
    if (!fd.Ok())
        return;
    // Only the log file itself: one with other hard links may be someone else's file.
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        HandToUser(fd.Get());
}

bool Log::CheckLogPath()
{
    MutexLocker lock(&mFileMutex);
    size_t slash = mFileName.rfind('/');
    if (slash == std::string::npos)
        return true;
    LogFileWork work;
    return OsUtils::CreateDirectory(mFileName.substr(0, slash), "");
}

// ---------------------------------------------------------------------------------------------
// Cache

bool Log::GetCacheData(std::deque<std::string>& out, bool clear)
{
    MutexLocker lock(&mCacheMutex);
    if (mCache.empty())
        return false;
    out = mCache;
    if (clear)
        mCache.clear();
    return true;
}

bool Log::WriteCache(Log& target)
{
    std::deque<std::string> entries;
    if (!GetCacheData(entries, true))
        return true;
    const unsigned int mode = target.GetLogMode();
    if (mode & MODE_CONSOLE) {
        MutexLocker lock(&target.mConsoleMutex);
        for (const auto& e : entries)
            std::printf("%s\n", e.c_str());
    }
    if (mode & MODE_FILE) {
        MutexLocker lock(&target.mFileMutex);
        const bool open = tInLogFileWork == 0 && target.OpenLogFile();
        for (const auto& e : entries) {
            const std::string line = e + "\n";
            if (open && AppendWhole(target.mFile, line.data(), line.size()))
                target.mLineCount += 1 + CountLines(e.c_str());
            else
                ToStandardError(line.data(), line.size());
        }
        if (open)
            target.CloseLogFile();
    }
    return true;
}

bool Log::WriteCache()
{
    return WriteCache(*this);
}

void Log::ClearCache()
{
    MutexLocker lock(&mCacheMutex);
    mCache.clear();
}

// ---------------------------------------------------------------------------------------------
// The process loggers

void Log::SetUpDaemonLoggers(const std::string& processName)
{
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    const std::string key = BaseOsUtils::ConnectionSettingsKey;

    eventLogger.SetRegistryLocation(hive, key);
    eventLogger.SetLogLevel(NONE, false);
    eventLogger.SetLogMode(MODE_FILE, processName + "Events.log");
    eventLogger.EnableCache(INFO, 50, 3600);
    eventLogger.SetUSecs(true);

    actionsLogger.SetLogMode(0, "");
    actionsLogger.EnableCache(INFO, 20, 3600);

    logger.SetRegistryLocation(hive, key);
    unsigned int usecs = 0;
    BaseOsUtils::GetRegistryULong(hive, key, "LogUSecs", usecs, 0);
    logger.SetUSecs(usecs != 0);
    logger.SetLogMode(MODE_FILE, processName + ".log");

    auditLogger.SetRegistryLocation(hive, key);
    auditLogger.SetLogLevel(AUDIT, false);
    auditLogger.SetLogMode(MODE_FILE, processName + "Audit.log");
    auditLogger.SetUSecs(true);

    alertLogger.SetRegistryLocation(hive, key);
    alertLogger.SetLogLevel(EVENT, false);
    alertLogger.SetLogMode(MODE_FILE, processName + "Alerts.log");

    SIEMlogger.SetRegistryLocation(hive, key);
    SIEMlogger.SetLogMode(MODE_FILE, "SIEMlog.log");
}

void Log::SetUpWatchdogLoggers()
{
    actionsLogger.SetLogMode(0, "");
    actionsLogger.EnableCache(INFO, 20, 3600);
    logger.SetRegistryLocation(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey);
    logger.SetLogMode(MODE_FILE, "Nimbrel.log");
}
