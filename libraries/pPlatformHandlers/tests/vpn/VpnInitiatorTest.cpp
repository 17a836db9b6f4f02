// The initiator's side of the set-up handshake: when the signed request goes out, what it
// offers, and what the request table holds afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "HandshakeTestSupport.h"
#include "InitiateConnection.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "VpnHandshakeHandler.h"
#include "VpnNatResults.h"
#include "VpnTunnelTable.h"

using handshaketest::FakeClock;
using handshaketest::TestHandler;
using Info = VpnHandshakeHandler::VpnRequestInfo;

namespace {

const std::string kAlice = "laptop.alice.acme.tcom";
const std::string kBob = "laptop.bob.acme.tcom";

// Stands in for a NAT test that has not finished. Because AnalysisComplete() stays false, a
// handler asked to send while this object is installed refuses as not ready.
class NotAnalysed : public VpnNatResults {
public:
    bool AnalysisComplete() override { return false; }
};

// Installs a NAT result for one scope. The destructor sets nullptr and does not restore an earlier
// object. The object must outlive this guard, so a test declares it first: locals are destroyed in
// reverse order, which clears the pointer before the object goes.
struct InstalledNat {
    explicit InstalledNat(VpnNatResults* r) { VpnNatResults::Set(r); }
    ~InstalledNat() { VpnNatResults::Set(nullptr); }
};

class Tunnels : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    bool TunnelLimitReached() override { return limit; }
    // The pair has a direction: with hasPair set, local kAlice and peer kBob match, but the same
    // two names swapped do not.
    bool HasNamePair(const std::string& local, const std::string& peer) override {
        return hasPair && local == kAlice && peer == kBob;
    }
    bool limit = false;
    bool hasPair = false;
};

struct InstalledTunnels {
    // The old table is read in the initialiser list, which runs before the body installs the new
    // one. Swapping the two steps would save the test's own table and leave a dangling pointer
    // behind after the scope.
    explicit InstalledTunnels(VpnTunnelTable* t) : old(VpnTunnelTable::Get()) { VpnTunnelTable::Set(t); }
    ~InstalledTunnels() { VpnTunnelTable::Set(old); }
    VpnTunnelTable* old;
};

struct ForcedRelay {
    explicit ForcedRelay(bool on) {
        NetworkAdapter first;  // the first adapter of the process reads the setting; let it happen now
        // Read after the adapter above is constructed, so the value saved is the one the process
        // really uses. Had the setting been read later, it could replace the forced value in the
        // middle of a test.
        old = NetworkAdapter::forceRelay;
        NetworkAdapter::forceRelay = on;
    }
    ~ForcedRelay() { NetworkAdapter::forceRelay = old; }
    bool old;
};

// Whether the record's printed form holds the text.
bool Says(const AuditMessage& record, const std::string& text) {
    std::ostringstream os;
    os << record;
    return os.str().find(text) != std::string::npos;
}

// Asks for one request with no socket, an empty list and an unset address, then takes the
// resulting message out of the handler. A null result means that nothing was sent, which is how
// the tests below recognise a request that was held back.
std::unique_ptr<InitiateConnection> SendOne(TestHandler& h, const std::string& me, const std::string& peer) {
    h.SendInitiateConnection(nullptr, me, peer, {}, tav::IPAddr(), true);
    return h.Take<InitiateConnection>(mtype::InitiateConnection);
}

TEST(VpnInitiator, ARequestOffersItselfAndTheTableKeepsIt) {
    FakeClock clock;
    ForcedRelay relay(false);
    TestHandler h;
    // Queues the cookie the handler is to use, so that the message and the table entry can both be
    // compared with the known number 0x4242.
    h.cookies = {0x4242};
    auto sent = SendOne(h, kAlice, kBob);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->myCommonName, kAlice);
    EXPECT_EQ(sent->requestedPeerName, kBob);
    EXPECT_EQ(sent->myCookie, 0x4242u);
    EXPECT_EQ(sent->myPort, 17770);
    EXPECT_TRUE(sent->mSupportNewUdpRelaySocket);
    EXPECT_EQ(sent->mHashAlgorithm, CryptoEngine::HashSha256);
    // NAT status 0: no mapping is asked for and none is offered.
    EXPECT_FALSE(sent->mNatIpAddr.IsValid());
    EXPECT_EQ(sent->mNatUdpPort, 0);
    const auto records = h.GetConnectMessages(SecureName(kBob));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(Says(records[0], "UDP NAT NOT supported"));
    EXPECT_TRUE(Says(records[1], "Sent InitiateConnection"));

    Info entry;
    ASSERT_TRUE(h.PeekVpnRequestInfo(SecureName(kBob), entry));
    ASSERT_NE(entry.sInitiateConnMsg, nullptr);
    EXPECT_EQ(entry.sInitiateConnMsg->myCookie, 0x4242u);
    EXPECT_TRUE(entry.sInitiator);
    // A second request for the same pair while this one is active sends nothing.
    EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
}

// The request's security-event record names the request and is written once the request has
// left, also when it could not be sent.
TEST(VpnInitiator, TheRequestsRecordIsWrittenAfterItsSendAlsoWhenTheSendFails) {
    FakeClock clock;
    ForcedRelay relay(false);
    for (const bool sendOk : {true, false}) {
        SCOPED_TRACE(sendOk ? "sent" : "not sent");
        // A fresh handler for each pass, so the steps and security events of the successful send
        // cannot be counted in the failing one.
        TestHandler h;
        h.sendOk = sendOk;
        h.cookies = {0x4242};
        auto sent = SendOne(h, kAlice, kBob);
        ASSERT_NE(sent, nullptr);
        std::vector<std::string> steps;
        {
            // The steps and events are read under the handler's mutex. The steps are copied out so
            // that the comparison below can run after the lock is released.
            std::lock_guard<std::mutex> g(h.mutex);
            steps = h.steps;
            ASSERT_EQ(h.securityEvents.size(), 1u);
        }
        // The order is the point of this test: the send step comes first and the event second, and
        // the list is the same whether sendOk is true or false.
        const std::vector<std::string> expected = {"sent " + std::to_string(mtype::InitiateConnection),
                                                   "security event"};
        EXPECT_EQ(steps, expected);
        EXPECT_TRUE(h.HasEvent(sent->mUuid.ToString(), kBob));
        EXPECT_TRUE(h.HasEvent(sent->mUuid.ToString(), kAlice));
    }
}

TEST(VpnInitiator, WithTheRelayForcedThePrimaryAddressAndNatEndpointStayEmpty) {
    FakeClock clock;
    ForcedRelay relay(true);
    TestHandler h;
    auto sent = SendOne(h, kAlice, kBob);
    ASSERT_NE(sent, nullptr);
    EXPECT_FALSE(sent->myPrimaryIP.IsValid());
    EXPECT_FALSE(sent->mNatIpAddr.IsValid());
    EXPECT_EQ(sent->mNatUdpPort, 0);
    EXPECT_TRUE(Says(h.GetConnectMessages(SecureName(kBob)).front(), "UDP NAT NOT supported"));
}

TEST(VpnInitiator, WhenBothAskTheNameThatSortsFirstKeepsItsRequest) {
    FakeClock clock;
    struct Case {
        const char* name;
        std::string me, peer;
        bool sends;
    };
    // Names are ordered as text. "laptop.alice..." comes before "laptop.bob..." because 'a' sorts
    // before 'b', so Alice sends and Bob holds back. In the last row our name is the peer's name
    // plus an "x"; the shorter name sorts first, so we hold back.
    const Case cases[] = {
        {"our name sorts first: we send too", kAlice, kBob, true},
        {"the peer's name sorts first: we hold back", kBob, kAlice, false},
        {"a proper prefix sorts first", "laptop.alice.acme.tcomx", kAlice, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own handler, since a request left in the table by an earlier case
        // would also affect whether this one is sent.
        TestHandler h;
        // The peer's own request is active in our table.
        h.PutVpnRequestInfo(SecureName(c.peer), Info(0, -1, SecureName(c.peer), SecureName(c.me), nullptr, false));
        EXPECT_EQ(SendOne(h, c.me, c.peer) != nullptr, c.sends);
    }
}

TEST(VpnInitiator, NothingIsSentForAnExistingPairAtTheTunnelLimitOrWhenFull) {
    FakeClock clock;
    Tunnels tunnels;
    InstalledTunnels installed(&tunnels);
    {
        tunnels.hasPair = true;
        TestHandler h;
        EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
        // The refusal for an existing pair leaves no entry behind, so it does not use up a place
        // in the request table.
        EXPECT_EQ(h.VpnRequestCount(), 0u);
        tunnels.hasPair = false;
    }
    {
        tunnels.limit = true;
        TestHandler h;
        EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
        tunnels.limit = false;
    }
    {
        TestHandler h;
        // Six active requests to different peers, device0 to device5, fill the table. Both tunnel
        // switches are off again by now, so the refusal that follows comes from the full table
        // alone, as the log line confirms.
        for (int i = 0; i < 6; ++i) {
            const SecureName other("device" + std::to_string(i) + ".carol.acme.tcom");
            h.PutVpnRequestInfo(other, Info(0, -1, SecureName(kAlice), other, nullptr, true));
        }
        LogCapture log;
        EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
        EXPECT_EQ(log.Count(Log::EVENT, ".*RequestQueue is full: laptop\\.alice\\.acme\\.tcom->laptop\\.bob.*"), 1);
    }
}

TEST(VpnInitiator, AReconnectOffersTheBlockOfItsOldAddressOrAllOfOurs) {
    FakeClock clock;
    ForcedRelay relay(false);
    auto ip = [](const char* t) {
        tav::IPAddr a;
        a.Put(t);
        return a;
    };
    struct Case {
        const char* name;
        const char* localVpn;
        std::size_t blocksOffered;
    };
    const Case cases[] = {
        {"the old address lies in one of our blocks", "100.72.0.7", 1},
        {"it lies in none: all our blocks", "10.9.9.9", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler h;
        h.myBlocks = {AddressBlock(ip("100.72.0.7"), 16), AddressBlock(ip("100.96.0.7"), 16)};
        handshaketest::LinkSocket socket;
        h.SendInitiateReconnect(&socket, kAlice, kBob, ip(c.localVpn), ip("100.72.0.3"), true);
        auto sent = h.Take<InitiateConnection>(mtype::InitiateConnection);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->myAddresses.size(), c.blocksOffered);
        // The old remote address may be chosen again.
        ASSERT_FALSE(h.inUseDeleted.empty());
        // This is the old remote address passed to SendInitiateReconnect, not the local one that
        // selected the block.
        EXPECT_EQ(h.inUseDeleted.front().GetStr(), "100.72.0.3");
    }
}

TEST(VpnInitiator, OnlyEveryThirdRefusalWhileNotReadyIsLogged) {
    FakeClock clock;
    NotAnalysed nat;
    InstalledNat installed(&nat);
    TestHandler h;
    LogCapture log;
    const std::string pattern = ".*Platform Not Ready: Waiting on NatTest";
    // The first two refusals leave no log line and the third writes one, so the count goes from 0
    // to 1. None of the three puts an entry in the request table.
    EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
    EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
    EXPECT_EQ(log.Count(Log::EVENT, pattern), 0);
    EXPECT_EQ(SendOne(h, kAlice, kBob), nullptr);
    EXPECT_EQ(log.Count(Log::EVENT, pattern), 1);
    EXPECT_EQ(h.VpnRequestCount(), 0u);
}

}  // namespace
