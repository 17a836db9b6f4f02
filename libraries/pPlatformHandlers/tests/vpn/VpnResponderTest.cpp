// The responder's side of the set-up handshake: which requests it takes, and the path it
// chooses for them, with the test's neighbours in place of client services and the relays.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <list>
#include <memory>
#include <string>

#include "HandshakeTestSupport.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "Socket.h"
#include "TestSupport.h"
#include "VpnConnectionError.h"
#include "VpnHandshakeHandler.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"
#include "WillRequestConnection.h"

using handshaketest::FakeClock;
using handshaketest::TestHandler;
using Info = VpnHandshakeHandler::VpnRequestInfo;

namespace {

// Feeds connection requests into the responder's handler and checks three results: the messages it
// sent, the link it stored under its own cookie and the entry it keeps for the peer. Request()
// builds the incoming message, and each test then bends the handler's settings or the message to
// steer the outcome. Table-driven tests build a fresh handler per case, so that messages and
// entries of one row do not show up in the next. The relay switch and the installed tunnel table
// are shared by the whole process, so scoped holders set them and put the old value back. The last
// test needs no handler and asks for the NAT mode directly.
const std::string kAlice = "laptop.alice.acme.tcom";  // the initiator
const std::string kBob = "laptop.bob.acme.tcom";      // us

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

AddressBlock Block(const std::string& address, unsigned bits) { return AddressBlock(Ip(address), bits); }

// Alice's signed request for a link with Bob, as Bob receives it.
InitiateConnection Request() {
    InitiateConnection m;
    m.myCommonName = kAlice;
    m.requestedPeerName = kBob;
    m.myAddresses = {Block("100.72.0.7", 16)};
    m.myPrimaryIP = Ip("192.168.7.20");
    m.myPrimaryMAC = MacAddress("00:00:00:00:00:01");
    m.myPort = 17770;
    m.myCookie = 0xA11CE;
    // Stands in for a signature check: with false the handler refuses the request with code 4.
    m.isValidSignature = true;
    return m;
}

// Sets the process-wide relay switch for a scope. Holders may nest, since each puts back what it
// found: the fixture holds false, and a test's own holder set to true returns it to false before
// the fixture restores the first value.
struct ForcedRelay {
    explicit ForcedRelay(bool on) {
        NetworkAdapter first;  // the first adapter of the process reads the setting; let it happen now
        old = NetworkAdapter::forceRelay;
        NetworkAdapter::forceRelay = on;
    }
    ~ForcedRelay() { NetworkAdapter::forceRelay = old; }
    bool old;
};

// A tunnel table whose answers a test sets through its fields. With the defaults no tunnel limit
// is reached and no peer is linked, so the table by itself gives no ground to refuse or delay a
// request.
class Tunnels : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    bool TunnelLimitReached() override { return limit; }
    bool GetConnectedAddrByName(const std::string&, tav::IPAddr& address, std::uint32_t& ageMs) override {
        if (!linked) return false;
        address = Ip("100.96.0.7");
        ageMs = linkAgeMs;
        return true;
    }
    bool limit = false;
    bool linked = false;
    std::uint32_t linkAgeMs = 0;
};

// Puts a table in place for a scope without owning it. Declare the table before the holder: locals
// are destroyed in reverse order, so the global pointer is put back before the table is gone.
struct InstalledTunnels {
    explicit InstalledTunnels(VpnTunnelTable* t) : old(VpnTunnelTable::Get()) { VpnTunnelTable::Set(t); }
    ~InstalledTunnels() { VpnTunnelTable::Set(old); }
    VpnTunnelTable* old;
};

class VpnResponder : public ::testing::Test {
protected:
    void SetUp() override {
        h.myBlocks = {Block("100.72.0.3", 16)};
        h.primary = Ip("192.168.7.30");
    }
    // The request is taken by value, so the handler works on a copy and the test's own message
    // stays as it was. The caller is the address the request seems to come from, which may differ
    // from the primary address written in it.
    void Handle(InitiateConnection m, const std::string& caller = "198.18.0.1") {
        h.HandleInitiateConnection(m, &socket, Ip(caller), true);
    }
    // The lookup hands over a raw pointer that the caller must free, hence the unique_ptr. It is
    // null when nothing is stored under the cookie.
    std::unique_ptr<VpnLinkParams> LinkUnder(std::uint32_t cookie) {
        return std::unique_ptr<VpnLinkParams>(h.FindLinkRequest(cookie));
    }
    // Gives "address:port", or an empty string when the link has no remote address. The cast
    // assumes an IPv4 address, and ntohs is needed because the port is stored in network byte
    // order.
    static std::string RemoteOf(const VpnLinkParams& params) {
        const sockaddr* sa = params.GetRemoteAddress();
        if (sa == nullptr) return "";
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return tav::IPAddr(sa).GetStr() + ":" + std::to_string(ntohs(in->sin_port));
    }

    // Members are built in this order and destroyed in reverse, so the temporary home, the clock
    // and the relay switch are in place before the handler exists and outlast it.
    testsupport::TempHome home;
    FakeClock clock;
    ForcedRelay relay{false};
    TestHandler h;
    handshaketest::LinkSocket socket;
};

// Path A: with a public address of our own, the initiator is told to dial us and nothing needs to
// be probed.
TEST_F(VpnResponder, APublicPrimaryAddressIsOfferedWithTheListenerPorts) {
    h.primary = Ip("198.18.0.2");
    Handle(Request());
    auto ok = h.Take<InitiateOK>(mtype::InitiateOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->connectAtTcpAddress.GetStr(), "198.18.0.2");
    EXPECT_EQ(ok->connectAtTcpPort, 17770);
    EXPECT_EQ(ok->connectAtUdpPort, 17770);
    EXPECT_FALSE(ok->usingRelay);
    EXPECT_EQ(ok->yourCookie, 0xA11CEu);
    EXPECT_EQ(h.hwChecks, 0);  // no LAN test on this path
    auto link = LinkUnder(ok->myCookie);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(RemoteOf(*link), "198.18.0.1:17770");
    Info entry;
    ASSERT_TRUE(h.PeekVpnRequestInfo(SecureName(kAlice), entry));
    // The entry is filed under the peer's name, and the flag is false because Alice did the
    // asking.
    EXPECT_FALSE(entry.sInitiator);
}

// Each row opens exactly one way through, with our primary address private so that path A is out.
// The table therefore shows what each way leads to, not which wins when several are open. With
// WillRequestConnection we dial the initiator; with InitiateOK the initiator dials us.
TEST_F(VpnResponder, ThePathFollowsWhatCanBeReached) {
    struct Case {
        const char* name;
        bool hwCheck;              // the LAN test finds the initiator
        std::string callerPrimary; // the initiator's primary address
        bool tcpAccess;            // a TCP test reaches it
        bool ownForward;           // we have a port forward
        bool theirForward;         // the initiator offers one
        int expectType;
        std::string dial;          // where the link is to be made (our stored link's remote)
        std::string connectAt;     // InitiateOK: where the initiator dials
    };
    const Case cases[] = {
        {"C1: same LAN", true, "192.168.7.20", false, false, false, mtype::WillRequestConnection,
         "192.168.7.20:17770", ""},
        {"C1: public initiator reached over TCP", false, "198.19.3.4", true, false, false,
         mtype::WillRequestConnection, "198.19.3.4:17770", ""},
        {"B: our port forward", false, "192.168.9.9", false, true, false, mtype::InitiateOK, "198.18.0.1:17770",
         "198.18.0.9:17775"},
        {"C2: the initiator's port forward", false, "192.168.9.9", false, false, true,
         mtype::WillRequestConnection, "198.19.0.5:17790", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler t;
        t.myBlocks = h.myBlocks;
        t.primary = h.primary;
        t.hwCheck = c.hwCheck;
        t.tcpAccess = c.tcpAccess;
        if (c.ownForward) {
            t.pfIp = Ip("198.18.0.9");
            // The TCP and UDP ports differ by one so that a swap would show: 17775 must appear in
            // the TCP address and 17776 as the UDP port.
            t.pfTcp = 17775;
            t.pfUdp = 17776;
        }
        InitiateConnection m = Request();
        m.myPrimaryIP = Ip(c.callerPrimary);
        if (c.theirForward) {
            m.myPortForwardIP = Ip("198.19.0.5");
            m.myPortForwardTcpPort = 17790;
            m.myPortForwardUdpPort = 17791;
        }
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        // Exactly one message may leave. This must be an ASSERT, because the branches below use
        // the taken message without a null check.
        ASSERT_EQ(t.SentTypes(), std::vector<int>{c.expectType});
        std::uint32_t cookie = 0;
        if (c.expectType == mtype::InitiateOK) {
            auto ok = t.Take<InitiateOK>(mtype::InitiateOK);
            EXPECT_EQ(ok->connectAtTcpAddress.GetStr() + ":" + std::to_string(ok->connectAtTcpPort), c.connectAt);
            EXPECT_EQ(ok->connectAtUdpPort, 17776);
            cookie = ok->myCookie;
        } else {
            auto offer = t.Take<WillRequestConnection>(mtype::WillRequestConnection);
            EXPECT_EQ(offer->yourCookie, 0xA11CEu);
            EXPECT_FALSE(offer->mPrimaryMAC != NetworkAdapter::GetPrimaryHWAddressId());
            cookie = offer->myCookie;
        }
        // Both kinds of answer carry our cookie, and the link must be found under it whichever
        // path was chosen.
        std::unique_ptr<VpnLinkParams> link(t.FindLinkRequest(cookie));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(RemoteOf(*link), c.dial);
        EXPECT_EQ(t.pairsAdded.size(), 1u);
    }
}

// The handler's reach settings are left at their defaults and the primary address is private,
// which leaves the relay as the last resort. The first half has no relay to use, the second half
// has one.
TEST_F(VpnResponder, NothingReachableGoesThroughTheRelay) {
    Handle(Request());
    EXPECT_TRUE(h.SentTypes().empty());  // the relayed link sends the InitiateOK itself
    // No relay known: a list is asked for and the request ends.
    EXPECT_EQ(h.relayListRequests, std::vector<std::string>{kBob});
    Info entry;
    // No entry may remain after the request ends, or it would stand in the way of the next one.
    EXPECT_FALSE(h.PeekVpnRequestInfo(SecureName(kAlice), entry));

    TestHandler t;
    t.myBlocks = h.myBlocks;
    t.primary = h.primary;
    t.relayKnown = true;
    // Dereferencing the temporary pointer gives an lvalue to pass on. The request lives until the
    // end of this statement.
    t.HandleInitiateConnection(*std::make_unique<InitiateConnection>(Request()), &socket, Ip("198.18.0.1"), true);
    ASSERT_EQ(t.socketsMade, 1);
    EXPECT_EQ(t.socketNatModes[0], static_cast<std::uint32_t>(VpnSocket::NAT_NOT_SUPORTED));
}

// A public primary address and a successful LAN test would each give a direct answer. Both are set
// here to show that the switch overrules them.
TEST_F(VpnResponder, ForceRelayTakesPathDWithModeZeroEvenWhenPublic) {
    // Shadows the fixture's holder, which has set false, and is undone at the end of this test,
    // before the fixture is torn down.
    ForcedRelay forced(true);
    h.primary = Ip("198.18.0.2");
    h.hwCheck = true;
    h.relayKnown = true;
    // Must exist before the request is handled, as it counts the lines logged from here on.
    LogCapture log;
    InitiateConnection m = Request();
    m.mNatIpAddr = Ip("198.19.9.9");  // the initiator's mapped endpoint does not change it
    m.mNatUdpPort = 40000;
    Handle(m);
    EXPECT_TRUE(h.SentTypes().empty());
    ASSERT_EQ(h.socketsMade, 1);
    EXPECT_EQ(h.socketNatModes[0], 0u);
    EXPECT_EQ(log.Count(Log::EVENT, "HandleInitiateConnection: NatMode: NAT_NOT_SUPPORTED Caller: .*"), 1);
}

// A bad signature, a caller that is not allowed and one that is not a peer get silence and a
// record with code 4. A reached tunnel limit is the one refusal told to the caller, and it is
// recorded with code 6.
TEST_F(VpnResponder, RefusalsSendNothingButTheTunnelLimitAnswer) {
    {
        SCOPED_TRACE("bad signature");
        TestHandler t;
        t.primary = Ip("198.18.0.2");
        InitiateConnection m = Request();
        m.isValidSignature = false;
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        EXPECT_TRUE(t.SentTypes().empty());
        EXPECT_TRUE(t.HasEvent("\"type\":\"connection_exception\"", "\"code\":4"));
        EXPECT_EQ(t.VpnRequestCount(), 0u);
    }
    {
        SCOPED_TRACE("not allowed / not a peer");
        // Turn 0 clears the allowed flag and turn 1 the peer flag, so each refusal is seen with
        // the other condition still met.
        for (int which = 0; which < 2; ++which) {
            TestHandler t;
            t.primary = Ip("198.18.0.2");
            (which == 0 ? t.allowed : t.peer) = false;
                t.HandleInitiateConnection(*std::make_unique<InitiateConnection>(Request()), &socket, Ip("198.18.0.1"),
                                       true);
            EXPECT_TRUE(t.SentTypes().empty());
            EXPECT_TRUE(t.HasEvent("\"type\":\"connection_exception\"", "\"code\":4"));
        }
    }
    {
        SCOPED_TRACE("tunnel limit");
        Tunnels tunnels;
        tunnels.limit = true;
        InstalledTunnels installed(&tunnels);
        TestHandler t;
        // Kept in a variable because its uuid is compared with the one in the error after the
        // call.
        InitiateConnection m = Request();
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        auto error = t.Take<VpnConnectionError>(mtype::VpnConnectionError);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCode, VpnConnectionError::TunnelLimit);
        // The caller's view: it asked (requester), we are the peer it asked for.
        EXPECT_EQ(error->requesterName, kAlice);
        EXPECT_EQ(error->peerName, kBob);
        EXPECT_EQ(error->uuid.ToString(), m.mUuid.ToString());
        EXPECT_TRUE(t.HasEvent("\"code\":6", "TunnelLimit"));
    }
}

// A request with two blocks replaces an existing link only if that link is older than 20000 ms: at
// 20000 it is dropped, at 20001 answered. A request with one block counts as a reconnect and
// replaces even a link of 5000 ms.
TEST_F(VpnResponder, AYoungLinkIsKeptUnlessTheRequestIsAReconnect) {
    struct Case {
        const char* name;
        std::uint32_t ageMs;
        int blocks;
        bool answered;
    };
    const Case cases[] = {
        {"two blocks, 20000 ms old link: dropped", 20000, 2, false},
        {"two blocks, 20001 ms old link: replaced", 20001, 2, true},
        {"one block (reconnect), 5 s old link: replaced", 5000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnels tunnels;
        tunnels.linked = true;
        tunnels.linkAgeMs = c.ageMs;
        InstalledTunnels installed(&tunnels);
        TestHandler t;
        t.myBlocks = h.myBlocks;
        t.primary = Ip("198.18.0.2");
        InitiateConnection m = Request();
        if (c.blocks == 2) m.myAddresses.push_back(Block("100.96.0.7", 16));
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        EXPECT_EQ(!t.SentTypes().empty(), c.answered);
        // Answering means the old link is disconnected once; a dropped request must leave it
        // alone.
        EXPECT_EQ(t.disconnects.size(), c.answered ? 1u : 0u);
    }
}

// Both sides may ask at the same moment, and the two hardware ids decide which request goes on.
// Both ends compare the same two ids, so they can agree without another message.
TEST_F(VpnResponder, WhenBothAskTheSmallerHardwareAddressIdGoesOn) {
    const MacAddress ours = NetworkAdapter::GetPrimaryHWAddressId();
    struct Case {
        const char* name;
        std::string requesterMac;
        bool ourEntryIsTheirs;  // status 2 (the peer's entry) instead of 1 (our own request)
        bool answered;
    };
    const Case cases[] = {
        {"our id is greater: we answer theirs", "00:00:00:00:00:00", false, true},
        {"our id is smaller: theirs is dropped", "ff:ff:ff:ff:ff:ff", false, false},
        {"status 2, ours smaller: dropped with a record", "ff:ff:ff:ff:ff:ff", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows hold only if this machine's id lies strictly between the two extremes, so that
        // is checked first.
        ASSERT_TRUE(ours > MacAddress("00:00:00:00:00:00") && ours < MacAddress("ff:ff:ff:ff:ff:ff"));
        TestHandler t;
        t.myBlocks = h.myBlocks;
        t.primary = Ip("198.18.0.2");
        // Both entries are filed under Alice's name. They differ in who is the requester and in
        // the last argument, which says whether we are the initiator.
        if (c.ourEntryIsTheirs)
            t.PutVpnRequestInfo(SecureName(kAlice), Info(0, -1, SecureName(kAlice), SecureName(kBob), nullptr, false));
        else
            t.PutVpnRequestInfo(SecureName(kAlice), Info(0, -1, SecureName(kBob), SecureName(kAlice), nullptr, true));
        InitiateConnection m = Request();
        m.myPrimaryMAC = MacAddress(c.requesterMac);
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        EXPECT_EQ(!t.SentTypes().empty(), c.answered);
        Info entry;
        ASSERT_TRUE(t.PeekVpnRequestInfo(SecureName(kAlice), entry));
        // The requester's name shows whose request survived. In the first row Alice's replaced
        // ours, in the second ours stays with Bob as requester, and in the third the planted entry
        // already named Alice.
        EXPECT_EQ(entry.sRequesterName == SecureName(kAlice), c.answered || c.ourEntryIsTheirs);
        EXPECT_EQ(t.HasEvent("VPN request being dropped", "connection_exception"), c.ourEntryIsTheirs);
    }
}

// Without two addresses in one network no link can be made, so nothing is sent and no link is
// stored, but the peer's entry remains. The public primary address leaves path A open, so the
// missing pair is what stops the answer.
TEST_F(VpnResponder, WithoutAnAddressPairNothingIsAnsweredAndTheRequestWaitsToGoStale) {
    struct Case {
        const char* name;
        std::list<AddressBlock> offered;
        bool created;  // an extra own address could be made, yet no pair fits
    };
    const Case cases[] = {
        {"no block offered", {}, false},
        {"a block of another network", {Block("10.1.0.7", 16)}, false},
        {"an extra address that still fits nothing", {Block("10.1.0.7", 16)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler t;
        t.myBlocks = h.myBlocks;
        t.primary = Ip("198.18.0.2");
        t.createAddress = c.created;
        t.createdBlocks = h.myBlocks;
        LogCapture log;
        InitiateConnection m = Request();
        m.myAddresses = c.offered;
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        EXPECT_TRUE(t.SentTypes().empty());
        EXPECT_EQ(t.LinkRequestCount(), 0u);
        Info entry;
        EXPECT_TRUE(t.PeekVpnRequestInfo(SecureName(kAlice), entry));
        // The log line ends in a different number once an extra address was made, which tells the
        // two failures apart.
        const std::string code = c.created ? "2587" : "2575";
        EXPECT_EQ(log.Count(Log::ERR, ".*No candidate VPN address pair available.*@ " + code + "\\.?"), 1);
    }
}

// An answer that the connect-server link does not take never reaches the initiator. The
// responder says so, and keeps nothing of it: were the initiator's entry left, its next request
// would be dropped by the tie-break (when our id is the smaller) until the entry went stale.
TEST_F(VpnResponder, AnAnswerThatIsNotSentIsLoggedAndTheNextRequestIsAnswered) {
    struct Case {
        const char* name;
        bool publicPrimary;  // path A (InitiateOK) rather than C1 (WillRequestConnection)
        int type;
        const char* line;
    };
    const Case cases[] = {
        {"C1: WillRequestConnection", false, mtype::WillRequestConnection,
         "HandleInitiateConnection: WillRequestConnection to laptop\\.alice\\.acme\\.tcom not sent, request dropped"},
        {"A: InitiateOK", true, mtype::InitiateOK,
         "HandleInitiateConnection: InitiateOK to laptop\\.alice\\.acme\\.tcom not sent, request dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler t;
        t.myBlocks = h.myBlocks;
        t.primary = c.publicPrimary ? Ip("198.18.0.2") : h.primary;
        // On for both rows: the private row needs it to reach C1, while the public row takes path
        // A regardless.
        t.hwCheck = true;
        // The send now reports failure, yet the test handler still notes the message, so its type
        // can be checked below.
        t.sendOk = false;
        InitiateConnection m = Request();
        m.myPrimaryMAC = MacAddress("ff:ff:ff:ff:ff:ff");  // ours is the smaller id
        ASSERT_TRUE(NetworkAdapter::GetPrimaryHWAddressId() < m.myPrimaryMAC);
        {
            LogCapture log;
            t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
            EXPECT_EQ(t.SentTypes(), std::vector<int>{c.type});
            EXPECT_EQ(log.Count(Log::ERR, c.line), 1);
        }
        EXPECT_EQ(t.LinkRequestCount(), 0u);
        Info entry;
        EXPECT_FALSE(t.PeekVpnRequestInfo(SecureName(kAlice), entry));
        // The two paths have different things to undo. Path A has recorded its pair before
        // sending, so the peer's address must be released again. C1 has only reserved the route,
        // so no pair may exist and the last step must end the reservation.
        if (c.publicPrimary) {
            ASSERT_EQ(t.pairsAdded.size(), 1u);
            EXPECT_EQ(t.inUseDeleted, std::vector<tav::IPAddr>{t.pairsAdded[0].first});
        } else {
            EXPECT_TRUE(t.pairsAdded.empty());
            ASSERT_FALSE(t.steps.empty());
            EXPECT_EQ(t.steps.back(), "end 100.72.0.7");
        }

        // The initiator asks again, and this time the answer leaves.
        t.sendOk = true;
        // Takes away the noted first answer, so that the check below sees just the second one.
        t.Take<BaseMessage>(c.type);
        m.myCookie = 0xA11CF;
        t.HandleInitiateConnection(m, &socket, Ip("198.18.0.1"), true);
        EXPECT_EQ(t.SentTypes(), std::vector<int>{c.type});
        EXPECT_EQ(t.LinkRequestCount(), 1u);
        EXPECT_TRUE(t.PeekVpnRequestInfo(SecureName(kAlice), entry));
    }
}

// Compares ChooseNatMode with a table of facts. The expected modes are 0, 1 and 4: 1 when both
// sides can traverse, 4 when we are behind NAT and the caller is preferred, and 0 in the remaining
// rows.
TEST(VpnNatMode, PathDNeverGivesTheOneSidedModes) {
    auto ip = [](const char* t) { return Ip(t); };
    struct Case {
        const char* name;
        VpnHandshakeHandler::NatFacts facts;
        std::uint32_t mode;
    };
    auto facts = [&](bool force, std::uint32_t status, const char* ourNat, const char* primary, const char* callerNat,
                     bool callerPreferred, const char* callerForward) {
        VpnHandshakeHandler::NatFacts f;
        f.forceRelay = force;
        f.ourStatus = status;
        f.ourNatPublic = ip(ourNat);
        f.myPrimary = ip(primary);
        f.callerNatAddress = ip(callerNat);
        // The port follows the address, so a caller without a valid mapped address has no port
        // either.
        f.callerNatPort = f.callerNatAddress.IsValid() ? 40000 : 0;
        f.callerPreferred = callerPreferred;
        f.callerPortForwardIp = ip(callerForward);
        return f;
    };
    const Case cases[] = {
        {"relay forced", facts(true, 0x02, "198.18.0.1", "192.168.0.2", "198.19.0.1", false, "0.0.0.0"), 0},
        {"one NAT without hairpinning", facts(false, 0x02, "198.18.0.1", "192.168.0.2", "198.18.0.1", false, "0.0.0.0"),
         0},
        {"caller port forward public", facts(false, 0x02, "198.18.0.1", "192.168.0.2", "198.19.0.1", false, "198.19.0.7"),
         0},
        {"behind NAT, not endpoint-independent", facts(false, 0, "198.18.0.1", "192.168.0.2", "198.19.0.1", false, "0.0.0.0"),
         0},
        {"behind NAT, both can traverse", facts(false, 0x02, "198.18.0.1", "192.168.0.2", "198.19.0.1", false, "0.0.0.0"),
         1},
        {"behind NAT, caller preferred", facts(false, 0x02, "198.18.0.1", "192.168.0.2", "198.19.0.1", true, "0.0.0.0"),
         4},
        {"behind NAT, both prefer the caller", facts(false, 0x82, "198.18.0.1", "192.168.0.2", "198.19.0.1", true, "0.0.0.0"),
         0},
        {"behind NAT, caller has no mapping", facts(false, 0x02, "198.18.0.1", "192.168.0.2", "0.0.0.0", false, "0.0.0.0"),
         0},
        {"not behind NAT, endpoint-independent", facts(false, 0x02, "198.18.0.2", "198.18.0.2", "198.19.0.1", false, "0.0.0.0"),
         1},
        {"not behind NAT, caller preferred", facts(false, 0x02, "198.18.0.2", "198.18.0.2", "198.19.0.1", true, "0.0.0.0"),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VpnHandshakeHandler::ChooseNatMode(c.facts), c.mode);
    }
}

}  // namespace
