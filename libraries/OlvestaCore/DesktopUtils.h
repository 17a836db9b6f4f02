#pragma once
// The desktop application's own files and its watch on the user-interface application: the log
// folder "~/.tavoria/logs" with "Olvesta.log" and "Olvesta-electron.log" and four numbered
// predecessors each, the standard streams reopened on them, and the process identity of the
// user-interface application.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class DesktopUtils {
public:
    static constexpr const char* kClientName = "Tavoria Olvesta";

    static std::string LogDir(const std::string& home) { return home + "/.tavoria/logs"; }
    // Makes the log folder with its missing parents; logs "Unable to create directory " when it
    // cannot.
    static bool MakeLogDir(const std::string& home);
    // name.log4 removed, .log3 to .log4, ..., name.log to name.log1; every step that fails logs
    // "Error rotating log files" and the next runs all the same. Answers the failed steps.
    static int RotateLog(const std::string& logDir, const std::string& name);
    // Standard error onto "Olvesta.log", standard output onto "Olvesta-electron.log", appending.
    static bool ReopenStreams(const std::string& logDir);

    // The processor is 64-bit ARM ("hw.cputype" is CPU_TYPE_ARM64); logs which.
    static bool isArm64();
    // The English name of the user's language among the localizations the package offers.
    static std::string getLanguage();
    // The first of the user's languages (locale texts such as "ja_JP.UTF-8", most preferred
    // first) that is offered, else the first offered; named in English ("" when unnamed).
    static std::string PreferredLanguage(const std::vector<std::string>& offered,
                                         const std::vector<std::string>& userLanguages);
    // The user's languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order.
    static std::vector<std::string> UserLanguages();
    // The English name of an ISO 639-1 language code; "" for a code without one.
    static std::string EnglishName(const std::string& code);
    // The updater's download folder: "Tavoria" in the user's data folder (XDG_DATA_HOME, else
    // ~/.local/share).
    static std::string DownloadDir(const std::string& home);
    // Removes every entry of the download folder whose extension is "pkg" (no subfolders are
    // entered); errors are ignored. Answers how many it removed.
    static int clearDownloadCache(const std::string& home);

    // A process as one start of a program: its pid and its start time, so that a reused pid is
    // not taken for it.
    struct Process {
        pid_t pid = 0;
        uint64_t start = 0;
    };
    // The user's own running (not zombie) process whose name is name, in this PID namespace.
    static bool FindByName(const std::string& name, Process& found);
    static bool IsAlive(const Process& p);
    static bool ReadProcess(pid_t pid, Process& p, char& state, std::string& name, uid_t& uid);
};
