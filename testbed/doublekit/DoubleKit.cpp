/*
 * Helpers for small test servers: conversions between text, hex and JSON, appending records to
 * files, and process-wide set-up of logging and signals. A record takes one of two roads:
 * Records::Append writes it at once, or leaves it with a Held of the calling thread, whose
 * destructor writes the batch. Both end in Records::Write, where one mutex guards the table of
 * open descriptors and the writing. EndWithStarter has to run before other threads start, because
 * a thread inherits the signal mask of the one that creates it.
 */
#include "DoubleKit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Log.h"

namespace doublekit {

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Appends to out without clearing it. A bad digit is found when it is reached: "41zz" returns
// false with 0x41 already added.
bool FromHex(const std::string& hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    out.reserve(out.size() + hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Json ParseJson(const std::string& text) { return Json(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// A null o, as from text that ParseJson could not parse, gives the fallback too: cJSON's lookup
// and type checks accept null.
std::string Str(const cJSON* o, const char* name, const std::string& fallback) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) ? v->valuestring : fallback;
}

double Num(const cJSON* o, const char* name, double fallback) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(v) ? v->valuedouble : fallback;
}

bool Bool(const cJSON* o, const char* name, bool fallback) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsBool(v) ? cJSON_IsTrue(v) : fallback;
}

namespace {
// The calling thread's innermost living Held, the head of a chain through mOuter. Lines of other
// threads are not held back by it.
thread_local Records::Held* tHeld = nullptr;
}

std::string Records::Text(const std::string& jsonMembers, long long time) {
    return "{\"time\": " + std::to_string(time < 0 ? NowMs() : time) + ", " + jsonMembers + "}\n";
}

void Records::Append(const std::string& file, const std::string& jsonMembers, long long time) {
    // Holders of other Records may be nested in between, so the chain is searched outward for one
    // that belongs to this object. The line gets its time here, not when it is written.
    for (Held* h = tHeld; h != nullptr; h = h->mOuter) {
        if (&h->mRecords == this) {
            h->mLines.push_back({file, Text(jsonMembers, time)});
            return;
        }
    }
    Write({{file, Text(jsonMembers, time)}});
}

Records::~Records() {
    for (const auto& [file, fd] : mFiles)
        if (fd >= 0) close(fd);
}

int Records::Descriptor(const std::string& file) {
    auto it = mFiles.find(file);
    if (it != mFiles.end()) return it->second;
    const int fd = open((mState + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A file that cannot be opened now is tried again at its next line.
    if (fd >= 0) mFiles.emplace(file, fd);
    return fd;
}

void Records::Write(const std::vector<Held::Line>& lines) {
    // The lines of each file together, in their order.
    std::vector<std::pair<std::string, std::string>> texts;
    // Lines a1, b1, a2 become "a1a2" for file a and "b1" for file b, with the files in order of
    // first use.
    for (const Held::Line& l : lines) {
        auto it = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.first == l.file; });
        if (it == texts.end()) {
            texts.emplace_back(l.file, l.text);
        } else {
            it->second += l.text;
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [file, text] : texts) {
        const int fd = Descriptor(file);
        if (fd < 0) continue;
        // A short write goes on from done, and an interrupted one is repeated. Another error drops
        // the rest of this file's text, and the next file is still tried.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
}

Records::Held::Held(Records& records) : mRecords(records), mOuter(tHeld) { tHeld = this; }

// Holders must end in reverse order of their making, on the thread that made them, or tHeld would
// be left pointing at a dead one.
Records::Held::~Held() {
    tHeld = mOuter;
    if (!mLines.empty()) mRecords.Write(mLines);
}

void Records::Held::Front(const std::string& file, const std::string& jsonMembers, long long time) {
    mLines.insert(mLines.begin(), {file, Text(jsonMembers, time)});
}

void EndWithStarter(const std::string& stateDir, bool removeOnEnd) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    // Every later thread inherits the mask, so only the thread below takes them.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending, stateDir, removeOnEnd] {
        int sig = 0;
        sigwait(&ending, &sig);
        if (removeOnEnd) {
            std::error_code ec;
            std::filesystem::remove_all(stateDir, ec);
        }
        // _exit runs no destructors or exit handlers, which could clash with threads still at
        // work. Buffered output is lost, so the flush in LogListener::Notify matters.
        _exit(0);
    }).detach();
}

namespace {

class LogListener : public Log::Listener {
public:
    LogListener(const std::string& path, void (*onLine)(bool, const std::string&))
        : mOut(path, std::ios::app), mOnLine(onLine) {}
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        // EVENT is excluded by name, wherever it sorts relative to ERR. The callback runs before
        // the lock is taken, so this class does not keep two threads from being in it together.
        if (mOnLine != nullptr) mOnLine(level >= Log::ERR && level != Log::EVENT, text);
        std::lock_guard<std::mutex> g(mMutex);
        mOut << Log::LogLevelToString(level) << " " << text;
        if (text.empty() || text.back() != '\n') mOut << "\n";
        mOut.flush();
    }

private:
    std::mutex mMutex;
    std::ofstream mOut;
    void (*mOnLine)(bool, const std::string&);
};

}  // namespace

// The listener is made at the first call; a later call keeps the first path and onLine.
void LogToFile(const std::string& path, void (*onLine)(bool error, const std::string& text)) {
    // Lives as long as the process: the logger keeps a pointer to it.
    static LogListener* listener = new LogListener(path, onLine);
    logger.SetListener(listener);
    logger.SetLogLevel(Log::DEBUG1, false);
}

}  // namespace doublekit
