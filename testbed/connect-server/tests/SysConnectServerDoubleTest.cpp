// The connect-server double seen from a device with openssl s_client: in its service namespace
// over veth it takes a client with an identity certificate, decodes and records the message that
// client sends, and refuses clients without a certificate of the platform.
//
//   [device ns] 198.18.30.2 ---veth--- 198.18.30.1 [svc ns: connect-server double :443]

#include "ConnectServerDouble.h"
#include "RegistryDouble.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kSvcAddress = "198.18.30.1";

// The process has ended (gone, or a zombie nobody has reaped yet).
bool Gone(pid_t pid) {
    // The second field of this file is the program name in parentheses, which may itself contain
    // spaces or a closing parenthesis. The last one is therefore searched for, and the state
    // letter stands two characters after it: in "12 (a) b) Z 1" that is Z. When the process is
    // gone the file cannot be opened and the line stays empty.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// The order of the members matters: the path needs the folder, and the veth pair needs both
// namespaces. Destruction runs the other way, so the double is stopped before its network and its
// folder disappear.
struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    NetNs svc;
    NetNs dev;
    Veth link{svc, kSvcAddress, dev, "198.18.30.2"};
    std::unique_ptr<ConnectServerDouble> server;

    void Start() {
        MakePki(pki);
        server = std::make_unique<ConnectServerDouble>(pki, svc);
    }
};
World* gWorld = nullptr;
std::string gSetUpError;

class SysConnectServerDouble : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces()) return;
        try {
            // gWorld is set before Start runs, so when Start throws, the tests fail with the text
            // of the error instead of being skipped as they are without namespaces.
            gWorld = new World;
            gWorld->Start();
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
    }
    static std::string Pki(const std::string& f) { return gWorld->pki + "/" + f; }
    static std::string Log() { return gWorld->server->Connections(); }
    static int Lines() {
        const std::string l = Log();
        return static_cast<int>(std::count(l.begin(), l.end(), '\n'));
    }
    // s_client from the device namespace, sending the bytes of a file; clientCert empty for none.
    static CmdResult Connect(const std::string& clientCert, const std::string& bytesFile) {
        // The connection goes to a bare address, so the name expected in the server's certificate
        // is given separately. A certificate that fails the check ends s_client, and -no_ign_eof
        // makes it close the connection at the end of its input. The shell accepts a redirection
        // anywhere, so options added after it still reach openssl.
        std::string cmd = "timeout 120 openssl s_client -connect " + kSvcAddress + ":443 -CAfile " +
                          Pki("platform-ca.pem") +
                          " -verify_return_error -verify_hostname connect.acme.tcom -no_ign_eof < " + bytesFile;
        if (!clientCert.empty()) cmd += " -cert " + Pki(clientCert + ".pem") + " -key " + Pki(clientCert + ".key");
        return gWorld->dev.Exec(cmd);
    }
    static std::string WriteBytes(const std::string& name, const std::string& bytes) {
        const std::string path = gWorld->dir.Path() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Zero bytes are written like any others.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// The block is mostly zero bytes, so the string is built with its length, 4 + 2 + 2 + 4 + 8 + 8 +
// 4 = 32; without it the text would end after the first byte.
TEST_F(SysConnectServerDouble, AnIdentityReachesItAndWhatItSendsIsDecodedAndRecorded) {
    // A KeepAlive block, written by hand.
    const std::string block("\x20\x00\x00\x00"                   // block length 32
                            "\x00\x00"                           // flags
                            "\x0b\x00"                           // format version 11
                            "\x25\x00\x01\x0b"                   // type 37, version 1.11
                            "\x00\xf1\x53\x65\x00\x00\x00\x00"   // send time: seconds 1700000000
                            "\x40\xe2\x01\x00\x00\x00\x00\x00"   // microseconds 123456
                            "\x2a\x00\x00\x00",                  // value 42
                            32);
    const CmdResult r = Connect("id-alice-laptop", WriteBytes("keepalive", block));
    // The double is a process of its own and its records can lag behind the end of s_client, so
    // the test waits for "closed" before it examines the rest.
    EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
    EXPECT_TRUE(WaitFor([] { return Log().find(R"("event": "closed", "peer": "laptop.alice.acme.tcom")") !=
                                    std::string::npos; },
                        60000))
        << Log();
    const std::string log = Log();
    EXPECT_NE(log.find(R"("event": "connected", "peer": "laptop.alice.acme.tcom")"), std::string::npos) << log;
    const auto received = gWorld->server->Received(37, "laptop.alice.acme.tcom");
    // Fatal on a mismatch, because the checks after it index the first element.
    ASSERT_EQ(received.size(), 1u) << gWorld->server->Messages();
    EXPECT_NE(received[0].find(R"("name": "KeepAlive")"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find(R"("fields": {"mValue": 42})"), std::string::npos) << received[0];
    // The recorded hex covers the whole block with its header: 32 bytes, 64 digits.
    EXPECT_NE(received[0].find(R"("bytes": "2000000000000b002500010b00f153650000000040e20100000000002a000000")"),
              std::string::npos)
        << received[0];
}

TEST_F(SysConnectServerDouble, ItRefusesClientsWithoutACertificateOfThePlatform) {
    struct Case {
        const char* name;
        std::string cert;
        std::string reason;
    } cases[] = {
        {"no client certificate", "", "peer did not return a certificate"},
        {"issuer unknown to the platform", "unknown-issuer", "certificate verify failed"},
        {"expired identity", "expired", "certificate verify failed"},
    };
    // In hex "never" is 6e 65 76 65 72, the digits searched for at the end of each case to show
    // that nothing from the client was recorded.
    const std::string never = WriteBytes("never", "never\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are appended, so what follows this many lines came after the case began.
        const int before = Lines();
        // The client's own result is not used: under TLS 1.3 a client can finish its side of the
        // handshake before the server rejects its certificate. The double's record decides.
        Connect(c.cert, never);
        // The refusal of this connection, with its reason.
        auto refusal = [&] {
            const std::string log = Log();
            size_t at = 0;
            for (int i = 0; i < before && at != std::string::npos; ++i) at = log.find('\n', at) + 1;
            const std::string fresh = at == std::string::npos ? "" : log.substr(at);
            // A line without its newline may still be in the middle of being written; it counts as
            // absent, and the wait goes on.
            const size_t end = fresh.find('\n');
            return end == std::string::npos ? std::string() : fresh.substr(0, end);
        };
        EXPECT_TRUE(WaitFor([&] { return !refusal().empty(); }, 60000));
        const std::string line = refusal();
        EXPECT_NE(line.find(R"("event": "refused")"), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        const std::string log = Log();
        EXPECT_EQ(log.find("6e65766572"), std::string::npos) << "bytes of a refused client were read";
    }
}

TEST_F(SysConnectServerDouble, ItEndsAndLeavesNoStateWhenItsStarterIsKilled) {
    // A starter process that is killed outright: its double goes, and the state folder with it.
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    // Unflushed stdio buffers would be copied into the child and could be printed twice.
    fflush(nullptr);
    const pid_t starter = fork();
    if (starter == 0) {
        close(pipeFd[0]);
        try {
            // The suite's double already listens on 443 in this namespace, so this one takes 444.
            ConnectServerDouble d(gWorld->pki, gWorld->svc, 444);
            const std::string line = std::to_string(d.Pid()) + " " + d.StateDir() + "\n";
            if (write(pipeFd[1], line.data(), line.size()) < 0) _exit(2);
            // Keeps the starter alive until SIGKILL, which runs no destructors: the cleanup
            // checked here has to come from the double itself.
            pause();
        } catch (...) {
        }
        // Leaves without running the exit handlers and the remaining tests that the child
        // inherited from the test process.
        _exit(1);
    }
    // While the parent held a write end of its own, the read could not report an end of file if
    // the starter failed before writing.
    close(pipeFd[1]);
    char buf[512] = {0};
    const ssize_t n = read(pipeFd[0], buf, sizeof buf - 1);
    close(pipeFd[0]);
    ASSERT_GT(n, 0);
    pid_t pid = 0;
    char state[400] = {0};
    // The width 399 leaves room for the terminating zero in the 400-byte array. The path is read
    // up to the first blank.
    ASSERT_EQ(std::sscanf(buf, "%d %399s", &pid, state), 2);
    EXPECT_TRUE(fs::exists(state));
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
    // The double is the starter's child and not this process's, so waitpid cannot be used for it
    // and its state is polled through /proc.
    EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, 30000)) << "the double outlived its starter";
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(state); }, 30000)) << state;
}

}  // namespace
