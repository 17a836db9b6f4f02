#pragma once
// The command library's readers of reply bodies, one per kind of result: each takes what the
// transport answered (absent when it answered nothing) and gives the command's result or its
// failure value. Outside bytes: every reader takes any bytes without harm.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Account.h"
#include "CmdError.h"
#include "ConnectionDetails.h"
#include "GroupLogging.h"
#include "SystemStatus.h"

class SorvaneReplies {
public:
    using Bytes = std::optional<std::string>;

    // GETCNAMES: the "cName" of every CNAME of every domain, in reply order.
    static std::optional<std::vector<std::string>> ReadCNames(const Bytes& bytes, CmdErrorSlot error);
    // GETACCOUNTS: the "accounts" list (its texts).
    static std::optional<std::vector<std::string>> ReadIdentities(const Bytes& bytes, CmdErrorSlot error);
    // GETDEVICES: the account card, absent when both names are empty.
    static std::optional<Account> ReadAccountCard(const Bytes& bytes, CmdErrorSlot error);
    // GETACCOUNTS after GETDEVICES: every account added to the card's identities, in order.
    static void AddAccountIdentities(Account& account, const Bytes& bytes);
    // REQUESTIDENTITIES and SIGNUP: identity -> response; the flags of the one-time-code
    // variant when wanted.
    static std::optional<std::map<std::string, std::string>> ReadActivationResults(const Bytes& bytes, bool* isNew,
                                                                                   bool* newPassword);
    // ACTIVATENAME: yes when the reply object has no error text.
    static bool ReadActivation(const Bytes& bytes, CmdErrorSlot error);
    // DEVICEACTION and DELETE_ALL_LOCAL_DEVICES: no only for INITIATEACTIVATENAME with a slot.
    static bool ReadDeletion(const Bytes& bytes, CmdErrorSlot error);
    // GETDEVICESTATUS: the link records of a list reply.
    static unsigned long ReadConnectionCount(const Bytes& bytes);
    static std::optional<std::vector<ConnectionDetails>> ReadVpnDetails(const Bytes& bytes);
    // USERLOOKUP: "next" as an integer (0 when absent); -1 on failure.
    static long ReadLookupNext(const Bytes& bytes);
    // GETSYSTEMSTATUS.
    static std::optional<SystemStatus> ReadSystemStatus(const Bytes& bytes);
    static std::optional<std::vector<GroupLogging>> ReadGroupLogging(const Bytes& bytes);
    // The text member key of a reply object (absent when missing or not a text).
    static std::optional<std::string> ReadMember(const Bytes& bytes, const char* key);
    // SETINIVAL: the parsed reply printed again, or the parse failure's text.
    static std::optional<std::string> ReadRendered(const Bytes& bytes);
};
