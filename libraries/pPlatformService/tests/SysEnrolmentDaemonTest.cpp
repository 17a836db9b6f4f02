// An enrolled daemon gains, keeps and loses identities against the connect-server and registry
// doubles: the connect server's cache answer lists a user of the account that the device does not
// hold yet, and the daemon enrols laptop.bob under its own device label through the registry
// (signing in with laptop.alice), installs the certificate and takes the new identity into
// service on the account's connect-server socket; a second
// answer starts nothing; the device id of the organisation reaches the registry with the
// enrolment and the metadata upload and stays in the settings over restarts; the two identities
// of the account cause one metadata upload at the next start; a restart after
// "LastSeenMaxDays" removes every identity with its certificate.
//
//   [laptop] 198.18.68.2 ---veth--- 198.18.68.1 [svc: connect-server double :443]
//            198.18.69.2 ---veth--- 198.18.69.1 [reg: registry double :443]
//
// The device host has its own network, IPC, PID and mount namespaces, its own HOME and its own
// installation folders (key store, trust file).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "EnrolledDevice.h"
#include "HttpClient.h"
#include "RegistryDouble.h"
#include "TestSupport.h"
#include "UpdateClientCacheAck.h"
#include "mtype.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 60000;
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";
constexpr const char* kConnect = "connect.acme.tcom";
constexpr const char* kRegistryAddress = "198.18.69.1";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<unsigned char> Payload(const BaseMessage& message) {
    Binary packed;
    message.Pack(packed);
    return {packed.GetData() + Binary::kHeaderSize, packed.GetData() + packed.GetTotalSize()};
}

// The connect server's cache answer naming the account's users.
std::vector<unsigned char> CacheAck() {
    UpdateClientCacheAck ack;
    ack.senderCommonName = kConnect;
    ack.mAccounts = {DomainName("alice.acme.tcom"), DomainName("bob.acme.tcom")};
    ack.mCacheIdentity = kLaptop;
    return Payload(ack);
}

// A form field of a logged request body ("a=b&c=d"), URL-decoded enough for device ids.
std::string FormField(const std::string& body, const std::string& key) {
    const std::string marker = key + "=";
    size_t at = body.rfind(marker, 0) == 0 ? 0 : body.find("&" + marker);
    if (at == std::string::npos) return "";
    at = body.find('=', at) + 1;
    return body.substr(at, body.find('&', at) - at);
}

// Each logged request of a route: (path, body).
std::vector<std::pair<std::string, std::string>> OfRoute(const std::string& log, const std::string& route) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? log.size() : end + 1;
        cJSON* json = cJSON_Parse(line.c_str());
        if (json == nullptr) continue;
        auto text = [&](const char* key) {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
            return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
        };
        if (text("route") == route) out.emplace_back(text("path"), text("body"));
        cJSON_Delete(json);
    }
    return out;
}

// Whether a certificate of the name lies in the device's certificate stores.
bool HoldsCertificate(const std::string& home, const std::string& name) {
    const std::string subjects =
        Shell("find '" + home + "/.tavoria/certs' -type f -exec openssl x509 -noout -subject -nameopt RFC2253 -in {} "
              "\\; 2>/dev/null")
            .output;
    return subjects.find("CN=" + name) != std::string::npos;
}

struct Device {
    std::string dir;
    const testsupport::NetNs* ns = nullptr;
    std::string Base() const { return dir + "/laptop"; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
    std::string Settings() const { return ReadFile(Home() + "/.tavoria/HKCU_registry.ini"); }
};

struct Daemon {
    pid_t pid = 0;
    void Stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (daemontest::WaitExit(pid, daemontest::kStopWaitMs) < 0) {
            ::kill(pid, SIGKILL);
            daemontest::WaitExit(pid, daemontest::kStopWaitMs);
        }
        pid = 0;
    }
    ~Daemon() { Stop(); }
};

// The "DeviceId" entry of the organisation in the settings file ("org1:XXXXX-XXXXX-XXXXX").
std::string StoredDeviceId(const Device& d) {
    const std::string settings = d.Settings();
    const size_t at = settings.find("org1:");
    return at == std::string::npos ? "" : settings.substr(at + 5, 17);
}

int RunDevice(const Device& d, const testsupport::ConnectServerDouble& server,
              const testsupport::RegistryDouble& registry) {
    std::string error;
    fs::create_directories(d.Home());
    if (!testbeddevice::MountInstallationFolders(d.ns->Name(), d.Base() + "/install", error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("HOME", d.Home().c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (d.Base() + "/netservices.json").c_str(), 1);
    testbeddevice::Enrolment enrolment;
    enrolment.pkiDir = d.dir + "/pki";
    enrolment.file = "id-alice-laptop";
    enrolment.name = kLaptop;
    enrolment.connectServer = "198.18.68.1";
    if (!testbeddevice::Enrol(enrolment, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    // METRICS: the metadata task's lines too.
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "METRICS");
    testsupport::PointAtRegistryDouble(enrolment.pkiDir, kRegistryAddress, "registry.tavoria.test");

    Daemon daemon{daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout.log")};
    SIDE_CHECK(daemon.pid > 0);
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()); }, kWaitMs));
    const std::string login = std::string("pCSSocket::HandleClientConnectAck_CONNECTED called for [") + kLaptop + "]";
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) >= 1; }, kWaitMs));
    // The start writes the public web roots as the HTTP client's CA file; the registry double's
    // web CA takes their place for the rest of the run.
    fs::copy_file(enrolment.pkiDir + "/webca.pem", HttpClient::GetCAFilePath(), fs::copy_options::overwrite_existing);

    // a. The cache answer lists bob.acme.tcom: the device enrols laptop.bob, signing in as
    // laptop.alice, and the new identity logs in to the connect server.
    const std::string answered = "pCSSocket::HandleUpdateClientCacheAck called for";
    SIDE_CHECK(server.Push(CacheAck(), "UpdateClientCacheAck", kLaptop) == "ok");
    // The certificate is issued to the account that signed in: laptop.bob joins the account's
    // connected socket, which asks the connect server for its caches.
    auto askedForBob = [&] {
        for (const std::string& line : server.Received(mtype::UpdateClientCache))
            if (line.find(kBob) != std::string::npos) return true;
        return false;
    };
    SIDE_CHECK(WaitFor(askedForBob, kWaitMs));
    SIDE_CHECK(server.Received(mtype::ClientConnect).size() == 1);
    SIDE_CHECK(d.Log().find("pClientServices::CheckAvailableIdentities name [bob.acme.tcom] - Needs to be activated") !=
               std::string::npos);
    SIDE_CHECK(Count(d.Log(), "Needs to be activated") == 1);
    SIDE_CHECK(registry.Count("authenticate/sdn") == 1);
    const auto signIns = OfRoute(registry.Requests(), "authenticate/sdn");
    SIDE_CHECK(signIns.size() == 1 && signIns[0].second.find("laptop.alice.acme.tcom") != std::string::npos);
    const auto signs = OfRoute(registry.Requests(), "sign");
    SIDE_CHECK(signs.size() == 1);
    const std::string deviceId = signs.empty() ? "" : FormField(signs[0].second, "deviceId");
    std::fprintf(stderr, "device id of the enrolment: %s\n", deviceId.c_str());
    SIDE_CHECK(deviceId.size() == 17);
    SIDE_CHECK(StoredDeviceId(d) == deviceId);
    SIDE_CHECK(Count(d.Settings(), kBob) >= 1);  // "SecureNames"
    SIDE_CHECK(HoldsCertificate(d.Home(), kBob));

    // b. An answer that names only users held already starts nothing.
    const size_t answers = Count(d.Log(), answered);
    SIDE_CHECK(server.Push(CacheAck(), "UpdateClientCacheAck", kLaptop) == "ok");
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), answered) > answers; }, kWaitMs));
    SIDE_CHECK(Count(d.Log(), "Needs to be activated") == 1);
    SIDE_CHECK(registry.Count("authenticate/sdn") == 1);

    // The start's own metadata upload comes some seconds after the start: a stop while it is on
    // its way would leave the registry to log it after the count below.
    const std::string uploaded = "DeviceMetadata [alice.acme.tcom][org1][" + deviceId + "] Success!";
    SIDE_CHECK(WaitFor([&] { return d.Log().find(uploaded) != std::string::npos; }, kWaitMs));
    daemon.Stop();

    // c. A restart loads both identities of the account; the start's metadata task sends once for
    // the account, with the device id of the enrolment, kept in the settings.
    const size_t logBefore = d.Log().size();
    const size_t uploadsBefore = OfRoute(registry.Requests(), "devices/metadata").size();
    daemon.pid = daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout2.log");
    SIDE_CHECK(daemon.pid > 0);
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "[ *********** Running Tavoria Platform *********** ]") >= 2; },
                       kWaitMs));
    fs::copy_file(enrolment.pkiDir + "/webca.pem", HttpClient::GetCAFilePath(), fs::copy_options::overwrite_existing);
    const std::string sent = "pClientServices::AsyncCollectAndSendMetadata - Calling CollectAndSendDeviceMetadata()";
    SIDE_CHECK(WaitFor([&] { return d.Log().find(sent, logBefore) != std::string::npos; }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return OfRoute(registry.Requests(), "devices/metadata").size() > uploadsBefore; },
                       kWaitMs));
    ::usleep(2000 * 1000);  // a second upload of the same pass would follow at once
    const std::string second = d.Log().substr(logBefore);
    SIDE_CHECK(second.find("Personal certs: 2") != std::string::npos);
    SIDE_CHECK(Count(second, "CollectAndSendDeviceMetadata - Sending meta data to [us] registrar for") == 1);
    const auto again = OfRoute(registry.Requests(), "devices/metadata");
    SIDE_CHECK(again.size() == uploadsBefore + 1);
    SIDE_CHECK(again.back().first.find("/devices/" + deviceId + "/metadata") != std::string::npos);
    daemon.Stop();

    // d. Unseen for longer than "LastSeenMaxDays": the restart removes both identities and their
    // certificates; the device id stays.
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "LastSeenMaxDays", 30);
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "LastSeenTimestamp",
                                  static_cast<unsigned int>(::time(nullptr) - 40LL * 86400));
    daemon.pid = daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout3.log");
    SIDE_CHECK(daemon.pid > 0);
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "Revoking laptop.bob.acme.tcom and removing identity.") >= 1; },
                       kWaitMs));
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "Revoking laptop.alice.acme.tcom and removing identity.") >= 1; },
                       kWaitMs));
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), "[ *********** Running Tavoria Platform *********** ]") >= 3; },
                       kWaitMs));
    daemon.Stop();
    SIDE_CHECK(!HoldsCertificate(d.Home(), kBob));
    SIDE_CHECK(!HoldsCertificate(d.Home(), kLaptop));
    SIDE_CHECK(StoredDeviceId(d) == deviceId);
    return 0;
}

class SysEnrolmentDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    }
};

TEST_F(SysEnrolmentDaemon, EnrolsTheAccountsMissingUserKeepsItsDeviceIdAndForgetsUnseenIdentities) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs reg;
    testsupport::NetNs laptopNs("nameserver 198.18.68.1\n");
    testsupport::Veth veth(svc, "198.18.68.1", laptopNs, "198.18.68.2");
    testsupport::Veth regVeth(reg, kRegistryAddress, laptopNs, "198.18.69.2");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.68.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);
    testsupport::RegistryDouble registry(dir.Path() + "/pki", reg);
    // laptop.bob may be enrolled by alice's account (the account the device signs in to).
    registry.SetControl(R"({"users": {"alice": {"password": "alice-pass", "orgShortName": "acme", "orgId": 4711,
        "next": 0, "email": "alice@acme.tcom", "firstName": "Alice", "lastName": "Archer",
        "identities": ["laptop.alice.acme.tcom", "laptop.bob.acme.tcom"]}}})");

    Device laptop{dir.Path(), &laptopNs};
    const int result = laptopNs.ForkIn([&] { return RunDevice(laptop, server, registry); }, true, true);
    EXPECT_EQ(result, 0) << "--- stdout\n"
                         << ReadFile(laptop.Base() + "/stdout.log") << "\n--- log (tail)\n"
                         << Shell("grep -E 'CacheAck|Activat|SIGNATURE|Registry|Revok|Metadata|Unconnected' '" +
                                  laptop.Home() + "/.tavoria/logs/TavoriaPlatform.log' | tail -n 150")
                                .output
                         << "\n--- the registry\n"
                         << registry.Requests();
}

}  // namespace
