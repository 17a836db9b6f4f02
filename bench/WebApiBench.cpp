// The local web API's latency: GETSYSTEMSTATUS through the web server and the web service's
// checks and reply, against a bare CivetWeb handler that answers a fixed text, in the same run;
// and the same command while an ADDPEER waits for the connect server's answer (requests are
// handled one at a time, so the status waits behind it).

#include <benchmark/benchmark.h>
#include <civetweb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "BaseOsUtils.h"
#include "BenchRatio.h"
#include "Log.h"
#include "OsUtils.h"
#include "TestSupport.h"
#include "WebServer.h"
#include "pWebService.h"

namespace {

// One request on a new connection; the whole answer.
std::string Get(unsigned short port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Asking the server to close the connection is what ends the read loop below: recv returns
        // 0 once the whole answer has been sent. If the connection fails, the answer stays empty.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), 0);
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Runs as CivetWeb's begin_request callback. The non-zero return tells CivetWeb that the request
// has been answered, so it does no handling of its own. Content-Length is taken from the body, 26
// bytes here.
int Bare(mg_connection* connection) {
    static const std::string body = "{\"m\": \"SYSTEMSTATUSREPLY\"}";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    mg_write(connection, answer.data(), answer.size());
    return 1;
}

// Both servers of the comparison, run in this process with their settings under a temporary home.
// The constructor starts them and the destructor stops them.
struct Servers {
    testsupport::TempHome home;
    WebServer* api = nullptr;
    mg_context* bare = nullptr;
    unsigned short apiPort = 0, barePort = 0;
    std::string token;

    Servers() {
        logger.SetLogLevel(Log::NONE, false);
        // Set before the token is fetched and the API server is created, so that both run with the
        // temporary home's settings file as the default.
        BaseOsUtils::SetDefaultHKey(home.Path() + "/settings.ini");
        token = BaseOsUtils::GetWebToken();
        apiPort = OsUtils::FindAvailablePort(6);
        api = WebServer::GetInstance("bench");
        api->SetUpServer({apiPort});
        api->EnableMessageHandler("/tavoria");
        // Static, so the address handed to the authentication handler stays valid after the
        // constructor returns.
        static int marker = 0;
        api->RegisterAuthenticationHandler(&pWebService::AuthCallBack, &marker);
        api->RegisterMessageCallback("GETSYSTEMSTATUS", &pWebService::ProcessGetSystemStatus, nullptr);
        api->RegisterMessageCallback("ADDPEER", &pWebService::ProcessAddPeer, nullptr);
        api->StartServer();
        barePort = OsUtils::FindAvailablePort(6);
        const std::string listen = "127.0.0.1:" + std::to_string(barePort);
        // CivetWeb reads this as name and value pairs up to the closing nullptr.
        const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "10", nullptr};
        mg_callbacks callbacks{};
        callbacks.begin_request = &Bare;
        bare = mg_start(&callbacks, nullptr, options);
    }
    // Members are destroyed after this body, so the temporary home still exists while both servers
    // shut down.
    ~Servers() {
        mg_stop(bare);
        WebServer::DeleteInstance("bench");
        BaseOsUtils::SetDefaultHKey("");
    }
    std::string Status() const { return "/tavoria?m=GETSYSTEMSTATUS&token=" + token; }
};

Servers& Shared() {
    // Built on the first call and shared by both benchmarks, so server start-up falls outside the
    // timed loops.
    static Servers servers;
    return servers;
}

void BM_WebApiGetSystemStatusVsBareHandler(benchmark::State& state) {
    Servers& s = Shared();
    // Checked once before timing, since a refusal or an empty answer would otherwise be timed as
    // if it were a status reply.
    if (Get(s.apiPort, s.Status()).find("SYSTEMSTATUSREPLY") == std::string::npos) {
        state.SkipWithError("the web API did not answer");
        return;
    }
    // Both sides open a new connection for each request, so that cost is in both figures.
    benchratio::Compare(
        state, 0.3, 20,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(Get(s.apiPort, s.Status()));
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(Get(s.barePort, "/tavoria?m=GETSYSTEMSTATUS"));
        });
}
BENCHMARK(BM_WebApiGetSystemStatusVsBareHandler)->UseRealTime();

// The status's latency while an ADDPEER (no connect server here: it waits its whole bound)
// holds the request path.
void BM_WebApiGetSystemStatusWhileAddPeerWaits(benchmark::State& state) {
    Servers& s = Shared();
    for (auto _ : state) {
        std::thread peer([&] { Get(s.apiPort, "/tavoria?m=ADDPEER&peer=bob.acme.tcom&token=" + s.token); });
        // Gives the ADDPEER a head start, so that it is being handled when the status request
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Get(s.apiPort, s.Status()));
        // Only the status request is counted: if the ADDPEER holds the path for 1000 ms, about 950
        // ms is reported.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Joined in each iteration, so the next one starts with no ADDPEER still pending.
        peer.join();
    }
}
BENCHMARK(BM_WebApiGetSystemStatusWhileAddPeerWaits)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
