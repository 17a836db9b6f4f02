// The readers of reply bodies and the models, as tables of bodies and what each reads from them,
// hostile bodies among them.

#include <gtest/gtest.h>

#include "JsonValue.h"
#include "SorvaneCmd.h"
#include "SorvaneReplies.h"

namespace {

TEST(SorvaneModels, AccountOfADeviceIdentity)
{
    // The last three labels are kept, so the depth of the device name in front doesn't matter, and
    // names of three labels or fewer come back whole. "a...b" splits into "a", "", "" and "b",
    // whose last three join to "..b".
    const std::pair<const char*, const char*> cases[] = {
        {"extra.laptop.alice.acme.tcom", "alice.acme.tcom"},
        {"laptop.alice.acme.tcom", "alice.acme.tcom"},
        {"alice.acme.tcom", "alice.acme.tcom"},
        {"tcom", "tcom"},
        {"", ""},
        {"a...b", "..b"},  // empty labels count as labels
    };
    for (const auto& [name, account] : cases)
        EXPECT_EQ(Account::GetAccountFromDeviceIdentity(name), account) << name;
}

TEST(SorvaneModels, IdentitiesAreListedOnceInFirstSeenOrder)
{
    Account account;
    // Before the first addIdentity there is no list at all, which differs from an empty one.
    EXPECT_FALSE(account.identities);
    for (const char* name : {"b.x.y.z", "a.x.y.z", "b.x.y.z", "c.x.y.z", "a.x.y.z"})
        account.addIdentity(name);
    // Repeats are dropped without moving the earlier entry, and nothing is sorted: sorting would
    // give a, b, c here.
    EXPECT_EQ(account.identities, (std::vector<std::string>{"b.x.y.z", "a.x.y.z", "c.x.y.z"}));
}

TEST(SorvaneModels, GroupLoggingStatesAndDictionaries)
{
    // States are matched as whole values, not as bits: 3 isn't read as TRACK and PRINT together,
    // but has no text, like the largest value.
    const std::pair<uint64_t, const char*> states[] = {{0, "OFF"}, {1, "TRACK"}, {2, "PRINT"}, {3, ""}, {~0ull, ""}};
    for (const auto& [state, text] : states)
        EXPECT_EQ(GroupLogging("GroupDns", 10, state).stateStr(), text) << state;

    struct Case {
        const char* json;
        const char* name;
        int32_t id;
        uint64_t state;
    };
    // Numbers may come as text, of which the leading digits count: "1x" gives 1. Values too large
    // for 64 bits end at the limit, and the id then keeps its low 32 bits: 1e300 becomes
    // 0x7fffffffffffffff and so -1, -1e300 becomes 0, and 4294967297, which is 2^32 + 1, becomes
    // 1. A null or a list reads as 0.
    const Case cases[] = {
        {R"({"name": "GroupDns", "id": 10, "state": 2})", "GroupDns", 10, 2},
        {R"({"name": 5, "id": "7", "state": "1x"})", "", 7, 1},
        {R"({"id": 1e300, "state": -1})", "", -1, ~0ull},
        {R"({"id": -1e300, "state": 1e300})", "", 0, 0x7fffffffffffffffull},
        {R"({"id": 4294967297, "state": true})", "", 1, 1},
        {R"({"id": null, "state": [2]})", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::string why;
        const JsonValue::Ptr json = JsonValue::Parse(c.json, why);
        // Stops the test here, since the constructor below is given the parsed object's pointer.
        ASSERT_TRUE(json) << c.json;
        const GroupLogging group(json.get());
        EXPECT_EQ(group.Name, c.name) << c.json;
        EXPECT_EQ(group.ID, c.id) << c.json;
        EXPECT_EQ(group.State, c.state) << c.json;
    }
}

TEST(SorvaneReplies, ErrorTextOfAReply)
{
    const std::string failed = "JSON serialization of response data failed: ";
    struct Case {
        // A std::string with an explicit length, because one body holds a NUL: ten bytes of
        // object, the NUL and "{}" make 13, and a plain literal would end at the NUL and look
        // valid.
        std::string bytes;
        std::optional<std::string> error;  // "!" stands for the parse failure's text
    };
    // An empty error text is still an error text, distinct from a missing or null member, and a
    // number is rendered as text. Members inside a top-level list aren't searched. A bare text or
    // number at the top level counts as a parse failure, as does anything but white space after
    // the value. The 10000 open brackets must end in an error too, however deep the nesting.
    const Case cases[] = {
        {R"({"m": "X", "error": "bad"})", "bad"},
        {R"({"m": "X", "error": ""})", ""},
        {R"({"m": "X"})", std::nullopt},
        {R"({"m": "X", "error": null})", std::nullopt},
        {R"({"m": "X", "error": 5})", "5"},
        {R"([{"error": "in a list"}])", std::nullopt},
        {"{\"m\": \"X\"}\r\n", std::nullopt},
        {"<html>Access Denied</html>", "!"},
        {"{\"m\": \"X\"} trailing", "!"},
        {std::string("{\"m\": \"X\"}\0{}", 13), "!"},
        {"\"just a text\"", "!"},
        {"42", "!"},
        {"", "!"},
        {"{\"m\": \"X\", \"error\": \"unterminated", "!"},
        {std::string(10000, '['), "!"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> text = SorvaneCmd::CheckForError(c.bytes);
        if (c.error == "!") {
            ASSERT_TRUE(text) << c.bytes.substr(0, 40);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the next check wants the parser's reason after the prefix.
            EXPECT_EQ(text->rfind(failed, 0), 0u) << *text;
            EXPECT_GT(text->size(), failed.size());
        } else {
            EXPECT_EQ(text, c.error) << c.bytes.substr(0, 40);
        }
    }
}

TEST(SorvaneReplies, CNamesSkipWhatIsNotACNameObject)
{
    // Names from all domains are joined into one list in reply order. Entries that aren't objects,
    // a cNames that isn't a list and a cName that isn't text are passed over without failing the
    // rest.
    const std::string reply = R"({"m": "CNAMESREPLY", "domains": [
        5, {"domainName": "a"}, {"cNames": "no list"},
        {"cNames": [{"cName": "one.ext"}, "two.ext", {"targetName": []}, {"cName": 3}, {"cName": "three.ext"}]},
        {"cNames": [{"cName": "four.ext"}]}]})";
    std::optional<CmdError> error;
    EXPECT_EQ(SorvaneReplies::ReadCNames(reply, &error),
              (std::vector<std::string>{"one.ext", "three.ext", "four.ext"}));
    EXPECT_FALSE(error);
    // No body, a list and a wrongly typed member each give an empty list and leave the error
    // unset; only a body that can't be parsed gives no list.
    EXPECT_EQ(SorvaneReplies::ReadCNames(std::nullopt, &error), std::vector<std::string>{});
    EXPECT_EQ(SorvaneReplies::ReadCNames(std::string("[1]"), &error), std::vector<std::string>{});
    EXPECT_EQ(SorvaneReplies::ReadCNames(std::string(R"({"domains": "x"})"), &error), std::vector<std::string>{});
    EXPECT_FALSE(error);
    // An empty body is no JSON: the parser's error is stored.
    EXPECT_EQ(SorvaneReplies::ReadCNames(std::string(), &error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, SorvaneCmd::kJsonDomain);
}

TEST(SorvaneReplies, ActivationResultsKeyedByIdentity)
{
    const std::string reply = R"({"isNew": 1, "newPassword": false, "activationResults": [
        {"identity": "a.b.c.d", "response": "first"}, "junk", {"response": "no identity"},
        {"identity": 7, "response": "number"}, {"identity": "e.f.g.h"},
        {"identity": "a.b.c.d", "response": "second"}]})";
    // Both flags start as the opposite of what the reply says, so the checks fail if either isn't
    // written. The number 1 counts as true.
    bool isNew = false, newPassword = true;
    // A later result for the same identity replaces the earlier one, a missing response becomes an
    // empty text, and entries without a textual identity are dropped.
    EXPECT_EQ(SorvaneReplies::ReadActivationResults(reply, &isNew, &newPassword),
              (std::map<std::string, std::string>{{"a.b.c.d", "second"}, {"e.f.g.h", ""}}));
    EXPECT_TRUE(isNew);
    EXPECT_FALSE(newPassword);
    // An empty result list is reported as no result, not as an empty map. Callers may pass null
    // for flags they don't need.
    EXPECT_EQ(SorvaneReplies::ReadActivationResults(std::string(R"({"activationResults": []})"), nullptr, nullptr),
              std::nullopt);
    EXPECT_EQ(SorvaneReplies::ReadActivationResults(std::string("[]"), nullptr, nullptr), std::nullopt);
}

TEST(SorvaneReplies, LinkCountsOnlyFromAList)
{
    // Only objects in a top-level list count: the third body has five elements and two links. An
    // error reply or an unparseable body counts as 0 rather than as a failure.
    const std::pair<std::optional<std::string>, unsigned long> cases[] = {
        {std::nullopt, 0},
        {"[]", 0},
        {R"([{"name": "a"}, 3, "x", {"name": "b"}, null])", 2},
        {R"({"m": "WEBREPLYMSG", "error": "No active VPNS"})", 0},
        {R"({"m": "INITIATEACTIVATENAME"})", 0},
        {"[", 0},
    };
    for (const auto& [bytes, count] : cases) {
        EXPECT_EQ(SorvaneReplies::ReadConnectionCount(bytes), count) << bytes.value_or("(none)");
        // ReadVpnDetails may return no list where the count is 0, so absence is taken as size 0
        // before the two readers are compared.
        const auto links = SorvaneReplies::ReadVpnDetails(bytes);
        EXPECT_EQ(links ? links->size() : 0u, count);
    }
    // Only a true boolean becomes "YES"; the text "yes" doesn't, and a name that isn't text reads
    // as empty.
    const auto links = SorvaneReplies::ReadVpnDetails(std::string(R"([{"relay": true, "udpDirect": "yes", "name": 5}])"));
    ASSERT_TRUE(links);
    EXPECT_EQ((*links)[0].relay, "YES");
    EXPECT_EQ((*links)[0].udpDirect, "NO");
    EXPECT_EQ((*links)[0].name, "");
}

TEST(SorvaneReplies, SimpleReadersAndFailureValues)
{
    // Only textual members are returned; the number 1.2 isn't converted, unlike the error member
    // in CheckForError.
    EXPECT_EQ(SorvaneReplies::ReadMember(std::string(R"({"version": "1.2"})"), "version"), "1.2");
    EXPECT_EQ(SorvaneReplies::ReadMember(std::string(R"({"version": 1.2})"), "version"), std::nullopt);
    EXPECT_EQ(SorvaneReplies::ReadMember(std::string(R"(["version"])"), "version"), std::nullopt);
    EXPECT_EQ(SorvaneReplies::ReadMember(std::nullopt, "version"), std::nullopt);
    // The number is passed on even when negative. A parsed reply without it gives 0, an
    // unparseable one -1.
    EXPECT_EQ(SorvaneReplies::ReadLookupNext(std::string(R"({"next": -2})")), -2);
    EXPECT_EQ(SorvaneReplies::ReadLookupNext(std::string(R"({"orgId": "1"})")), 0);
    EXPECT_EQ(SorvaneReplies::ReadLookupNext(std::string("nope")), -1);
    EXPECT_EQ(SorvaneReplies::ReadGroupLogging(std::string(R"({"groupLogging": []})")), std::nullopt);
    EXPECT_EQ(SorvaneReplies::ReadRendered(std::nullopt), std::nullopt);
    // For an unparseable body the failure text is itself the returned value, so having a value
    // doesn't mean that the body was JSON.
    EXPECT_EQ(SorvaneReplies::ReadRendered(std::string("x"))->rfind("JSON serialization of response data failed: ", 0), 0u);

    std::optional<CmdError> error;
    EXPECT_TRUE(SorvaneReplies::ReadActivation(std::string(R"({"m": "X"})"), &error));
    // An empty error text counts as success here, although CheckForError returns it as a present
    // text.
    EXPECT_TRUE(SorvaneReplies::ReadActivation(std::string(R"({"error": ""})"), &error));
    EXPECT_FALSE(error);
    // Here this text fails the activation, while DoSorvaneCmd lets the reply about no active VPNs
    // through; the reader has to judge it itself.
    EXPECT_FALSE(SorvaneReplies::ReadActivation(std::string(R"({"error": "No active VPNS"})"), &error));
    EXPECT_EQ(error, (CmdError{SorvaneCmd::kLibraryDomain, -1, "No active VPNS"}));
    EXPECT_FALSE(SorvaneReplies::ReadActivation(std::string("[]"), nullptr));
}

}  // namespace
