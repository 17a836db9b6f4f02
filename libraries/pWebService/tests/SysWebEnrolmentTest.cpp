// The enrolment commands of a running daemon's web API against the registry double, driven with
// curl: the user look-up, a login that needs a second factor, a login of a user the device already
// holds, a sign-up nobody asked for, the token check of SIGNUP, and a forced certificate renewal.
//
//   [phone] 198.18.96.2 ---veth--- 198.18.96.1 [svc: connect-server double :443]
//           198.18.97.2 ---veth--- 198.18.97.1 [reg: registry double :443]

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BaseOsUtils.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "EnrolledDevice.h"
#include "HttpClient.h"
#include "RegistryDouble.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

// Limit for each of the two waits on the daemon: its log showing it running, and the web API no
// longer answering NOTREADY.
constexpr int kWaitMs = 60000;
constexpr const char* kPhone = "phone.alice.acme.tcom";
// Used on both sides of the run: the test puts the registry double's end of the link on this
// address, and RunDevice points the device at it.
constexpr const char* kRegistryAddress = "198.18.97.1";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A value of the daemon's settings file as it is now.
std::string Setting(const std::string& home, const std::string& name) {
    const std::string text = ReadFile(home + "/.tavoria/HKCU_registry.ini");
    // A name that does not occur gives an empty string, the same as an empty value, so callers
    // have to check what they get.
    const size_t at = text.find(name + "=");
    if (at == std::string::npos) return "";
    // For "WebPorts=17780\r\n" at position 0 the newline is at 15, so the length is 15 - 0 - 8 - 1
    // = 6: "17780\r", whose carriage return goes below. On a last line without a newline the
    // length comes out huge and substr stops at the end of the text.
    std::string value = text.substr(at + name.size() + 1, text.find('\n', at) - at - name.size() - 1);
    std::erase(value, '"');
    std::erase(value, '\r');
    // A list gives its first entry: "17780,17781" becomes "17780". Without a comma the whole value
    // is returned.
    return value.substr(0, value.find(','));
}

// The device's side of the test, run through ForkIn in the phone's namespace. HOME and the state
// path are set before the enrolment and the daemon's start, so that both work on the same folders
// under dir/phone. The test expects the 0 of the last line.
int RunDevice(const std::string& dir, const testsupport::NetNs& ns, const testsupport::RegistryDouble& registry) {
    const std::string base = dir + "/phone", home = base + "/home";
    std::string error;
    std::filesystem::create_directories(home);
    SIDE_CHECK(testbeddevice::MountInstallationFolders(ns.Name(), base + "/install", error));
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (base + "/netservices.json").c_str(), 1);
    testbeddevice::Enrolment enrolment;
    enrolment.pkiDir = dir + "/pki";
    enrolment.file = "id-alice-phone";
    enrolment.name = kPhone;
    enrolment.connectServer = "198.18.96.1";
    SIDE_CHECK(testbeddevice::Enrol(enrolment, error));
    // This setting and the registry's address are written before the daemon is spawned, so they
    // are already in place when it starts.
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    testsupport::PointAtRegistryDouble(enrolment.pkiDir, kRegistryAddress, "registry.tavoria.test");

    // Stops the daemon on every return from RunDevice, an early one included. A pid of 0 or less
    // must not reach kill(), where it would mean a whole process group or every process that may
    // be signalled.
    struct Daemon {
        pid_t pid;
        ~Daemon() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            // A daemon that has not ended in time after SIGTERM is killed, and the second wait
            // collects it.
            if (daemontest::WaitExit(pid, daemontest::kStopWaitMs) < 0) {
                ::kill(pid, SIGKILL);
                daemontest::WaitExit(pid, daemontest::kStopWaitMs);
            }
        }
    } daemon{daemontest::Spawn({daemontest::Daemon(), "-b"}, base + "/stdout.log")};
    SIDE_CHECK(daemon.pid > 0);
    const std::string log = home + "/.tavoria/logs/TavoriaPlatform.log";
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(ReadFile(log)); }, kWaitMs));
    // The start writes the public web roots as the HTTP client's CA file; the registry double's
    // web CA takes their place for the rest of the run.
    std::filesystem::copy_file(enrolment.pkiDir + "/webca.pem", HttpClient::GetCAFilePath(),
                               std::filesystem::copy_options::overwrite_existing);
    // Read after the log shows the daemon running, because nothing in this function writes these
    // two values itself.
    const std::string port = Setting(home, "WebPorts"), token = Setting(home, "WebToken");
    SIDE_CHECK(token.size() == 32);
    // The query goes into the URL as it stands, so it must need no URL encoding and hold no single
    // quote. The quotes around the URL keep the shell from taking each & as its own.
    const auto call = [&](const std::string& query, bool withToken = true) {
        return Shell("curl -sS --max-time 30 'http://127.0.0.1:" + port + "/tavoria?" + query +
                     (withToken ? "&token=" + token : "") + "'")
            .output;
    };
    // The daemon can be running while the look-up is still NOTREADY, so the cases below have to
    // wait for this as well.
    SIDE_CHECK(WaitFor([&] { return !Has(call("m=USERLOOKUP&username=alice&locator=us-acme"), "NOTREADY"); }, kWaitMs));

    struct {
        std::string query;
        // Pieces that must all occur somewhere in the answer. Spacing counts: the members expected
        // in this table have a tab after the colon, those of the token check and the renewal below
        // a space.
        std::vector<std::string> expected;
    } cases[] = {
        {"m=USERLOOKUP&username=alice&locator=us", {"Invalid locator. Expected <region>-<org_shortname>."}},
        {"m=USERLOOKUP&username=alice&locator=us-acme", {"\"next\":\t0,", "\"orgId\":\t\"4711\""}},
        {"m=USERLOOKUP&username=nobody&locator=us-acme", {"\"next\":\t-1,"}},
        {"m=REQUESTIDENTITIES&username=bob&password=bob-pass&orgId=4711&locator=us-acme&deviceType=mac",
         {"\"error\":\t\"MFA Required - Authenticator-App\"", "\"returnCode\":\t428", "\"missingInfo\":\ttrue"}},
        {"m=REQUESTIDENTITIES&username=alice&password=wrong&orgId=4711&locator=us-acme&deviceType=mac",
         {"\"error\":\t\"Bad email address, password or activation code\"", "\"returnCode\":\t401"}},
        {"m=REQUESTIDENTITIES&username=alice&password=alice-pass&orgId=4711&locator=us-acme&identity=" +
             std::string(kPhone),
         {"\"returnCode\":\t200", "\"numActivated\":\t1", "\"firstName\":\t\"Alice\"",
          "\"response\":\t\"Domain user already exists as phone.alice.acme.tcom\""}},
        {"m=SIGNUP&username=zed&region=us-acme&orgId=4711", {"\"error\":\t\"SignUp failed\"", "\"returnCode\":\t301"}},
        {"m=AUTHENTICATE&account=nobody.acme.tcom", {"\"error\":\t\"GetIdentity error\"", "\"accessToken\":\t\"\""}},
    };
    for (const auto& c : cases) {
        const std::string answer = call(c.query);
        for (const std::string& part : c.expected) {
            // Prints the whole answer before the check, as the missing piece alone would not show
            // what the daemon replied.
            if (!Has(answer, part)) std::fprintf(stderr, "%s -> %s\n", c.query.c_str(), answer.c_str());
            SIDE_CHECK(Has(answer, part));
        }
    }
    // With the token, SIGNUP got as far as "SignUp failed" in the table; without it the answer is
    // "No Access".
    SIDE_CHECK(Has(call("m=SIGNUP&username=zed&region=us-acme", false), "\"error\": \"No Access\""));

    // A forced renewal says it renewed only when the identity's certificate was replaced.
    std::string enrolled = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + enrolment.pkiDir +
                                 "/id-alice-phone.pem' | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'").output;
    std::erase(enrolled, '\n');
    // A SHA-256 fingerprint is 32 bytes, so 64 hex digits once the label and colons are gone. An
    // empty string would be found in any text and make the next check pass for nothing.
    SIDE_CHECK(enrolled.size() == 64);
    const std::string details = "m=GETCERTDETAILS&name=" + std::string(kPhone);
    // The baseline: the details show the enrolled certificate now, so its absence later means it
    // was replaced.
    SIDE_CHECK(Has(call(details), enrolled));
    const std::string renewal = call("m=FORCECERTRENEWAL");
    // Fetched without a wait, so the new certificate must be in place by the time the renewal has
    // answered.
    const std::string after = call(details);
    SIDE_CHECK(Has(renewal, "\"m\": \"FORCECERTRENEWALREPLY\""));
    // The "error" member carries the success message too, so its text has to be compared, not its
    // presence.
    SIDE_CHECK(Has(renewal, "\"error\": \"Renewed Certificates\"") && !Has(after, enrolled));
    // The registry does not answer the renewal: the failure is reported.
    registry.SetControl(R"({"fail404": {"requestsigned": 50, "signsig": 50}})");
    // The same command as before. The registry's failures are switched on after the good renewal,
    // which needs its answers.
    const std::string failed = call("m=FORCECERTRENEWAL");
    if (!Has(failed, "Certificate renewal failed")) std::fprintf(stderr, "%s\n", failed.c_str());
    SIDE_CHECK(Has(failed, "\"error\": \"Certificate renewal failed\""));
    return 0;
}

class SysWebEnrolment : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without these means
        // reports a skip and not a failure.
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v curl").status != 0) GTEST_SKIP() << "needs curl";
    }
};

// Builds the network and both doubles, then runs the device in the phone's namespace. The
// declaration order matters: the keys come before the doubles that are given their folder, and
// destruction runs backwards, so the doubles go before the links and namespaces, and the folder
// goes last.
TEST_F(SysWebEnrolment, LookUpLogInAndSignUpThroughTheWebApi) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs reg;
    testsupport::NetNs phoneNs("nameserver 198.18.96.1\n");
    testsupport::Veth veth(svc, "198.18.96.1", phoneNs, "198.18.96.2");
    testsupport::Veth regVeth(reg, kRegistryAddress, phoneNs, "198.18.97.2");
    // Whatever has no route of its own leaves through the connect-server side; the registry has a
    // separate link.
    testsupport::MustShell("ip -n " + phoneNs.Name() + " route add default via 198.18.96.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);
    testsupport::RegistryDouble registry(dir.Path() + "/pki", reg);
    const int result = phoneNs.ForkIn([&] { return RunDevice(dir.Path(), phoneNs, registry); }, true, true);
    // The streamed texts are evaluated only when the comparison fails, and the temporary folder
    // still exists then.
    EXPECT_EQ(result, 0) << "--- stdout\n"
                         << ReadFile(dir.Path() + "/phone/stdout.log") << "\n--- log (tail)\n"
                         << Shell("tail -n 80 '" + dir.Path() + "/phone/home/.tavoria/logs/TavoriaPlatform.log'").output
                         << "\n--- the registry\n"
                         << registry.Requests();
}

}  // namespace
