// What the connect-server link does with each login reply: every reply code, the sender check
// and the names whose login completes.

#include <gtest/gtest.h>

#include "LoginReply.h"
#include "ProtocolTestSupport.h"

namespace {

using namespace prototest;

const std::string kRemote = "cs1.tavoria.reg.tcom";
const std::string kLocal = "dev.user1.reg.tcom";

// The ack comes from the expected sender and carries a reconnect destination whatever its code, so
// a test can tell whether Decide uses that destination only when it should. The code is a plain
// int so that values without a named reply code, such as 7 and -2, can be passed too.
ClientConnectAck Reply(int code, std::set<SecureName> names = {}) {
    ClientConnectAck ack;
    ack.senderCommonName = kRemote;
    ack.mReplyCode = static_cast<ClientConnectAck::ReplyCode>(code);
    tav::IPAddr at;
    at.PutIPv4(198, 18, 0, 7);
    ack.mReconnectDestination = IpDestination(at, 443, IpDestination::kProtocolTcp, "cs2.reg.tcom");
    ack.names = std::move(names);
    return ack;
}

TEST(LoginReply, EveryReplyCode) {
    struct Case {
        int code;
        LoginReply::Action action;
        Log::LOG_LEVEL level;
        std::string line;  // empty: the reply writes no line here
    };
    // Shared by the rows for codes 1, 2, 4, 5 and 6. The others need their own text: code 3 puts
    // spaces round the arrow and has no colon before NAME_REVOKED, and unknown codes leave out the
    // local name.
    const std::string from = "pCSSocket::HandleClientConnectAck from " + kRemote + "->" + kLocal + ": ";
    // Codes outside 0 to 6 drop the link just as 4 and 5 do, and their number is written to the
    // log, negative ones included. In the row for code 0 the level is not used, since no line at
    // all is expected.
    const Case cases[] = {
        {0, LoginReply::COMPLETE_LOGIN, Log::ERR, ""},
        {1, LoginReply::RECONNECT, Log::ERR, from + "RECONNECT cs2.reg.tcom"},
        {2, LoginReply::BAD_SOFTWARE_VERSION, Log::ERR, from + "VERSION_ERROR"},
        {3, LoginReply::REVOKE_NAMES, Log::EVENT,
         "pCSSocket::HandleClientConnectAck from " + kRemote + " -> " + kLocal + " NAME_REVOKED: "},
        {4, LoginReply::DROP_LINK, Log::ERR, from + "CONNECT_ERROR"},
        {5, LoginReply::DROP_LINK, Log::ERR, from + "DATABASE_ERROR"},
        {6, LoginReply::DISCONNECT_IDENTITY_VPNS, Log::ERR, from + "NAME_BLOCK"},
        {7, LoginReply::DROP_LINK, Log::ERR, "pCSSocket::HandleClientConnectAck from " + kRemote + ": UNKNOWN:7"},
        {-2, LoginReply::DROP_LINK, Log::ERR, "pCSSocket::HandleClientConnectAck from " + kRemote + ": UNKNOWN:-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        LogCapture log;
        const ClientConnectAck ack = Reply(c.code);
        const LoginReply reply = LoginReply::Decide(&ack, kRemote, kLocal);
        EXPECT_EQ(reply.action, c.action);
        if (c.line.empty())
            EXPECT_TRUE(log.Lines().empty());
        else
            EXPECT_TRUE(log.Has(c.level, c.line)) << c.line;
        // Every ack here names cs2.reg.tcom, yet the host is handed on for code 1 alone.
        EXPECT_EQ(reply.reconnectHost, c.code == 1 ? "cs2.reg.tcom" : "");
    }
}

TEST(LoginReply, AReplyFromAnotherSenderIsNotActedOn) {
    // These codes would otherwise complete a login, reconnect, revoke names or disconnect VPNs.
    // The ack also carries a name, so the empty list below shows that its names are discarded
    // along with its code.
    for (int code : {0, 1, 3, 6}) {
        SCOPED_TRACE(code);
        LogCapture log;
        ClientConnectAck ack = Reply(code, {SecureName(kLocal)});
        ack.senderCommonName = "cs9.elsewhere.reg.tcom";
        const LoginReply reply = LoginReply::Decide(&ack, kRemote, kLocal);
        EXPECT_EQ(reply.action, LoginReply::WAIT_FOR_REPLY);
        EXPECT_TRUE(reply.names.empty());
        EXPECT_TRUE(log.Has(Log::ERR, "pCSSocket::HandleClientConnectAck: Invalid sender: " + kRemote + "->" + kLocal));
    }
    // A sender name differing only in letter case is another sender.
    ClientConnectAck upper = Reply(0);
    upper.senderCommonName = "CS1.tavoria.reg.tcom";
    EXPECT_EQ(LoginReply::Decide(&upper, kRemote, kLocal).action, LoginReply::WAIT_FOR_REPLY);
    // A null ack is accepted and treated like a reply that has not arrived yet.
    EXPECT_EQ(LoginReply::Decide(nullptr, kRemote, kLocal).action, LoginReply::WAIT_FOR_REPLY);
}

TEST(LoginReply, ALoginCompletesForEachNameInLowerCase) {
    const ClientConnectAck ack = Reply(0, {SecureName("Dev.User1.reg.tcom"), SecureName("a.user1.reg.tcom")});
    const LoginReply reply = LoginReply::Decide(&ack, kRemote, kLocal);
    EXPECT_EQ(reply.action, LoginReply::COMPLETE_LOGIN);
    // The order is not that of the raw input, where the capital D (0x44) would sort before a
    // (0x61). With letter case ignored, a.user1 comes first.
    EXPECT_EQ(reply.names, (std::vector<std::string>{"a.user1.reg.tcom", "dev.user1.reg.tcom"}));
}

TEST(LoginReply, ALoginWithoutNamesCompletesForTheLinksOwnName) {
    const ClientConnectAck ack = Reply(0);
    // With an empty name set the local name passed to Decide stands in as the single name to
    // complete.
    EXPECT_EQ(LoginReply::Decide(&ack, kRemote, kLocal).names, std::vector<std::string>{kLocal});
    // A link without a name of its own has nothing to complete.
    ClientConnectAck anonymous = Reply(0);
    // The sender has to equal the remote name given to Decide, otherwise the result would be
    // WAIT_FOR_REPLY and the name handling would not be reached.
    anonymous.senderCommonName = "";
    const LoginReply reply = LoginReply::Decide(&anonymous, "", "");
    EXPECT_EQ(reply.action, LoginReply::COMPLETE_LOGIN);
    EXPECT_TRUE(reply.names.empty());
}

TEST(LoginReply, RevokedNamesAreListedInTheLogRecord) {
    LogCapture log;
    const ClientConnectAck ack = Reply(3, {SecureName("b.user1.reg.tcom"), SecureName("A.user1.reg.tcom")});
    const LoginReply reply = LoginReply::Decide(&ack, kRemote, kLocal);
    EXPECT_EQ(reply.action, LoginReply::REVOKE_NAMES);
    // Revoked names keep their letter case, unlike the names of a completed login, which are
    // lowered.
    EXPECT_EQ(reply.names, (std::vector<std::string>{"A.user1.reg.tcom", "b.user1.reg.tcom"}));
    // Each name is followed by a space, the last one too, so the expected text ends in a space.
    EXPECT_TRUE(log.Has(Log::EVENT, "pCSSocket::HandleClientConnectAck from " + kRemote + " -> " + kLocal +
                                        " NAME_REVOKED: A.user1.reg.tcom b.user1.reg.tcom "));
}

}  // namespace
