/*
 * Runs a program as a child process and polls for its exit; the daemon's state is read from
 * outside, through the kernel's UDP table and its log text.
 */
#include "DaemonHost.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace daemontest {

std::string Daemon() { return std::string(TAV_BIN_DIR) + "/TavoriaPlatform"; }

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid, int ms) {
    int status = 0;
    int result = -1;
    testsupport::WaitFor(
        [&] {
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            // A child killed by SIGKILL (9) gives 137; 127 can mean that Spawn's execv failed.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        ms);
    return result;
}

bool Port53Bound() {
    return testsupport::ReadFile("/proc/net/udp").find(" 0100007F:0035 ") != std::string::npos;
}

bool Running(const std::string& log) {
    // Must match, spaces included, the step text that Start hands to StepLine, which adds the
    // brackets.
    return log.find("[ *********** Running Tavoria Platform *********** ]") != std::string::npos;
}

}  // namespace daemontest
