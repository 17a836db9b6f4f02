// The HTTP client against a hostile server of the test bed (testbed/registry/hostile_http.py), a
// python3 process on the loopback of a network namespace of the test's own:
//
//   [ns: this test's thread, HttpClient] ---- 127.0.0.1:8780 ---- [ns: hostile_http.py]
//
// Each reply ends with the right status and body or with a clear error, within its time: none
// waits for a close that the server holds back, and a server that drips its reply is cut off by
// the request's overall deadline (shortened here to 3 s).

#include "Binary.h"
#include "HttpClient.h"
#include "LinkLogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace testsupport;

namespace {

constexpr int kPort = 8780;
constexpr unsigned int kShortDeadlineMs = 3000;

long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(SysHttpClientHostile, EveryReplyEndsRightAndInTime) {
    if (!CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    NetNs ns;
    TempDir dir;
    const std::string log = dir.Path() + "/hostile.log";
    const CmdResult started = ns.Exec("python3 " + std::string(TAV_TESTBED_DIR) + "/registry/hostile_http.py 127.0.0.1 " +
                                      std::to_string(kPort) + " > " + log + " 2>&1 & echo $!");
    const int server = std::atoi(started.output.c_str());
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("ready") != std::string::npos; }, 20000)) << ReadFile(log);

    const struct {
        const char* path;
        bool ok;             // the request succeeds
        int status;          // of the header handed back; 0: no header
        const char* body;    // nullptr: whatever arrived
        long long withinMs;  // it ends within this time
        const char* error;   // the error logged, if any
    } cases[] = {
        {"/ok", true, 200, "ok", 2000, nullptr},
        {"/continue", true, 200, "ok", 2000, nullptr},
        {"/no-content", true, 204, "", 2000, nullptr},
        {"/not-modified", true, 304, "", 2000, nullptr},
        {"/status-099", false, 0, "", 2000, "the status is not a number from 100 to 599"},
        {"/bare-lf", false, 0, "", 2000, "a header line ends in a bare LF"},
        {"/chunked-and-length", true, 200, "ok", 2000, nullptr},
        {"/drip", false, 200, nullptr, kShortDeadlineMs + 2000,
         "did not arrive within the request's deadline of 3000 ms"},
    };
    HttpClient::SetRequestDeadline(kShortDeadlineMs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        linktest::LinkLogCapture capture;
        bool ok = false;
        std::string header, body;
        long long took = 0;
        ns.RunOnThread([&] {
            HttpClient client("127.0.0.1", false, kPort);
            const auto start = std::chrono::steady_clock::now();
            Binary out;
            ok = client.HttpGet(out, c.path, header, true);
            took = MsSince(start);
            body.assign(reinterpret_cast<const char*>(out.GetData()) + Binary::kHeaderSize, out.GetDataSize());
        });
        EXPECT_EQ(ok, c.ok) << capture.All();
        EXPECT_EQ(HttpClient::GetStatus(header), c.status) << header;
        if (c.body != nullptr) {
            EXPECT_EQ(body, c.body);
        }
        EXPECT_LT(took, c.withinMs);
        if (c.error != nullptr) {
            EXPECT_EQ(capture.Count(Log::ERR, c.error), 1) << capture.All();
        }
        if (c.path == std::string("/drip")) {
            EXPECT_GE(took, static_cast<long long>(kShortDeadlineMs) - 100);
        }
    }
    HttpClient::SetRequestDeadline(0);
    ::kill(server, SIGKILL);
}
