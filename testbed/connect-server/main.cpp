// connect-server-double --pki DIR --state DIR [--port 443]: see ConnectServerDouble.h. Started by
// `run`, which puts it into its network namespace.

#include "ConnectServerDouble.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // Ends with the process that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    std::string pki, state;
    int port = 443;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pki") == 0)
            pki = argv[i + 1];
        else if (std::strcmp(argv[i], "--state") == 0)
            state = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
    }
    if (pki.empty() || state.empty() || port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: connect-server-double --pki DIR --state DIR [--port 443]\n");
        return 2;
    }
    ConnectServerDouble server(pki, state, port);
    if (!server.Listen())
        return 1;
    server.Run();
    return 0;
}
