// The command methods against a stand-in of the web API that answers with the daemon's own reply
// records, packed as the daemon packs them, and with its fixed replies: what each method sends
// (parameters arrive intact, as the daemon decodes them) and what it reads.

#include <gtest/gtest.h>

#include <chrono>

#include "AccountsReply.h"
#include "BaseOsUtils.h"
#include "CNameReply.h"
#include "CmdHttpRequest.h"
#include "DeviceStatusReply.h"
#include "DevicesReply.h"
#include "MutexLocker.h"
#include "SecureName.h"
#include "SorvaneCmd.h"
#include "StringUtils.h"
#include "SystemStatusReply.h"
#include "TestSupport.h"
#include "WebApiStub.h"

namespace {

using namespace std::chrono_literals;

// Packs with the daemon's own code, so a changed member name in a reply record shows up here as a
// failing reader.
std::string Packed(const WebMessage& reply)
{
    std::string out;
    reply.PackJSON(out);
    return out;
}

// The expired list gets one entry per name, to keep the two lists the same length. The first name
// becomes the active account; the empty case is tested because front() needs an element.
std::string Accounts(const std::vector<std::string>& names)
{
    AccountsReply reply;
    reply.accounts = names;
    reply.expired.assign(names.size(), true);
    reply.activeAccount = names.empty() ? "" : names.front();
    return Packed(reply);
}

DeviceStatusReply Link(const std::string& peer, bool relay, bool udpDirect)
{
    DeviceStatusReply reply(peer);
    reply.name = peer;
    reply.connection = "100.72.0.1 -> 100.72.0.2";
    reply.connectedAs = "laptop.alice.acme.tcom";
    reply.uptime = "1 days, 2 hrs 5 secs";
    reply.roundtrip = "045 msecs";
    reply.address = "198.18.0.2";
    reply.udpAddress = "198.18.0.2:17770";
    // The four counters cover different sizes of the traffic text: plain bytes, kilobytes,
    // megabytes and zero.
    reply.PutTcpSent(100);
    reply.PutTcpReceived(6000);
    reply.PutUdpSent(7000000);
    reply.PutUdpReceived(0);
    reply.relay = relay;
    reply.udpDirect = udpDirect;
    return reply;
}

// One stub server serves the whole suite, so its recorded requests can include those of earlier
// tests. The command library's token, port and timeouts are static as well, which is why they are
// set again before each test.
class SorvaneCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { stub = new WebApiStub(); }
    static void TearDownTestSuite()
    {
        delete stub;
        stub = nullptr;
    }
    void SetUp() override
    {
        // Also brings back the stub's port after a test that pointed the library elsewhere.
        SorvaneCmd::SetAuthToken(std::string("feedfacefeedfacefeedfacefeedface"), stub->Port());
        // Short limits keep a test of a missing answer from waiting long; TearDown replaces them,
        // since they would outlast the test.
        SorvaneCmd::SetTimeouts({2000ms, 2000ms, 3000ms, 2000ms});
    }
    void TearDown() override { SorvaneCmd::SetTimeouts({}); }
    static WebApiStub* stub;
};
WebApiStub* SorvaneCommands::stub = nullptr;

// Follows GetAccount through both of its commands: the card comes from GETDEVICES, the identities
// from GETACCOUNTS.
TEST_F(SorvaneCommands, IdentitiesAndTheAccountCardFromTheDaemonsReplies)
{
    DevicesReply devices;
    devices.name = "alice.acme.tcom";
    devices.firstName = "Alice";
    devices.lastName = "";
    devices.email = "alice@acme.example";
    // The laptop is listed twice on purpose: GetIdentities has to keep the repeat, while the
    // account's identities below hold it once.
    stub->Set({{"GETACCOUNTS", {Accounts({"laptop.alice.acme.tcom", "phone.alice.acme.tcom", "laptop.alice.acme.tcom"})}},
               {"GETDEVICES", {Packed(devices)}}});
    std::optional<CmdError> error;
    EXPECT_EQ(SorvaneCmd::GetIdentities(&error),
              (std::vector<std::string>{"laptop.alice.acme.tcom", "phone.alice.acme.tcom", "laptop.alice.acme.tcom"}));
    EXPECT_FALSE(error);

    const std::optional<Account> account = SorvaneCmd::GetAccount("alice.acme.tcom", &error);
    ASSERT_TRUE(account);
    EXPECT_FALSE(error);
    // The last name is empty, so this also shows that one name is enough for a card.
    EXPECT_EQ(account->firstName, "Alice");
    EXPECT_EQ(account->emailAddress, "alice@acme.example");
    EXPECT_EQ(account->identities, (std::vector<std::string>{"laptop.alice.acme.tcom", "phone.alice.acme.tcom"}));
    EXPECT_EQ(stub->Last("GETDEVICES").params["account"], "alice.acme.tcom");

    // Now both names are empty, and the card is refused although the email address is still
    // filled.
    devices.firstName = "";
    stub->Set({{"GETDEVICES", {Packed(devices)}}});
    EXPECT_EQ(SorvaneCmd::GetAccount("alice.acme.tcom", &error), std::nullopt);
}

// Two special replies that can arrive in place of the one asked for. NOTREADY fills the slot and
// lets reading go on; the first-run reply ends it when there is a slot.
TEST_F(SorvaneCommands, NotReadyAndFirstRunReplies)
{
    stub->Set({{"GETCNAMES", {daemonreply::NotReady("GETCNAMES")}},
               {"GETACCOUNTS", {daemonreply::NotReady("GETACCOUNTS")}},
               {"DELETE_ALL_LOCAL_DEVICES", {daemonreply::InitiateActivateName()}},
               {"GETDEVICES", {daemonreply::InitiateActivateName()}}});
    const CmdError notReady{SorvaneCmd::kMakerDomain, 0, "NOTREADY"};
    std::optional<CmdError> error;
    // The same NOTREADY reply gives an empty list here but an absent one from GetIdentities below,
    // because only ReadIdentities insists on its list being there.
    EXPECT_EQ(SorvaneCmd::GetCNAMES(&error), std::vector<std::string>{});
    EXPECT_EQ(error, notReady);
    // Emptied between calls, so that the next comparison cannot pass on the error of the call
    // before.
    error.reset();
    EXPECT_EQ(SorvaneCmd::GetIdentities(&error), std::nullopt);
    EXPECT_EQ(error, notReady);

    const CmdError firstRun{SorvaneCmd::kLibraryDomain, -1, "INITIATEACTIVATENAME"};
    error.reset();
    // The reader recognises the first-run reply, and Deleted copies the error from its own slot to
    // this one.
    EXPECT_FALSE(SorvaneCmd::DeleteAllLocalDevices(&error));
    EXPECT_EQ(error, firstRun);
    error.reset();
    EXPECT_EQ(SorvaneCmd::GetAccount("alice.acme.tcom", &error), std::nullopt);
    EXPECT_EQ(error, firstRun);
    // The answer alone tells it, also to a caller without a slot.
    EXPECT_FALSE(SorvaneCmd::DeleteAllLocalDevices(nullptr));
    // Readers without a slot read the first-run reply as an ordinary one.
    stub->Set({{"GETCNAMES", {daemonreply::InitiateActivateName()}}});
    // Without a slot the reply is searched for "domains" like any other; it has none, so the list
    // is empty and not absent.
    EXPECT_EQ(SorvaneCmd::GetCNAMES(nullptr), std::vector<std::string>{});
}

// Two names in the first domain and one in the second show that the reader walks both levels and
// flattens them into a single list.
TEST_F(SorvaneCommands, CNamesOfEveryDomainInReplyOrder)
{
    CNameReply reply;
    // The mixed-case "Files.Example.ext" is expected in lower case. ReadCNames copies texts
    // unchanged, so the change happens before the reply is packed.
    reply.PutDomainCNames(DomainName("acme.tcom"), {{DomainName("Files.Example.ext"), {SecureName("nas.alice.acme.tcom")}},
                                                    {DomainName("web.example.ext"), {SecureName("b.bob.acme.tcom")}}});
    reply.PutDomainCNames(DomainName("beta.tcom"), {{DomainName("git.beta.ext"), {SecureName("s.carol.beta.tcom")}}});
    // Stands outside the domains, and "mine.ext" must not appear in the result, since the reader
    // looks only under "domains".
    reply.localCNames[DomainName("mine.ext")] = {SecureName("laptop.alice.acme.tcom")};
    stub->Set({{"GETCNAMES", {Packed(reply), "chunked"}}});
    std::optional<CmdError> error;
    EXPECT_EQ(SorvaneCmd::GetCNAMES(&error),
              (std::vector<std::string>{"files.example.ext", "web.example.ext", "git.beta.ext"}));
    EXPECT_FALSE(error);
}

// The same command can be answered with a list of links or with a single reply when there are
// none; count and details are checked against both.
TEST_F(SorvaneCommands, ActiveLinksFromTheDeviceStatusList)
{
    stub->Set({{"GETDEVICESTATUS", {daemonreply::NoActiveVpns()}}});
    std::optional<CmdError> error;
    // That reply is no list, so the count is 0 and the details are absent, without an error in
    // either case.
    EXPECT_EQ(SorvaneCmd::GetNumActiveConnections(&error), 0u);
    EXPECT_FALSE(error);
    EXPECT_EQ(SorvaneCmd::GetVpnDetails(&error), std::nullopt);
    EXPECT_FALSE(error);
    EXPECT_EQ(stub->Last("GETDEVICESTATUS").params["account"], "*");

    // The list as the daemon writes it: "[", each object followed by a line break, "," between.
    const std::string list =
        "[" + Packed(Link("nas.bob.acme.tcom", true, false)) + "\n," + Packed(Link("pc.carol.acme.tcom", false, true)) + "\n]";
    stub->Set({{"GETDEVICESTATUS", {list}}});
    // The line breaks around the commas are plain JSON whitespace and must not disturb the count.
    EXPECT_EQ(SorvaneCmd::GetNumActiveConnections(&error), 2u);
    const std::optional<std::vector<ConnectionDetails>> links = SorvaneCmd::GetVpnDetails(&error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 2u);
    const ConnectionDetails& first = (*links)[0];
    EXPECT_EQ(first.name, "nas.bob.acme.tcom");
    EXPECT_EQ(first.connection, "100.72.0.1 -> 100.72.0.2");
    EXPECT_EQ(first.connectedAs, "laptop.alice.acme.tcom");
    EXPECT_EQ(first.upTime, "1 days, 2 hrs 5 secs");
    EXPECT_EQ(first.roundTrip, "045 msecs");
    EXPECT_EQ(first.tcpSent, "100 B");
    // 6000 / 1024 is 5.859, shown as 5.86.
    EXPECT_EQ(first.tcpReceived, "5.86 KB");
    // 7000000 / 1048576 is 6.676, shown as 6.68.
    EXPECT_EQ(first.udpSent, "6.68 MB");
    EXPECT_EQ(first.udpReceived, "0 B");
    EXPECT_EQ(first.udpAddress, "198.18.0.2:17770");
    // The two links carry opposite relay and udpDirect flags, so swapped members or a fixed "YES"
    // or "NO" would be noticed.
    EXPECT_EQ(first.relay, "YES");
    EXPECT_EQ(first.udpDirect, "NO");
    EXPECT_EQ((*links)[1].relay, "NO");
    EXPECT_EQ((*links)[1].udpDirect, "YES");
}

// Adds a settings file and a list of top-level names to the base fixture, for replies that are
// packed from process-wide settings.
class SorvaneStatusCommands : public SorvaneCommands {
protected:
    void SetUp() override
    {
        SorvaneCommands::SetUp();
        // Has to come before the two writes below, so that they land in the temporary folder and
        // not in whatever settings file was in use.
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "GroupDns", "print");
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "GroupVpn", "track");
        // The names and their cache time are shared statics and are replaced together under their
        // mutex, which is held until SetUp returns.
        MutexLocker lock(&SecureName::mTopLevelNamesMutex);
        SecureName::mTopLevelNames = {DomainName("tcom")};
        SecureName::mTopLevelCacheTime.SetCurrentTime();
    }
    void TearDown() override
    {
        // The settings path points into mHome, which is destroyed after TearDown, so the path is
        // replaced while the folder still exists.
        BaseOsUtils::SetDefaultHKey("");
        SorvaneCommands::TearDown();
    }
    // Each test gets a new fixture object and so a folder of its own.
    testsupport::TempHome mHome;
};

// Three methods read different parts of one status reply; the last step sends a group state back.
TEST_F(SorvaneStatusCommands, VersionStatusAndGroupLoggingFromTheStatusReply)
{
    SystemStatusReply reply;
    // The two servers get different colours, so the expected "GREEN" shows which of them must not
    // decide the status.
    reply.connectServer = SystemStatusReply::GREEN;
    reply.relayServer = SystemStatusReply::GRAY;
    reply.version = "1.12.0 exportable 2026-12-15 branch main - commit 0123abc";
    stub->Set({{"GETSYSTEMSTATUS", {Packed(reply)}}});
    EXPECT_EQ(SorvaneCmd::GetVersion(), reply.version);
    std::optional<CmdError> error;
    const std::optional<SystemStatus> status = SorvaneCmd::GetSystemStatus(&error);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "GREEN");
    EXPECT_EQ(status->version, reply.version);
    EXPECT_EQ(status->registrar, "");
    const std::optional<std::vector<GroupLogging>> groups = SorvaneCmd::GetGroupLogging(&error);
    ASSERT_TRUE(groups);
    // Only two groups were set in SetUp, yet all eleven are reported. Their places do not follow
    // the order of those writes: GroupDns was written first and stands at index 9.
    ASSERT_EQ(groups->size(), 11u);
    EXPECT_EQ((*groups)[0].Name, "GroupVpn");
    EXPECT_EQ((*groups)[0].ID, 1);
    EXPECT_EQ((*groups)[0].stateStr(), "TRACK");
    EXPECT_EQ((*groups)[9].Name, "GroupDns");
    EXPECT_EQ((*groups)[9].stateStr(), "PRINT");
    EXPECT_FALSE(error);

    // The arguments are name, number and state. The two numbers differ, so a mix-up of state and
    // groupId would show.
    SorvaneCmd::SetGroupLogging(GroupLogging("GroupDns", 10, 2), &error);
    const StubRequest sent = stub->Last("ENABLEMESSAGELOG");
    EXPECT_EQ(sent.params.at("state"), "2");
    EXPECT_EQ(sent.params.at("groupId"), "10");
}

// Sends awkward values through the whole path of encoding, transport and decoding, then checks the
// optional parameters and the flags of both RequestIdentities forms.
TEST_F(SorvaneCommands, ValuesWithReservedCharactersArriveIntact)
{
    // Holds the characters that have a meaning in a query: "&" and "=" separate, "%" starts an
    // escape, "+" can stand for a space and "#" ends the query. Two bytes of UTF-8, a space and a
    // backslash follow; the space also ends the hex escape before it.
    const std::string password = "p&ss=w%rd+#?\xc3\xa9 \\x";
    stub->Set({{"REQUESTIDENTITIES",
                {"{\"m\": \"REQUESTIDENTITIESREPLY\", \"ver\": \"2.0\", \"error\": \"\", \"returnCode\": 200, "
                 "\"numActivated\": 1, \"isNew\": false, \"missingInfo\": false, \"newPassword\": false, "
                 "\"activationResults\": [{\"identity\": \"laptop.alice.acme.tcom\", \"response\": \"SUCCESS\"}]}"}}});
    std::optional<CmdError> error;
    const auto results =
        SorvaneCmd::RequestIdentities("alice@acme.example", password, "laptop", "1234", "", "us-acme", &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"laptop.alice.acme.tcom", "SUCCESS"}}));
    const StubRequest sent = stub->Last("REQUESTIDENTITIES");
    EXPECT_EQ(sent.params.at("password"), password);
    EXPECT_EQ(sent.params.at("username"), "alice@acme.example");
    EXPECT_EQ(sent.params.at("orgId"), "1234");
    EXPECT_EQ(sent.params.at("locator"), "us-acme");
    EXPECT_EQ(sent.params.count("region"), 0u);  // empty: left out, so that the daemon takes the locator
    EXPECT_EQ(sent.params.at("deviceType"), "laptop");

    // The results are empty but both flags are true: the map has to be absent and the flags still
    // delivered.
    stub->Set({{"REQUESTIDENTITIES",
                {"{\"m\": \"REQUESTIDENTITIESREPLY\", \"error\": \"\", \"returnCode\": 0, \"isNew\": true, "
                 "\"missingInfo\": true, \"newPassword\": true, \"activationResults\": []}"}}});
    // Both start as false, so a true below can only have come from the reply.
    bool isNew = false, newPassword = false;
    EXPECT_EQ(SorvaneCmd::RequestIdentities("bob@acme.example", "123 456", "laptop", &isNew, &newPassword, "1234",
                                            "us", "", &error),
              std::nullopt);
    EXPECT_TRUE(isNew);
    EXPECT_TRUE(newPassword);
    // The space inside the code must survive, neither dropped nor turned into "+".
    EXPECT_EQ(stub->Last("REQUESTIDENTITIES").params.at("otp"), "123 456");
    EXPECT_EQ(stub->Last("REQUESTIDENTITIES").params.at("region"), "us");
}

TEST_F(SorvaneCommands, KeyPathsArriveAsTheDaemonsSettingsCommandsReadThem)
{
    // The settings commands decode the key path once more after the server's decoding: both a
    // plain key path and one the caller encoded already end up as the key path itself.
    stub->Set({{"SETINIVAL", {"{\n\t\"m\":\t\"INIREPLY\",\n\t\"error\":\t\"\",\n\t\"value\":\t\"Olvesta\"\n}"}},
               {"GETINIVAL", {"{\"m\": \"INIREPLY\", \"error\": \"\", \"value\": \"RELEASE\"}"}}});
    // Holds backslashes and spaces but no "%" or "+", so decoding it once too often leaves it
    // unchanged.
    const std::string key = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";
    ASSERT_TRUE(SorvaneCmd::SetVPNStartedByOlvesta());
    // The application's name is written before the time, so they are the last two requests.
    // Counting from the end skips whatever earlier tests left in the shared stub.
    const std::vector<StubRequest> all = stub->Requests();
    ASSERT_GE(all.size(), 2u);
    const StubRequest& app = all[all.size() - 2];
    EXPECT_EQ(app.params.at("valueName"), "VpnStartedByApp");
    EXPECT_EQ(app.params.at("value"), "Olvesta");
    // Param encoded the key once and the server has already undone that; the extra decoding finds
    // nothing left to change.
    EXPECT_EQ(StringUtils::DecodeUrl(app.params.at("subKey")), key);
    EXPECT_EQ(all.back().params.at("valueName"), "OlvestaLastRun");
    // The text must read as a number of seconds since the epoch; the lower bound rules out the 0
    // of an unset time.
    EXPECT_GT(std::stod(all.back().params.at("value")), 1.7e9);

    // The caller encodes first and Param encodes again. The server removes one layer, and the
    // DecodeUrl in the next line removes the other.
    EXPECT_EQ(SorvaneCmd::getIniString(SorvaneCmd::urlencode(key), "AutoUpdateChannel"), "RELEASE");
    EXPECT_EQ(StringUtils::DecodeUrl(stub->Last("GETINIVAL").params.at("subKey")), key);

    // The stub answers with a fixed body that still says "Olvesta", so what was really sent can
    // only be checked in the request. The result has to be the whole reply, hence the search for
    // its "m" text.
    const std::optional<std::string> rendered = SorvaneCmd::setIniString(key, "AppShowing", "a=b&c");
    ASSERT_TRUE(rendered);
    EXPECT_NE(rendered->find("\"INIREPLY\""), std::string::npos);
    EXPECT_EQ(stub->Last("SETINIVAL").params.at("value"), "a=b&c");
}

// Deletions are judged by their answer alone, so success, a refused request and a daemon that
// cannot be reached are each tried.
TEST_F(SorvaneCommands, DeletionsSendTheDeviceAndAnswerNoOnAnyError)
{
    stub->Set({{"DEVICEACTION", {"{\"m\": \"DEVICESREPLY\", \"ver\": \"2.0\", \"error\": \"\", \"devices\": []}"}}});
    std::optional<CmdError> error;
    // An empty "error" text and an empty device list are an ordinary success.
    EXPECT_TRUE(SorvaneCmd::DeleteDevice("phone.alice.acme.tcom", "alice.acme.tcom", &error));
    EXPECT_FALSE(error);
    const StubRequest sent = stub->Last("DEVICEACTION");
    EXPECT_EQ(sent.params.at("action"), "DELETE");
    EXPECT_EQ(sent.params.at("sdn"), "phone.alice.acme.tcom");

    stub->Set({{"DEVICEACTION", {"{\r\n\t\"m\": \"VALIDATION_ERROR\",\r\n\t\"ver\": \"2.0\",\r\n\t\"msg\": "
                                 "\"DEVICEACTION\",\r\n\t\"error\": \"sdn -  Required value not set\"\r\n}"}}});
    // No slot is passed, yet the answer has to be no; this holds because Deleted collects the
    // error in a slot of its own.
    EXPECT_FALSE(SorvaneCmd::DeleteDevice("phone.alice.acme.tcom", "alice.acme.tcom", nullptr));
    EXPECT_FALSE(SorvaneCmd::DeleteDevice("phone.alice.acme.tcom", "alice.acme.tcom", &error));
    ASSERT_TRUE(error);
    // The text of the reply's "error" member reaches the caller unchanged, double space included.
    EXPECT_EQ(error->description, "sdn -  Required value not set");

    // The daemon stopped: no, with the transport's error.
    SorvaneCmd::SetWebPort(1);
    error.reset();
    // No reply arrives, for which ReadDeletion alone would say yes; the stored transport error
    // turns the answer into no. The next test's SetUp restores the port.
    EXPECT_FALSE(SorvaneCmd::DeleteAllLocalDevices(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, CmdHttpRequest::kDomain);
}

// Covers the methods that take a single member from a reply, then a body that is no JSON at all.
TEST_F(SorvaneCommands, LookupAndSimpleReaders)
{
    stub->Set({{"USERLOOKUP", {"{\"m\": \"USERLOOKUPREPLY\", \"ver\": \"2.0\", \"error\": \"\", \"next\": 1, \"orgId\": \"77\"}"}},
               {"LOGLEVEL", {"{\"m\": \"LOGLEVELREPLY\",\r\n \"oldLevel\": \"ERR\",\r\n \"newLevel\": \"DEBUG1\",\r\n "
                             "\"usecs\": \"false\"\r\n}\r\n"}},
               {"GETUPDATECHANNELSTRING", {"{\"m\": \"UPDATECHANNELREPLY\",\r\n \"channel\": \"BETA\",\r\n \"error\": \"\"\r\n}\r\n"}},
               {"GETUPDATEURL", {"{\"m\": \"GETUPDATEURLREPLY\", \"url\": \"https://u.example/updates/versions.json\"}"}}});
    std::optional<CmdError> error;
    // The "+" in the address has to be sent encoded, because form decoding would turn a bare one
    // into a space.
    EXPECT_EQ(SorvaneCmd::LookupUserWithEmail("alice+tag@acme.example", "us-acme", &error), 1);
    EXPECT_EQ(stub->Last("USERLOOKUP").params.at("username"), "alice+tag@acme.example");
    EXPECT_EQ(stub->Last("USERLOOKUP").params.at("locator"), "us-acme");
    // The reply names both levels, and "newLevel" is the one wanted.
    EXPECT_EQ(SorvaneCmd::getLogLevel(), "DEBUG1");
    EXPECT_EQ(SorvaneCmd::getUpdateChannelString(), "BETA");
    EXPECT_EQ(SorvaneCmd::getUpdateUrl(), "https://u.example/updates/versions.json");

    stub->Set({{"USERLOOKUP", {"Invalid locator. Expected <region>-<org_shortname>. Example: us-olvesta"}}});
    // The plain-text answer does not parse, which gives -1; ReadLookupNext has no slot, so the
    // error checked below was stored by the transport.
    EXPECT_EQ(SorvaneCmd::LookupUserWithEmail("alice@acme.example", "us", &error), -1);
    ASSERT_TRUE(error);
    // rfind with position 0 tests only the start of the text, since the parser's reason that
    // follows is not fixed.
    EXPECT_EQ(error->description.rfind("JSON serialization of response data failed: ", 0), 0u);
}

// A reply that parses well and still means failure: its "error" text is not empty, so the
// activation answers no and hands that text on as the description.
TEST_F(SorvaneCommands, NameActivationIsRefusedByTheDaemon)
{
    stub->Set({{"ACTIVATENAME", {"{\"m\": \"WEBREPLYMSG\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"Message "
                                 "'ACTIVATENAME' not supported\"}\r\n"}}});
    std::optional<CmdError> error;
    EXPECT_FALSE(SorvaneCmd::ActivateDeviceWithIdentity("laptop.alice.acme.tcom", "pw", "alice", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Message 'ACTIVATENAME' not supported");
}

}  // namespace
