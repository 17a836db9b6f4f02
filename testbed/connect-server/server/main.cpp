// connect-server-double --pki DIR --state DIR [--port 443] [--temporary-state]: see
// DoubleServer.h. Started by `run`, which puts it into its network namespace. It ends on SIGTERM,
// SIGINT or SIGHUP, and when the process that started it ends; with --temporary-state it removes
// its state folder as it goes.

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "DoubleServer.h"
#include "Log.h"

void DoubleLinkLogLine(bool error, const std::string& text);

namespace {

// The platform code's log lines go to double.log; error lines are also kept per thread, so that
// a refused handshake is recorded with its reason.
class LogToFile : public Log::Listener {
public:
    explicit LogToFile(const std::string& path) : mOut(path, std::ios::app) {}
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        DoubleLinkLogLine(level >= Log::ERR && level != Log::EVENT, text);
        std::lock_guard<std::mutex> g(mMutex);
        mOut << Log::LogLevelToString(level) << " " << text;
        if (text.empty() || text.back() != '\n') mOut << "\n";
        mOut.flush();
    }

private:
    std::mutex mMutex;
    std::ofstream mOut;
};

}  // namespace

int main(int argc, char** argv) {
    // Ends with the process that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    // The ending signals are taken by one thread (every later thread inherits the mask).
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::string pki, state;
    int port = 443;
    bool temporary = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--temporary-state") == 0)
            temporary = true;
        else if (i + 1 >= argc)
            break;
        else if (std::strcmp(argv[i], "--pki") == 0)
            pki = argv[++i];
        else if (std::strcmp(argv[i], "--state") == 0)
            state = argv[++i];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[++i]);
    }
    if (pki.empty() || state.empty() || port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: connect-server-double --pki DIR --state DIR [--port 443]\n");
        return 2;
    }
    std::thread([ending, state, temporary] {
        int sig = 0;
        sigwait(&ending, &sig);
        if (temporary) {
            std::error_code ec;
            std::filesystem::remove_all(state, ec);
        }
        _exit(0);
    }).detach();
    static LogToFile log(state + "/double.log");
    logger.SetListener(&log);
    logger.SetLogLevel(Log::DEBUG1, false);
    static DoubleServer server(pki, state, port);
    if (!server.Start()) return 1;
    server.RunCommands();
    return 0;
}
