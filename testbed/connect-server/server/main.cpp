// connect-server-double --pki DIR --state DIR [--port 443] [--temporary-state]: see
// DoubleServer.h. Started by `run`, which puts it into its network namespace. It ends on SIGTERM,
// SIGINT or SIGHUP, and when the process that started it ends; with --temporary-state it removes
// its state folder as it goes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DoubleKit.h"
#include "DoubleServer.h"

// Error lines are also kept per link thread, so that a refused handshake is recorded with its
// reason (DoubleLink.cpp).
void DoubleLinkLogLine(bool error, const std::string& text);

int main(int argc, char** argv) {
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
    // Ends with the process that started it, however that ends, and on SIGTERM.
    doublekit::EndWithStarter(state, temporary);
    doublekit::LogToFile(state + "/double.log", DoubleLinkLogLine);
    static DoubleServer server(pki, state, port);
    if (!server.Start()) return 1;
    server.RunCommands();
    return 0;
}
