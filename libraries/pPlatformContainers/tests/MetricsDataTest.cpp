// The usage metrics: histogram buckets, the JSON text a connect server reads (keys, units,
// member order), the figures of a VPN link, and a reporting period from counting to sending.

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MetricsData.h"
#include "MetricsHost.h"
#include "MutexLocker.h"
#include "OsUtils.h"

namespace {

using Histogram = MetricsData::Histogram;

// unique_ptr does not call its deleter for a null pointer, so a failed parse needs no special
// handling.
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Gives an empty pointer for text that is not JSON, so callers can check the result to prove that
// the text is well formed.
Json Parse(const std::string& text) { return Json(cJSON_Parse(text.c_str())); }

// cJSON links members in the order of the text, so comparing this list checks the order as well as
// the names. A null object gives an empty list. The argument must be an object, because array
// elements have no key to copy.
std::vector<std::string> Keys(const cJSON* object) {
    std::vector<std::string> keys;
    for (const cJSON* c = object != nullptr ? object->child : nullptr; c != nullptr; c = c->next)
        keys.emplace_back(c->string);
    return keys;
}

// A missing member or one that is not a number fails the test and gives -1. No count can be
// negative, so a comparison with the result fails as well instead of passing by chance.
double Number(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// The bucket that counted a single value, or 0 for none.
uint32_t BucketOf(const uint32_t* thresholds, uint32_t value) {
    Histogram map;
    // A fresh histogram for each value, so that a bucket holding 1 can only come from this one
    // increment.
    MetricsData::InitMap(map, thresholds, MetricsData::kThresholdCount);
    MetricsData::IncrementMap(map, value);
    uint32_t bucket = 0;
    for (const auto& [threshold, count] : map) {
        // A value at or above the last threshold is counted nowhere and leaves bucket at 0. That
        // cannot be mistaken for a real bucket, as the lowest threshold in these tables is 1.
        if (count == 1) bucket = threshold;
        EXPECT_LE(count, 1u);
    }
    return bucket;
}

TEST(MetricsData, AValueCountsUnderTheFirstThresholdAboveIt) {
    struct Case {
        const uint32_t* table;
        uint32_t value;
        uint32_t bucket;
    };
    // A value equal to a threshold belongs to the next bucket: 49 ms counts under 50, 50 ms under
    // 100. For the last threshold there is no next one, so 5000 ms, 18000 s and 3000 kB/s give 0.
    const Case cases[] = {
        {MetricsData::gMillisecsThresholds, 0, 50},      {MetricsData::gMillisecsThresholds, 49, 50},
        {MetricsData::gMillisecsThresholds, 50, 100},    {MetricsData::gMillisecsThresholds, 99, 100},
        {MetricsData::gMillisecsThresholds, 4999, 5000}, {MetricsData::gMillisecsThresholds, 5000, 0},
        {MetricsData::gMillisecsThresholds, 0xffffffff, 0},
        {MetricsData::gSecsThresholds, 4, 5},            {MetricsData::gSecsThresholds, 3600, 18000},
        {MetricsData::gSecsThresholds, 18000, 0},        {MetricsData::gKBRateThresholds, 0, 1},
        {MetricsData::gKBRateThresholds, 1499, 1500},    {MetricsData::gKBRateThresholds, 3000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(BucketOf(c.table, c.value), c.bucket);
    }
    // InitMap zeroes a bucket that is already there.
    Histogram map{{50, 9}, {2000, 4}};
    // The table has seven thresholds, 2000 not among them. The bucket for 50 goes from 9 to 0,
    // while the extra one keeps its 4 and makes eight.
    MetricsData::InitMap(map, MetricsData::gMillisecsThresholds, MetricsData::kThresholdCount);
    EXPECT_EQ(map.size(), 8u);
    EXPECT_EQ(map.at(50), 0u);
    EXPECT_EQ(map.at(2000), 4u);
}

TEST(MetricsData, TheJsonTextHasTheMembersTheServerReads) {
    MetricsData m;
    m.mInfoData.Identity = SecureName("dev.user1.reg.tcom");
    m.mInfoData.MetricsVersion = "1.0";
    m.mDnsData.LegacyTime[2000] = 3;  // a bucket added during the period
    // A value of 50 is not below the threshold 50, so it shows up under "100" in the text.
    MetricsData::IncrementMap(m.mDnsData.SecureTime, 50);
    m.mDnsData.LegacyFailures = 2;
    m.mVpnData.VpnTypeCounts[MetricsData::UdpRelay] = 4;
    m.mCSSocketData.SocketLost = 1;
    m.mNetworkData.OnlineEvents = 6;

    const std::string text = m.JsonStr();
    EXPECT_NE(text.find('\n'), std::string::npos);  // formatted
    Json root = Parse(text);
    ASSERT_NE(root, nullptr);
    // The keys are compared as a list, so moving a section to another place fails the test just as
    // renaming it would.
    EXPECT_EQ(Keys(root.get()),
              (std::vector<std::string>{"InfoData", "DnsData", "VpnData", "CSSocketData", "NetworkData"}));
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root.get(), "InfoData");
    // The trailing space in four of these keys is part of the text the server reads. Trimming it
    // would rename the members, and the look-ups here need it as well.
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"Identity", "TimeStamp", "MetricsVersion ", "OSVersion ",
                                                    "DeviceArch ", "AppVersion "}));
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "Identity")->valuestring, "dev.user1.reg.tcom");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "MetricsVersion ")->valuestring, "1.0");

    const cJSON* dns = cJSON_GetObjectItemCaseSensitive(root.get(), "DnsData");
    EXPECT_EQ(Keys(dns), (std::vector<std::string>{"LegacyTime", "SecureTime", "LegacyFailures", "SecureFailures"}));
    const cJSON* legacy = cJSON_GetObjectItemCaseSensitive(dns, "LegacyTime");
    EXPECT_EQ(Keys(legacy), (std::vector<std::string>{"Units", "Values"}));
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(legacy, "Units")->valuestring, "ms");
    const cJSON* values = cJSON_GetObjectItemCaseSensitive(legacy, "Values");
    // The buckets are in numeric order, not in the order of their text, which would put "1000"
    // before "200". The added 2000 takes its place between 1000 and 3000.
    EXPECT_EQ(Keys(values), (std::vector<std::string>{"50", "100", "200", "500", "1000", "2000", "3000", "5000"}));
    EXPECT_EQ(Number(values, "2000"), 3);
    const cJSON* secure = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dns, "SecureTime"), "Values");
    EXPECT_EQ(Number(secure, "100"), 1);
    EXPECT_EQ(Number(secure, "50"), 0);
    EXPECT_EQ(Number(dns, "LegacyFailures"), 2);

    const cJSON* vpn = cJSON_GetObjectItemCaseSensitive(root.get(), "VpnData");
    EXPECT_EQ(Keys(vpn), (std::vector<std::string>{"ActiveCount", "UpTime", "ClosedSockets", "LostSockets",
                                                   "PacketLatency", "PeakSendRate", "AverageSendRate",
                                                   "PeakReceiveRate", "AverageReceiveRate", "VpnType"}));
    struct Unit {
        const char* name;
        const char* units;
    };
    // Each histogram states its own unit. The five samples cover the three units of this section:
    // seconds for times of minutes and hours, milliseconds for latency and kB/s for rates.
    for (const Unit& u : {Unit{"UpTime", "s"}, Unit{"LostSockets", "s"}, Unit{"PacketLatency", "ms"},
                          Unit{"PeakSendRate", "kB/s"}, Unit{"AverageReceiveRate", "kB/s"}}) {
        SCOPED_TRACE(u.name);
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(vpn, u.name), "Units")->valuestring,
                     u.units);
    }
    const cJSON* upTime = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(vpn, "UpTime"), "Values");
    EXPECT_EQ(Keys(upTime), (std::vector<std::string>{"5", "30", "90", "270", "540", "3600", "18000"}));
    const cJSON* types = cJSON_GetObjectItemCaseSensitive(vpn, "VpnType");
    // The names are written out here, so they must stay in step with the kinds of VpnType, whose
    // values index the counters.
    EXPECT_EQ(Keys(types), (std::vector<std::string>{"UdpDirect", "TcpDirect", "UdpNat", "UdpRelay", "TcpRelay"}));
    EXPECT_EQ(Number(types, "UdpRelay"), 4);

    const cJSON* cs = cJSON_GetObjectItemCaseSensitive(root.get(), "CSSocketData");
    EXPECT_EQ(Keys(cs), (std::vector<std::string>{"ConnectTime", "SocketLost"}));
    EXPECT_EQ(Number(cs, "SocketLost"), 1);
    const cJSON* network = cJSON_GetObjectItemCaseSensitive(root.get(), "NetworkData");
    EXPECT_EQ(Keys(network), (std::vector<std::string>{"OfflineEvents", "OnlineEvents"}));
    EXPECT_EQ(Number(network, "OnlineEvents"), 6);
}

// Sets just the three figures that decide the path kind and leaves the others at their defaults.
MetricsData::LinkFigures Link(uint32_t usage, int natMode, bool relay) {
    MetricsData::LinkFigures f;
    f.socketUsage = usage;
    f.natMode = natMode;
    f.usingRelay = relay;
    return f;
}

// A link counts as UDP when both bits of 0xc0 are set; 0x40 or 0x80 alone makes it TCP. NAT modes
// 1 and 4 give UdpNat even with a relay, so the mode is looked at before the relay. For TCP the
// mode plays no part, and the relay alone separates TcpRelay from TcpDirect.
TEST(MetricsData, AVpnLinkCountsItsPathKind) {
    struct Case {
        uint32_t usage;
        int natMode;
        bool relay;
        MetricsData::VpnType kind;
    };
    const Case cases[] = {
        {0xc0, 0, false, MetricsData::UdpDirect}, {0xc0, 1, false, MetricsData::UdpNat},
        {0xc0, 4, true, MetricsData::UdpNat},     {0xc0, 2, true, MetricsData::UdpRelay},
        {0x40, 1, false, MetricsData::TcpDirect},  // UDP not confirmed
        {0x80, 0, true, MetricsData::TcpRelay},   {0x00, 0, false, MetricsData::TcpDirect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MetricsData m;
        m.AddVpnStats(Link(c.usage, c.natMode, c.relay));
        // Every counter is checked, so a link that counted under a second kind as well would fail.
        for (std::size_t i = 0; i < MetricsData::kVpnTypeCount; ++i)
            EXPECT_EQ(m.mVpnData.VpnTypeCounts[i], i == static_cast<std::size_t>(c.kind) ? 1u : 0u) << i;
    }
}

TEST(MetricsData, AVpnLinksFiguresFillTheirHistograms) {
    MetricsData::LinkFigures f = Link(0xc0, 0, false);
    f.uptimeSeconds = 100;  // under 270 s
    f.rtt.mSeconds = 0;
    f.rtt.mMicroseconds = 50000;  // exactly 50 ms: under 100
    // The pairs hold the peak first and then the average. Division by 1000 drops the remainder:
    // 2999999 gives 2999 and counts under 3000, where rounding up to 3000 would have counted
    // nowhere.
    f.udpReceive = {2999999, 29999};  // 2999 kB/s, 29 kB/s
    f.udpSend = {3000000, 0};         // 3000 kB/s: no bucket; 0: under 1
    f.tcpReceive = {1, 1};            // not taken: the path is UDP
    MetricsData m;
    m.AddVpnStats(f);
    EXPECT_EQ(m.mVpnData.UpTime.at(270), 1u);
    EXPECT_EQ(m.mVpnData.PacketLatency.at(100), 1u);
    EXPECT_EQ(m.mVpnData.PeakReceiveRate.at(3000), 1u);
    EXPECT_EQ(m.mVpnData.AverageReceiveRate.at(30), 1u);
    // Adds up all buckets, because a peak of exactly 3000 kB/s must be missing from each of them
    // and not just from the last.
    uint32_t peakSends = 0;
    for (const auto& entry : m.mVpnData.PeakSendRate) peakSends += entry.second;
    EXPECT_EQ(peakSends, 0u);
    EXPECT_EQ(m.mVpnData.AverageSendRate.at(1), 1u);

    // A TCP link takes the TCP rates; a latency of 5 s and an uptime of 5 h count nowhere.
    MetricsData::LinkFigures t = Link(0, 0, false);
    // Both figures lie exactly on the last threshold of their table: 18000 s, and 5 s taken as
    // 5000 ms. The sum over both histograms must therefore be 0.
    t.uptimeSeconds = 18000;
    t.rtt.mSeconds = 5;
    t.tcpSend = {300000, 300000};  // 300 kB/s: under 750
    MetricsData n;
    n.AddVpnStats(t);
    uint32_t all = 0;
    for (const auto& entry : n.mVpnData.UpTime) all += entry.second;
    for (const auto& entry : n.mVpnData.PacketLatency) all += entry.second;
    EXPECT_EQ(all, 0u);
    EXPECT_EQ(n.mVpnData.PeakSendRate.at(750), 1u);
}

// A stand-in for the client services and the packet interceptor.
class FakeHost : public MetricsHost {
public:
    std::set<SecureName> GetIdentityNames() override { return names; }
    // A refused pin leaves the count alone, so the caller must not unpin after a false result, or
    // pins would end at -1.
    bool PinIdentity(const SecureName& name) override {
        if (!pinnable) return false;
        ++pins;
        pinned = name;
        return true;
    }
    void UnpinIdentity(const SecureName&) override { --pins; }
    void SendMetrics(const SecureName& name, const std::string& json) override {
        // The identity has to be pinned exactly once while its metrics are being sent. The check
        // runs inside SendMetrics, at the moment that matters.
        EXPECT_EQ(pins, 1);
        sent.emplace_back(static_cast<const std::string&>(name), json);
    }
    std::vector<MetricsData::LinkFigures> GetActiveVpnLinks() override { return links; }

    std::set<SecureName> names;
    bool pinnable = true;
    int pins = 0;
    SecureName pinned;
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<MetricsData::LinkFigures> links;
};

// The current metrics, the host and the reporting switch are static, so they would carry over from
// one test to the next. SetUp switches reporting on, and TearDown puts back the empty state.
class MetricsPeriod : public ::testing::Test {
protected:
    void SetUp() override {
        MetricsData::SetHost(&host);
        MetricsData::gMetricsReportingEnabled = true;
        // Given with "b" first on purpose: the set sorts them, so the first identity is
        // "a.user1.reg.tcom".
        host.names = {SecureName("b.user1.reg.tcom"), SecureName("a.user1.reg.tcom")};
    }
    void TearDown() override {
        // The host is a member of this fixture, so the static pointer to it has to be cleared
        // before the fixture goes.
        MetricsData::SetHost(nullptr);
        MetricsData::gMetricsReportingEnabled = false;
        // Held until the end of the function, so the reset happens under the mutex that guards the
        // current metrics.
        MutexLocker lock(&MetricsData::gMetricsMutex);
        MetricsData::gCurrentMetrics.Reset();
    }
    // SendMetrics is called with gMetricsMutex held, and the mutex stays locked during the calls
    // it makes to the host.
    static void Send() {
        MutexLocker lock(&MetricsData::gMetricsMutex);
        MetricsData::gCurrentMetrics.SendMetrics();
    }
    // Gives access without taking the mutex. The tests use it between sends, on their own thread.
    static MetricsData& Current() { return MetricsData::gCurrentMetrics; }
    FakeHost host;
};

TEST_F(MetricsPeriod, ASendReportsThePeriodToTheFirstIdentityAndStartsANewOne) {
    MetricsData::IncrementMap(Current().mCSSocketData.ConnectTime, 50);
    MetricsData::IncrementMap(Current().mCSSocketData.ConnectTime, 5000);
    Current().mDnsData.LegacyTime[2000] = 1;
    Current().mNetworkData.OfflineEvents = 2;
    MetricsData::LinkFigures link = Link(0xc0, 0, false);
    // 40 s is below the 90 s threshold and above 30 s, so the two equal links put a count of 2
    // under "90".
    link.uptimeSeconds = 40;
    host.links = {link, link};
    Send();

    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].first, "a.user1.reg.tcom");
    // The pin taken for sending has been given back by the time SendMetrics returns.
    EXPECT_EQ(host.pins, 0);
    Json root = Parse(host.sent[0].second);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Keys(root.get()).size(), 5u);
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root.get(), "InfoData");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "Identity")->valuestring, "a.user1.reg.tcom");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "MetricsVersion ")->valuestring, "1.0");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "DeviceArch ")->valuestring, "OSX 64 bit");
    // The metrics version, architecture and application version are expected as literals, so a
    // change to a reported value has to be made here too.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "AppVersion ")->valuestring, "1.12.0");
    std::string os;
    // The system's details are fetched again and compared with what was sent, so the test does not
    // depend on the macOS release it runs on. The rfind call with position 0 checks how the text
    // starts.
    ASSERT_TRUE(OsUtils::FetchOSDetails(os));
    EXPECT_EQ(os.rfind("macOS ", 0), 0u);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "OSVersion ")->valuestring, os.c_str());
    EXPECT_NE(std::string(cJSON_GetObjectItemCaseSensitive(info, "TimeStamp")->valuestring), "");

    const cJSON* connect = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "CSSocketData"), "ConnectTime"),
        "Values");
    EXPECT_EQ(Number(connect, "100"), 1);  // 50 ms
    double total = 0;
    // The sum over all buckets shows that one of the two connect times was counted. Looking at
    // "100" alone would not reveal a 5000 put in some other bucket.
    for (const cJSON* c = connect->child; c != nullptr; c = c->next) total += c->valuedouble;
    EXPECT_EQ(total, 1);  // 5000 ms counted nowhere
    const cJSON* vpn = cJSON_GetObjectItemCaseSensitive(root.get(), "VpnData");
    EXPECT_EQ(Number(vpn, "ActiveCount"), 2);
    EXPECT_EQ(Number(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(vpn, "UpTime"), "Values"), "90"), 2);

    // The new period: seven empty buckets each, the added one gone, counters and header empty.
    EXPECT_EQ(Current().mDnsData.LegacyTime, MetricsData::DnsData().LegacyTime);
    EXPECT_EQ(Current().mCSSocketData.ConnectTime.at(100), 0u);
    EXPECT_EQ(Current().mVpnData.ActiveCount, 0u);
    EXPECT_EQ(Current().mVpnData.UpTime.at(90), 0u);
    EXPECT_EQ(Current().mNetworkData.OfflineEvents, 0u);
    // The header was filled in for sending, and it must not linger in the new period.
    EXPECT_TRUE(static_cast<const std::string&>(Current().mInfoData.Identity).empty());
    EXPECT_TRUE(Current().mInfoData.AppVersion.empty());
}

TEST_F(MetricsPeriod, WithoutReportingOrAnIdentityNothingIsSentAndThePeriodGoesOn) {
    struct Case {
        const char* name;
        bool enabled;
        bool hasNames;
        bool pinnable;
    };
    const Case cases[] = {
        {"reporting disabled", false, true, true},
        {"no identity", true, false, true},
        {"identity gone", true, true, false},
    };
    // Nothing resets the period between the cases, so the events pile up: 1, 2 and 3 after the
    // three sends. A count that falls back to 1 would mean that figures were lost without being
    // sent.
    uint32_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsData::gMetricsReportingEnabled = c.enabled;
        if (!c.hasNames) host.names.clear();
        host.pinnable = c.pinnable;
        host.links = {Link(0, 0, false)};
        ++Current().mNetworkData.OnlineEvents;
        ++expected;
        Send();
        EXPECT_TRUE(host.sent.empty());
        EXPECT_EQ(host.pins, 0);
        EXPECT_EQ(Current().mNetworkData.OnlineEvents, expected);
        // The links are not to be added unless the period is sent. Otherwise the same link would
        // be counted again by the next send, and once more with each failed attempt.
        EXPECT_EQ(Current().mVpnData.VpnTypeCounts[MetricsData::TcpDirect], 0u);
        EXPECT_TRUE(Current().mInfoData.AppVersion.empty());
    }
}

// Links are read from the host at each send and counted into a period that is then cleared. A link
// that stays up therefore gives 1 in each of the three reports, not 1, 2 and 3.
TEST_F(MetricsPeriod, ALinkUpAcrossPeriodsCountsInEach) {
    host.links = {Link(0xc0, 1, false)};
    for (int period = 0; period < 3; ++period) {
        Send();
        // Guards the use of the last report below, and shows that each send makes exactly one.
        ASSERT_EQ(host.sent.size(), static_cast<std::size_t>(period + 1));
        Json root = Parse(host.sent.back().second);
        const cJSON* types = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "VpnData"),
                                                              "VpnType");
        EXPECT_EQ(Number(types, "UdpNat"), 1);
    }
}

}  // namespace
