// The JSON texts of the local-service and enrolment replies, written out by hand from their
// member lists ("|" stands for a tab), and the enrolment reply read back.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "EnrolmentReplies.h"
#include "LocalServicesReply.h"

namespace {

// Compares packed replies with expected texts in which Tabs turns each bar into a tab, so an
// expected text cannot hold a real bar. Packed calls the reply's own PackJSON through the base
// class, and Ports reads port lists from text, so input and output forms can be compared. Most
// comparisons cover the whole text and so fix member order and layout. The identities reply is
// also read back from hand-written JSON.
std::string Tabs(std::string text) {
    for (char& c : text)
        if (c == '|') c = '\t';
    return text;
}

// PackJSON is virtual, so one helper serves each reply type and takes the same path as a call
// through WebMessage.
std::string Packed(const WebMessage& reply) {
    std::string out;
    reply.PackJSON(out);
    return out;
}

// Goes through the list's own stream input, the counterpart of the output that PackService uses.
PortPairList Ports(const char* text) {
    PortPairList list;
    std::istringstream in(text);
    in >> list;
    return list;
}

// The numbers are written out and not taken from kType, so a changed constant fails here.
TEST(ServiceAndEnrolmentReplies, TypeNumbers) {
    EXPECT_EQ(LocalServicesReply().GetType(), 810);
    EXPECT_EQ(UserLookupReply().GetType(), 826);
    EXPECT_EQ(RequestIdentitiesReply().GetType(), 827);
    EXPECT_EQ(AuthenticateReply().GetType(), 828);
}

// Packs one service twice, first as a plain service and then as a resource, with the same id and
// group stored both times. The difference in output therefore comes from the resource flag.
TEST(ServiceAndEnrolmentReplies, ALocalServiceListsItsPortsAndOnlyAResourceItsResourceFields) {
    GatewayService web;
    web.mServiceName = "web";
    web.mMappedTcpPorts = Ports("8000:8010,9000");
    // Written with a dash but expected back as "80:90,443": the range is printed with a colon
    // whichever form was read.
    web.mTargetTcpPorts = Ports("80-90,443");
    web.mTargetIp = "192.168.1.5";
    web.mServiceType = "none";
    web.mResourceId = 7;  // not a resource: reported as 0
    web.mResourceGroup = "hidden";
    web.AddOwner(SecureName("phone.alice.acme.tcom"));
    web.mDomains.insert(DomainName("*.acme.tcom"));
    LocalServicesReply reply;
    reply.services["web"] = web;
    reply.isOwner = true;
    reply.mError = "e";
    // Members of a service sit three tabs deep because the printer counts the outer object, the
    // array and the entry as one level each.
    EXPECT_EQ(Packed(reply),
              Tabs("{\n|\"m\":|\"LOCALSERVICESREPLY\",\n|\"ver\":|\"2.0\",\n|\"error\":|\"e\",\n|\"localServices\":|[{\n"
                   "|||\"serviceName\":|\"web\",\n|||\"serviceDescription\":|\"\",\n|||\"portDescription\":|\"\",\n"
                   "|||\"mappedUdpPorts\":|\"\",\n|||\"targetUdpPorts\":|\"\",\n"
                   "|||\"mappedTcpPorts\":|\"8000:8010,9000\",\n|||\"targetTcpPorts\":|\"80:90,443\",\n"
                   "|||\"targetIp\":|\"192.168.1.5\",\n|||\"isResource\":|false,\n|||\"resourceId\":|0,\n"
                   "|||\"resourceGroup\":|\"\",\n|||\"resourceDomain\":|\"\",\n|||\"allowAll\":|false,\n"
                   "|||\"vpnOnly\":|false,\n|||\"serviceType\":|\"none\",\n|||\"allowedDomains\":|[\"*.acme.tcom\"],\n"
                   "|||\"owners\":|[\"phone.alice.acme.tcom\"]\n||}],\n|\"isOwner\":|true\n}"));

    // Copied from the plain service, so the id 7 and the group "hidden" that were masked above
    // must now appear.
    GatewayService resource = web;
    resource.mIsResouce = true;
    resource.mResourceDomain = DomainName("acme.tcom");
    reply.services["web"] = resource;
    const std::string text = Packed(reply);
    EXPECT_NE(text.find(Tabs("\"isResource\":|true,\n|||\"resourceId\":|7,\n|||\"resourceGroup\":|\"hidden\",\n"
                             "|||\"resourceDomain\":|\"acme.tcom\"")),
              std::string::npos)
        << text;
}

// Covers the mapping from internal step to "next", then packs an identities reply and reads others
// back.
TEST(ServiceAndEnrolmentReplies, TheLookupsNextStepAndTheIdentitiesReply) {
    struct {
        int step;
        // The internal steps 100 and 101 must come out as -1 and -2. Step 7 has no mapping, so its
        // expected fragment is empty and "orgId" follows "error" directly.
        const char* next;
    } cases[] = {{0, "|\"next\":|0,\n"}, {1, "|\"next\":|1,\n"}, {100, "|\"next\":|-1,\n"}, {101, "|\"next\":|-2,\n"}, {7, ""}};
    for (const auto& c : cases) {
        UserLookupReply lookup;
        lookup.nextStep = c.step;
        lookup.orgId = "12";
        EXPECT_EQ(Packed(lookup), Tabs(std::string("{\n|\"m\":|\"USERLOOKUPREPLY\",\n|\"ver\":|\"2.0\",\n|\"error\":|\"\",\n") +
                                       c.next + "|\"orgId\":|\"12\"\n}"))
            << c.step;
    }

    RequestIdentitiesReply reply;
    reply.returnCode = 200;
    reply.numActivated = 1;
    reply.firstName = "Alice";
    reply.activationResults[SecureName("phone.alice.acme.tcom")] = "";
    const std::string text = Packed(reply);
    EXPECT_EQ(text, Tabs("{\n|\"m\":|\"REQUESTIDENTITIESREPLY\",\n|\"ver\":|\"2.0\",\n|\"error\":|\"\",\n"
                         "|\"returnCode\":|200,\n|\"numActivated\":|1,\n|\"isNew\":|false,\n|\"missingInfo\":|false,\n"
                         "|\"newPassword\":|false,\n|\"firstName\":|\"Alice\",\n|\"lastName\":|\"\",\n"
                         "|\"activationResults\":|[{\n|||\"identity\":|\"phone.alice.acme.tcom\",\n"
                         "|||\"response\":|\"\"\n||}]\n}"));
    // Searches for the bare name, so a member printed as 0 would fail as well.
    reply.numActivated = 0;
    EXPECT_EQ(Packed(reply).find("numActivated"), std::string::npos);

    // Read back: an empty error becomes the first non-empty response; another "m" reads nothing.
    RequestIdentitiesReply back;
    // The first response is empty and the second is "refused", so taking simply the first entry as
    // the error would fail the check below.
    back.UnPackJSON("{\"m\":\"REQUESTIDENTITIESREPLY\",\"error\":\"\",\"returnCode\":200,\"numActivated\":0,"
                    "\"activationResults\":[{\"identity\":\"a.b.c.d\",\"response\":\"\"},"
                    "{\"identity\":\"e.b.c.d\",\"response\":\"refused\"}]}");
    EXPECT_EQ(back.mError, "refused");
    EXPECT_EQ(back.returnCode, 200);
    // The identity with the empty response is kept in the map, though it is passed over for the
    // error.
    EXPECT_EQ(back.activationResults.size(), 2u);
    RequestIdentitiesReply other;
    other.UnPackJSON("{\"m\":\"X\",\"returnCode\":5}");
    other.UnPackJSON("not json");
    // Still the default: the 5 came under another reply name, and the second text is not JSON at
    // all.
    EXPECT_EQ(other.returnCode, 0);
}

// Runs one reply object through three user texts, of which just the last is valid JSON.
TEST(ServiceAndEnrolmentReplies, AuthenticateAddsTheShortNameToTheUserOrLeavesTheUserOut) {
    AuthenticateReply reply;
    reply.accessToken = "tok";
    reply.orgShortName = "acme";
    for (const char* user : {"", "{bad", "{\"id\":\"1\"}"}) {
        reply.user = user;
        const std::string text = Packed(reply);
        // Works out the expectation from the first two characters. The empty text fails on the
        // first test, so its second character is not read; "{bad" fails on the second.
        const bool parses = user[0] == '{' && user[1] == '"';
        // The short name must be inside the user object, after the member that was already there.
        EXPECT_EQ(text.find(Tabs("\"user\":|{\n||\"id\":|\"1\",\n||\"orgShortName\":|\"acme\"\n|}")) != std::string::npos,
                  parses)
            << text;
        // Looks for the key alone, so a user text that does not parse may not slip in as a string
        // or null either.
        EXPECT_EQ(text.find("\"user\"") != std::string::npos, parses) << text;
        // Token and expiry must be present in each case, whether or not the user parses. The match
        // stops at the opening quote, so the default time's text is not fixed here.
        EXPECT_NE(text.find(Tabs("\"accessToken\":|\"tok\",\n|\"expiresAt\":|\"")), std::string::npos);
    }
}

}  // namespace
