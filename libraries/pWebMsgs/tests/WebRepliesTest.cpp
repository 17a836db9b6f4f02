// The JSON texts of the web API's replies, written out by hand from their member lists: the
// envelope, each member's key, order and form, and the members that appear only sometimes. In
// the expected texts "|" stands for a tab (cJSON's formatted print indents with tabs and puts
// one after each key's colon).

#include <gtest/gtest.h>

#include <string>

#include "AccountsReply.h"
#include "BaseOsUtils.h"
#include "CNameReply.h"
#include "DeviceStatusReply.h"
#include "DevicesReply.h"
#include "DomainPoliciesReply.h"
#include "GatewaysReply.h"
#include "IPAddressesReply.h"
#include "Log.h"
#include "MutexLocker.h"
#include "PeerDevicesReply.h"
#include "PeersReply.h"
#include "SecureName.h"
#include "SystemStatusReply.h"
#include "TestSupport.h"

namespace {

// Works on its own copy and turns every bar into a tab, so a text that needs a real bar cannot
// pass through unchanged; the peers test has to put one back afterwards. For example, "|a|" comes
// back with a tab on each side of the a.
std::string Tabs(std::string text) {
    for (char& c : text)
        if (c == '|') c = '\t';
    return text;
}

// Starts from an empty string, so the result holds nothing but what PackJSON wrote. A reply that
// writes nothing yields an empty string, and a comparison with the expected text then fails.
std::string Packed(const WebMessage& reply) {
    std::string out;
    reply.PackJSON(out);
    return out;
}

AddressBlock Block(const char* address, const char* netmask) {
    tav::IPAddr a, m;
    a.Put(address);
    m.Put(netmask);
    return AddressBlock(a, m);
}

// Returns the address as a value, so it can be written inside a braced list or used as a map key;
// Put alone needs an object that already exists.
tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// The numbers are written out here rather than taken from the classes, so renumbering a type shows
// up as a failure. PeerDevicesReply has 809 to itself although it packs under the name of
// DevicesReply, which means that the type number and the "m" text cannot stand in for each other.
TEST(WebReplies, EveryReplyCarriesItsOwnTypeNumber) {
    EXPECT_EQ(AccountsReply().GetType(), 801);
    EXPECT_EQ(DevicesReply().GetType(), 803);
    EXPECT_EQ(PeersReply().GetType(), 805);
    EXPECT_EQ(DeviceStatusReply().GetType(), 808);
    EXPECT_EQ(PeerDevicesReply().GetType(), 809);
    EXPECT_EQ(SystemStatusReply().GetType(), 814);
    EXPECT_EQ(IPAddressesReply().GetType(), 815);
    EXPECT_EQ(DomainPoliciesReply().GetType(), 816);
    EXPECT_EQ(CNameReply().GetType(), 824);
    EXPECT_EQ(GatewaysReply().GetType(), 825);
}

// Uses DomainPoliciesReply because its PackJSON writes nothing: the text passed in must survive,
// and the envelope can be looked at alone by calling CreateBaseJSON directly. The envelope is m,
// ver and error, in that order, with the error text taken from mError.
TEST(WebReplies, TheBaseEnvelopeAndAReplyWithoutAJsonFormLeavesTheTextAlone) {
    DomainPoliciesReply policies;
    policies.mError = "bad";
    // Not empty at the start, so that both clearing the text and appending to it would be noticed.
    std::string out = "kept";
    policies.PackJSON(out);
    EXPECT_EQ(out, "kept");
    std::string envelope;
    // An assertion rather than an expectation, as comparing the text has no meaning once printing
    // has failed.
    ASSERT_TRUE(WebMessage::PrintJSON(policies.CreateBaseJSON("X"), envelope));
    EXPECT_EQ(envelope, Tabs("{\n|\"m\":|\"X\",\n|\"ver\":|\"2.0\",\n|\"error\":|\"bad\"\n}"));
    // A copy takes the type and the error text.
    DomainPoliciesReply copy;
    // Emptied first, so that "bad" can only have come from the assignment that follows.
    copy.mError = "";
    // The cast selects the base class's assignment, so just the WebMessage part is copied and none
    // of the derived reply's own members.
    static_cast<WebMessage&>(copy) = policies;
    EXPECT_EQ(copy.mError, "bad");
    EXPECT_EQ(copy.GetType(), 816);
}

// Whole texts are compared, so an extra, missing or moved member fails. Empty accounts and expired
// lists still print as [], and activeAccount and hasBlockedAccount appear in both forms. The
// vendraAccounts member appears once its list has an entry, and upgradeRequired once
// versionAccepted is false.
TEST(WebReplies, AccountsWithAndWithoutTheOptionalMembers) {
    AccountsReply empty;
    EXPECT_EQ(Packed(empty), Tabs("{\n"
                                  "|\"m\":|\"ACCOUNTSREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"accounts\":|[],\n"
                                  "|\"expired\":|[],\n"
                                  "|\"activeAccount\":|\"\",\n"
                                  "|\"hasBlockedAccount\":|false\n"
                                  "}"));
    AccountsReply full;
    full.accounts = {"laptop.alice.acme.tcom", "laptop.alice.work.tcom"};
    // Two flags for the two accounts. They print as a separate array in the order given, so
    // nothing but the position ties a flag to its account: true goes with the acme account and
    // false with the work account.
    full.expired = {true, false};
    full.activeAccount = "laptop.alice.acme.tcom";
    full.vendraAccounts = {"srv.alice.acme.tcom"};
    full.hasBlockedAccount = true;
    // Printed the other way round and under another name: false here becomes upgradeRequired true,
    // whereas the freshly constructed reply above leaves the member out.
    full.versionAccepted = false;
    EXPECT_EQ(Packed(full), Tabs("{\n"
                                 "|\"m\":|\"ACCOUNTSREPLY\",\n"
                                 "|\"ver\":|\"2.0\",\n"
                                 "|\"error\":|\"\",\n"
                                 "|\"accounts\":|[\"laptop.alice.acme.tcom\", \"laptop.alice.work.tcom\"],\n"
                                 "|\"expired\":|[true, false],\n"
                                 "|\"activeAccount\":|\"laptop.alice.acme.tcom\",\n"
                                 "|\"vendraAccounts\":|[\"srv.alice.acme.tcom\"],\n"
                                 "|\"hasBlockedAccount\":|true,\n"
                                 "|\"upgradeRequired\":|true\n"
                                 "}"));
}

// The expected text is built from a head and a device list, so that the same two pieces serve with
// and without the local device and show exactly where that member goes: after iconUrl and before
// devices.
TEST(WebReplies, DevicesListTheLocalDeviceOnlyWhenNamedAndTheOthersInNameOrder) {
    DevicesReply reply("bob.acme.tcom");
    reply.mError = "oops";
    reply.firstName = "Bob";
    reply.lastName = "Builder";
    reply.email = "bob@acme.example";
    reply.iconUrl = "icons/app/peer.gif";
    // The phone is put in first but the Laptop is expected first, so the printed order comes from
    // the names and not from the order of insertion.
    reply.devices["phone"] = tav::DeviceInfoWeb("phone", false);
    reply.devices["Laptop"] = tav::DeviceInfoWeb("Laptop", true);
    const std::string devices = "|\"devices\":|[{\n"
                                "|||\"name\":|\"Laptop\",\n"
                                "|||\"isHidden\":|true\n"
                                "||}, {\n"
                                "|||\"name\":|\"phone\",\n"
                                "|||\"isHidden\":|false\n"
                                "||}]\n";
    const std::string head = "{\n"
                             "|\"m\":|\"DEVICESREPLY\",\n"
                             "|\"ver\":|\"2.0\",\n"
                             "|\"error\":|\"oops\",\n"
                             "|\"name\":|\"bob.acme.tcom\",\n"
                             "|\"firstName\":|\"Bob\",\n"
                             "|\"lastName\":|\"Builder\",\n"
                             "|\"email\":|\"bob@acme.example\",\n"
                             "|\"iconUrl\":|\"icons/app/peer.gif\",\n";
    // With no local device named, the member is missing altogether rather than printed as null or
    // as an empty object.
    EXPECT_EQ(Packed(reply), Tabs(head + devices + "}"));
    // The same reply is packed a second time, so packing must leave the reply's lists and texts as
    // they were. The local device is printed beside the list and is not added to it.
    reply.localDevice = tav::DeviceInfoWeb("tablet", false);
    EXPECT_EQ(Packed(reply), Tabs(head +
                                  "|\"localDevice\":|{\n"
                                  "||\"name\":|\"tablet\",\n"
                                  "||\"isHidden\":|false\n"
                                  "|},\n" +
                                  devices + "}"));
    // A peer's devices pack as a devices reply.
    PeerDevicesReply peer("bob.acme.tcom");
    EXPECT_NE(Packed(peer).find("\"DEVICESREPLY\""), std::string::npos);
}

// Group members are printed without the caller's own user, while membersHash is taken over the
// full set with that user in it. Account groups print as unlocked under their plain names; domain
// groups print as locked, under a name made of an underscore, the hash of the name, a bar and the
// name.
TEST(WebReplies, PeersAndGroupsWithTheirHashes) {
    PeersReply reply;
    // The caller is a device name. Without its first label it gives the user, alice.acme.tcom, who
    // is the one left out of the member lists and counted in the hashes.
    reply.caller = "laptop.alice.acme.tcom";
    reply.accountPeers = {DomainName("bob.acme.tcom"), DomainName("carol.acme.tcom")};
    reply.domainPeers = {DomainName("dave.acme.tcom")};
    // Alice is not in this list, yet the expected hash covers "alice.acme.tcom,bob.acme.tcom": the
    // caller's user is added before hashing, but the printed members stay at bob alone.
    reply.accountGroups["friends"] = {DomainName("bob.acme.tcom")};
    DomainGroup team;
    team.name = "Team";
    // Mixed case and out of order on purpose. The names are lowered and sorted before hashing,
    // giving alice, bob, carol, and alice is then missing from the printed members because she is
    // the caller's user.
    team.members = "Bob.acme.tcom,ALICE.acme.tcom,carol.acme.tcom";
    reply.domainGroups["Team"] = team;
    // Hashes: Jenkins one-at-a-time of "alice.acme.tcom,bob.acme.tcom" (2764088338), of
    // "alice.acme.tcom,bob.acme.tcom,carol.acme.tcom" (238743073) and of "Team" (2532771841).
    std::string expected = Tabs("{\n"
                                  "|\"m\":|\"PEERSREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"accountPeers\":|[\"bob.acme.tcom\", \"carol.acme.tcom\"],\n"
                                  "|\"domainPeers\":|[\"dave.acme.tcom\"],\n"
                                  "|\"accountGroups\":|[{\n"
                                  "|||\"name\":|\"friends\",\n"
                                  "|||\"members\":|[\"bob.acme.tcom\"],\n"
                                  "|||\"locked\":|false,\n"
                                  "|||\"membersHash\":|2764088338\n"
                                  "||}],\n"
                                  "|\"domainGroups\":|[{\n"
                                  "|||\"name\":|\"_2532771841|Team\",\n"
                                  "|||\"members\":|[\"bob.acme.tcom\", \"carol.acme.tcom\"],\n"
                                  "|||\"locked\":|true,\n"
                                  "|||\"membersHash\":|238743073\n"
                                  "||}]\n"
                                  "}");
    // The domain group's name holds a "|" of its own.
    const std::string tabbed = "_2532771841\tTeam";
    // Tabs has turned that bar into a tab as well, so it is restored in this one place. If the
    // tabbed name were not in the text, find would return npos and replace would throw, which
    // fails the test instead of passing over the mistake.
    expected.replace(expected.find(tabbed), tabbed.size(), "_2532771841|Team");
    EXPECT_EQ(Packed(reply), expected);
}

// A unit is left only when the count is more than five of the next one: 5120 is exactly 5 * 1024
// and stays in bytes, while 5121 / 1024 is 5.0009 and prints as 5.00 KB. The same edge is tried at
// 5 * 1024 * 1024 and 5 * 1024 * 1024 * 1024. GB is the last unit, so the largest 64-bit count
// prints as 17179869184.00 GB.
TEST(WebReplies, ByteCountsChangeUnitAboveFiveOfTheLowerUnit) {
    const struct {
        unsigned long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {5120, "5120 B"},
        {5121, "5.00 KB"},
        {5242880, "5120.00 KB"},
        {5242881, "5.00 MB"},
        {5368709120ULL, "5120.00 MB"},
        {5368709121ULL, "5.00 GB"},
        {18446744073709551615ULL, "17179869184.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceStatusReply::ByteStr(c.bytes), c.text) << c.bytes;
    DeviceStatusReply reply;
    // The setters store finished text and not the number, so the count cannot be read back from
    // the reply. Here 6000 / 1024 is 5.859, rounded to 5.86 KB, and 6000000 / 1048576 is 5.722,
    // rounded to 5.72 MB.
    reply.PutTcpSent(1);
    reply.PutTcpReceived(2);
    reply.PutUdpSent(6000);
    reply.PutUdpReceived(6000000);
    EXPECT_EQ(reply.tcpSent, "1 B");
    EXPECT_EQ(reply.tcpReceived, "2 B");
    EXPECT_EQ(reply.udpSent, "5.86 KB");
    EXPECT_EQ(reply.udpReceived, "5.72 MB");
}

// A status with both addresses known and all four counters above zero, which makes it a direct UDP
// link. The two tests that use it change only what they are about; tcpOnly, relay and isProxyVpn
// keep their constructed values, so a changed default would show up in those tests.
DeviceStatusReply LiveStatus() {
    DeviceStatusReply reply("laptop.bob.acme.tcom");
    reply.presence.vpnFlg = true;
    reply.connection = "100.72.0.1 -> 100.72.0.2";
    reply.connectedAs = "laptop.alice.acme.tcom";
    reply.uptime = "59 secs";
    reply.lastDataXfer = "1 secs";
    reply.roundtrip = "045 msecs";
    reply.PutTcpSent(100);
    reply.PutTcpReceived(200);
    reply.PutUdpSent(300);
    reply.PutUdpReceived(400);
    reply.address = "198.18.0.2";
    reply.udpDirect = true;
    reply.udpAddress = "198.18.0.2";
    reply.keyLength = "256 bits";
    reply.vpnType = "TV-1 VPN";
    return reply;
}

// The expected text fixes the order of all members. Nothing sets type: it is worked out while
// packing, here from a link that has no relay and is not limited to TCP. The presence flag is
// printed as vpnFlg at the top level and not in an object of its own.
TEST(WebReplies, DeviceStatusInMemberOrderWithTheDerivedType) {
    DeviceStatusReply reply = LiveStatus();
    // Needed for the member to be printed at all; the table test below checks that it is missing
    // when the flag is left alone.
    reply.isProxyVpn = true;
    EXPECT_EQ(Packed(reply), Tabs("{\n"
                                  "|\"m\":|\"DEVICESTATUSREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"name\":|\"laptop.bob.acme.tcom\",\n"
                                  "|\"vpnFlg\":|true,\n"
                                  "|\"tcpOnly\":|false,\n"
                                  "|\"connection\":|\"100.72.0.1 -> 100.72.0.2\",\n"
                                  "|\"connectedAs\":|\"laptop.alice.acme.tcom\",\n"
                                  "|\"uptime\":|\"59 secs\",\n"
                                  "|\"lastDataXfer\":|\"1 secs\",\n"
                                  "|\"roundtrip\":|\"045 msecs\",\n"
                                  "|\"tcpSent\":|\"100 B\",\n"
                                  "|\"tcpReceived\":|\"200 B\",\n"
                                  "|\"udpSent\":|\"300 B\",\n"
                                  "|\"udpReceived\":|\"400 B\",\n"
                                  "|\"relay\":|false,\n"
                                  "|\"address\":|\"198.18.0.2\",\n"
                                  "|\"udpDirect\":|true,\n"
                                  "|\"udpAddress\":|\"198.18.0.2\",\n"
                                  "|\"keyLength\":|\"256 bits\",\n"
                                  "|\"vpnType\":|\"TV-1 VPN\",\n"
                                  "|\"isProxyVpn\":|true,\n"
                                  "|\"type\":|\"Direct UDP\"\n"
                                  "}"));
}

// The link reads as TCP if tcpOnly is set, if no UDP byte was received or if the UDP address is
// "-"; otherwise it reads as UDP. In the TCP rows udpDirect stays true and relay alone decides
// between Direct and Relay. A dash for an address hides the counters of that protocol only, and a
// missing main address does not change the type.
TEST(WebReplies, TheLinkTypeAndTheCountersThatReadAsADash) {
    const struct {
        const char* what;
        bool tcpOnly;
        bool relay;
        bool udpDirect;
        const char* address;
        const char* udpAddress;
        unsigned long long udpReceived;
        const char* type;
        bool tcpDash;
        bool udpDash;
    } cases[] = {
        {"direct UDP", false, false, true, "198.18.0.2", "198.18.0.2", 400, "Direct UDP", false, false},
        {"UDP through a relay", false, true, false, "198.18.0.2", "198.18.0.2", 400, "Relay UDP", false, false},
        {"TCP only", true, false, true, "198.18.0.2", "198.18.0.2", 400, "Direct TCP", false, false},
        {"TCP only through a relay", true, true, true, "198.18.0.2", "198.18.0.2", 400, "Relay TCP", false, false},
        {"UDP never received", false, false, true, "198.18.0.2", "198.18.0.2", 0, "Direct TCP", false, false},
        {"no UDP address", false, true, true, "198.18.0.2", "-", 400, "Relay TCP", false, true},
        {"no address", false, false, true, "-", "198.18.0.2", 400, "Direct UDP", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceStatusReply reply = LiveStatus();
        reply.tcpOnly = c.tcpOnly;
        reply.relay = c.relay;
        reply.udpDirect = c.udpDirect;
        reply.address = c.address;
        reply.udpAddress = c.udpAddress;
        // Replaces the 400 bytes from LiveStatus. The zero row turns the type into TCP but does
        // not turn the UDP counters into dashes; those depend on the address.
        reply.PutUdpReceived(c.udpReceived);
        const std::string json = Packed(reply);
        EXPECT_NE(json.find(Tabs("\"type\":|\"") + c.type + "\""), std::string::npos) << json;
        // Both counters are searched for as one piece, so they must read as a dash together and
        // stand next to each other. Comparing the outcome with the flag also checks the rows where
        // no dash may appear.
        EXPECT_EQ(json.find(Tabs("\"tcpSent\":|\"-\",\n|\"tcpReceived\":|\"-\"")) != std::string::npos, c.tcpDash)
            << json;
        EXPECT_EQ(json.find(Tabs("\"udpSent\":|\"-\",\n|\"udpReceived\":|\"-\"")) != std::string::npos, c.udpDash)
            << json;
        EXPECT_EQ(json.find("isProxyVpn"), std::string::npos);
    }
}

// The status reply reads process-wide state: the settings store, the list of top-level names and
// the upgrade source. This fixture points the store at a file in a temporary home and fills in the
// names, so the machine's own settings cannot change the expected texts.
class StatusReply : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        // The names and their time are shared statics, so both are written under the mutex that
        // belongs to them and a reader taking the same mutex sees the pair together.
        MutexLocker lock(&SecureName::mTopLevelNamesMutex);
        SecureName::mTopLevelNames = {DomainName("tcom"), DomainName("tav")};
        SecureName::mTopLevelCacheTime.SetCurrentTime();
    }
    // Runs even after a failed expectation, and before mHome is destroyed. Without it, an upgrade
    // source set by one test would still add its member to replies packed by later tests.
    void TearDown() override {
        SystemStatusReply::SetUpgradeSource(nullptr);
        BaseOsUtils::SetDefaultHKey("");
    }
    testsupport::TempHome mHome;
};

// Several members have a form of their own: updatesReady and developer are numbers and not
// booleans, and sTlds is sorted and ends in a comma. The overall status is GREEN although the
// relay is GRAY.
TEST_F(StatusReply, TheStatusReplyHasNoVersionOrErrorAndListsEveryMessageGroup) {
    // Two groups get a setting and the other nine get none. "Print" must come out as state 2 and
    // "track" as state 1, though one starts with a capital and the other does not; a group without
    // a setting has state 0.
    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "GroupDns", "Print");
    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, "GroupVpn", "track");
    // The logger is shared by the whole process, so its level is remembered, set to a known value
    // for the logLevel member and put back as soon as the reply is packed.
    const Log::LOG_LEVEL level = logger.GetLogLevel();
    logger.SetLogLevel(Log::ERR, false);
    SystemStatusReply reply;
    reply.connectServer = SystemStatusReply::GREEN;
    reply.relayServer = SystemStatusReply::GRAY;
    reply.updatesReady = true;
    reply.developer = false;
    reply.version = "1.12.0";
    reply.startupStatus = "Startup Completed";
    reply.runningTime = "1h 2m 3s";
    reply.time.mSeconds = 1700000000;
    reply.updateChannel = "RELEASE";
    const std::string json = Packed(reply);
    logger.SetLogLevel(level, false);
    std::string groups;
    const char* names[] = {"GroupVpn", "GroupConnectServer", "GroupMessageQManager", "GroupRelay",
                           "GroupStun", "GroupStackManager", "GroupSsl", "GroupSecureSync",
                           "GroupSignedSender", "GroupDns", "GroupGateKeeper"};
    // The ids start at 1 and the names array at 0, so id 10 takes names[9], GroupDns, with state
    // 2, and id 1 takes GroupVpn with state 1. A comma and a space go before each entry but the
    // first, the way cJSON prints an array of objects.
    for (int id = 1; id <= 11; ++id) {
        const int state = id == 1 ? 1 : id == 10 ? 2 : 0;
        groups += std::string(id == 1 ? "" : ", ") + "{\n|||\"name\":|\"" + names[id - 1] + "\",\n|||\"id\":|" +
                  std::to_string(id) + ",\n|||\"state\":|" + std::to_string(state) + "\n||}";
    }
    EXPECT_EQ(json, Tabs("{\n"
                         "|\"m\":|\"SYSTEMSTATUSREPLY\",\n"
                         "|\"updatesReady\":|1,\n"
                         "|\"time\":|1700000000,\n"
                         "|\"status\":|\"GREEN\",\n"
                         "|\"connectServer\":|\"GREEN\",\n"
                         "|\"relayServer\":|\"GRAY\",\n"
                         "|\"version\":|\"1.12.0\",\n"
                         "|\"startupStatus\":|\"Startup Completed\",\n"
                         "|\"runningTime\":|\"1h 2m 3s\",\n"
                         "|\"sTlds\":|\"tav,tcom,\",\n"
                         "|\"developer\":|0,\n"
                         "|\"updateChannel\":|\"RELEASE\",\n"
                         "|\"wireguard\":|\"disabled\",\n"
                         "|\"activateNameState\":|0,\n"
                         "|\"logLevel\":|\"" +
                         Log::LogLevelToString(Log::ERR) +
                         "\",\n"
                         "|\"groupLogging\":|[" +
                         groups +
                         "]\n"
                         "}"));
}

// An upgrade source is a plain function returning text. Text that is not empty becomes the value
// of upgradeRequired, which in this reply is a string and not the boolean that the accounts reply
// carries.
std::string Refused() { return "Software Upgrade Required. Install the latest version from https://example"; }
// An empty answer means the version is accepted, and it must leave the member out just as having
// no source does.
std::string Accepted() { return ""; }

// The worse of the two servers decides: RED if either is RED, otherwise YELLOW if either is
// YELLOW, otherwise GREEN. GRAY does not count against the result, so GRAY with YELLOW is YELLOW
// and two GRAY servers still give GREEN.
TEST_F(StatusReply, TheOverallColourAndTheUpgradeMember) {
    const struct {
        SystemStatusReply::Status connect, relay;
        const char* overall;
    } cases[] = {
        {SystemStatusReply::RED, SystemStatusReply::RED, "RED"},  // as constructed
        {SystemStatusReply::GREEN, SystemStatusReply::RED, "RED"},
        {SystemStatusReply::YELLOW, SystemStatusReply::RED, "RED"},
        {SystemStatusReply::YELLOW, SystemStatusReply::GREEN, "YELLOW"},
        {SystemStatusReply::GRAY, SystemStatusReply::YELLOW, "YELLOW"},
        {SystemStatusReply::GRAY, SystemStatusReply::GRAY, "GREEN"},
        {SystemStatusReply::GREEN, SystemStatusReply::GREEN, "GREEN"},
    };
    // Both servers start as RED, so a reply that nobody has filled in reports trouble instead of a
    // working system.
    SystemStatusReply fresh;
    EXPECT_EQ(fresh.connectServer, SystemStatusReply::RED);
    EXPECT_EQ(fresh.relayServer, SystemStatusReply::RED);
    for (const auto& c : cases) {
        SystemStatusReply reply;
        reply.connectServer = c.connect;
        reply.relayServer = c.relay;
        EXPECT_EQ(reply.GetSystemStatus(), c.overall);
    }
    EXPECT_EQ(SystemStatusReply::StatusToStr(3), "GRAY");
    // One past the last status: a number without a name gives an empty text.
    EXPECT_EQ(SystemStatusReply::StatusToStr(4), "");
    // The first of three cases, with no source set. It relies on the fixture's TearDown having
    // cleared whatever an earlier test installed.
    EXPECT_EQ(Packed(fresh).find("upgradeRequired"), std::string::npos);
    SystemStatusReply::SetUpgradeSource(&Accepted);
    EXPECT_EQ(Packed(fresh).find("upgradeRequired"), std::string::npos);
    SystemStatusReply::SetUpgradeSource(&Refused);
    const std::string json = Packed(fresh);
    // Begins with the end of the groupLogging array, so the member must follow it directly and be
    // the last one. The message is added outside Tabs because it is expected exactly as the source
    // returned it.
    const std::string tail = Tabs("}],\n|\"upgradeRequired\":|\"") + Refused() + "\"\n}";
    // Without this check a shorter text would make the unsigned subtraction below wrap round, and
    // substr would throw.
    ASSERT_GE(json.size(), tail.size());
    EXPECT_EQ(json.substr(json.size() - tail.size()), tail) << json;
}

// Unlike some lists in other replies, all five are printed even when empty. In use, each source
// address has its own object, whose destinations are objects with a single "_ip" member.
TEST(WebReplies, AddressBlocksAndPairsInUse) {
    IPAddressesReply empty;
    EXPECT_EQ(Packed(empty), Tabs("{\n"
                                  "|\"m\":|\"IPADDRESSESREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"autoIP\":|[],\n"
                                  "|\"domainIP\":|[],\n"
                                  "|\"userIP\":|[],\n"
                                  "|\"privateIP\":|[],\n"
                                  "|\"inUseIP\":|[]\n"
                                  "}"));
    IPAddressesReply reply;
    reply.autoIP = {Block("192.168.1.0", "255.255.255.0")};
    reply.privateIP = {Block("100.72.5.7", "255.255.0.0")};
    // The destinations are given with .2 before .1 and expected the other way round, so they print
    // in address order.
    reply.inUseIP[Ip("100.72.5.7")] = {Ip("100.72.9.2"), Ip("100.72.9.1")};
    EXPECT_EQ(Packed(reply), Tabs("{\n"
                                  "|\"m\":|\"IPADDRESSESREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"autoIP\":|[{\n"
                                  "|||\"addr\":|\"192.168.1.0\",\n"
                                  "|||\"mask\":|\"255.255.255.0\"\n"
                                  "||}],\n"
                                  "|\"domainIP\":|[],\n"
                                  "|\"userIP\":|[],\n"
                                  "|\"privateIP\":|[{\n"
                                  "|||\"addr\":|\"100.72.5.7\",\n"
                                  "|||\"mask\":|\"255.255.0.0\"\n"
                                  "||}],\n"
                                  "|\"inUseIP\":|[{\n"
                                  "|||\"srcAddr\":|\"100.72.5.7\",\n"
                                  "|||\"destIP\":|[{\n"
                                  "|||||\"_ip\":|\"100.72.9.1\"\n"
                                  "||||}, {\n"
                                  "|||||\"_ip\":|\"100.72.9.2\"\n"
                                  "||||}]\n"
                                  "||}]\n"
                                  "}"));
}

// The two lists look alike but spell their keys differently: cName and targetName under domains,
// cname and targets under localCNames. A client reading one with the other's keys would find
// nothing.
TEST(WebReplies, CNamesOfTheDomainsAndTheLocalOnesInLowerCaseUnderTheirOwnKeys) {
    CNameReply reply;
    reply.PutDomainCNames(DomainName("acme.tcom"), {{DomainName("Old.ext"), {SecureName("x.y.acme.tcom")}}});
    // A second call for the same domain replaces the first one's names instead of adding to them,
    // so old.ext must not appear. The targets keep the order given, with nas before b, although
    // they are printed in lower case.
    reply.PutDomainCNames(DomainName("acme.tcom"),
                          {{DomainName("Files.Example.ext"), {SecureName("NAS.alice.acme.tcom"), SecureName("b.bob.acme.tcom")}}});
    reply.localCNames[DomainName("WEB.ext")] = {SecureName("Laptop.Alice.acme.tcom")};
    EXPECT_EQ(Packed(reply), Tabs("{\n"
                                  "|\"m\":|\"CNAMESREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"domains\":|[{\n"
                                  "|||\"domainName\":|\"acme.tcom\",\n"
                                  "|||\"cNames\":|[{\n"
                                  "|||||\"cName\":|\"files.example.ext\",\n"
                                  "|||||\"targetName\":|[\"nas.alice.acme.tcom\", \"b.bob.acme.tcom\"]\n"
                                  "||||}]\n"
                                  "||}],\n"
                                  "|\"localCNames\":|[{\n"
                                  "|||\"cname\":|\"web.ext\",\n"
                                  "|||\"targets\":|[\"laptop.alice.acme.tcom\"]\n"
                                  "||}]\n"
                                  "}"));
}

// Each gateway text is tried as JSON. The first parses and becomes a real array inside the reply;
// the second does not and is kept as a quoted string, so one bad text does not cost the reply its
// other domains.
TEST(WebReplies, GatewaysAreInsertedAsJsonOrKeptAsText) {
    GatewaysReply reply;
    reply.gateways[DomainName("acme.tcom")] = "[{\"name\":\"proxy\"}]";
    reply.gateways[DomainName("work.tcom")] = "not json";
    EXPECT_EQ(Packed(reply), Tabs("{\n"
                                  "|\"m\":|\"GATEWAYSREPLY\",\n"
                                  "|\"ver\":|\"2.0\",\n"
                                  "|\"error\":|\"\",\n"
                                  "|\"domains\":|[{\n"
                                  "|||\"domainName\":|\"acme.tcom\",\n"
                                  "|||\"gateways\":|[{\n"
                                  "|||||\"name\":|\"proxy\"\n"
                                  "||||}]\n"
                                  "||}, {\n"
                                  "|||\"domainName\":|\"work.tcom\",\n"
                                  "|||\"gateways\":|\"not json\"\n"
                                  "||}]\n"
                                  "}"));
}

}  // namespace

namespace {

// Texts that come from the connect server or a peer are escaped, never spliced in; gateway
// texts too deep or broken for the parser stay strings.
TEST(WebReplies, OutsideTextsAreEscapedAndBadGatewayTextsStayStrings) {
    // The name holds quotes, a line feed, a tab and a backslash. Each must come out as a
    // two-character escape; an unescaped quote would end the string early and let the rest be read
    // as further members.
    DevicesReply reply("\"bob\",\n\t\\x");
    const std::string json = Packed(reply);
    EXPECT_NE(json.find("\"name\":\t\"\\\"bob\\\",\\n\\t\\\\x\""), std::string::npos) << json;
    GatewaysReply gateways;
    // Properly closed JSON, but 5000 arrays deep and so beyond cJSON's default nesting limit of
    // 1000. The parser refuses it, and the text falls back to a string.
    gateways.gateways[DomainName("deep.tcom")] = std::string(5000, '[') + std::string(5000, ']');
    gateways.gateways[DomainName("cut.tcom")] = "[{\"name\":";
    const std::string out = Packed(gateways);
    EXPECT_NE(out.find(Tabs("\"gateways\":|\"[{\\\"name\\\":\"")), std::string::npos) << out;
    // The quote before the brackets is what tells the string form from an inserted array.
    EXPECT_NE(out.find(Tabs("\"gateways\":|\"[[[[")), std::string::npos);
}

}  // namespace
