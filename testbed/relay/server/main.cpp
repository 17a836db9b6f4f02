// relay-double --pki DIR --state DIR [--port 443] [--udp-port PORT] [--new-udp-port PORT]
// [--temporary-state]: see RelayServer.h. Started by `run`, which puts it into its network
// namespace. The UDP ports default to the TCP port (the relay's UDP port) and the TCP port + 1
// (its newer UDP relay port). It ends on SIGTERM, SIGINT or SIGHUP, and when the process that
// started it ends; with --temporary-state it removes its state folder as it goes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DoubleKit.h"
#include "RelayServer.h"

int main(int argc, char** argv) {
    std::string pki, state;
    int port = 443, udpPort = 0, newUdpPort = 0;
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
        else if (std::strcmp(argv[i], "--udp-port") == 0)
            udpPort = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--new-udp-port") == 0)
            newUdpPort = std::atoi(argv[++i]);
    }
    if (udpPort == 0) udpPort = port;
    if (newUdpPort == 0) newUdpPort = port + 1;
    auto bad = [](int p) { return p <= 0 || p > 65535; };
    if (pki.empty() || state.empty() || bad(port) || bad(udpPort) || bad(newUdpPort)) {
        std::fprintf(stderr,
                     "usage: relay-double --pki DIR --state DIR [--port 443] [--udp-port PORT] [--new-udp-port PORT]\n");
        return 2;
    }
    doublekit::EndWithStarter(state, temporary);
    doublekit::LogToFile(state + "/double.log");
    static RelayServer server(pki, state, port, udpPort, newUdpPort);
    if (!server.Start()) return 1;
    server.Run();
    return 0;
}
