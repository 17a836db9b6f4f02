// The local web API of a running daemon, driven with curl as its clients drive it: the frame's
// checks, settings, log and audit commands, the log bundle, certificate details, a local service
// in the packet filter, the link status and disconnect, local CNAMEs through the daemon's DNS
// server, the socket restart, and EXIT.
//
// Two enrolled devices of one account on device hosts of their own (network, IPC, PID and mount
// namespaces, own HOME), logged in to the connect-server double in a third namespace:
//
//   [phone]  198.18.60.2 ---veth--- 198.18.60.1 [svc: connect-server double :443]
//   [laptop] 198.18.62.2 ---veth--- 198.18.62.1 [svc]   (svc forwards phone <-> laptop)
//
// On the laptop, python3 holds 127.0.0.1:17780 before the daemon starts, so its web API takes
// another port. The laptop keeps its daemon until the phone's checks are done.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BaseOsUtils.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "EnrolledDevice.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kLaptop = "laptop.alice.acme.tcom";

struct Device {
    std::string me, file, peer, gateway;
    const testsupport::NetNs* ns = nullptr;
    std::string dir;
    std::string Base() const { return dir + "/" + me; }
    std::string Home() const { return Base() + "/home"; }
    std::string Logs() const { return Home() + "/.tavoria/logs"; }
    std::string Log() const { return ReadFile(Logs() + "/TavoriaPlatform.log"); }
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A value of the daemon's settings file as it is now (the test's own settings store would answer
// what it read before the daemon wrote).
std::string Setting(const std::string& name) {
    const std::string text = ReadFile(std::string(std::getenv("HOME")) + "/.tavoria/HKCU_registry.ini");
    std::string value;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::erase(key, '"');
        std::erase(key, ' ');
        if (key != name) continue;
        value = line.substr(eq + 1);
        std::erase(value, '"');
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    }
    return value;
}

// The daemon's web API on this device host.
struct Api {
    std::string port, token;
    std::string Base() const { return "http://127.0.0.1:" + port; }
    // The body of a command's answer (query without "token").
    std::string Call(const std::string& query, bool withToken = true) const {
        return Shell("curl -sS --max-time 20 '" + Base() + "/tavoria?" + query + (withToken ? "&token=" + token : "") +
                     "'")
            .output;
    }
    // Status line and headers too.
    std::string Raw(const std::string& args) const { return Shell("curl -sS -i --max-time 20 " + args).output; }
};

std::string Dig(const std::string& name) { return Shell("dig +time=5 +tries=1 +short @127.0.0.1 " + name + " A").output; }

// A private VPN address: the device's enrolled block, or the blocks it chose again later (the
// addresses are checked again when the network layer wakes).
bool Private(const std::string& answer) { return answer.find("100.") != std::string::npos; }

// Looks the peer up until the daemon answers it with a private address.
bool LinkUp(const std::string& peer) {
    return WaitFor([&] { return Dig(peer).rfind("100.", 0) == 0; }, kWaitMs);
}

int HoldDefaultWebPort() {
    // 17780 is taken before the daemon starts: the web API moves to another port.
    SIDE_CHECK(Shell("(python3 -c 'import socket,time; s=socket.socket(); s.bind((\"127.0.0.1\", 17780)); "
                     "s.listen(); time.sleep(900)' >/dev/null 2>&1 &)")
                   .status == 0);
    SIDE_CHECK(WaitFor([] { return Has(Shell("ss -ltn").output, "127.0.0.1:17780"); }, 20000));
    return 0;
}

// One device from its enrolment to the end of its checks; 0 when they all held.
int RunDevice(const Device& d) {
    Touch(d.Base() + ".forked");
    struct Done {
        std::string flag;
        ~Done() { Touch(flag); }
    } done{d.Base() + ".done"};
    std::string error;
    std::filesystem::create_directories(d.Home());
    SIDE_CHECK(testbeddevice::MountInstallationFolders(d.ns->Name(), d.Base() + "/install", error));
    ::setenv("HOME", d.Home().c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (d.Base() + "/netservices.json").c_str(), 1);
    testbeddevice::Enrolment enrolment;
    enrolment.pkiDir = d.dir + "/pki";
    enrolment.file = d.file;
    enrolment.name = d.me;
    enrolment.connectServer = d.gateway;
    SIDE_CHECK(testbeddevice::Enrol(enrolment, error));
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");
    const bool laptop = d.me == kLaptop;
    if (laptop) SIDE_CHECK(HoldDefaultWebPort() == 0);

    struct Daemon {
        pid_t pid;
        ~Daemon() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            if (daemontest::WaitExit(pid, daemontest::kStopWaitMs) < 0) {
                ::kill(pid, SIGKILL);
                daemontest::WaitExit(pid, daemontest::kStopWaitMs);
            }
        }
    } daemon{daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout.log")};
    SIDE_CHECK(daemon.pid > 0);
    // While client services load, commands other than the status are held back.
    std::string notReady;
    if (!laptop) {
        SIDE_CHECK(WaitFor(
            [&] {
                const std::string port = Setting("WebPorts"), token = Setting("WebToken");
                if (token.size() != 32) return false;
                notReady = Api{port, token}.Call("m=getdevices");
                return !notReady.empty();
            },
            kWaitMs));
    }
    const std::string login = "pCSSocket::HandleClientConnectAck_CONNECTED called for [" + d.me + "]";
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()) && Count(d.Log(), login) >= 1; }, kWaitMs));
    SIDE_CHECK(WaitFor([] { return daemontest::Port53Bound(); }, kWaitMs));
    Api api{Setting("WebPorts"), Setting("WebToken")};
    api.port = api.port.substr(0, api.port.find(','));
    SIDE_CHECK(api.token.size() == 32);
    Touch(d.Base() + ".ready");
    if (laptop) {
        // The busy default port was replaced by another above 1024, saved first in "WebPorts".
        SIDE_CHECK(api.port != "17780" && std::stoi(api.port) > 1024);
        SIDE_CHECK(Has(api.Call("m=GETSYSTEMSTATUS"), "\"m\":\t\"SYSTEMSTATUSREPLY\""));
        SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".done"); }, 6 * kWaitMs));
        // Signing the device out of every account: the identity, its certificate and the cache go.
        SIDE_CHECK(Exists(d.Home() + "/.tavoria/cache"));
        SIDE_CHECK(Has(api.Call("m=DELETE_ALL_LOCAL_DEVICES"), "\"m\":\t\"DEVICESREPLY\""));
        SIDE_CHECK(Has(d.Log(), "Deleted device [identity: " + d.me + ", name: laptop]"));
        SIDE_CHECK(!Exists(d.Home() + "/.tavoria/cache"));
        SIDE_CHECK(Has(api.Call("m=GETDEVICES"), "INITIATEACTIVATENAME"));
        return 0;
    }
    SIDE_CHECK(api.port == "17780");
    SIDE_CHECK(Has(notReady, "{\"m\": \"NOTREADY\",\r\n") && Has(notReady, "\"mssg\": \"GETDEVICES\" }"));
    SIDE_CHECK(WaitFor([&] { return !Has(api.Call("m=GETACCOUNTS"), "NOTREADY"); }, kWaitMs));

    // --- The frame ---
    const std::string status = api.Call("m=GETSYSTEMSTATUS");
    SIDE_CHECK(Has(status, "\"m\":\t\"SYSTEMSTATUSREPLY\"") && Has(status, "\"connectServer\":\t\"GREEN\""));
    std::string upper = api.token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SIDE_CHECK(upper != api.token);
    const std::string noAccess = "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"No Access\"}\r\n";
    SIDE_CHECK(api.Call("m=GETSYSTEMSTATUS&token=" + upper, false) == noAccess);
    SIDE_CHECK(api.Call("m=GETSYSTEMSTATUS", false) == noAccess);
    SIDE_CHECK(Has(api.Call("x=1"), "\"m\": \"VALIDATION_ERROR\"") && Has(api.Call("x=1"), "m -  Required value not set"));
    SIDE_CHECK(Has(api.Call("m=getsystemstatus"), "\"error\": \"Message 'getsystemstatus' not supported\""));
    // Commands that once went without the token: refused like every other.
    SIDE_CHECK(api.Call("m=RESTART_PROXY", false) == noAccess);
    SIDE_CHECK(api.Call("m=SIGNUP&username=a&region=us-x", false) == noAccess);
    SIDE_CHECK(api.Call("m=CHANGEPASSWORD&name=" + std::string(kPhone), false) == noAccess);
    SIDE_CHECK(Has(api.Call("m=CHANGEPASSWORD&name=" + std::string(kPhone)), "\"success\":\tfalse"));

    // --- The identity certificate's details, as openssl reads the certificate ---
    const std::string x509 = Shell("openssl x509 -noout -dates -fingerprint -sha256 -in '" + d.dir + "/pki/" +
                                   d.file + ".pem'").output;
    const auto field = [&](const std::string& key) -> std::string {
        const size_t at = x509.find(key + "=");
        if (at == std::string::npos) return "(no " + key + ")";
        return x509.substr(at + key.size() + 1, x509.find('\n', at) - at - key.size() - 1);
    };
    std::string fingerprint = field("sha256 Fingerprint");
    std::erase(fingerprint, ':');
    for (char& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string cert = api.Call("m=GETCERTDETAILS&name=" + std::string(kPhone));
    if (!Has(cert, fingerprint)) std::fprintf(stderr, "%s\n%s\n", x509.c_str(), cert.c_str());
    SIDE_CHECK(Has(cert, "\"expires\":\t\"" + field("notAfter") + "\""));
    SIDE_CHECK(Has(cert, "\"issued\":\t\"" + field("notBefore") + "\""));
    SIDE_CHECK(Has(cert, "\"fingerprint\":\t\"" + fingerprint + "\"") && fingerprint.size() == 64);
    SIDE_CHECK(Has(api.Call("m=GETCERTDETAILS&name=nobody.alice.acme.tcom"), "\"email\":\t\"\"\n}"));

    // --- A local service: its port lists in the reply and its forwards in the packet filter ---
    const std::string service = api.Call(
        "m=SETLOCALSERVICE&serviceName=web&tcpMappedPortList=8000:8010,9000&tcpTargetPortList=80:90,443"
        "&targetIp=198.18.60.1&sdn=" + std::string(kPhone));
    if (!Has(service, "\"mappedTcpPorts\":\t\"8000:8010,9000\"")) std::fprintf(stderr, "%s\n", service.c_str());
    SIDE_CHECK(Has(service, "\"m\":\t\"LOCALSERVICESREPLY\"") && Has(service, "\"error\":\t\"\""));
    SIDE_CHECK(Has(service, "\"mappedTcpPorts\":\t\"8000:8010,9000\"") &&
               Has(service, "\"targetTcpPorts\":\t\"80:90,443\""));
    std::string rules;
    SIDE_CHECK(WaitFor(
        [&] {
            rules = Shell("nft list ruleset").output;
            return Has(rules, "tcp dport 9000 dnat to 198.18.60.1:443");
        },
        20000));
    // A range is forwarded port by port onto the target range.
    SIDE_CHECK(Has(rules, "tcp dport 8000 dnat to 198.18.60.1:80") && Has(rules, "tcp dport 8010 dnat to 198.18.60.1:90"));
    SIDE_CHECK(Has(api.Call("m=SETLOCALSERVICE&serviceName=web&targetIp=198.18.60.1&sdn=" + std::string(kPhone)),
                   "CheckOr: Required value missing"));
    const std::string access = "&serviceName=web&sdn=" + std::string(kPhone) + "&domain=";
    SIDE_CHECK(Has(api.Call("m=ADDLOCALSERVICEACCESS" + access + "acme.tcom"), "\"allowedDomains\":\t[\"*.acme.tcom\"]"));
    SIDE_CHECK(Has(api.Call("m=REMOVELOCALSERVICEACCESS" + access + "acme.tcom"), "\"allowedDomains\":\t[]"));
    SIDE_CHECK(Has(api.Call("m=ADDLOCALSERVICEACCESS&serviceName=none&domain=x&sdn=" + std::string(kPhone)),
                   "Error making changes to Gateway Service."));
    SIDE_CHECK(Has(api.Call("m=REMOVELOCALSERVICE&serviceName=web&sdn=" + std::string(kPhone)), "\"localServices\":\t[]"));
    SIDE_CHECK(WaitFor([&] { return !Has(Shell("nft list ruleset").output, "tcp dport 9000 dnat"); }, 20000));
    const std::string preflight =
        api.Raw("-X OPTIONS -H 'Access-Control-Request-Headers: content-type,x-custom' '" + api.Base() + "/tavoria'");
    SIDE_CHECK(Has(preflight, "Access-Control-Allow-Headers: content-type,x-custom\r\n"));

    // --- Links: status, local CNAMEs through the DNS server, disconnect ---
    const std::string noVpns = "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"No active VPNS\"}\r\n";
    SIDE_CHECK(api.Call("m=GETDEVICESTATUS&account=*") == noVpns);
    if (!LinkUp(kLaptop)) std::fprintf(stderr, "%s\n", Shell("tail -n 150 '" + d.Logs() + "/TavoriaPlatform.log'").output.c_str());
    SIDE_CHECK(LinkUp(kLaptop));
    std::string devices;
    SIDE_CHECK(WaitFor(
        [&] {
            devices = api.Call("m=GETDEVICESTATUS&account=*");
            return devices.rfind("[{", 0) == 0;
        },
        20000));
    SIDE_CHECK(Has(devices, "\"name\":\t\"" + std::string(kLaptop) + "\"") && devices.back() == ']');
    SIDE_CHECK(Has(api.Call("m=ADDCNAME&cname=files.example.test&target=alice.acme.tcom"), "Invalid target"));
    SIDE_CHECK(Has(api.Call("m=ADDCNAME&cname=files.example.test&target=" + std::string(kLaptop)),
                   "\"cname\":\t\"files.example.test\""));
    SIDE_CHECK(WaitFor([&] { return Private(Dig("files.example.test")); }, 20000));
    SIDE_CHECK(Has(api.Call("m=DELETECNAME&cname=files.example.test"), "\"localCNames\":\t[]"));
    SIDE_CHECK(WaitFor([&] { return !Private(Dig("files.example.test")); }, 20000));
    SIDE_CHECK(Has(api.Call("m=ADDCNAME&cname=kept.example.test&target=" + std::string(kLaptop)), "kept.example.test"));
    SIDE_CHECK(Has(api.Call("m=DEVICEACTION&action=DISCONNECT&peerSdn=" + std::string(kLaptop)), "DEVICESREPLY"));
    SIDE_CHECK(WaitFor([&] { return api.Call("m=GETDEVICESTATUS&account=*") == noVpns; }, 20000));

    // --- Settings and logging commands ---
    const std::string ini = api.Call("m=SETINIVAL&subKey=Software%5CTest&valueName=Color&value=bl%0D%0Aue");
    SIDE_CHECK(Has(ini, "\"value\":\t\"blue\""));
    SIDE_CHECK(Has(api.Call("m=GETINIVAL&subKey=Software%255CTest&valueName=Color"), "\"value\":\t\"blue\""));
    struct {
        std::string query, expected;
    } commands[] = {
        {"m=LOGLEVEL&level=DEBUG1&usecs=1", "\"newLevel\": \"DEBUG1\",\r\n \"usecs\": \"true\""},
        {"m=LOGLEVEL", "\"oldLevel\": \"DEBUG1\",\r\n \"newLevel\": \"DEBUG1\""},
        {"m=LOGLEVEL&level=debug1&usecs=0", "\"newLevel\": \"NONE\",\r\n \"usecs\": \"false\""},
        {"m=LOGLEVEL&level=INFO", "\"newLevel\": \"INFO\""},
        {"m=ENABLEMESSAGELOG&groupId=10&state=2", "\"name\":\t\"GroupDns\",\n\t\t\t\"id\":\t10,\n\t\t\t\"state\":\t2"},
        {"m=ENABLEMESSAGELOG&groupId=12", "groupId - Value not between min and max"},
        {"m=AUDIT&cmd=add", "AUDIT add requries either category or categories parameters"},
        {"m=AUDIT&cmd=ENABLE", "AUDIT Command (ENABLE) not recognized"},
        {"m=AUDIT&cmd=enable", "\"AuditEnabled\":\t\"true\""},
        {"m=SETUPDATECHANNELSTRING&channel=%20beta%20one%20", "\"channel\": \"beta%20one\""},
        {"m=GETUPDATECHANNELSTRING", "\"channel\": \"beta%20one\""},
        {"m=GETAPPSTATE", "\"hasNetworkConnnection\""},
        {"m=GETACCOUNTS", "\"activeAccount\":\t\"" + std::string(kPhone) + "\""},
        {"m=LOGMESSAGE&tag=ui&msg=one%0Dline%0Atwo", ""},
    };
    for (const auto& c : commands) {
        const std::string answer = api.Call(c.query);
        if (!Has(answer, c.expected)) std::fprintf(stderr, "%s -> %s\n", c.query.c_str(), answer.c_str());
        SIDE_CHECK(Has(answer, c.expected));
    }
    SIDE_CHECK(WaitFor([&] { return Has(d.Log(), "[ui] onelinetwo"); }, 5000));
    SIDE_CHECK(Setting("GroupDns") == "print");

    // --- The log bundle: only the logs and the settings copy, the token masked, no link followed ---
    SIDE_CHECK(Shell("ln -s " + d.Home() + "/.tavoria/HKCU_registry.ini '" + d.Logs() + "/planted.log'").status == 0);
    const std::string zip = d.Base() + "/bundle.zip";
    SIDE_CHECK(Shell("curl -sS --max-time 30 -o '" + zip + "' -w '%{http_code} %{content_type}' '" + api.Base() +
                     "/logfiles/x?download=1&token=" + api.token + "'")
                   .output == "200 application/zip");
    const std::string listing =
        Shell("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
              "print(sorted(z.namelist())); print(z.read(\"HKCU_registry.ini\").decode())' '" + zip + "'")
            .output;
    SIDE_CHECK(Has(listing, "'TavoriaPlatform.log'") && Has(listing, "'HKCU_registry.ini'"));
    SIDE_CHECK(!Has(listing, "planted.log") && !Has(listing, api.token) && Has(listing, "WebToken"));
    SIDE_CHECK(Has(listing, "****"));
    SIDE_CHECK(Has(Shell("curl -sS -o /dev/null -w '%{http_code}' '" + api.Base() + "/logfiles/x?token=x'").output, "500"));
    SIDE_CHECK(Has(api.Raw("'" + api.Base() + "/logfiles/?token=" + api.token + "'"), d.Logs() + "/TavoriaLogs.zip"));
    // Revealed: moved to Downloads under a time-stamped name, answered without a body.
    const std::string revealed = api.Raw("'" + api.Base() + "/logfiles/?reveal=1&token=" + api.token + "'");
    SIDE_CHECK(revealed == "HTTP/1.1 200 OK\r\n\r\n");
    SIDE_CHECK(!Exists(d.Logs() + "/TavoriaLogs.zip"));
    SIDE_CHECK(Has(Shell("ls '" + d.Home() + "/Downloads'").output, "TavoriaLogs_"));

    // --- Socket restart: the sleep and wake sequences run; the login and the links come back ---
    // Logins are counted from here: the connect-server link may also have been formed again on
    // its own before (a busy machine misses a keep-alive).
    const size_t loginsBeforeRestart = Count(d.Log(), login);
    SIDE_CHECK(Has(api.Call("m=RESTARTSOCKETS"), "SOCKETS NOT RESTARTED"));
    SIDE_CHECK(Has(api.Call("m=RESTARTSOCKETS&checkSocket=1"), "RESTARTING SOCKETS"));
    SIDE_CHECK(WaitFor([&] { return Has(d.Log(), "Listeners have resumed."); }, 30000));
    SIDE_CHECK(Has(d.Log(), "All threads have paused, sleep completed."));
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) > loginsBeforeRestart; }, kWaitMs));
    SIDE_CHECK(LinkUp(kLaptop));
    SIDE_CHECK(WaitFor([&] { return Private(Dig("kept.example.test")); }, 20000));

    // --- EXIT: refused without the token; with it the daemon stops as on SIGINT ---
    SIDE_CHECK(api.Call("m=EXIT&token=0", false) == noAccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    SIDE_CHECK(daemontest::WaitExit(daemon.pid, 0) < 0);
    SIDE_CHECK(api.Call("m=EXIT") == "");
    SIDE_CHECK(daemontest::WaitExit(daemon.pid, daemontest::kStopWaitMs) == 0);
    daemon.pid = 0;
    SIDE_CHECK(Has(d.Log(), "Sorvane received signal: SIGINT"));

    // --- A new start: a new token, and the local CNAME is still answered ---
    const size_t loginsBeforeStart = Count(d.Log(), login);
    Daemon again{daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout2.log")};
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) > loginsBeforeStart; }, kWaitMs));
    SIDE_CHECK(Setting("WebToken") != api.token);
    SIDE_CHECK(WaitFor([&] { return Private(Dig("kept.example.test")); }, kWaitMs));

    // --- Deleting this device: the connect server is told and the identity is revoked ---
    // The local name can answer before the new start has loaded its identities (the link may
    // come up at once), and until then every command but the status is held back.
    const Api next{Setting("WebPorts").substr(0, Setting("WebPorts").find(',')), Setting("WebToken")};
    SIDE_CHECK(WaitFor([&] { return !Has(next.Call("m=GETACCOUNTS"), "NOTREADY"); }, kWaitMs));
    const std::string deleted = next.Call("m=DEVICEACTION&action=DELETE&sdn=" + std::string(kPhone));
    if (!Has(deleted, "DEVICESREPLY")) std::fprintf(stderr, "DEVICEACTION DELETE -> %s\n", deleted.c_str());
    SIDE_CHECK(Has(deleted, "DEVICESREPLY"));
    SIDE_CHECK(Has(d.Log(), "Deleted device [account: alice.acme.tcom, device: phone]"));
    SIDE_CHECK(Has(next.Call("m=GETDEVICES"), "INITIATEACTIVATENAME"));
    return 0;
}

class SysWebApiDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v curl && command -v nft && command -v python3").status != 0)
            GTEST_SKIP() << "needs dig, curl, nft and python3";
    }
};

TEST_F(SysWebApiDaemon, ClientsDriveTheDaemonThroughItsWebApi) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs phoneNs("nameserver 198.18.60.1\n");
    testsupport::NetNs laptopNs("nameserver 198.18.62.1\n");
    testsupport::Veth phoneVeth(svc, "198.18.60.1", phoneNs, "198.18.60.2");
    testsupport::Veth laptopVeth(svc, "198.18.62.1", laptopNs, "198.18.62.2");
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::MustShell("ip -n " + phoneNs.Name() + " route add default via 198.18.60.1");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.62.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    Device phone{kPhone, "id-alice-phone", kLaptop, "198.18.60.1", &phoneNs, dir.Path()};
    Device laptop{kLaptop, "id-alice-laptop", kPhone, "198.18.62.1", &laptopNs, dir.Path()};
    int phoneResult = -1, laptopResult = -1;
    std::thread laptopThread([&] { laptopResult = laptopNs.ForkIn([&] { return RunDevice(laptop); }, true, true); });
    WaitFor([&] { return Exists(laptop.Base() + ".forked"); }, kWaitMs);
    std::thread phoneThread([&] { phoneResult = phoneNs.ForkIn([&] { return RunDevice(phone); }, true, true); });
    phoneThread.join();
    laptopThread.join();
    const auto report = [&](const Device& d) {
        return "--- " + d.me + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("tail -n 200 '" + d.Logs() + "/TavoriaPlatform.log'").output;
    };
    EXPECT_EQ(phoneResult, 0) << report(phone);
    EXPECT_EQ(laptopResult, 0) << report(laptop);
}

}  // namespace
