// Reply bodies of the local web API as the desktop application's command library reads them (the
// error text of a reply, the first-run and not-ready replies, the CNAME, account, activation,
// link, lookup and status readers with their models), the lines of the user's settings file that
// name the web token and port, and the request URLs the transport sends.
//
// Invariants: a body is either read as JSON or answered with the parse failure's text; the link
// count equals the number of link records read; a slot receives an error only from a reader that
// stores one; a port read from the settings file is a port; a URL accepted for sending carries no
// byte that could end or split its request line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "CmdHttpRequest.h"
#include "FuzzSupport.h"
#include "JsonValue.h"
#include "SorvaneCmd.h"
#include "SorvaneLog.h"
#include "SorvaneReplies.h"
#include "WebTokenFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    SetSorvaneLogQuiet(true);  // one line per bad body otherwise
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> body(bytes);

    std::string why;
    const bool json = JsonValue::Parse(bytes, why) != nullptr;
    const std::optional<std::string> error = SorvaneCmd::CheckForError(bytes);
    const std::string failed = "JSON serialization of response data failed: ";
    if (!json)
        Check(error && error->rfind(failed, 0) == 0 && error->size() > failed.size());

    std::optional<CmdError> slot;
    (void)SorvaneReplies::ReadCNames(body, &slot);
    if (json)
        Check(!slot || slot->description == "NOTREADY" || slot->description == "INITIATEACTIVATENAME");
    slot.reset();
    (void)SorvaneReplies::ReadIdentities(body, &slot);
    std::optional<Account> account = SorvaneReplies::ReadAccountCard(body, &slot);
    if (account) {
        SorvaneReplies::AddAccountIdentities(*account, body);
        if (account->identities)
            for (size_t i = 0; i < account->identities->size(); ++i)
                for (size_t j = i + 1; j < account->identities->size(); ++j)
                    Check((*account->identities)[i] != (*account->identities)[j]);
        (void)Account::GetAccountFromDeviceIdentity(account->emailAddress);
    }
    bool isNew = false, newPassword = false;
    (void)SorvaneReplies::ReadActivationResults(body, &isNew, &newPassword);
    (void)SorvaneReplies::ReadActivation(body, &slot);
    (void)SorvaneReplies::ReadDeletion(body, &slot);
    const auto links = SorvaneReplies::ReadVpnDetails(body);
    Check(SorvaneReplies::ReadConnectionCount(body) == (links ? links->size() : 0));
    if (links)
        for (const ConnectionDetails& link : *links)
            Check((link.relay == "YES" || link.relay == "NO") && (link.udpDirect == "YES" || link.udpDirect == "NO"));
    (void)SorvaneReplies::ReadLookupNext(body);
    (void)SorvaneReplies::ReadSystemStatus(body);
    if (const auto groups = SorvaneReplies::ReadGroupLogging(body))
        for (const GroupLogging& g : *groups)
            (void)g.stateStr();
    (void)SorvaneReplies::ReadMember(body, "version");
    (void)SorvaneReplies::ReadRendered(body);

    std::string token = "start";
    std::string port = "17780";
    WebTokenFile::Parse(bytes, token, port);
    const int32_t p = WebTokenFile::LeadingPort(port);
    Check(p >= 0 && p <= 65535);

    int urlPort = 0;
    std::string target;
    if (CmdHttpRequest::SplitUrl(bytes, urlPort, target)) {
        Check(urlPort >= 1 && urlPort <= 65535);
        for (const unsigned char c : target)
            Check(c > 0x20 && c < 0x7f && c != '#');
    }
    return 0;
}
