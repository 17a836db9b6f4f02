// The VPN request table, its tie-breaks and the pending link requests, with the test's clock.

#include <gtest/gtest.h>

#include <string>

#include "HandshakeTestSupport.h"
#include "InitiateConnection.h"
#include "LogCapture.h"
#include "VpnHandshakeHandler.h"

using handshaketest::Advance;
using handshaketest::FakeClock;
using handshaketest::MsAgo;
using handshaketest::TestHandler;
using Status = VpnHandshakeHandler::VpnRequestStatus;
using Info = VpnHandshakeHandler::VpnRequestInfo;

namespace {

// Requests in these tests go out from kMe or kMe2, two local names, to kPeer. The table is keyed
// by the remote name, so both local names meet the same entry under kPeer.
const SecureName kMe("laptop.alice.acme.tcom");
const SecureName kMe2("phone.alice.acme.tcom");
const SecureName kPeer("laptop.bob.acme.tcom");

// An entry made ms milliseconds ago.
Info Entry(const SecureName& requester, const SecureName& requested, bool initiator, long long ageMs,
           bool replied = false, InitiateConnection* message = nullptr) {
    Info info(0, -1, requester, requested, message, initiator);
    // The start time is set back after construction, so a test gets an entry of an exact age
    // without moving the clock.
    info.sTime = MsAgo(ageMs);
    info.sReplyReceived = replied;
    return info;
}

TEST(VpnRequestTable, SixYoungEntriesMakeTheTableFullAndAStaleOneIsSweptFirst) {
    // The clock moves only through Advance, which lets a case sit exactly on a millisecond limit.
    FakeClock clock;
    struct Case {
        const char* name;
        long long oldestAgeMs;
        Status expected;
        std::size_t entriesAfter;
    };
    // An entry is stale only past 20500 ms. At 20501 the sweep takes device0 and leaves five, so
    // the table is no longer full, and the check itself adds no entry. Fullness is decided before
    // activity: at 20000 ms without a reply device0 is long inactive, yet it still counts towards
    // the six.
    const Case cases[] = {
        {"all six young", 20000, VpnHandshakeHandler::RequestQueueFull, 6},
        {"at the stale age still counts", 20500, VpnHandshakeHandler::RequestQueueFull, 6},
        {"one stale entry is swept", 20501, VpnHandshakeHandler::NoActiveRequest, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler h;
        for (int i = 0; i < 6; ++i) {
            const SecureName other("device" + std::to_string(i) + ".carol.acme.tcom");
            // Only device0 carries the age under test. None of the six names is kPeer, so the
            // status comes from the size of the table and not from a matching pair.
            h.PutVpnRequestInfo(other, Entry(kMe, other, true, i == 0 ? c.oldestAgeMs : 100));
        }
        EXPECT_EQ(h.CheckVpnRequests(kMe, kPeer, false), c.expected);
        EXPECT_EQ(h.VpnRequestCount(), c.entriesAfter);
    }
}

TEST(VpnRequestTable, ActivityDependsOnAgeAndReply) {
    FakeClock clock;
    struct Case {
        const char* name;
        long long ageMs;
        bool replied;
        Status expected;
        bool entryKept;
    };
    // An unanswered entry is active below 2000 ms, an answered one below 20000 ms. All four ages
    // are under the stale age of 20500 ms, so an entry that disappears here was removed by the
    // check for its peer and not by the sweep.
    const Case cases[] = {
        {"1999 ms without reply is active", 1999, false, VpnHandshakeHandler::RequestAlreadySubmitted, true},
        {"2000 ms without reply is not", 2000, false, VpnHandshakeHandler::NoActiveRequest, false},
        {"19999 ms with reply is active", 19999, true, VpnHandshakeHandler::RequestAlreadySubmitted, true},
        {"20000 ms with reply is not", 20000, true, VpnHandshakeHandler::NoActiveRequest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler h;
        h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, c.ageMs, c.replied));
        EXPECT_EQ(h.CheckVpnRequests(kMe, kPeer, false), c.expected);
        Info out;
        EXPECT_EQ(h.PeekVpnRequestInfo(kPeer, out), c.entryKept);
    }
}

TEST(VpnRequestTable, WhoseRequestDecidesTheStatus) {
    FakeClock clock;
    struct Case {
        const char* name;
        SecureName requester, requested;
        bool peerInitiating;
        Status expected;
    };
    // Each entry is 10 ms old and so active, which leaves the names to decide. An entry for
    // exactly the asked pair means already submitted, whichever side asks. One requested by the
    // peer, or by another local name while the peer asks, gives ActiveVpnRequestByMe.
    const Case cases[] = {
        {"the peer's own request", kPeer, kMe, false, VpnHandshakeHandler::ActiveVpnRequestByMe},
        {"the peer's own request, peer asking", kPeer, kMe, true, VpnHandshakeHandler::ActiveVpnRequestByMe},
        {"the same pair", kMe, kPeer, false, VpnHandshakeHandler::RequestAlreadySubmitted},
        {"the same pair, peer asking", kMe, kPeer, true, VpnHandshakeHandler::RequestAlreadySubmitted},
        {"another local name, peer asking", kMe2, kPeer, true, VpnHandshakeHandler::ActiveVpnRequestByMe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandler h;
        h.PutVpnRequestInfo(kPeer, Entry(c.requester, c.requested, true, 10));
        EXPECT_EQ(h.CheckVpnRequests(kMe, kPeer, c.peerInitiating), c.expected);
    }
}

TEST(VpnRequestTable, ASecondLocalNameIsRelatedOnceAndHandedToTheNewLink) {
    FakeClock clock;
    TestHandler h;
    h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, 10));
    // The same call gives two results because the first one changes the entry: it records (kMe2,
    // kPeer) as a related pair. The second finds the pair recorded and adds nothing, so the list
    // stays at one.
    EXPECT_EQ(h.CheckVpnRequests(kMe2, kPeer, false), VpnHandshakeHandler::RequestAlreadySubmitted);
    EXPECT_EQ(h.CheckVpnRequests(kMe2, kPeer, false), VpnHandshakeHandler::ActiveVpnRequestByMe);
    Info out;
    ASSERT_TRUE(h.PeekVpnRequestInfo(kPeer, out));
    EXPECT_EQ(out.sRelatedRequests.size(), 1u);

    // The socket is only handed on to the name-pair request, never used here.
    int token = 0;
    // Processing asks for a name pair change for each related pair and then drops the entry. The
    // entry's own pair (kMe, kPeer) gets no change, hence exactly one.
    h.ProcessVpnRequestInfo(kPeer, reinterpret_cast<VpnSocket*>(&token));
    ASSERT_EQ(h.namePairChanges.size(), 1u);
    EXPECT_EQ(h.namePairChanges[0].first, std::string(kMe2));
    EXPECT_EQ(h.namePairChanges[0].second, std::string(kPeer));
    EXPECT_FALSE(h.PeekVpnRequestInfo(kPeer, out));
}

TEST(VpnRequestTable, AnInactiveEntryEndsTheWalkAtOnce) {
    FakeClock clock;
    TestHandler h;
    // Keys sort: the inactive entry (key "a...") comes before the active one under kPeer.
    const SecureName first("a.dave.acme.tcom");
    // At 5000 ms without a reply this entry is past the 2000 ms limit but far from stale, so the
    // sweep at the start of the check leaves it for the walk to meet.
    h.PutVpnRequestInfo(first, Entry(kPeer, first, false, 5000));
    h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, 10));
    // Alone, the 10 ms entry for this very pair would give RequestAlreadySubmitted. The walk stops
    // before reaching it, and the NoActiveRequest outcome also removes what is stored under the
    // peer's name, however young.
    EXPECT_EQ(h.CheckVpnRequests(kMe, kPeer, false), VpnHandshakeHandler::NoActiveRequest);
    // The entry stored under the peer's name went, the inactive one stays for the sweep.
    Info out;
    EXPECT_FALSE(h.PeekVpnRequestInfo(kPeer, out));
    EXPECT_TRUE(h.PeekVpnRequestInfo(first, out));
}

TEST(VpnRequestTable, AReplacedEntryKeepsItsRelatedPairs) {
    FakeClock clock;
    TestHandler h;
    h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, 10));
    ASSERT_EQ(h.CheckVpnRequests(kMe2, kPeer, false), VpnHandshakeHandler::RequestAlreadySubmitted);
    auto* message = new InitiateConnection();
    message->myCookie = 7;
    // The new entry brings a message but no related pairs. They are carried over from the entry it
    // replaces; otherwise kMe2's request would be forgotten when the link comes up.
    h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, 0, false, message));
    Info out;
    ASSERT_TRUE(h.PeekVpnRequestInfo(kPeer, out));
    EXPECT_EQ(out.sRelatedRequests.size(), 1u);
    EXPECT_EQ(out.sInitiateConnMsg, message);
}

TEST(VpnRequestTable, TheMessageIsHandedOverOnlyForItsCookie) {
    FakeClock clock;
    TestHandler h;
    auto* message = new InitiateConnection();
    message->myCookie = 0xABCD;
    Info entry = Entry(kMe, kPeer, true, 10, false, message);
    entry.sLocalPort = 0;
    h.PutVpnRequestInfo(kPeer, entry);

    // With a cookie that is off by one, the caller gets an info without a message, and the message
    // stays with the entry.
    Info wrong = h.GetVpnRequestInfo(kPeer, 0xABCE);
    EXPECT_EQ(wrong.sInitiateConnMsg, nullptr);
    Info kept;
    ASSERT_TRUE(h.PeekVpnRequestInfo(kPeer, kept));
    EXPECT_EQ(kept.sInitiateConnMsg, message);

    Info taken = h.GetVpnRequestInfo(kPeer, 0xABCD);
    ASSERT_EQ(taken.sInitiateConnMsg, message);
    // Ownership passes to the caller along with the message. The table has already cleared its own
    // pointer, so this is the only delete, and a second request with the right cookie gets null.
    delete taken.sInitiateConnMsg;
    EXPECT_EQ(h.GetVpnRequestInfo(kPeer, 0xABCD).sInitiateConnMsg, nullptr);
    ASSERT_TRUE(h.PeekVpnRequestInfo(kPeer, kept));  // the entry stays, without its message
    EXPECT_EQ(kept.sInitiateConnMsg, nullptr);
    EXPECT_EQ(h.GetVpnRequestInfo(SecureName("nobody.x.acme.tcom"), 1).sInitiateConnMsg, nullptr);
}

TEST(VpnRequestTable, UpdateRefreshesTheEntryOfThePairEitherWay) {
    FakeClock clock;
    TestHandler h;
    // At 1990 ms the entry is 10 ms short of going inactive. Without the update it would be 2990
    // ms old at the check; with it, the age is 1000 ms.
    h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, 1990));
    h.UpdateVpnRequest(kPeer, kMe);  // the key is the peer: (requester, key) in either order
    Advance(1000);
    EXPECT_EQ(h.CheckVpnRequests(kMe, kPeer, false), VpnHandshakeHandler::RequestAlreadySubmitted);
}

TEST(VpnRequestTable, TheSweepRemovesOnlyStaleEntriesAndReportsThem) {
    FakeClock clock;
    TestHandler h;
    h.AddConnectMessage(kMe, kPeer, "Sent InitiateConnection");
    // The two entries lie on either side of the limit: 20501 ms goes, 20500 ms stays.
    h.PutVpnRequestInfo(kPeer, Entry(kMe, kPeer, true, 20501));
    const SecureName young("young.carol.acme.tcom");
    h.PutVpnRequestInfo(young, Entry(kMe, young, true, 20500));
    LogCapture log;
    h.ClearStaleVpnRequests();
    Info out;
    EXPECT_FALSE(h.PeekVpnRequestInfo(kPeer, out));
    EXPECT_TRUE(h.PeekVpnRequestInfo(young, out));
    EXPECT_EQ(log.Count(Log::INFO, "ClearStaleVpnRequests: laptop\\.bob\\.acme\\.tcom"), 1);
    EXPECT_TRUE(h.GetConnectMessages(kPeer).empty());  // written out and cleared
}

TEST(VpnRequestTable, ProcessingAPeerWithoutEntryOnlySweeps) {
    FakeClock clock;
    TestHandler h;
    const SecureName stale("old.carol.acme.tcom");
    h.PutVpnRequestInfo(stale, Entry(kMe, stale, true, 30000));
    // A null link will do here, because without an entry for kPeer there is no pair to hand it to.
    // The stale entry of another peer is still swept.
    h.ProcessVpnRequestInfo(kPeer, nullptr);
    EXPECT_EQ(h.VpnRequestCount(), 0u);
    EXPECT_TRUE(h.namePairChanges.empty());
}

TEST(ConnectMessages, AnEarlierAttemptIsClosedOutFromFiveMilliseconds) {
    FakeClock clock;
    struct Case {
        long long ageMs;
        bool closed;
    };
    for (const Case& c : {Case{4, false}, Case{5, true}}) {
        SCOPED_TRACE(c.ageMs);
        TestHandler h;
        h.AddConnectMessage(kPeer, AuditMessage("VpnConnect", MsAgo(c.ageMs), kMe, kPeer, "Sent InitiateConnection"));
        // The result tells whether an earlier attempt was closed out, and its messages are cleared
        // in that case only. At 4 ms they are kept, at 5 ms they go.
        EXPECT_EQ(h.CheckConnectMessages(kMe, kPeer), c.closed);
        EXPECT_EQ(h.GetConnectMessages(kPeer).empty(), c.closed);
    }
}

TEST(LinkRequests, GenerateCookieNeverGivesAPendingCookie) {
    TestHandler h;
    h.AddLinkRequest(0x10, VpnLinkParams());
    h.AddLinkRequest(0x11, VpnLinkParams());
    // These are the values drawn, in order. The first three are pending and are passed over,
    // repeats included, so the fourth is returned.
    h.cookies = {0x10, 0x11, 0x10, 0x12};
    EXPECT_EQ(h.GenerateCookie(), 0x12u);
    h.cookies = {0};
    EXPECT_EQ(h.GenerateCookie(), 0u);  // zero is a cookie like any other
}

TEST(LinkRequests, GetLinkParamsSucceedsOncePerCookieFindKeepsDeleteRemoves) {
    TestHandler h;
    VpnLinkParams params;
    params.myCommonName = kMe;
    params.myCookie = 0x55;
    h.AddLinkRequest(0x55, params);
    // The caller owns what FindLinkRequest returns, and the request itself stays pending, so
    // GetLinkParams can still take it afterwards.
    std::unique_ptr<VpnLinkParams> found(h.FindLinkRequest(0x55));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->myCommonName, std::string(kMe));
    VpnLinkParams out;
    EXPECT_TRUE(h.GetLinkParams(0x55, out));
    EXPECT_EQ(out.myCookie, 0x55u);
    EXPECT_FALSE(h.GetLinkParams(0x55, out));
    EXPECT_EQ(h.FindLinkRequest(0x55), nullptr);

    h.AddLinkRequest(0x56, params);
    h.DeleteLinkRequest(0x56);
    EXPECT_FALSE(h.GetLinkParams(0x56, out));
    h.DeleteLinkRequest(0x56);  // nothing there: nothing happens
}

TEST(LinkRequests, OnesOlderThanTheStaleAgeGoAtTheNextSweep) {
    FakeClock clock;
    TestHandler h;
    h.AddLinkRequest(1, VpnLinkParams());
    Advance(10000);
    h.AddLinkRequest(2, VpnLinkParams());
    Advance(10500);  // the first is now 20500 ms old
    h.ClearStaleVpnRequests();
    EXPECT_EQ(h.LinkRequestCount(), 2u);
    // One more millisecond makes the first request 20501 ms old and the second 10501 ms, so only
    // the first goes.
    Advance(1);
    h.ClearStaleVpnRequests();
    VpnLinkParams out;
    EXPECT_FALSE(h.GetLinkParams(1, out));
    EXPECT_TRUE(h.GetLinkParams(2, out));
}

TEST(LinkRequests, AFloodStaysWithinTheBoundAndKeepsTheNewest) {
    FakeClock clock;
    TestHandler h;
    const std::uint32_t total = VpnHandshakeHandler::kMaxLinkRequests + 100;
    for (std::uint32_t c = 1; c <= total; ++c) {
        h.AddLinkRequest(c, VpnLinkParams());
        // A millisecond between requests gives each its own age, so it is clear which are the
        // oldest when the bound forces some out.
        Advance(1);
        // The bound is checked after every insertion, so the table may not overshoot even briefly.
        ASSERT_LE(h.LinkRequestCount(), VpnHandshakeHandler::kMaxLinkRequests);
    }
    VpnLinkParams out;
    EXPECT_TRUE(h.GetLinkParams(total, out));
    EXPECT_FALSE(h.GetLinkParams(1, out));
}

}  // namespace
