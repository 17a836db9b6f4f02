// PROXYSTATUSREPLY and POLICIESREPLY as their JSON texts.

#include <gtest/gtest.h>

#include <string>

#include "PoliciesReply.h"
#include "ProxyStatusReply.h"

namespace {

// Checks two replies through their printed text. The proxy reply is compared as a whole, which
// fixes member order, spacing and the empty server name in the list. The policies reply is
// searched for fragments, first with no policies set and then with a domain policy that parses.
TEST(WebReplies, ProxyStatusListsItsServersInOrder) {
    ProxyStatusReply reply("enabled", {"a.acme.tcom", ""}, {"p.acme.tcom"}, "a.acme.tcom");
    reply.mError = "When enabling proxy, the 'server' parameter is required";
    std::string out;
    reply.PackJSON(out);
    EXPECT_EQ(reply.GetType(), 829);
    EXPECT_EQ(PoliciesReply().GetType(), 811);
    EXPECT_EQ(out,
              "{\n\t\"m\":\t\"PROXYSTATUSREPLY\",\n\t\"ver\":\t\"2.0\",\n\t\"error\":\t\"When enabling proxy, the 'server' "
              "parameter is required\",\n\t\"state\":\t\"enabled\",\n\t\"defaultServer\":\t\"a.acme.tcom\",\n"
              "\t\"servers_local\":\t[\"a.acme.tcom\", \"\"],\n\t\"servers_remote\":\t[\"p.acme.tcom\"]\n}");
}

TEST(WebReplies, PoliciesNameThePublishPolicyAndLeaveOutADomainPolicyThatDoesNotParse) {
    struct {
        int policy;
        const char* name;
    } cases[] = {{0, "All Users"}, {1, "Domain Only"}, {7, "Unlisted"}};
    for (const auto& c : cases) {
        PoliciesReply reply;
        reply.publishPolicy = c.policy;
        std::string out;
        reply.PackJSON(out);
        EXPECT_NE(out.find(std::string("\"publishPolicy\":\t\"") + c.name + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"policies\":\t[]"), std::string::npos);
        // Searches for the bare name, so the member would be found whatever its value.
        EXPECT_EQ(out.find("domainPolicy"), std::string::npos);
    }
    PoliciesReply reply;
    reply.domainPolicy = "{\"x\": 1}";
    std::string out;
    reply.PackJSON(out);
    // The parsed value is nested as an object with its member two tabs deep; a quoted string here
    // would mean the text had not been parsed.
    EXPECT_NE(out.find("\"domainPolicy\":\t{\n\t\t\"x\":\t1\n\t}"), std::string::npos) << out;
}

}  // namespace
