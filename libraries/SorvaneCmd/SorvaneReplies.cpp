/*
 * Turns reply bodies into typed results without keeping any state between calls. A reader first
 * settles the absent body, then parses, checks the JSON types it relies on and copies the texts
 * out of the cJSON tree, which lives only as long as the local pointer. Errors are stored only by
 * readers that take a slot; the others leave there what the transport stored. What counts as
 * failure differs from reader to reader: an absent body is an empty list for one, a yes for
 * another and an absent result for most.
 */
#include "SorvaneReplies.h"

#include "JsonValue.h"
#include "SorvaneCmd.h"
#include "SorvaneLog.h"

namespace {

// The parsed reply, or null after logging the parser's reason (and storing it when asked).
JsonValue::Ptr Parsed(const std::string& bytes, CmdErrorSlot error = nullptr)
{
    std::string description;
    JsonValue::Ptr json = JsonValue::Parse(bytes, description);
    if (!json) {
        SorvaneLog("Error creating json object: %s", description.c_str());
        StoreCmdError(error, CmdError{SorvaneCmd::kJsonDomain, SorvaneCmd::kJsonErrorCode, description});
    }
    return json;
}

bool IsNotReady(const cJSON* reply)
{
    return JsonValue::Text(reply, "m") == "NOTREADY";
}

// The code is 0, so a caller must test whether the slot is filled, not whether the code differs
// from zero.
void StoreNotReady(CmdErrorSlot error)
{
    StoreCmdError(error, CmdError{SorvaneCmd::kMakerDomain, 0, "NOTREADY"});
}

}  // namespace

// The result is absent only for a body that does not parse or a first-run reply seen with a slot.
// No body, a reply that is no object and one without a "domains" list all give an empty list.
std::optional<std::vector<std::string>> SorvaneReplies::ReadCNames(const Bytes& bytes, CmdErrorSlot error)
{
    std::vector<std::string> names;
    if (!bytes)
        return names;
    JsonValue::Ptr reply = Parsed(*bytes, error);
    if (!reply)
        return std::nullopt;
    if (!cJSON_IsObject(reply.get()))
        return names;
    if (SorvaneCmd::CheckForInitiateActivateName(reply.get(), error))
        return std::nullopt;
    // Reading goes on after this: a NOTREADY reply without domains gives an empty list and a
    // filled slot.
    if (IsNotReady(reply.get()))
        StoreNotReady(error);
    const cJSON* domains = cJSON_GetObjectItemCaseSensitive(reply.get(), "domains");
    if (!cJSON_IsArray(domains))
        return names;
    const cJSON* domain = nullptr;
    cJSON_ArrayForEach(domain, domains) {
        if (!cJSON_IsObject(domain))
            continue;
        const cJSON* cnames = cJSON_GetObjectItemCaseSensitive(domain, "cNames");
        if (!cJSON_IsArray(cnames))
            continue;
        const cJSON* cname = nullptr;
        cJSON_ArrayForEach(cname, cnames) {
            const cJSON* value = cJSON_GetObjectItemCaseSensitive(cname, "cName");
            // The type of cname is tested after the lookup, which works because cJSON finds no
            // named member in a number or a text and returns null. Such entries are passed over
            // and do not fail the reply.
            if (cJSON_IsObject(cname) && cJSON_IsString(value) && value->valuestring != nullptr)
                names.emplace_back(value->valuestring);
        }
    }
    return names;
}

// Stricter than ReadCNames: no body, no object or no "accounts" list gives an absent result, and
// only a list that is there can give an empty one. Repeated names are kept.
std::optional<std::vector<std::string>> SorvaneReplies::ReadIdentities(const Bytes& bytes, CmdErrorSlot error)
{
    if (!bytes)
        return std::nullopt;
    JsonValue::Ptr reply = Parsed(*bytes, error);
    if (!reply || !cJSON_IsObject(reply.get()))
        return std::nullopt;
    if (SorvaneCmd::CheckForInitiateActivateName(reply.get(), error))
        return std::nullopt;
    if (IsNotReady(reply.get()))
        StoreNotReady(error);
    const cJSON* accounts = cJSON_GetObjectItemCaseSensitive(reply.get(), "accounts");
    if (!cJSON_IsArray(accounts))
        return std::nullopt;
    std::vector<std::string> names;
    const cJSON* account = nullptr;
    cJSON_ArrayForEach(account, accounts) {
        if (cJSON_IsString(account) && account->valuestring != nullptr)
            names.emplace_back(account->valuestring);
    }
    return names;
}

std::optional<Account> SorvaneReplies::ReadAccountCard(const Bytes& bytes, CmdErrorSlot error)
{
    if (!bytes)
        return std::nullopt;
    JsonValue::Ptr reply = Parsed(*bytes);  // the parser's error is not stored here
    // The order matters: the first-run check works on the parsed object, so the null and type
    // tests come first. Of these three failures only the first-run reply can fill the slot here.
    if (!reply || !cJSON_IsObject(reply.get()) || SorvaneCmd::CheckForInitiateActivateName(reply.get(), error))
        return std::nullopt;
    Account account;
    account.firstName = JsonValue::Text(reply.get(), "firstName");
    account.lastName = JsonValue::Text(reply.get(), "lastName");
    // One name is enough: "Alice" with an empty last name makes a card, while an email address
    // without either name does not.
    if (account.firstName.empty() && account.lastName.empty())
        return std::nullopt;
    account.emailAddress = JsonValue::Text(reply.get(), "email");
    return account;
}

void SorvaneReplies::AddAccountIdentities(Account& account, const Bytes& bytes)
{
    if (!bytes)
        return;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply)
        return;
    // The reply need not be an object: on other JSON the lookup gives null, which cJSON_IsArray
    // refuses, and the card stays as it was.
    const cJSON* accounts = cJSON_GetObjectItemCaseSensitive(reply.get(), "accounts");
    const cJSON* identity = nullptr;
    if (cJSON_IsArray(accounts))
        cJSON_ArrayForEach(identity, accounts) {
            if (cJSON_IsString(identity) && identity->valuestring != nullptr)
                account.addIdentity(identity->valuestring);
        }
}

std::optional<std::map<std::string, std::string>> SorvaneReplies::ReadActivationResults(const Bytes& bytes,
                                                                                         bool* isNew,
                                                                                         bool* newPassword)
{
    if (!bytes)
        return std::nullopt;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply)
        return std::nullopt;
    // Set before the results are checked, because a reply with an empty "activationResults" still
    // has to deliver its flags.
    if (isNew != nullptr)
        *isNew = JsonValue::Boolean(reply.get(), "isNew");
    if (newPassword != nullptr)
        *newPassword = JsonValue::Boolean(reply.get(), "newPassword");
    const cJSON* results = cJSON_GetObjectItemCaseSensitive(reply.get(), "activationResults");
    // An empty list counts as failure, but a list whose entries are all unusable passes and gives
    // an empty map.
    if (!cJSON_IsArray(results) || cJSON_GetArraySize(results) == 0)
        return std::nullopt;
    std::map<std::string, std::string> answers;
    const cJSON* result = nullptr;
    cJSON_ArrayForEach(result, results) {
        const cJSON* identity = cJSON_GetObjectItemCaseSensitive(result, "identity");
        if (!cJSON_IsObject(result) || !cJSON_IsString(identity) || identity->valuestring == nullptr)
            continue;
        // A repeated identity keeps the response of its last entry.
        answers[identity->valuestring] = JsonValue::Text(result, "response");
    }
    return answers;
}

bool SorvaneReplies::ReadActivation(const Bytes& bytes, CmdErrorSlot error)
{
    if (!bytes)
        return false;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply || !cJSON_IsObject(reply.get()))
        return false;
    const cJSON* text = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
    // No "error" member and an empty text both mean success. A JSON null is neither of these, so
    // "error": null falls through and is reported as the text "null".
    if (text == nullptr || (cJSON_IsString(text) && (text->valuestring == nullptr || text->valuestring[0] == '\0')))
        return true;
    std::string description;
    if (cJSON_IsString(text)) {
        description = text->valuestring;
    } else {
        // An error that is no text is described by its JSON form. The printed buffer belongs to
        // the caller and goes back through cJSON_free once it is copied.
        char* printed = cJSON_PrintUnformatted(text);
        description = printed != nullptr ? printed : "";
        cJSON_free(printed);
    }
    SorvaneLog("Error in name activation %s", description.c_str());
    StoreCmdError(error, CmdError{SorvaneCmd::kLibraryDomain, -1, description});
    return false;
}

// Says yes to an absent body and to one that does not parse, so a caller must also look at the
// transport's error, as Deleted does. Parsing directly keeps such bodies out of the log.
bool SorvaneReplies::ReadDeletion(const Bytes& bytes, CmdErrorSlot error)
{
    if (!bytes)
        return true;
    std::string description;
    JsonValue::Ptr reply = JsonValue::Parse(*bytes, description);
    return !(reply && SorvaneCmd::CheckForInitiateActivateName(reply.get(), error));
}

namespace {

// The link records of a GETDEVICESTATUS list reply; null for any other reply.
JsonValue::Ptr LinkList(const SorvaneReplies::Bytes& bytes)
{
    if (!bytes)
        return nullptr;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply || !cJSON_IsArray(reply.get()))
        return nullptr;
    return reply;
}

}  // namespace

unsigned long SorvaneReplies::ReadConnectionCount(const Bytes& bytes)
{
    JsonValue::Ptr list = LinkList(bytes);
    unsigned long count = 0;
    const cJSON* link = nullptr;
    if (list)
        cJSON_ArrayForEach(link, list.get()) {
            if (cJSON_IsObject(link))
                ++count;
        }
    return count;
}

// A reply that is no list gives an absent result, "[]" an empty vector. Entries that are no
// objects are skipped, as in ReadConnectionCount, so the size matches that count for the same
// body.
std::optional<std::vector<ConnectionDetails>> SorvaneReplies::ReadVpnDetails(const Bytes& bytes)
{
    JsonValue::Ptr list = LinkList(bytes);
    if (!list)
        return std::nullopt;
    std::vector<ConnectionDetails> links;
    const cJSON* link = nullptr;
    cJSON_ArrayForEach(link, list.get()) {
        if (cJSON_IsObject(link))
            links.emplace_back(link);
    }
    return links;
}

// A "next" of 1 gives 1. No body and a body that does not parse share the answer -1.
long SorvaneReplies::ReadLookupNext(const Bytes& bytes)
{
    if (!bytes)
        return -1;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply)
        return -1;
    return static_cast<long>(JsonValue::Integer(reply.get(), "next"));
}

// Any body that parses gives a status; the members are not checked one by one.
std::optional<SystemStatus> SorvaneReplies::ReadSystemStatus(const Bytes& bytes)
{
    if (!bytes)
        return std::nullopt;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply)
        return std::nullopt;
    SystemStatus status;
    status.status = JsonValue::Text(reply.get(), "status");
    status.registrar = JsonValue::Text(reply.get(), "registrar");
    status.version = JsonValue::Text(reply.get(), "version");
    return status;
}

std::optional<std::vector<GroupLogging>> SorvaneReplies::ReadGroupLogging(const Bytes& bytes)
{
    if (!bytes)
        return std::nullopt;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply)
        return std::nullopt;
    const cJSON* groups = cJSON_GetObjectItemCaseSensitive(reply.get(), "groupLogging");
    if (!cJSON_IsArray(groups) || cJSON_GetArraySize(groups) == 0)
        return std::nullopt;
    std::vector<GroupLogging> logging;
    const cJSON* group = nullptr;
    cJSON_ArrayForEach(group, groups) {
        if (cJSON_IsObject(group))
            logging.emplace_back(group);
    }
    // Catches a list that had entries but no object among them, so a present result holds at least
    // one group.
    if (logging.empty())
        return std::nullopt;
    return logging;
}

std::optional<std::string> SorvaneReplies::ReadMember(const Bytes& bytes, const char* key)
{
    if (!bytes)
        return std::nullopt;
    JsonValue::Ptr reply = Parsed(*bytes);
    if (!reply)
        return std::nullopt;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(reply.get(), key);
    // A number or a null under key counts as missing, while an empty text is a valid, present
    // result.
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return std::nullopt;
    return std::string(item->valuestring);
}

std::optional<std::string> SorvaneReplies::ReadRendered(const Bytes& bytes)
{
    if (!bytes)
        return std::nullopt;
    std::string description;
    JsonValue::Ptr reply = JsonValue::Parse(*bytes, description);
    // The failure text is returned as a normal result, so has_value() is true here as well; only
    // an absent body or a failed print gives an absent one.
    if (!reply)
        return "JSON serialization of response data failed: " + description;
    char* printed = cJSON_Print(reply.get());
    if (printed == nullptr)
        return std::nullopt;
    std::string text(printed);
    cJSON_free(printed);
    return text;
}
