// The end of the set-up handshake between two handlers, alice (the initiator) and bob (the
// responder), each with the test's neighbours: the replies are carried from one to the other by
// hand, as the connect server would.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HandshakeTestSupport.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "TestSupport.h"
#include "VpnConnectionError.h"
#include "VpnHandshakeHandler.h"
#include "VpnTunnelTable.h"
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"

using handshaketest::FakeClock;
using handshaketest::TestHandler;
using Info = VpnHandshakeHandler::VpnRequestInfo;

namespace {

// Plays the whole set-up between two test handlers in one process: one side's message is taken out
// of its handler and passed to the other's, so a test can alter, repeat or withhold it on the way.
// The order is request, then either an InitiateOK that Alice dials, or a WillRequestConnection
// that she acknowledges and Bob then dials back. Cookies tie the messages to the stored links, so
// each step needs the message made by the step before. The checks cover the dialled addresses, the
// stored links and entries, and what is undone when a step fails.
const std::string kAlice = "laptop.alice.acme.tcom";
const std::string kBob = "laptop.bob.acme.tcom";

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// Each record is written out through its stream operator and searched as text, so a match may lie
// in any part of what is printed.
bool Says(const std::vector<AuditMessage>& records, const std::string& text) {
    for (const AuditMessage& r : records) {
        std::ostringstream os;
        os << r;
        if (os.str().find(text) != std::string::npos) return true;
    }
    return false;
}

// Notes each refusal as peer name and code, in order, so a test can see that the tunnel table was
// told about it.
class RefusalTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    void VpnRefused(const std::string& peer, int code) override { refusals.emplace_back(peer, code); }
    std::vector<std::pair<std::string, int>> refusals;
};

// Does not own the table. Declare it after the table, so that the old pointer is back before the
// table is destroyed.
struct InstalledTable {
    explicit InstalledTable(VpnTunnelTable* t) : old(VpnTunnelTable::Get()) { VpnTunnelTable::Set(t); }
    ~InstalledTable() { VpnTunnelTable::Set(old); }
    VpnTunnelTable* old;
};

class VpnSetupCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        NetworkAdapter first;  // the force-relay setting is read now, not in the middle of a test
        oldForceRelay = NetworkAdapter::forceRelay;
        NetworkAdapter::forceRelay = false;
        alice.myBlocks = {AddressBlock(Ip("100.72.0.7"), 16)};
        alice.primary = Ip("192.168.7.20");
        bob.myBlocks = {AddressBlock(Ip("100.72.0.3"), 16)};
        bob.primary = Ip("192.168.7.30");
    }
    void TearDown() override { NetworkAdapter::forceRelay = oldForceRelay; }

    // Alice sends her request; bob receives it through the connect server, which saw alice at
    // 198.18.0.1.
    std::unique_ptr<InitiateConnection> AliceAsks() {
        alice.SendInitiateConnection(nullptr, kAlice, kBob, {}, tav::IPAddr(), true);
        auto request = alice.Take<InitiateConnection>(mtype::InitiateConnection);
        // The request did not pass a real check on its way, so the mark that Bob's handler
        // requires is set by hand. A null request is returned as it is, for the test to assert on.
        if (request) request->isValidSignature = true;
        return request;
    }

    testsupport::TempHome home;
    FakeClock clock;
    bool oldForceRelay = false;
    TestHandler alice, bob;
    handshaketest::LinkSocket socket;
};

// The C1 path from end to end: request, offer, acknowledgement, then Bob's dial to Alice.
TEST_F(VpnSetupCompletion, WillRequestConnectionIsAcknowledgedAndTheResponderDialsBack) {
    bob.hwCheck = true;  // same LAN: bob will dial alice
    auto request = AliceAsks();
    ASSERT_NE(request, nullptr);
    bob.HandleInitiateConnection(*request, &socket, Ip("198.18.0.1"), true);
    auto offer = bob.Take<WillRequestConnection>(mtype::WillRequestConnection);
    ASSERT_NE(offer, nullptr);

    alice.HandleWillRequestConnection(*offer, &socket, true);
    auto ack = alice.Take<WillRequestConnectionAck>(mtype::WillRequestConnectionAck);
    ASSERT_NE(ack, nullptr);
    // Each side names its own cookie as myCookie and the other's as yourCookie, so the
    // acknowledgement mirrors the offer.
    EXPECT_EQ(ack->myCookie, request->myCookie);
    EXPECT_EQ(ack->yourCookie, offer->myCookie);
    EXPECT_EQ(ack->connectAtUdpPort, 17770);
    // Alice waits for bob's link under her own cookie.
    std::unique_ptr<VpnLinkParams> waiting(alice.FindLinkRequest(request->myCookie));
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(Says(waiting->connectMessages, "Sent WillRequestConnectionAck"));
    Info entry;
    ASSERT_TRUE(alice.PeekVpnRequestInfo(SecureName(kBob), entry));
    EXPECT_TRUE(entry.sReplyReceived);
    // The entry stays and is marked as replied, but the request stored in it has been taken out.
    EXPECT_EQ(entry.sInitiateConnMsg, nullptr);

    bob.HandleWillRequestConnectionAck(*ack, &socket, true);
    ASSERT_EQ(bob.dialled.size(), 1u);
    // The dialled address is Alice's primary from her first request, which Bob kept with the link
    // stored under his cookie.
    EXPECT_EQ(bob.dialled[0].first.GetStr(), "192.168.7.20");
    EXPECT_EQ(bob.dialled[0].second, 17770);
    EXPECT_TRUE(Says(bob.socketLinks[0].connectMessages, "Received WillRequestConnectionAck"));
    // The acknowledgement uses up the stored link, which is why a repeated one cannot cause a
    // second dial.
    EXPECT_EQ(bob.FindLinkRequest(offer->myCookie), nullptr);

    // A second acknowledgement finds nothing and only logs.
    LogCapture log;
    bob.HandleWillRequestConnectionAck(*ack, &socket, true);
    EXPECT_EQ(bob.dialled.size(), 1u);
    EXPECT_EQ(log.Count(Log::ERR, "HandleWillRequestConnectionAck - FindLinkRequest returned NULL - returning"), 1);
}

// An acknowledgement that does not leave, or a dial back that fails, is said in the log, and
// neither side keeps what it had made ready for the other.
TEST_F(VpnSetupCompletion, AnAckNotSentOrADialBackThatFailsIsLoggedAndLeavesNothing) {
    // Bob's LAN test succeeds, so both rounds take the path on which he dials back. The first
    // round fails at Alice's acknowledgement, the second at Bob's dial.
    bob.hwCheck = true;
    auto request = AliceAsks();
    ASSERT_NE(request, nullptr);
    bob.HandleInitiateConnection(*request, &socket, Ip("198.18.0.1"), true);
    auto offer = bob.Take<WillRequestConnection>(mtype::WillRequestConnection);
    ASSERT_NE(offer, nullptr);
    {
        LogCapture log;
        // Switched off only now, after her request has left, so that the acknowledgement is the
        // message that fails.
        alice.sendOk = false;
        alice.HandleWillRequestConnection(*offer, &socket, true);
        EXPECT_EQ(log.Count(Log::ERR, "HandleWillRequestConnection: WillRequestConnectionAck to laptop\\.bob\\.acme\\."
                                      "tcom not sent, request dropped"),
                  1);
        EXPECT_EQ(alice.LinkRequestCount(), 0u);
        Info entry;
        EXPECT_FALSE(alice.PeekVpnRequestInfo(SecureName(kBob), entry));
        EXPECT_TRUE(alice.pairsAdded.empty());
        ASSERT_FALSE(alice.steps.empty());
        EXPECT_EQ(alice.steps.back(), "end 100.72.0.3");
        alice.Take<WillRequestConnectionAck>(mtype::WillRequestConnectionAck);  // the one that did not leave
    }
    alice.sendOk = true;
    // (bob's entry of the first round stays until it goes stale, as after any answer of his)
    bob.DeleteVpnRequestInfo(SecureName(kAlice));
    auto again = AliceAsks();  // at once: no entry of the failed round holds alice back
    ASSERT_NE(again, nullptr);
    bob.HandleInitiateConnection(*again, &socket, Ip("198.18.0.1"), true);
    offer = bob.Take<WillRequestConnection>(mtype::WillRequestConnection);
    ASSERT_NE(offer, nullptr);
    alice.HandleWillRequestConnection(*offer, &socket, true);
    auto ack = alice.Take<WillRequestConnectionAck>(mtype::WillRequestConnectionAck);
    ASSERT_NE(ack, nullptr);

    LogCapture log;
    // Bob's offer went out and his pair is recorded; now his dial to Alice is made to fail.
    bob.connectOk = false;
    bob.HandleWillRequestConnectionAck(*ack, &socket, true);
    EXPECT_EQ(log.Count(Log::ERR, "HandleWillRequestConnectionAck - VpnSocket Connect to 192\\.168\\.7\\.20 @ 17770 failed"),
              1);
    // Unlike Alice above, Bob had already recorded his pair when he sent the offer, so here the
    // peer's address itself must be released.
    EXPECT_EQ(bob.inUseDeleted, std::vector<tav::IPAddr>{Ip("100.72.0.7")});
    EXPECT_EQ(std::unique_ptr<VpnLinkParams>(bob.FindLinkRequest(offer->myCookie)), nullptr);
}

// On the same LAN each side's answer leaves before its pair is recorded: the route is marked
// pending first, so that the link waits for it, and the pair recorded right after the answer
// (its host route queued, made while the answer travels and the peer acts on it), which ends
// the reservation.
TEST_F(VpnSetupCompletion, SameLanAnswersLeaveBeforeTheirPairsRouteIsMade) {
    bob.hwCheck = true;
    auto request = AliceAsks();
    ASSERT_NE(request, nullptr);
    bob.HandleInitiateConnection(*request, &socket, Ip("198.18.0.1"), true);
    auto offer = bob.Take<WillRequestConnection>(mtype::WillRequestConnection);
    ASSERT_NE(offer, nullptr);
    // The whole list is compared, so an extra, missing or swapped step fails the test. The
    // reservation must come before the send and end after the pair is recorded, leaving no moment
    // in which the route is neither pending nor queued.
    const std::vector<std::string> bobSteps{"reserve 100.72.0.7",
                                            "sent " + std::to_string(mtype::WillRequestConnection),
                                            "pair 100.72.0.7", "end 100.72.0.7"};
    EXPECT_EQ(bob.steps, bobSteps);

    alice.HandleWillRequestConnection(*offer, &socket, true);
    ASSERT_NE(alice.Take<WillRequestConnectionAck>(mtype::WillRequestConnectionAck), nullptr);
    // Alice's list starts earlier than Bob's because her handler also noted sending the request.
    // From the reservation on, the order is the same, with Bob's address in place of hers.
    const std::vector<std::string> aliceSteps{"sent " + std::to_string(mtype::InitiateConnection),
                                              "security event", "reserve 100.72.0.3",
                                              "sent " + std::to_string(mtype::WillRequestConnectionAck),
                                              "pair 100.72.0.3", "end 100.72.0.3"};
    EXPECT_EQ(alice.steps, aliceSteps);
}

TEST_F(VpnSetupCompletion, InitiateOkIsDialledAndNamesItsPath) {
    struct Case {
        const char* name;
        std::uint16_t tcpPort;
        std::string udpAddress;
        std::string text;
    };
    const Case cases[] = {
        {"direct", 17770, "", "Using direct TCP/UDP connection"},
        {"relay", 443, "", "Using UDP through relay"},
        {"NAT traversal", 443, "198.19.5.5", "Using UDP NAT traversal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New handlers for each row, since the checks count one dial, one socket and one pair.
        TestHandler a;
        a.myBlocks = alice.myBlocks;
        a.primary = alice.primary;
        TestHandler b;
        b.myBlocks = bob.myBlocks;
        b.primary = Ip("198.18.0.2");  // public: path A
        a.SendInitiateConnection(nullptr, kAlice, kBob, {}, tav::IPAddr(), true);
        auto request = a.Take<InitiateConnection>(mtype::InitiateConnection);
        ASSERT_NE(request, nullptr);
        request->isValidSignature = true;
        b.HandleInitiateConnection(*request, &socket, Ip("198.18.0.1"), true);
        auto ok = b.Take<InitiateOK>(mtype::InitiateOK);
        ASSERT_NE(ok, nullptr);
        // Bob, with his public address, really answers for a direct link. His reply is changed
        // here to look like the other paths, without a relay in the test.
        ok->connectAtTcpPort = c.tcpPort;
        if (!c.udpAddress.empty()) ok->connectAtUdpAddress = Ip(c.udpAddress);

        a.HandleInitiateOK(*ok, &socket, true);
        ASSERT_EQ(a.dialled.size(), 1u);
        // The dial goes to the TCP address in all three rows; the separate UDP address of the last
        // row does not replace it.
        EXPECT_EQ(a.dialled[0].first.GetStr(), "198.18.0.2");
        EXPECT_EQ(a.dialled[0].second, c.tcpPort);
        ASSERT_EQ(a.socketLinks.size(), 1u);
        EXPECT_TRUE(Says(a.socketLinks[0].connectMessages, c.text));
        EXPECT_TRUE(Says(a.socketLinks[0].connectMessages, "Sent InitiateConnection"));
        ASSERT_EQ(a.pairsAdded.size(), 1u);
        // The pair holds the peer's address first and our own second.
        EXPECT_EQ(a.pairsAdded[0].first.GetStr(), "100.72.0.3");
        EXPECT_EQ(a.pairsAdded[0].second.GetStr(), "100.72.0.7");
    }
}

// The two parts share one handler and must run in this order: the wrong cookie has to leave the
// stored request in place, or the second part would fail for want of a request instead of for an
// invalid reply.
TEST_F(VpnSetupCompletion, AWrongCookieKeepsTheRequestAndAnInvalidReplyIsRefused) {
    RefusalTable table;
    InstalledTable installed(&table);
    bob.primary = Ip("198.18.0.2");
    auto request = AliceAsks();
    ASSERT_NE(request, nullptr);
    bob.HandleInitiateConnection(*request, &socket, Ip("198.18.0.1"), true);
    auto ok = bob.Take<InitiateOK>(mtype::InitiateOK);
    ASSERT_NE(ok, nullptr);

    {
        SCOPED_TRACE("wrong cookie");
        // A copy is altered, so the genuine reply is still there for the second part.
        InitiateOK other(*ok);
        other.yourCookie = request->myCookie + 1;
        LogCapture log;
        alice.HandleInitiateOK(other, &socket, true);
        EXPECT_EQ(log.Count(Log::ERR, "InitiateConnection NULL"), 1);
        Info entry;
        ASSERT_TRUE(alice.PeekVpnRequestInfo(SecureName(kBob), entry));
        // The request must still be in the entry, so that the right reply can be matched after a
        // stray one.
        ASSERT_NE(entry.sInitiateConnMsg, nullptr);
        EXPECT_EQ(entry.sInitiateConnMsg->myCookie, request->myCookie);
        EXPECT_TRUE(alice.dialled.empty());
        EXPECT_TRUE(table.refusals.empty());
    }
    {
        SCOPED_TRACE("invalid reply");
        // From here on the reply's certificate counts as invalid, although its cookie is right.
        alice.certValid = false;
        LogCapture log;
        alice.HandleInitiateOK(*ok, &socket, true);
        EXPECT_EQ(log.Count(Log::ERR, "InitiateOK not valid"), 1);
        ASSERT_EQ(table.refusals.size(), 1u);
        // The refusal reaches the tunnel table under the peer's name with code 5, the same code as
        // in the event record.
        EXPECT_EQ(table.refusals[0], std::make_pair(kBob, 5));
        EXPECT_TRUE(alice.HasEvent("\"code\":5", "InvalidReply"));
        EXPECT_TRUE(alice.dialled.empty());
    }
}

// The same refusal on the path where Alice would have to acknowledge: she sends nothing back, and
// the table and the event record both get code 5.
TEST_F(VpnSetupCompletion, AnInvalidWillRequestConnectionIsRefusedWithoutAnswer) {
    RefusalTable table;
    InstalledTable installed(&table);
    bob.hwCheck = true;
    auto request = AliceAsks();
    ASSERT_NE(request, nullptr);
    bob.HandleInitiateConnection(*request, &socket, Ip("198.18.0.1"), true);
    auto offer = bob.Take<WillRequestConnection>(mtype::WillRequestConnection);
    ASSERT_NE(offer, nullptr);
    alice.certValid = false;
    alice.HandleWillRequestConnection(*offer, &socket, true);
    // Her request was already taken out by AliceAsks(), so an empty list means that no
    // acknowledgement was sent.
    EXPECT_TRUE(alice.SentTypes().empty());
    ASSERT_EQ(table.refusals.size(), 1u);
    EXPECT_EQ(table.refusals[0].second, 5);
    EXPECT_TRUE(alice.HasEvent("\"code\":5", "InvalidReply"));
}

}  // namespace
