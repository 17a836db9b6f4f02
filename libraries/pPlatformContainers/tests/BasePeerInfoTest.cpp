// The peer record: its packed form written by hand from the field table, the short blocks of
// older peers, the guard on this device's service set, equality and the status-change list.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "BasePeerInfo.h"
#include "RecordTestSupport.h"

namespace {

using namespace recordtest;

// A time in the wide packed form: eight bytes of seconds, low byte first, then eight of
// microseconds, here zero. One byte is set, so it reaches up to 255 seconds.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Sets both fields outright, so the expected values do not depend on the clock.
TimeClass At(long long seconds, long long micro = 0) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = micro;
    return t;
}

// A set with one access bit on. WithAccess(3) packs as the single byte 0x08, since 1 << 3 is 8,
// which is what kRequired holds for myServices.
Services WithAccess(unsigned short bit) {
    Services s;
    s.SetBit(true, bit);
    return s;
}

// Everything up to and including the TCP byte counters: the part every block holds.
const Bytes kRequired = Join({
    "laptop.bob.acme.tcom",                          // peerName
    {0x0a, 0x00}, {0x01},                            // status ACTIVE, VPN up
    "10.1.0.1", "10.1.0.2", "198.18.0.5",            // local/remote private, remote public
    "At work",                                       // peerStatusMessage
    {0x01},                                          // mUsingRelay
    {0x00},                                          // allowAllVisibleDevices
    {0x01, 0x00}, {0x08},                            // myServices: one byte, bit 3
    {0x00, 0x00},                                    // peerServices: empty
    {0x02, 0xc6, 0x12, 0x00, 0x07}, {0xbb, 0x01},    // connectAddress 198.18.0.7, port 443,
    {0x06}, "",                                      //   TCP, no host name
    {0x01},                                          // pendingJoinRequest
    {0x02, 0x00}, "alice.acme.tcom", "bob.acme.tcom",  // registeredAccount
    {0xcd, 0x5f, 0x01, 0x00},                        // mUptime 90061 s
    {0x02, 0, 0, 0, 0, 0, 0, 0},                     // mRTT 2 s
    {0x20, 0xa1, 0x07, 0x00, 0, 0, 0, 0},            //   and 500000 us
    {0xe8, 0x03, 0, 0, 0, 0, 0, 0},                  // mTcpBytesWritten 1000
    {0xd0, 0x07, 0, 0, 0, 0, 0, 0},                  // mTcpBytesRead 2000
});

// This group and the four below are the optional tails of a block, kept apart so that the tests
// can end a block after any of them.
const Bytes kGeolocation = Join({"52.5", "13.4", Seconds(7)});
const Bytes kUdpGroup = Join({
    {0x03, 0, 0, 0, 0, 0, 0, 0},  // mUdpBytesWritten
    {0x04, 0, 0, 0, 0, 0, 0, 0},  // mUdpBytesRead
    {0x00, 0x01},                 // mSymmetricKeyLength 256
});
const Bytes kMac = Join({{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}});
const Bytes kValidTime = Join({Seconds(9)});
const Bytes kVpnType = Join({{0x01, 0x00, 0x00, 0x00}});

// Puts the parts one after another with nothing in between, so the sizes of the parts add up to
// the offsets used in the tests.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The order of the parts is the packed order. Constants at this level are initialised from top to
// bottom, so the parts must stay above this line.
const Bytes kPeer = Concat({kRequired, kGeolocation, kUdpGroup, kMac, kValidTime, kVpnType});

tav::IPAddr V4(int a, int b, int c, int d) {
    tav::IPAddr x;
    x.PutIPv4(a, b, c, d);
    return x;
}

// The same record as kPeer, written as fields. The two must be changed together, or the round trip
// fails. Fields that are not packed, such as mUdpValid and mUdpAddress, keep their defaults, and
// so does peerServices, which packs as the empty set.
BasePeerInfo SamplePeer() {
    BasePeerInfo p;
    p.peerName = SecureName("laptop.bob.acme.tcom");
    p.status.status = Presence::ACTIVE;
    p.status.vpnFlg = true;
    p.localPrivateAddress = "10.1.0.1";
    p.remotePrivateAddress = "10.1.0.2";
    p.remotePublicAddress = "198.18.0.5";
    p.peerStatusMessage = "At work";
    p.mUsingRelay = true;
    // A new record has this set to true, so false shows that the value really travels.
    p.allowAllVisibleDevices = false;
    p.myServices = WithAccess(3);
    p.connectAddress = IpDestination(V4(198, 18, 0, 7), 443, IpDestination::kProtocolTcp, "");
    p.pendingJoinRequest = true;
    // Given in the opposite order to the bytes on purpose of the check: the set sorts its entries,
    // so alice is packed before bob.
    p.registeredAccount = {"bob.acme.tcom", "alice.acme.tcom"};
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit, so a wrong divisor in the printed form
    // shows up at once.
    p.mUptime = 90061;
    p.mRTT = At(2, 500000);
    p.mTcpBytesWritten = 1000;
    p.mTcpBytesRead = 2000;
    p.mGeolocation = Geolocation("52.5", "13.4");
    p.mGeolocation.lastUpdate = At(7);
    p.mUdpBytesWritten = 3;
    p.mUdpBytesRead = 4;
    p.mSymmetricKeyLength = 256;
    p.mMacAddress = MacAddress("02:00:5e:10:00:01");
    p.mValidTime = At(9);
    p.mVpnType = BasePeerInfo::VPN_PLATFORM;
    return p;
}

// Every packed field, the ones equality leaves out included.
void ExpectSamePacked(const BasePeerInfo& a, const BasePeerInfo& b) {
    // Equality covers part of the packed fields; the lines below add those it ignores, as listed
    // in EqualityTable. A new packed field that equality ignores needs a line here.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.remotePrivateAddress, b.remotePrivateAddress);
    EXPECT_EQ(a.mUptime, b.mUptime);
    EXPECT_TRUE(a.mRTT == b.mRTT);
    EXPECT_EQ(a.mTcpBytesWritten, b.mTcpBytesWritten);
    EXPECT_EQ(a.mTcpBytesRead, b.mTcpBytesRead);
    EXPECT_EQ(a.mGeolocation.latitude, b.mGeolocation.latitude);
    EXPECT_EQ(a.mGeolocation.longitude, b.mGeolocation.longitude);
    EXPECT_TRUE(a.mGeolocation.lastUpdate == b.mGeolocation.lastUpdate);
    EXPECT_EQ(a.mUdpBytesWritten, b.mUdpBytesWritten);
    EXPECT_EQ(a.mUdpBytesRead, b.mUdpBytesRead);
    EXPECT_EQ(a.mSymmetricKeyLength, b.mSymmetricKeyLength);
    EXPECT_EQ(a.mMacAddress.GetStr(), b.mMacAddress.GetStr());
    EXPECT_TRUE(a.mValidTime == b.mValidTime);
    EXPECT_EQ(a.mVpnType, b.mVpnType);
}

// Checks each direction against the hand-written bytes, not just against the other. A mistake made
// alike in Pack and UnPack would survive a plain round trip but not this.
TEST(BasePeerInfo, PackedFormRoundTrip) {
    const BasePeerInfo sample = SamplePeer();
    EXPECT_EQ(Packed(sample), kPeer);

    BasePeerInfo p;
    // Put in beforehand so that an UnPack which merely adds accounts would be caught.
    p.registeredAccount = {"stale.acme.tcom"};
    Binary b = BlockOf(kPeer);
    ASSERT_FALSE(p.UnPack(b));
    // Nothing may be left over; unread bytes would mean that a field was read too short or
    // skipped.
    EXPECT_EQ(b.ReadAvail(), 0u);
    ExpectSamePacked(p, sample);
    EXPECT_EQ(p.registeredAccount, sample.registeredAccount);  // emptied before reading
}

// Pins the values a new record starts with, then the debug text for a default and a filled record.
TEST(BasePeerInfo, DefaultRecord) {
    BasePeerInfo p;
    EXPECT_EQ(p.peerStatusMessage, "Unknown");
    EXPECT_TRUE(p.allowAllVisibleDevices);
    EXPECT_EQ(p.mVpnType, 0u);
    EXPECT_EQ(p.status.status, Presence::UNKNOWN);
    // The exact moment of construction is not known to the test, so it sets a lower bound.
    EXPECT_GE(p.mLastDataXferTime.mSeconds, TimeClass(-60).mSeconds);  // made now, not zero

    std::ostringstream os;
    p.DebugPrint(os, "  ");
    const std::string text = os.str();
    // The searched lines include the indent and the line end, so a longer value such as "mVpnType
    // = 01" would not match.
    for (const char* line : {"  BasePeerInfo\n", "  peerStatusMessage = Unknown\n",
                             "  allowAllVisibleDevices = true\n", "  mUptime = 0 days 00:00:00\n",
                             "  mVpnType = 0\n", "  status.vpnFlg = 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    std::ostringstream sample;
    SamplePeer().DebugPrint(sample, "");
    // The sample's 90061 seconds print as 1 day and 01:01:01, the round-trip time of 2.5 seconds
    // prints its whole seconds, and status 10 is the 0x0a of the packed form. The accounts are
    // numbered in set order.
    for (const char* line : {"mUptime = 1 days 01:01:01\n", "mRTT = 2\n", "registeredAccount[0] = alice.acme.tcom\n",
                             "registeredAccount[1] = bob.acme.tcom\n", "status.status = 10\n",
                             "pendingJoinRequest = 1\n", "mSymmetricKeyLength = 256\n"})
        EXPECT_NE(sample.str().find(line), std::string::npos) << line;
}

// The class setting is shared by all records, so it is read when a record is made and later
// changes do not reach back.
TEST(BasePeerInfo, DefaultServicesComeFromTheClassSetting) {
    BasePeerInfo::SetClassDefaultServices(WithAccess(5));
    BasePeerInfo made;
    // The copy must keep the sample's own bit 3 and not pick up the class setting of bit 5.
    BasePeerInfo copy(SamplePeer());
    // Put back before the checks for two reasons: it proves that the record made earlier kept its
    // set, and it leaves no changed default behind for other tests.
    BasePeerInfo::SetClassDefaultServices(Services());
    EXPECT_FALSE(made.myServices != WithAccess(5));
    EXPECT_FALSE(copy.myServices != WithAccess(3));
    EXPECT_FALSE(BasePeerInfo::GetClassDefaultServices() != Services());
}

// Blocks of older peers end after one of the optional groups; what they lack keeps its value.
TEST(BasePeerInfo, ShortBlocksKeepTheFieldsTheyLack) {
    struct Case {
        const char* name;
        Bytes bytes;
        int groups;  // optional groups present: geolocation, UDP group, MAC, valid time, VPN kind
    };
    // Each row adds one optional group to the one before, so groups also says how many of the
    // checks below expect the value from the block.
    const std::vector<Case> cases = {
        {"required part only", kRequired, 0},
        {"with geolocation", Concat({kRequired, kGeolocation}), 1},
        {"with UDP counters", Concat({kRequired, kGeolocation, kUdpGroup}), 2},
        {"with MAC", Concat({kRequired, kGeolocation, kUdpGroup, kMac}), 3},
        {"with valid time", Concat({kRequired, kGeolocation, kUdpGroup, kMac, kValidTime}), 4},
        {"whole", kPeer, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BasePeerInfo p;
        // The starting values differ from those in kPeer, so a kept field can be told from one
        // that was read.
        p.mGeolocation = Geolocation("old", "old");
        p.mUdpBytesWritten = 77;
        p.mSymmetricKeyLength = 77;
        p.mMacAddress = MacAddress("0a:0b:0c:0d:0e:0f");
        p.mValidTime = At(77);
        p.mVpnType = 2;
        Binary b = BlockOf(c.bytes);
        ASSERT_FALSE(p.UnPack(b));
        EXPECT_EQ(p.mTcpBytesRead, 2000u);
        // Each field compares groups with its place in the packed order. With two groups, the
        // latitude is "52.5", the UDP count 3 and the key length 256, while the MAC, the valid
        // time 77 and the VPN type 2 stay as set above.
        EXPECT_EQ(p.mGeolocation.latitude, c.groups >= 1 ? "52.5" : "old");
        EXPECT_EQ(p.mUdpBytesWritten, c.groups >= 2 ? 3u : 77u);
        EXPECT_EQ(p.mSymmetricKeyLength, c.groups >= 2 ? 256u : 77u);
        // Both sides go through MacAddress::GetStr, so the check does not depend on how the
        // address is written out.
        EXPECT_EQ(p.mMacAddress.GetStr(), MacAddress(c.groups >= 3 ? "02:00:5e:10:00:01" : "0a:0b:0c:0d:0e:0f").GetStr());
        EXPECT_EQ(p.mValidTime.mSeconds, c.groups >= 4 ? 9 : 77);
        EXPECT_EQ(p.mVpnType, c.groups >= 5 ? 1u : 2u);
    }
}

// A block that ends inside a field fails with the record's FATAL line and keeps what it read.
TEST(BasePeerInfo, BlocksEndingInsideAFieldFail) {
    // The lengths at which a block may end: after the required part and after each optional group.
    // The loop skips them because ShortBlocksKeepTheFieldsTheyLack shows that they succeed.
    const std::vector<std::size_t> ends = {kRequired.size(), kRequired.size() + kGeolocation.size(),
                                           kRequired.size() + kGeolocation.size() + kUdpGroup.size(),
                                           kRequired.size() + kGeolocation.size() + kUdpGroup.size() + kMac.size(),
                                           kPeer.size() - kVpnType.size(), kPeer.size()};
    // Tries each shorter length, beginning with the empty block, so a cut inside any field is
    // covered, including one in the middle of a count or a string.
    for (std::size_t n = 0; n < kPeer.size(); ++n) {
        if (std::find(ends.begin(), ends.end(), n) != ends.end()) continue;
        BasePeerInfo p;
        Binary b = BlockOf(Cut(kPeer, n));
        EXPECT_TRUE(p.UnPack(b)) << "prefix of " << n << " bytes";
    }
    LogCapture log;
    BasePeerInfo p;
    // Three bytes are missing from the eight of mTcpBytesRead, the last required field. The fields
    // before it are complete, so the status message and the 1000 bytes written must have arrived.
    Binary b = BlockOf(Cut(kRequired, kRequired.size() - 3));
    EXPECT_TRUE(p.UnPack(b));
    EXPECT_TRUE(log.Has(Log::FATAL, "BasePeerInfo::UnPack exception."));
    EXPECT_EQ(p.peerStatusMessage, "At work");
    EXPECT_EQ(p.mTcpBytesWritten, 1000u);
}

// A block of version 7 carries its two times as 32-bit seconds and microseconds.
TEST(BasePeerInfo, OlderBlocksCarryNarrowTimes) {
    // The required part ends with two counters of 8 bytes each, and before them stands the wide
    // round-trip time of 16 bytes, so that time starts 32 bytes before the end.
    const std::size_t rttAt = kRequired.size() - 16 - 16;
    // Everything before the round-trip time is taken over unchanged. The loop below then adds the
    // narrow form of that time, 4 bytes of seconds and 4 of microseconds, the two counters and the
    // optional groups, with the valid time narrowed as well.
    Bytes old(kRequired.begin(), kRequired.begin() + static_cast<long>(rttAt));
    for (const Bytes& part : {Join({{0x02, 0, 0, 0}, {0x20, 0xa1, 0x07, 0x00}}),
                              Join({{0xe8, 0x03, 0, 0, 0, 0, 0, 0}, {0xd0, 0x07, 0, 0, 0, 0, 0, 0}}), kGeolocation,
                              kUdpGroup, kMac, Join({{0x09, 0, 0, 0}, {0, 0, 0, 0}}), kVpnType})
        old.insert(old.end(), part.begin(), part.end());
    // The geolocation's time stamp is narrow too.
    const Bytes narrowGeo = Join({"52.5", "13.4", {0x07, 0, 0, 0, 0, 0, 0, 0}});
    // The geolocation starts after the 8 bytes of the narrow round-trip time and the 16 bytes of
    // the counters.
    const std::size_t geoAt = rttAt + 8 + 16;
    // The wide group is cut out first and the narrow one put in at the same offset, so the groups
    // behind it keep their order.
    old.erase(old.begin() + static_cast<long>(geoAt), old.begin() + static_cast<long>(geoAt + kGeolocation.size()));
    old.insert(old.begin() + static_cast<long>(geoAt), narrowGeo.begin(), narrowGeo.end());

    BasePeerInfo p;
    // The block has to be marked as version 7, since that is what selects the narrow form of the
    // times.
    Binary b = BlockOf(old, 7);
    ASSERT_FALSE(p.UnPack(b));
    // If one time were still read in its wide form, the reads after it would be out of step, and
    // bytes would be left over or run short.
    EXPECT_EQ(b.ReadAvail(), 0u);
    ExpectSamePacked(p, SamplePeer());
}

// ---------------------------------------------------------------------------------------------
// The guard on this device's service set

TEST(BasePeerInfo, EmptyServicesTable) {
    // mine and theirs are the service sets of the target and the source. logged says whether line
    // must appear in the log, and changed whether the target takes over the source's set.
    struct Case {
        const char* name;
        Services mine;
        Services theirs;
        std::function<void(BasePeerInfo&, const BasePeerInfo&)> act;
        bool logged;
        const char* line;
        bool changed;
    };
    const char* assignLine =
        "BasePeerInfo::operator= ***BAD DATA*** arg.myServices was empty (Services()) but myServices was not!";
    const char* updateLine =
        "BasePeerInfo::Update ***BAD DATA*** arg.myServices was empty (Services()) but myServices was not "
        "(returning)";
    const char* putLine =
        "BasePeerInfo::PutMyServices ***BAD DATA*** arg was empty (Services()) but myServices was not (returning "
        "now)";
    // The three ways in which a service set can reach a record, brought to one signature so that
    // the table can run them alike.
    auto assign = [](BasePeerInfo& t, const BasePeerInfo& o) { t = o; };
    auto update = [](BasePeerInfo& t, const BasePeerInfo& o) { t.Update(o); };
    auto put = [](BasePeerInfo& t, const BasePeerInfo& o) { t.PutMyServices(o.myServices); };
    // The three differ when an empty set meets a filled one: assignment logs and still copies,
    // while Update and PutMyServices log and refuse. PutMyServices also refuses an empty set over
    // an empty one, where Update goes ahead without a log line.
    const std::vector<Case> cases = {
        {"assign empty over set: logs, copies", WithAccess(3), Services(), assign, true, assignLine, true},
        {"assign set over empty", Services(), WithAccess(4), assign, false, assignLine, true},
        {"assign set over set", WithAccess(3), WithAccess(4), assign, false, assignLine, true},
        {"update empty over set: logs, refuses", WithAccess(3), Services(), update, true, updateLine, false},
        {"update set over empty", Services(), WithAccess(4), update, false, updateLine, true},
        {"update empty over empty", Services(), Services(), update, false, updateLine, true},
        {"put empty over set: logs, refuses", WithAccess(3), Services(), put, true, putLine, false},
        {"put empty over empty: logs too", Services(), Services(), put, true, putLine, false},
        {"put set over set", WithAccess(3), WithAccess(4), put, false, putLine, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BasePeerInfo target;
        // Written to the field directly, as PutMyServices would refuse an empty set here.
        target.myServices = c.mine;
        target.peerStatusMessage = "before";
        BasePeerInfo other = SamplePeer();
        other.myServices = c.theirs;
        // A new capture for each case: the second row expects the absence of the very line that
        // the first row logs.
        LogCapture log;
        c.act(target, other);
        EXPECT_EQ(log.Has(Log::ERR, c.line), c.logged);
        // The sets are compared with != throughout this file, so equality is written as its
        // negation.
        const bool copiedServices = !(target.myServices != c.theirs);
        if (c.changed) {
            EXPECT_TRUE(copiedServices);
        } else {
            EXPECT_FALSE(target.myServices != c.mine);
        }
        // Only operator= and Update touch the other fields, and Update not when it refuses.
        const bool touchesOthers = c.act.target_type() != typeid(put) && c.changed;
        EXPECT_EQ(target.peerStatusMessage, touchesOthers ? "At work" : "before");
    }
}

// The target begins with values that differ from the sample's, so a field copied by mistake shows
// up as clearly as one that was missed.
TEST(BasePeerInfo, UpdateCopiesTheLinkFieldsOnly) {
    BasePeerInfo target;
    target.peerName = SecureName("old.bob.acme.tcom");
    target.allowAllVisibleDevices = true;
    target.registeredAccount = {"keep.acme.tcom"};
    target.mGeolocation = Geolocation("keep", "keep");
    target.mValidTime = At(55);
    target.mVpnType = 2;
    target.mIsProxyVpn = true;
    target.mConnectMessages.emplace_back("cat", At(1), "src", "dst", "kept");

    BasePeerInfo other = SamplePeer();
    // The sample leaves these fields at their defaults; without other values here the checks for
    // copying them would prove little.
    other.mUdpValid = true;
    other.mUdpDirect = true;
    other.mUdpAddress = "198.18.0.5:4000";
    other.mLastDataXferTime = At(33);
    other.peerServices = WithAccess(9);
    target.Update(other);

    // Copied.
    EXPECT_FALSE(target.peerServices != WithAccess(9));
    EXPECT_FALSE(target.myServices != WithAccess(3));
    EXPECT_TRUE(target.connectAddress == other.connectAddress);
    EXPECT_TRUE(target.pendingJoinRequest);
    EXPECT_EQ(target.remotePublicAddress, "198.18.0.5");
    EXPECT_EQ(target.localPrivateAddress, "10.1.0.1");
    EXPECT_EQ(target.remotePrivateAddress, "10.1.0.2");
    EXPECT_EQ(target.peerStatusMessage, "At work");
    EXPECT_TRUE(target.status == other.status);
    EXPECT_EQ(target.mUptime, 90061u);
    EXPECT_EQ(target.mLastDataXferTime.mSeconds, 33);
    EXPECT_TRUE(target.mRTT == other.mRTT);
    EXPECT_EQ(target.mTcpBytesWritten, 1000u);
    EXPECT_EQ(target.mUdpBytesRead, 4u);
    EXPECT_EQ(target.mSymmetricKeyLength, 256u);
    EXPECT_TRUE(target.mUdpValid);
    EXPECT_TRUE(target.mUsingRelay);
    EXPECT_TRUE(target.mUdpDirect);
    EXPECT_EQ(target.mUdpAddress, "198.18.0.5:4000");
    EXPECT_EQ(target.mMacAddress.GetStr(), other.mMacAddress.GetStr());
    // Kept.
    EXPECT_EQ(static_cast<const std::string&>(target.peerName), "old.bob.acme.tcom");
    EXPECT_TRUE(target.allowAllVisibleDevices);
    EXPECT_EQ(target.registeredAccount, std::set<std::string>{"keep.acme.tcom"});
    EXPECT_EQ(target.mGeolocation.latitude, "keep");
    EXPECT_EQ(target.mValidTime.mSeconds, 55);
    EXPECT_EQ(target.mVpnType, 2u);
    EXPECT_TRUE(target.mIsProxyVpn);
    EXPECT_EQ(target.mConnectMessages.size(), 1u);
}

// Connect messages are not part of what copying transfers: a copy starts without any, and an
// assigned record keeps its own.
TEST(BasePeerInfo, ConnectMessagesStayWithTheirRecord) {
    BasePeerInfo source = SamplePeer();
    source.mConnectMessages.emplace_back("cat", At(1), "src", "dst", "from source");
    BasePeerInfo copy(source);
    EXPECT_TRUE(copy.mConnectMessages.empty());
    ExpectSamePacked(copy, source);

    BasePeerInfo target;
    target.mConnectMessages.emplace_back("cat", At(1), "src", "dst", "a");
    target.mConnectMessages.emplace_back("cat", At(1), "src", "dst", "b");
    target = source;
    // Two, the target's own: not one, as replacing the list would give, nor three, as appending
    // would.
    EXPECT_EQ(target.mConnectMessages.size(), 2u);
    ExpectSamePacked(target, source);
}

// Sorts the fields into those that equality ignores and those that decide it. A row that changes
// sides changes what counts as a different record.
TEST(BasePeerInfo, EqualityTable) {
    const std::vector<std::pair<const char*, std::function<void(BasePeerInfo&)>>> ignored = {
        {"remotePrivateAddress", [](BasePeerInfo& p) { p.remotePrivateAddress = "10.9.9.9"; }},
        {"counters", [](BasePeerInfo& p) { p.mTcpBytesRead = 1; p.mUdpBytesWritten = 9; p.mUptime = 1; }},
        {"times", [](BasePeerInfo& p) { p.mRTT = At(8); p.mValidTime = At(1); p.mLastDataXferTime = At(1); }},
        {"key, location, hardware, kind, proxy",
         [](BasePeerInfo& p) {
             p.mSymmetricKeyLength = 1;
             p.mGeolocation = Geolocation("1", "2");
             p.mMacAddress = MacAddress("0a:0b:0c:0d:0e:0f");
             p.mVpnType = 2;
             p.mIsProxyVpn = true;
         }},
    };
    // Each row alters a single field, so a failure names the comparison that is missing. The new
    // value must differ from the sample's, as port 444 does from 443.
    const std::vector<std::pair<const char*, std::function<void(BasePeerInfo&)>>> deciding = {
        {"peerName", [](BasePeerInfo& p) { p.peerName = SecureName("other.bob.acme.tcom"); }},
        {"status", [](BasePeerInfo& p) { p.status.vpnFlg = false; }},
        {"localPrivateAddress", [](BasePeerInfo& p) { p.localPrivateAddress = "10.1.0.9"; }},
        {"remotePublicAddress", [](BasePeerInfo& p) { p.remotePublicAddress = "-"; }},
        {"peerStatusMessage", [](BasePeerInfo& p) { p.peerStatusMessage = "Away"; }},
        {"mUdpValid", [](BasePeerInfo& p) { p.mUdpValid = true; }},
        {"mUsingRelay", [](BasePeerInfo& p) { p.mUsingRelay = false; }},
        {"allowAllVisibleDevices", [](BasePeerInfo& p) { p.allowAllVisibleDevices = true; }},
        {"myServices", [](BasePeerInfo& p) { p.myServices = WithAccess(4); }},
        {"peerServices", [](BasePeerInfo& p) { p.peerServices = WithAccess(4); }},
        {"pendingJoinRequest", [](BasePeerInfo& p) { p.pendingJoinRequest = false; }},
        {"mUdpDirect", [](BasePeerInfo& p) { p.mUdpDirect = true; }},
        {"mUdpAddress", [](BasePeerInfo& p) { p.mUdpAddress = "-"; }},
        {"connectAddress", [](BasePeerInfo& p) { p.connectAddress.mPort = 444; }},
        {"registeredAccount", [](BasePeerInfo& p) { p.registeredAccount.insert("carol.acme.tcom"); }},
    };
    // The records are made at different moments, so their mLastDataXferTime may differ; they still
    // have to compare equal, which is why that field belongs in the ignored list.
    const BasePeerInfo base = SamplePeer();
    EXPECT_TRUE(base == base);
    for (const auto& [name, change] : ignored) {
        // A fresh sample for each row, so that changes do not pile up.
        BasePeerInfo p = SamplePeer();
        change(p);
        EXPECT_TRUE(p == base) << name;
    }
    for (const auto& [name, change] : deciding) {
        BasePeerInfo p = SamplePeer();
        change(p);
        EXPECT_FALSE(p == base) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Status changes

BasePeerInfo Peer(const char* name, Presence::Status status = Presence::ACTIVE, unsigned short service = 1) {
    // Sets just what the status comparison needs: the name that pairs two records, the status and
    // the peer's services.
    BasePeerInfo p;
    p.peerName = SecureName(name);
    p.status.status = status;
    p.peerServices = WithAccess(service);
    return p;
}

// A peer is reported when its status or peerServices changed, when it is new, or, with all set, in
// any case. The result follows the order of the previous list, with new peers last.
TEST(BasePeerInfo, StatusChangesTable) {
    const BasePeerInfo a = Peer("a.bob.acme.tcom"), b = Peer("b.bob.acme.tcom"), c = Peer("c.bob.acme.tcom");
    const BasePeerInfo aAway = Peer("a.bob.acme.tcom", Presence::AWAY);
    // Same status as b but access bit 2 in place of 1, so the services alone make the difference.
    const BasePeerInfo bMore = Peer("b.bob.acme.tcom", Presence::ACTIVE, 2);
    BasePeerInfo aOtherText = a;
    aOtherText.peerStatusMessage = "other";  // neither status nor peerServices
    struct Case {
        const char* name;
        std::list<BasePeerInfo> previous, current;
        bool all;
        std::vector<std::string> expected;
    };
    // The row with services changed shows the order: the current list begins with c, yet b comes
    // first because it was in the previous list, and the new c follows. In the row with all set,
    // the current list is b, a and the result is a, b.
    const std::vector<Case> cases = {
        {"identical lists", {a, b}, {a, b}, false, {}},
        {"identical lists, all", {a, b}, {b, a}, true, {"a.bob.acme.tcom", "b.bob.acme.tcom"}},
        {"one added", {a, b}, {a, b, c}, false, {"c.bob.acme.tcom"}},
        {"status changed", {a, b}, {b, aAway}, false, {"a.bob.acme.tcom"}},
        {"services changed, then a new one", {a, b}, {c, bMore, a}, false, {"b.bob.acme.tcom", "c.bob.acme.tcom"}},
        {"other fields are no change", {a}, {aOtherText}, false, {}},
        {"vanished peer is not reported", {a, b}, {b}, false, {}},
        {"previous order, new last", {b, a}, {c, aAway, bMore}, false,
         {"b.bob.acme.tcom", "a.bob.acme.tcom", "c.bob.acme.tcom"}},
        {"empty previous", {}, {a, b}, false, {"a.bob.acme.tcom", "b.bob.acme.tcom"}},
    };
    for (const Case& c2 : cases) {
        std::vector<std::string> got;
        // Names are enough here, as they show both which peers were reported and in what order;
        // the check after the loop looks at the content of a record.
        for (const BasePeerInfo& p : BasePeerInfo::GetStatusChanges(c2.previous, c2.current, c2.all))
            got.push_back(static_cast<const std::string&>(p.peerName));
        EXPECT_EQ(got, c2.expected) << c2.name;
    }
    // The reported record is the current one.
    auto changed = BasePeerInfo::GetStatusChanges({a}, {aAway}, false);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.front().status.status, Presence::AWAY);
}

}  // namespace
