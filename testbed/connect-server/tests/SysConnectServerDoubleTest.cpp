// The connect-server double seen from a device: openssl s_client in a device namespace reaches it
// in its service namespace over veth with an identity certificate, and is refused without one.
//
//   [device ns] 198.18.30.2 ---veth--- 198.18.30.1 [svc ns: connect-server double :443]

#include "RegistryDouble.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kSvcAddress = "198.18.30.1";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The double as a child process of this test, stopped by the destructor.
struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    std::string state = dir.Path() + "/state";
    NetNs svc;
    NetNs dev;
    Veth link{svc, kSvcAddress, dev, "198.18.30.2"};
    pid_t pid = -1;

    void Start() {
        MakePki(pki);
        fs::create_directories(state);
        const std::string run = std::string(TAV_TESTBED_DIR) + "/connect-server/run";
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl(run.c_str(), run.c_str(), "--pki", pki.c_str(), "--ns", svc.Name().c_str(), "--state",
                  state.c_str(), "--bin", TAV_CONNECT_DOUBLE, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0 || !WaitFor([&] { return fs::exists(state + "/ready") || waitpid(pid, nullptr, WNOHANG) != 0; },
                                60000) ||
            !fs::exists(state + "/ready"))
            throw std::runtime_error("the connect-server double did not start");
    }
    ~World() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};
World* gWorld = nullptr;
std::string gSetUpError;

class SysConnectServerDouble : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces())
            return;
        try {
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
        if (gWorld == nullptr)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
    }
    static std::string Pki(const std::string& f) { return gWorld->pki + "/" + f; }
    static std::string Log() { return ReadFile(gWorld->state + "/connections.jsonl"); }
    static int Lines() {
        const std::string l = Log();
        return static_cast<int>(std::count(l.begin(), l.end(), '\n'));
    }
    // s_client from the device namespace, sending one line; clientCert empty for none.
    static CmdResult Connect(const std::string& clientCert, const std::string& line) {
        std::string cmd = "printf '" + line + "\\n' | timeout 120 openssl s_client -connect " + kSvcAddress +
                          ":443 -CAfile " + Pki("platform-ca.pem") +
                          " -verify_return_error -verify_hostname connect.acme.tcom -no_ign_eof";
        if (!clientCert.empty())
            cmd += " -cert " + Pki(clientCert + ".pem") + " -key " + Pki(clientCert + ".key");
        return gWorld->dev.Exec(cmd);
    }
};

TEST_F(SysConnectServerDouble, AnIdentityReachesItAndWhatItSendsIsRecorded) {
    const CmdResult r = Connect("id-alice-laptop", "hello");
    EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
    EXPECT_TRUE(WaitFor([] { return Log().find(R"("event": "closed", "peer": "laptop.alice.acme.tcom")") !=
                                    std::string::npos; },
                        60000))
        << Log();
    const std::string log = Log();
    EXPECT_NE(log.find(R"("event": "connected", "peer": "laptop.alice.acme.tcom")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("length": 6, "hex": "68656c6c6f0a")"), std::string::npos) << log;  // "hello\n"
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = Lines();
        const CmdResult r = Connect(c.cert, "never");
        EXPECT_TRUE(WaitFor([&] { return Lines() > before; }, 60000));
        const std::string log = Log();
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_NE(last.find(R"("event": "refused")"), std::string::npos) << last;
        EXPECT_NE(last.find(c.reason), std::string::npos) << last;
        EXPECT_EQ(log.find("6e65766572"), std::string::npos) << "bytes of a refused client were read";
        EXPECT_EQ(r.output.find("hello"), std::string::npos);
    }
}

}  // namespace
