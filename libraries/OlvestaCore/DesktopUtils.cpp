#include "DesktopUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SorvaneLog.h"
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
        std::fflush(s.stream);
        if (!fd.Ok() || ::dup2(fd.Get(), s.target) < 0) {
            SorvaneLog("Unable to open log file %s", s.name);
            ok = false;
        }
    }
    return ok;
}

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
    const char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open || close[1] != ' ')
        return false;
    name.assign(open + 1, close);
    state = close[2];
    // Fields after the name: state is the 3rd field of the line; the start time is the 22nd.
    const char* at = close + 2;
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
    return ReadProcess(p.pid, now, state, name, uid) && now.start == p.start && state != 'Z' && state != 'X';
}

bool DesktopUtils::FindByName(const std::string& name, Process& found)
{
    DIR* d = ::opendir("/proc");
    if (!d)
        return false;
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
        if (ReadProcess(static_cast<pid_t>(pid), p, state, comm, uid) && uid == ::getuid() && comm == name &&
            state != 'Z' && state != 'X') {
            found = p;
            hit = true;
            break;
        }
    }
    ::closedir(d);
    return hit;
}
