// The command methods of the command library: each builds its command text, sends it through
// the transport and reads the reply (SorvaneReplies).

#include <ctime>
#include <cstdio>

#include "SorvaneCmd.h"
#include "SorvaneReplies.h"

// Puts "&" first, so that the result can follow "m=..." or another parameter directly. Only the
// value is encoded; the name goes in as it stands and must need no escaping. Unencoded, a value
// such as "a=b&c" would end at its "&" and begin a second parameter.
std::string SorvaneCmd::Param(const char* name, const std::string& value)
{
    return std::string("&") + name + "=" + urlencode(value);
}

// The transport and the reader share the slot. Without a reply the reader gives an empty list and
// leaves the slot alone, so the transport's error there is what tells a failure from a list with
// no names.
std::optional<std::vector<std::string>> SorvaneCmd::GetCNAMES(CmdErrorSlot error)
{
    return SorvaneReplies::ReadCNames(DoSorvaneCmd("m=GETCNAMES", error), error);
}

std::optional<std::vector<std::string>> SorvaneCmd::GetIdentities(CmdErrorSlot error)
{
    return SorvaneReplies::ReadIdentities(DoSorvaneCmd("m=GETACCOUNTS", error), error);
}

std::optional<Account> SorvaneCmd::GetAccount(const std::string& account, CmdErrorSlot error)
{
    std::optional<Account> card =
        SorvaneReplies::ReadAccountCard(DoSorvaneCmd("m=GETDEVICES" + Param("account", account), error), error);
    // The second command is sent only for a usable card. Its failure can fill the slot although
    // the card is still returned, then without identities.
    if (card)
        SorvaneReplies::AddAccountIdentities(*card, DoSorvaneCmd("m=GETACCOUNTS", error));
    return card;
}

// The keys are "userName" and "pass" here, but "username" and "password" in REQUESTIDENTITIES;
// each spelling belongs to its command.
bool SorvaneCmd::ActivateDeviceWithIdentity(const std::string& identity, const std::string& password,
                                            const std::string& username, CmdErrorSlot error)
{
    const std::string command =
        "m=ACTIVATENAME" + Param("userName", username) + Param("identity", identity) + Param("pass", password);
    return SorvaneReplies::ReadActivation(DoSorvaneCmd(command, error), error);
}

namespace {

// A deletion answers no whenever it stores an error, so that the answer alone tells the caller.
bool Deleted(const std::string& command, CmdErrorSlot error)
{
    // A slot of its own, because the reader needs one to report a first-run reply and the caller
    // may have passed none.
    std::optional<CmdError> stored;
    const bool yes = SorvaneReplies::ReadDeletion(SorvaneCmd::DoSorvaneCmd(command, &stored), &stored);
    if (stored)
        StoreCmdError(error, *stored);
    // ReadDeletion says yes to an absent reply, so a transport failure shows only in stored; both
    // have to be tested.
    return yes && !stored;
}

}  // namespace

bool SorvaneCmd::DeleteDevice(const std::string& device, const std::string& account, CmdErrorSlot error)
{
    return Deleted("m=DEVICEACTION&action=DELETE" + Param("sdn", device) + Param("account", account), error);
}

bool SorvaneCmd::DeleteAllLocalDevices(CmdErrorSlot error)
{
    return Deleted("m=DELETE_ALL_LOCAL_DEVICES", error);
}

// The reader takes no slot and gives 0 both for no links and for an unusable reply, so 0 alone
// does not prove that the daemon answered.
unsigned long SorvaneCmd::GetNumActiveConnections(CmdErrorSlot error)
{
    return SorvaneReplies::ReadConnectionCount(DoSorvaneCmd("m=GETDEVICESTATUS&account=*", error));
}

// Sends the same command as GetNumActiveConnections but keeps the difference that a count loses: a
// reply that is no list gives an absent result, an empty list a present, empty one.
std::optional<std::vector<ConnectionDetails>> SorvaneCmd::GetVpnDetails(CmdErrorSlot error)
{
    return SorvaneReplies::ReadVpnDetails(DoSorvaneCmd("m=GETDEVICESTATUS&account=*", error));
}

// The address travels as "username". A reply that is absent or does not parse gives -1, and since
// the reader takes no slot, an error that the caller finds comes from DoSorvaneCmd.
long SorvaneCmd::LookupUserWithEmail(const std::string& email, const std::string& locator, CmdErrorSlot error)
{
    return SorvaneReplies::ReadLookupNext(
        DoSorvaneCmd("m=USERLOOKUP" + Param("username", email) + Param("locator", locator), error));
}

namespace {

// The organisation's parameters that the enrolment commands need; an empty region or locator
// is left out, so that the daemon takes the other.
std::string Organization(const std::string& orgId, const std::string& region, const std::string& locator)
{
    // The orgId is sent even when empty. With orgId "1234", an empty region and locator "us-acme"
    // the text holds orgId and locator only; with both filled, both are sent.
    std::string text = "&orgId=" + SorvaneCmd::urlencode(orgId);
    if (!region.empty())
        text += "&region=" + SorvaneCmd::urlencode(region);
    if (!locator.empty())
        text += "&locator=" + SorvaneCmd::urlencode(locator);
    return text;
}

}  // namespace

std::optional<std::map<std::string, std::string>> SorvaneCmd::RequestIdentities(
    const std::string& username, const std::string& password, const std::string& deviceType, const std::string& orgId,
    const std::string& region, const std::string& locator, CmdErrorSlot error)
{
    const std::string command = "m=REQUESTIDENTITIES" + Param("username", username) + Param("password", password) +
                                Param("deviceType", deviceType) + Organization(orgId, region, locator);
    return SorvaneReplies::ReadActivationResults(DoSorvaneCmd(command, error), nullptr, nullptr);
}

// The flags are written as soon as the reply parses, before its results are looked at, so they can
// be meaningful when the returned map is absent. Without a parsed reply they keep the caller's
// values, which should therefore be initialised.
std::optional<std::map<std::string, std::string>> SorvaneCmd::RequestIdentities(
    const std::string& username, const std::string& otp, const std::string& deviceType, bool* isNew, bool* newPassword,
    const std::string& orgId, const std::string& region, const std::string& locator, CmdErrorSlot error)
{
    const std::string command = "m=REQUESTIDENTITIES" + Param("username", username) + Param("otp", otp) +
                                Param("deviceType", deviceType) + Organization(orgId, region, locator);
    return SorvaneReplies::ReadActivationResults(DoSorvaneCmd(command, error), isNew, newPassword);
}

// The password is sent as "newPassword". The nine text arguments share one type, so a swapped
// pair, such as username and domain, still compiles.
std::optional<std::map<std::string, std::string>> SorvaneCmd::Signup(
    const std::string& username, const std::string& domain, const std::string& password, const std::string& deviceType,
    const std::string& firstName, const std::string& lastName, const std::string& orgId, const std::string& region,
    const std::string& locator, CmdErrorSlot error)
{
    const std::string command = "m=SIGNUP" + Param("domain", domain) + Param("username", username) +
                                Param("newPassword", password) + Param("deviceType", deviceType) +
                                Param("fname", firstName) + Param("lname", lastName) +
                                Organization(orgId, region, locator);
    return SorvaneReplies::ReadActivationResults(DoSorvaneCmd(command, error), nullptr, nullptr);
}

std::optional<SystemStatus> SorvaneCmd::GetSystemStatus(CmdErrorSlot error)
{
    return SorvaneReplies::ReadSystemStatus(DoSorvaneCmd("m=GETSYSTEMSTATUS", error));
}

// Reads another part of the reply that GetSystemStatus also asks for; calling both sends two
// requests, whose answers may differ.
std::optional<std::vector<GroupLogging>> SorvaneCmd::GetGroupLogging(CmdErrorSlot error)
{
    return SorvaneReplies::ReadGroupLogging(DoSorvaneCmd("m=GETSYSTEMSTATUS", error));
}

// The numbers need no encoding: GroupLogging("GroupDns", 10, 2) sends state=2 and groupId=10. The
// reply body is not read.
void SorvaneCmd::SetGroupLogging(const GroupLogging& logging, CmdErrorSlot error)
{
    // The daemon reads both as numbers: the state as sent, the group as a 32-bit number.
    DoSorvaneCmd("m=ENABLEMESSAGELOG&state=" + std::to_string(static_cast<int>(logging.State)) +
                     "&groupId=" + std::to_string(logging.ID),
                 error);
}

void SorvaneCmd::LogMessage(const std::string& message, const std::string& tag, const std::optional<std::string>& level,
                            CmdErrorSlot)
{
    std::string command = "m=LOGMESSAGE" + Param("msg", message) + Param("tag", tag);
    // An absent level leaves the parameter out, while a present but empty one is still sent.
    if (level)
        command += Param("level", *level);
    DoSorvaneCmd(command);
}

std::optional<std::string> SorvaneCmd::GetVersion()
{
    return SorvaneReplies::ReadMember(DoSorvaneCmd("m=GETSYSTEMSTATUS", nullptr), "version");
}

namespace {

std::string Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char text[64];
    // Seconds since the epoch with six decimals, so 5 s and 250000000 ns give "5.250000". A double
    // near 1.7e9 steps by about 0.24 microseconds, which is fine enough for the six digits.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    return text;
}

}  // namespace

// The answer covers the first write only; the time is written in any case and its outcome dropped.
// ReadRendered gives text even for a body that does not parse, so true means that something came
// back, not that the daemon reported success.
bool SorvaneCmd::SetVPNStartedByOlvesta()
{
    const bool answered = setIniString(kServiceKey, "VpnStartedByApp", "Olvesta").has_value();
    setIniString(kServiceKey, "OlvestaLastRun", Now());
    return answered;
}

// Writes the same "VpnStartedByApp" value as SetVPNStartedByOlvesta, so the later call wins, while
// each application keeps its own last-run time.
bool SorvaneCmd::SetVPNStartedByTV1()
{
    const bool answered = setIniString(kServiceKey, "VpnStartedByApp", "TV1").has_value();
    setIniString(kServiceKey, "TV1LastRun", Now());
    return answered;
}

bool SorvaneCmd::SetAppShowing(const std::string& showing)
{
    return setIniString(kServiceKey, "AppShowing", showing).has_value();
}

void SorvaneCmd::setLogLevel(const std::string& level)
{
    DoSorvaneCmd("m=LOGLEVEL" + Param("level", level), nullptr);
}

// LOGLEVEL without a level parameter serves as the query. The reply can carry "oldLevel" too; the
// level given back is "newLevel".
std::optional<std::string> SorvaneCmd::getLogLevel()
{
    return SorvaneReplies::ReadMember(DoSorvaneCmd("m=LOGLEVEL", nullptr), "newLevel");
}

void SorvaneCmd::setUpdateChannelString(const std::string& channel, const std::string& account)
{
    DoSorvaneCmd("m=SETUPDATECHANNELSTRING" + Param("channel", channel) + Param("account", account), nullptr);
}

std::optional<std::string> SorvaneCmd::getUpdateChannelString()
{
    return SorvaneReplies::ReadMember(DoSorvaneCmd("m=GETUPDATECHANNELSTRING", nullptr), "channel");
}

std::optional<std::string> SorvaneCmd::getUpdateUrl()
{
    return SorvaneReplies::ReadMember(DoSorvaneCmd("m=GETUPDATEURL", nullptr), "url");
}

// A value stored as empty text comes back present and empty; absent means no reply, no JSON or no
// text under "value".
std::optional<std::string> SorvaneCmd::getIniString(const std::string& subKey, const std::string& key)
{
    return SorvaneReplies::ReadMember(
        DoSorvaneCmd("m=GETINIVAL" + Param("subKey", subKey) + Param("valueName", key), nullptr), "value");
}

// Gives back the whole reply printed as JSON, not the stored value, so a caller must not compare
// the result with val.
std::optional<std::string> SorvaneCmd::setIniString(const std::string& subKey, const std::string& key,
                                                    const std::string& val)
{
    return SorvaneReplies::ReadRendered(DoSorvaneCmd(
        "m=SETINIVAL" + Param("subKey", subKey) + Param("valueName", key) + Param("value", val), nullptr));
}
