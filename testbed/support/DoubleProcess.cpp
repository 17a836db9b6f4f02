/*
 * Starts a helper program in a child process with a fresh state folder, and talks to it only
 * through files there: `ready` tells that it is up, `control.json` carries instructions to it, and
 * other files are read back as text. The constructor returns only once the child is ready, and the
 * destructor ends the child before deleting the folder.
 */
#include "DoubleProcess.h"

#include "TestSupport.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

DoubleProcess::DoubleProcess(const std::string& what, const std::string& run, const std::vector<std::string>& args) {
    std::string tmpl = (fs::temp_directory_path() / "tavdblXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mState = tmpl;
    std::vector<std::string> argv{run};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--state", mState, "--temporary-state"});
    std::vector<char*> cargv;
    // These pointers reach into the strings of argv, so argv must not change from here until
    // execv.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = getpid();
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // Ends with the thread that started it; the exec chain (run, ip netns exec, the double)
        // keeps this process, and the double asks for the same again.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no death signal would ever come; a changed
        // parent id shows that case.
        if (getppid() != parent) _exit(127);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    const bool up = WaitFor(
        [&] {
            // A child that exits early ends the wait at once instead of after 60 seconds. It is
            // reaped here, so mPid becomes -1 and its id is never signalled later.
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;
                return true;
            }
            return fs::exists(mState + "/ready");
        },
        60000);
    if (!up || mPid < 0) {
        // A throwing constructor gets no destructor call, so the child and folder are cleaned up
        // here.
        const pid_t pid = mPid;
        mPid = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(mState, ec);
        throw std::runtime_error("the " + what + " did not start");
    }
}

DoubleProcess::~DoubleProcess() {
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int st = 0;
        if (!WaitFor([&] { return waitpid(mPid, &st, WNOHANG) == mPid; }, 10000)) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &st, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(mState, ec);
}

void DoubleProcess::SetControl(const std::string& json) const {
    const std::string tmp = mState + "/.control.json.tmp";
    std::ofstream(tmp) << json;
    // The rename stays within one folder and replaces the old file in one step, so a reader finds
    // either the old text or the new, never half of it.
    fs::rename(tmp, mState + "/control.json");
}

std::string DoubleProcess::Read(const std::string& file) const { return ReadFile(mState + "/" + file); }

std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::string JsonQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace testsupport
