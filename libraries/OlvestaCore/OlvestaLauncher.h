#pragma once
// The one program that the desktop application runs with administrator rights (pkexec, through
// the polkit action of this program alone): it starts the daemon beside it with "-b" for the
// user who asked, and signals a daemon that it started for that same user.
//
// pkexec runs it as root and names the asking user in PKEXEC_UID. The daemon keeps that user's
// state under HOME, so HOME, USER and LOGNAME come from the user database for that uid, never
// from the caller's environment. Run by root directly (no PKEXEC_UID), it keeps the environment
// it was given; run by anyone else, it refuses.

#include <sys/types.h>

#include <optional>
#include <string>

class OlvestaLauncher {
public:
    static constexpr const char* kProgram = "olvesta-launcher";
    static constexpr const char* kDaemon = "TavoriaPlatform";

    struct Caller {
        uid_t uid = 0;
        std::string user;
        std::string home;
    };
    // The user that PKEXEC_UID names: a decimal uid with an entry in the user database.
    static std::optional<Caller> CallerOf(const char* pkexecUid);

    // The daemon executable beside this program.
    static std::string DaemonPath(const std::string& ownDir) { return ownDir + kDaemon; }

    // Whether pid is a running copy of the daemon executable (by the kernel's link to its
    // executable, so a reused pid of another program is not taken for it) that was started for
    // the caller (its environment's PKEXEC_UID); with no caller, any copy.
    static bool IsDaemonOf(pid_t pid, const std::string& daemonPath, const std::optional<uid_t>& caller);

    // The program: no argument starts the daemon; "--signal TERM|KILL <pid>" signals it. The
    // exit status (only on failure when the daemon is started).
    static int Main(int argc, char** argv);
};
