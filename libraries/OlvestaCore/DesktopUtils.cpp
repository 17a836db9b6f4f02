/*
 * Finds processes through /proc, rotates and reopens the logs, picks the user's language and
 * clears downloaded packages. The methods are static and keep no state between calls. FindByName
 * fills a Process through ReadProcess, and IsAlive reads the same pid again later and compares
 * start times. RotateLog has to come before ReopenStreams, since an open descriptor follows a
 * renamed file and would go on writing to the numbered one.
 */
#include "DesktopUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cctype>

#include "SorvaneLog.h"
#include "SysCtl.h"
#include "UserTree.h"

bool DesktopUtils::MakeLogDir(const std::string& home)
{
    if (UserTree::MakeDirs(LogDir(home), 0755))
        return true;
    SorvaneLog("Unable to create directory %s: %s", LogDir(home).c_str(), std::strerror(errno));
    return false;
}

int DesktopUtils::RotateLog(const std::string& logDir, const std::string& name)
{
    const std::string base = logDir + "/" + name;
    int failed = 0;
    if (!UserTree::Unlink(base + "4")) {
        SorvaneLog("Error rotating log files");
        ++failed;
    }
    // Counting down moves .log3 out of the way before .log2 takes its name; counting up would
    // carry the newest log through all the older names. At i = 0 the source is the bare name, so
    // "Olvesta.log" becomes "Olvesta.log1".
    for (int i = 3; i >= 0; --i) {
        const std::string from = i == 0 ? base : base + std::to_string(i);
        if (!UserTree::Rename(from, base + std::to_string(i + 1))) {
            SorvaneLog("Error rotating log files");
            ++failed;
        }
    }
    return failed;
}

bool DesktopUtils::ReopenStreams(const std::string& logDir)
{
    bool ok = true;
    const struct {
        const char* name;
        int target;
        FILE* stream;
    } streams[] = {{"Olvesta.log", STDERR_FILENO, stderr}, {"Olvesta-electron.log", STDOUT_FILENO, stdout}};
    for (const auto& s : streams) {
        UserTree::Fd fd = UserTree::OpenFile(logDir + "/" + s.name, O_WRONLY | O_APPEND | O_CREAT, 0644);
        // Text still buffered belongs to the old target, so it is written out before dup2 swaps
        // the descriptor beneath the stream.
        std::fflush(s.stream);
        if (!fd.Ok() || ::dup2(fd.Get(), s.target) < 0) {
            SorvaneLog("Unable to open log file %s", s.name);
            ok = false;
        }
    }
    return ok;
}

// p is filled only on success, but uid, name and state may already be set when the answer is
// false.
bool DesktopUtils::ReadProcess(pid_t pid, Process& p, char& state, std::string& name, uid_t& uid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (pid < 1 || ::stat(dir.c_str(), &st) != 0)
        return false;
    uid = st.st_uid;
    FILE* f = std::fopen((dir + "/stat").c_str(), "re");
    if (!f)
        return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* open = std::strchr(buf, '(');
    // A process name may itself hold spaces and parentheses, so it ends at the last ')' of the
    // line; for "7 (a) b) S 1" the name is "a) b".
    const char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open || close[1] != ' ')
        return false;
    name.assign(open + 1, close);
    state = close[2];
    // Fields after the name: state is the 3rd field of the line; the start time is the 22nd.
    const char* at = close + 2;
    // at stands on field 3, and 19 steps past a space bring it to field 22. A line that ends too
    // soon makes strchr answer null, which ends the loop.
    for (int field = 3; field < 22 && at; ++field) {
        at = std::strchr(at, ' ');
        if (at)
            ++at;
    }
    if (!at)
        return false;
    p.pid = pid;
    p.start = std::strtoull(at, nullptr, 10);
    return true;
}

bool DesktopUtils::IsAlive(const Process& p)
{
    Process now;
    char state = 0;
    std::string name;
    uid_t uid = 0;
    // A reused pid shows another start time; zombies (Z) and dead processes (X) can still have a
    // /proc entry but no longer run.
    return ReadProcess(p.pid, now, state, name, uid) && now.start == p.start && state != 'Z' && state != 'X';
}

namespace {

std::string PidNamespace(const std::string& proc)
{
    char buf[64];
    const ssize_t n = ::readlink((proc + "/ns/pid").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

bool DesktopUtils::FindByName(const std::string& name, Process& found)
{
    DIR* d = ::opendir("/proc");
    if (!d)
        return false;
    // The applications of this system: processes of a container (another PID namespace) that
    // this one can see are not among them.
    const std::string ownNamespace = PidNamespace("/proc/self");
    bool hit = false;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid < 1)
            continue;
        Process p;
        char state = 0;
        std::string comm;
        uid_t uid = 0;
        // The kernel keeps at most 15 characters of a program's name, so a longer name finds
        // nothing; kClientName has exactly 15. The namespace link is read last, for processes that
        // pass the other tests.
        if (ReadProcess(static_cast<pid_t>(pid), p, state, comm, uid) && uid == ::getuid() && comm == name &&
            state != 'Z' && state != 'X' && PidNamespace("/proc/" + std::string(e->d_name)) == ownNamespace) {
            found = p;
            hit = true;
            break;
        }
    }
    ::closedir(d);
    return hit;
}

bool DesktopUtils::isArm64()
{
    constexpr int32_t kCpuTypeArm64 = 0x0100000C;
    int32_t type = 0;
    size_t size = sizeof type;
    const bool arm = platform::SysCtlByName("hw.cputype", &type, &size) == 0 && type == kCpuTypeArm64;
    SorvaneLog(arm ? "CPU detected as ARM64" : "CPU is not ARM64");
    return arm;
}

namespace {

// The localizations the package ships: its texts are English.
const std::vector<std::string> kPackageLocalizations = {"en"};

// The language code of a locale text: "ja_JP.UTF-8@x" gives "ja"; "C" and "POSIX" give "".
std::string LanguageCode(const std::string& locale)
{
    // Without a separator end is npos and the whole text is the code; "pt-BR" gives "pt".
    const size_t end = locale.find_first_of("_.@-");
    std::string code = locale.substr(0, end);
    for (char& c : code)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (code == "c" || code == "posix")
        return "";
    return code;
}

}  // namespace

std::string DesktopUtils::EnglishName(const std::string& code)
{
    static const struct {
        const char* code;
        const char* name;
    } kNames[] = {
        {"ar", "Arabic"},   {"cs", "Czech"},      {"da", "Danish"},     {"de", "German"},   {"el", "Greek"},
        {"en", "English"},  {"es", "Spanish"},    {"fi", "Finnish"},    {"fr", "French"},   {"he", "Hebrew"},
        {"hi", "Hindi"},    {"hu", "Hungarian"},  {"id", "Indonesian"}, {"it", "Italian"},  {"ja", "Japanese"},
        {"ko", "Korean"},   {"nb", "Norwegian Bokmål"}, {"nl", "Dutch"}, {"pl", "Polish"},  {"pt", "Portuguese"},
        {"ro", "Romanian"}, {"ru", "Russian"},    {"sv", "Swedish"},    {"th", "Thai"},     {"tr", "Turkish"},
        {"uk", "Ukrainian"}, {"vi", "Vietnamese"}, {"zh", "Chinese"},
    };
    for (const auto& n : kNames)
        if (code == n.code)
            return n.name;
    return "";
}

std::vector<std::string> DesktopUtils::UserLanguages()
{
    std::vector<std::string> langs;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string rest = list;
        // Empty entries are dropped: "de::fr" leaves ":fr" after "de", whose colon at 0 adds
        // nothing, then "fr", where npos ends the loop.
        for (size_t at; !rest.empty(); rest = at == std::string::npos ? "" : rest.substr(at + 1)) {
            at = rest.find(':');
            if (at != 0)
                langs.push_back(rest.substr(0, at));
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v)
            langs.push_back(v);
    return langs;
}

std::string DesktopUtils::PreferredLanguage(const std::vector<std::string>& offered,
                                            const std::vector<std::string>& userLanguages)
{
    // The user's order decides, not the offered one: {"fr_FR", "en_GB"} against {"en"} passes over
    // "fr" and gives "English".
    for (const std::string& locale : userLanguages) {
        const std::string code = LanguageCode(locale);
        for (const std::string& o : offered)
            if (!code.empty() && code == o)
                return EnglishName(code);
    }
    // None of the user's languages is offered: the package's development language.
    return offered.empty() ? "" : EnglishName(offered.front());
}

std::string DesktopUtils::getLanguage()
{
    return PreferredLanguage(kPackageLocalizations, UserLanguages());
}

std::string DesktopUtils::DownloadDir(const std::string& home)
{
    return home + "/Library/Application Support/Tavoria";
}

int DesktopUtils::clearDownloadCache(const std::string& home)
{
    // O_NOFOLLOW refuses a symbolic link in the folder's place; that, like a missing folder,
    // counts as nothing removed.
    const int dirFd = ::open(DownloadDir(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // On success d owns dirFd and closedir closes it, so the unlinkat calls must come before that;
    // on failure dirFd is still closed here.
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return 0;
    }
    // Names are gathered first so that the folder is not changed while readdir walks it.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const size_t dot = name.rfind('.');
        // The last dot decides: "a.b.pkg" goes, "a.pkg.tmp" stays, and so does a file named just
        // ".pkg", whose dot is at 0.
        if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".pkg") == 0)
            doomed.push_back(name);
    }
    int removed = 0;
    // With flag 0 unlinkat fails on a folder, so one named "x.pkg" stays and is not counted.
    for (const std::string& name : doomed)
        if (::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
    ::closedir(d);
    return removed;
}
