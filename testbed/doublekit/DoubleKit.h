#pragma once
// What the service doubles of the test bed (connect-server double, relay double) share as
// programs: the text forms of their JSON-line records, reading their script, the record files
// themselves, the platform log going to double.log, and ending on a signal or with the process
// that started them. Test code only.

#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace doublekit {

// A JSON string value of a text: quotes, backslashes and control characters escaped.
std::string JsonText(const std::string& s);
// Lower-case hex of n bytes, and back (false on an odd length or a non-hex digit).
std::string Hex(const unsigned char* p, size_t n);
bool FromHex(const std::string& hex, std::vector<unsigned char>& out);
long long NowMs();
// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
Json ParseJson(const std::string& text);
// Members of an object, or the fallback when missing or of another kind.
std::string Str(const cJSON* o, const char* name, const std::string& fallback = "");
double Num(const cJSON* o, const char* name, double fallback);
bool Bool(const cJSON* o, const char* name, bool fallback);

// Appends JSON lines {"time": <ms>, <members>} to files of a state folder, one writer at a time.
// Each file is opened once, for appending, and kept open; the lines of one write reach it with
// one system call, so that a reader never sees a part of a line and a double's own records cost
// it no file opening on the road of what it serves.
class Records {
public:
    explicit Records(std::string stateDir) : mState(std::move(stateDir)) {}
    ~Records();
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    // time < 0: now.
    void Append(const std::string& file, const std::string& jsonMembers, long long time = -1);

    // While a Held lives, the lines its thread appends to these records are kept and written
    // when it ends, after the lines put at its front, in order: a double records what it
    // forwarded after the forward, and the files read as if each line were written at once.
    class Held {
    public:
        explicit Held(Records& records);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        // A line that goes before every line kept so far.
        void Front(const std::string& file, const std::string& jsonMembers, long long time);

    private:
        friend class Records;
        struct Line {
            std::string file;
            std::string text;
        };
        Records& mRecords;
        Held* mOuter;
        std::vector<Line> mLines;
    };

private:
    static std::string Text(const std::string& jsonMembers, long long time);
    void Write(const std::vector<Held::Line>& lines);
    // The file's descriptor, opened at its first line; -1 when it cannot be opened. Under mMutex.
    int Descriptor(const std::string& file);

    std::string mState;
    std::mutex mMutex;
    std::map<std::string, int> mFiles;
};

// Makes the process end with the process that started it and on SIGTERM, SIGINT or SIGHUP (one
// thread takes them; call before any other thread starts). With removeOnEnd, the state folder
// goes when it ends so.
void EndWithStarter(const std::string& stateDir, bool removeOnEnd);

// Sends the platform code's log lines to path (double.log). Every line also goes to onLine,
// when given, with whether it is an error line.
void LogToFile(const std::string& path, void (*onLine)(bool error, const std::string& text) = nullptr);

}  // namespace doublekit
