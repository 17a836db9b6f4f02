// A reporting period sent to the connect-server double: the host hands the report, packed as
// PlatformMetrics, to a TLS client holding an identity certificate in a device namespace; the
// double records the bytes, which decode to the report.
//
//   [device ns] 198.18.31.2 ---veth--- 198.18.31.1 [svc ns: connect-server double :443]

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "BaseMessage.h"
#include "Binary.h"
#include "MetricsData.h"
#include "MetricsHost.h"
#include "MutexLocker.h"
#include "PlatformMetrics.h"
#include "ProtocolDecoders.h"
#include "RegistryDouble.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const std::string kSvcAddress = "198.18.31.1";
const std::string kIdentity = "laptop.alice.acme.tcom";

// Members are built in order and depend on it: pki and state need dir, and link needs both
// namespaces. The destructor's body runs before any member goes, so the double is stopped while
// its folders and namespaces still exist.
struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    std::string state = dir.Path() + "/state";
    NetNs svc;
    NetNs dev;
    Veth link{svc, kSvcAddress, dev, "198.18.31.2"};
    pid_t pid = -1;

    void Start() {
        MakePki(pki);
        fs::create_directories(state);
        const std::string run = std::string(TAV_TESTBED_DIR) + "/connect-server/run";
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            // The kernel sends the child SIGTERM when its parent dies, and the setting survives
            // execl, so a crashed test does not leave the double running.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl(run.c_str(), run.c_str(), "--pki", pki.c_str(), "--ns", svc.Name().c_str(), "--state",
                  state.c_str(), "--bin", TAV_CONNECT_DOUBLE, static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit skips the exit handlers and static destructors
            // copied from the test process.
            _exit(127);
        }
        // The wait ends on the ready file or on the child's exit, as waitpid with WNOHANG returns
        // 0 only while the child runs. An early exit thus also ends the wait, which is why ready
        // is checked once more.
        if (pid < 0 || !WaitFor([&] { return fs::exists(state + "/ready") || waitpid(pid, nullptr, WNOHANG) != 0; },
                                60000) ||
            !fs::exists(state + "/ready"))
            throw std::runtime_error("the connect-server double did not start");
    }
    ~World() {
        // Without a child pid stays -1, and kill(-1, SIGTERM) would signal every process the test
        // is allowed to signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Sends each report over TLS with the identity's certificate, as one packed block.
class LinkHost : public MetricsHost {
public:
    explicit LinkHost(World& world) : mWorld(world) {}
    std::set<SecureName> GetIdentityNames() override { return {SecureName(kIdentity)}; }
    bool PinIdentity(const SecureName&) override { return true; }
    void UnpinIdentity(const SecureName&) override {}
    void SendMetrics(const SecureName& name, const std::string& json) override {
        Binary b;
        PlatformMetrics(name, json).Pack(b);
        const std::string file = mWorld.dir.Path() + "/block";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl reads it. The size includes the header, so the test skips
        // kHeaderSize when it decodes.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.GetData()), static_cast<std::streamsize>(b.GetTotalSize()));
        const std::string pki = mWorld.pki + "/";
        // -quiet alone would keep the client open at the end of its input; -no_ign_eof undoes
        // that, so the connection closes once the file is sent. -nocommands stops bytes of the
        // block from being taken as command letters, and -verify_return_error ends the connection
        // if the server's certificate fails. timeout limits the run to 120 seconds.
        result = mWorld.dev.Exec("timeout 120 openssl s_client -connect " + kSvcAddress + ":443 -CAfile " + pki +
                                 "platform-ca.pem -verify_return_error -verify_hostname connect.acme.tcom -cert " +
                                 pki + "id-alice-laptop.pem -key " + pki +
                                 "id-alice-laptop.key -quiet -no_ign_eof -nocommands < " + file);
        ++sends;
    }
    std::vector<MetricsData::LinkFigures> GetActiveVpnLinks() override { return {}; }

    int sends = 0;
    CmdResult result;

private:
    World& mWorld;
};

// Every byte the double recorded, in order.
std::vector<unsigned char> RecordedBytes(const std::string& log) {
    std::vector<unsigned char> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> j(cJSON_Parse(line.c_str()), cJSON_Delete);
        const cJSON* event = cJSON_GetObjectItemCaseSensitive(j.get(), "event");
        if (!cJSON_IsString(event) || std::string(event->valuestring) != "bytes") continue;
        const std::string hex = cJSON_GetObjectItemCaseSensitive(j.get(), "hex")->valuestring;
        // Two digits make a byte: 0a1f gives 0x0a and 0x1f. An odd last digit is dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(SysMetricsReport, APeriodReachesTheConnectServerDouble) {
    if (!CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    World world;
    ASSERT_NO_THROW(world.Start());
    RegisterProtocolDecoders();
    LinkHost host(world);
    MetricsData::SetHost(&host);
    MetricsData::gMetricsReportingEnabled = true;
    {
        MutexLocker lock(&MetricsData::gMetricsMutex);
        MetricsData& m = MetricsData::gCurrentMetrics;
        MetricsData::IncrementMap(m.mCSSocketData.ConnectTime, 50);
        MetricsData::IncrementMap(m.mCSSocketData.ConnectTime, 5000);
        ++m.mCSSocketData.SocketLost;
        m.SendMetrics();
        // at() throws for a missing key, so the bucket must stay in the map and drop to 0.
        EXPECT_EQ(m.mCSSocketData.ConnectTime.at(100), 0u);  // a new period
        EXPECT_EQ(m.mCSSocketData.SocketLost, 0u);
    }
    // host is local to the test, so MetricsData must let go of it before it goes out of scope.
    MetricsData::SetHost(nullptr);
    MetricsData::gMetricsReportingEnabled = false;
    ASSERT_EQ(host.sends, 1);

    const std::string log = world.state + "/connections.jsonl";
    // The double writes its log in another process, so the test waits for the closed event before
    // it reads the bytes.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(R"("event": "closed")") != std::string::npos; }, 60000))
        << ReadFile(log) << host.result.output;
    EXPECT_NE(ReadFile(log).find(R"("event": "connected", "peer": "laptop.alice.acme.tcom")"), std::string::npos);
    const std::vector<unsigned char> bytes = RecordedBytes(ReadFile(log));
    // Guards the subtraction below, which is unsigned and would wrap to a huge length for a short
    // recording.
    ASSERT_GT(bytes.size(), Binary::kHeaderSize);
    Binary block(bytes.data() + Binary::kHeaderSize, static_cast<unsigned int>(bytes.size() - Binary::kHeaderSize));
    std::unique_ptr<BaseMessage> decoded(BaseMessage::CreateAndUnPack(block));
    auto* report = dynamic_cast<PlatformMetrics*>(decoded.get());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->senderCommonName, kIdentity);

    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(report->mMetrics.c_str()), cJSON_Delete);
    ASSERT_NE(root, nullptr);
    std::vector<std::string> members;
    for (const cJSON* c = root->child; c != nullptr; c = c->next) members.emplace_back(c->string);
    EXPECT_EQ(members, (std::vector<std::string>{"InfoData", "DnsData", "VpnData", "CSSocketData", "NetworkData"}));
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root.get(), "InfoData");
    // The trailing space is part of each key, and the lookup needs an exact match.
    for (const char* key : {"MetricsVersion ", "OSVersion ", "DeviceArch ", "AppVersion "})
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(info, key))) << key;
    const cJSON* cs = cJSON_GetObjectItemCaseSensitive(root.get(), "CSSocketData");
    const cJSON* values = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(cs, "ConnectTime"), "Values");
    // A sum over all buckets shows that the second value was counted nowhere, which a look at one
    // bucket could not.
    double total = 0;
    for (const cJSON* c = values->child; c != nullptr; c = c->next) total += c->valuedouble;
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(values, "100")->valuedouble, 1);  // 50 ms
    EXPECT_EQ(total, 1);                                                         // 5000 ms: no bucket
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cs, "SocketLost")->valuedouble, 1);
}

}  // namespace
