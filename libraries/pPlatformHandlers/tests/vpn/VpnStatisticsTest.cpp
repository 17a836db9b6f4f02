// The figures a VPN link reports of itself: the rate samplers and their texts, the byte and up
// time texts of the statistics record, and the record's form in the audit log.

#include <mutex>
#include <set>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AuditLogCapture.h"
#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "ChannelRateInfo.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "VpnAuditMessage.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"

using vpntest::AuditLogCapture;

namespace {

// Sets both fields directly, so the elapsed times the sampler sees are fixed by the test and not
// by the clock.
TimeClass At(int64_t seconds, int64_t micros = 0) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = micros;
    return t;
}

TEST(ChannelRateInfo, SamplesAtMostOncePerIntervalAndKeepsPeakAndMean) {
    ChannelRateInfo rate(At(1000));
    // Under 5 s after the start nothing is sampled.
    rate.Update(4000, At(1004, 999000));
    // The call came at 4 * 1000 + 999 = 4999 ms, one short of the interval. Its total of 4000 is
    // not kept either: the next sample still counts from 0 bytes at second 1000.
    EXPECT_EQ(rate.GetSamples(), 0u);
    // The first sample sets peak and mean alike: 5000 bytes in 5 s.
    rate.Update(5000, At(1005));
    EXPECT_EQ(rate.GetSamples(), 1u);
    EXPECT_EQ(rate.GetPeak(), 1000u);
    EXPECT_EQ(rate.GetAverage(), 1000u);
    // 3000 bytes/s, then 500 bytes/s.
    rate.Update(20000, At(1010));
    // 15000 bytes in 5000 ms give 3000, and the mean is (3000 + 1 * 1000) / 2 = 2000.
    EXPECT_EQ(rate.GetPeak(), 3000u);
    EXPECT_EQ(rate.GetAverage(), 2000u);
    rate.Update(20000, At(1012));  // too soon: no sample
    EXPECT_EQ(rate.GetSamples(), 2u);
    // The refused call at 1012 did not move the last sample time, so this one spans the full 5 s
    // from 1010: 2500 bytes give 500, and the mean is (500 + 2 * 2000) / 3 = 1500.
    rate.Update(22500, At(1015));
    EXPECT_EQ(rate.GetPeak(), 3000u);
    EXPECT_EQ(rate.GetAverage(), 1500u);
    EXPECT_EQ(rate.GetSamples(), 3u);
    // A reset starts again from the next sample.
    rate.Reset();
    EXPECT_EQ(rate.GetPeak(), 0u);
    // Reset keeps the last total of 22500 and the time 1015, so the rate is 10000 bytes in 5 s.
    // Had the total been cleared as well, it would come out as 6500.
    rate.Update(32500, At(1020));
    EXPECT_EQ(rate.GetPeak(), 2000u);
    EXPECT_EQ(rate.GetAverage(), 2000u);
    // Counters set back to zero count as no traffic, not as a huge one.
    rate.Update(0, At(1025));
    // The drop from 32500 to 0 is sampled as a rate of 0, which leaves the peak alone and halves
    // the mean: (0 + 1 * 2000) / 2 = 1000.
    EXPECT_EQ(rate.GetPeak(), 2000u);
    EXPECT_EQ(rate.GetAverage(), 1000u);
}

TEST(VpnStatisticsTexts, Rates) {
    // Each unit still covers its upper limit: 2000 stays in B/s and 2000000 in kB/s, and one more
    // moves to the next unit. Decimals are cut, not rounded (3456789 is 3.45), and nothing goes
    // beyond MB/s.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B/s"},           {1999, "1999 B/s"},          {2000, "2000 B/s"},
        {2001, "2.00 kB/s"},    {12345, "12.34 kB/s"},       {2000000, "2000.00 kB/s"},
        {2000001, "2.00 MB/s"}, {3456789, "3.45 MB/s"},      {1000000000000ULL, "1000000.00 MB/s"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(VpnSocket::MakeRateStr(value), text) << value;
}

TEST(VpnStatisticsTexts, Bytes) {
    // Unlike the rates, the limits belong to the larger unit here: 5000 is already kB and 1000000
    // already MB. Cutting instead of rounding keeps 999999 at 999.99 kB, where rounding would show
    // 1000.00 kB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},         {4999, "4999 bytes"},     {5000, "5.00 kB"},
        {123456, "123.45 kB"},  {999999, "999.99 kB"},    {1000000, "1.00 MB"},
        {1090000, "1.09 MB"},   {5368709120ULL, "5368.70 MB"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(VpnAuditMessage::BytesMessageStr(value), text) << value;
}

TEST(VpnStatisticsTexts, UpTime) {
    struct Case {
        long long seconds;
        long long rttMs;
        const char* text;
    };
    // The day count appears only from 86400 seconds on, so 86399 is the longest text without it.
    // The fourth case is 90061 seconds, one of each unit, which would show any two of them swapped
    // with a neighbour's remainder.
    const Case cases[] = {
        {0, 0, "Up Time: 00:00:00, Pkt RndTrip: 0 ms"},
        {59, 42, "Up Time: 00:00:59, Pkt RndTrip: 42 ms"},
        {86399, 1, "Up Time: 23:59:59, Pkt RndTrip: 1 ms"},
        {86400 + 3600 + 60 + 1, 7, "Up Time: 1 days 01:01:01, Pkt RndTrip: 7 ms"},
        {3 * 86400 + 12 * 3600, 1500, "Up Time: 3 days 12:00:00, Pkt RndTrip: 1500 ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(VpnAuditMessage::UpTimeStr(c.seconds, c.rttMs), c.text) << c.seconds;
}

// Gives each test a client link that uses a relay and is never connected, with its settings kept
// in a temporary home. The link is reference counted, so TearDown hands it to BaseThread's
// clean-up and does not delete it.
class VpnAuditRecord : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        RegisterProtocolDecoders();
        VpnLinkParams link;
        link.myCommonName = "laptop.alice.acme.tcom";
        link.remoteCommonName = "laptop.bob.acme.tcom";
        link.myPrivateAddress = vpntest::Block("100.72.0.1", "255.255.255.255");
        link.remotePrivateAddress = vpntest::Block("100.72.0.2", "255.255.255.255");
        link.usingRelay = true;
        mSocket = new VpnSocket(false, link, VpnSocket::VPN_CLIENT, 0, true, VpnSocket::NAT_NOT_SUPORTED);
        // This is the fixture's own reference, which keeps mSocket valid for the whole test;
        // TearDown gives it back with ReleaseInstance.
        mSocket->GetInstance();
    }
    void TearDown() override {
        mSocket->CloseSocket();
        // A count of 1 means that only the fixture's reference is left, so nothing else still
        // holds the closed socket.
        testsupport::WaitFor([&] { return mSocket->GetRefCount() == 1; }, 10000);
        // Given to the clean-up pass while still held: once the last reference goes, a pass may
        // delete it at any moment.
        BaseThread::RemoveThread(mSocket);
        BaseThread::ReleaseInstance(mSocket, "");
        BaseOsUtils::SetDefaultHKey("");
    }

    testsupport::TempHome mHome;
    VpnSocket* mSocket = nullptr;
};

// A link that never connected, through a relay: its seven lines, in the audit log's order between
// the markers, each an audit line of the category with both names.
TEST_F(VpnAuditRecord, SevenLinesBetweenTheMarkers) {
    const VpnAuditMessage record(*mSocket);
    EXPECT_EQ(record.mAddresses, "100.72.0.1->100.72.0.2");
    // Only the start is compared, since the seconds depend on how long the set-up took; rfind with
    // position 0 is a prefix test.
    EXPECT_EQ(record.mUpTime.rfind("Up Time: 00:00:", 0), 0u) << record.mUpTime;
    EXPECT_EQ(record.mTransport, "Using TCP through Relay");
    EXPECT_EQ(record.mBytes, "Bytes Written: 0 bytes, Read: 0 bytes");
    EXPECT_EQ(record.mReceiveRates, "Receive Rates: - Peak: 0 B/s Ave: 0 B/s");
    EXPECT_EQ(record.mSendRates, "Send Rates - Peak: 0 B/s Ave:: 0 B/s");
    EXPECT_EQ(record.mRemote, "Remote Addr:  Invalid Socket, Protocol: NOT-CONNECTED");

    AuditLogCapture audit;
    record.LogMessage(auditLogger);
    const auto records = audit.Lines();
    // Seven lines and two markers. This must be an ASSERT, because the loop below indexes records
    // by the size of expected.
    ASSERT_EQ(records.size(), 9u) << testing::PrintToString(records);
    // The two \S+ fields stand for text that differs from run to run. The dots of the names are
    // escaped, as regex_match compares the whole line as a pattern.
    const std::string head = "VpnStats     \\S+ - \\S+ laptop\\.alice\\.acme\\.tcom -> laptop\\.bob\\.acme\\.tcom  ";
    const std::vector<std::string> expected = {
        "---- Begin ----",
        head + "100\\.72\\.0\\.1->100\\.72\\.0\\.2",
        head + "Up Time: 00:00:\\d\\d, Pkt RndTrip: 0 ms",
        head + "Using TCP through Relay",
        head + "Bytes Written: 0 bytes, Read: 0 bytes",
        head + "Receive Rates: - Peak: 0 B/s Ave: 0 B/s",
        head + "Send Rates - Peak: 0 B/s Ave:: 0 B/s",
        head + "Remote Addr:  Invalid Socket, Protocol: NOT-CONNECTED",
        "----- End -----",
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(std::regex_match(records[i], std::regex(expected[i]))) << i << ": " << records[i];
}

// Closes one gate at a time and reopens it before the next, so each empty log has a single cause.
// The nine lines at the end show that the same record can still be written and that the shared
// settings are back in place.
TEST_F(VpnAuditRecord, NothingIsWrittenWhileTheCategoryOrAuditingIsOffOrTheLogIsQuieter) {
    const VpnAuditMessage record(*mSocket);
    AuditLogCapture audit;
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gEnabledCategories.erase(VpnAuditMessage::kCategory);
    }
    record.LogMessage(auditLogger);
    EXPECT_TRUE(audit.Lines().empty());
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gEnabledCategories.insert(VpnAuditMessage::kCategory);
        AuditMessage::gAuditEnabled = false;
    }
    record.LogMessage(auditLogger);
    EXPECT_TRUE(audit.Lines().empty());
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gAuditEnabled = true;
    }
    auditLogger.SetLogLevel(Log::NONE, false);
    record.LogMessage(auditLogger);
    EXPECT_TRUE(audit.Lines().empty());
    auditLogger.SetLogLevel(Log::AUDIT, false);
    record.LogMessage(auditLogger);
    EXPECT_EQ(audit.Lines().size(), 9u);
}

// The closed-link hook hears of the link by its remote name; without a hook nothing happens.
std::mutex gClosedMutex;
// Guarded by gClosedMutex; each entry holds the remote name and the up time of one call of the
// hook.
std::vector<std::pair<std::string, unsigned int>> gClosed;
void RecordClosed(const SecureName& remote, unsigned int uptime) {
    std::lock_guard<std::mutex> g(gClosedMutex);
    gClosed.emplace_back(std::string(remote.c_str()), uptime);
}

TEST_F(VpnAuditRecord, TheClosedLinkHookHearsTheRemoteNameAndUpTime) {
    // The reports before the hook is set and after it is removed must leave no entry, so exactly
    // one is expected below.
    mSocket->ReportVpnClosed();
    VpnSocket::SetReportVpnClosedCallback(&RecordClosed);
    mSocket->ReportVpnClosed();
    VpnSocket::SetReportVpnClosedCallback(nullptr);
    mSocket->ReportVpnClosed();
    std::lock_guard<std::mutex> g(gClosedMutex);
    ASSERT_EQ(gClosed.size(), 1u);
    EXPECT_EQ(gClosed[0].first, "laptop.bob.acme.tcom");
    // The exact up time depends on the run, so the test only bounds it: a link made moments ago
    // must report less than an hour.
    EXPECT_LT(gClosed[0].second, 3600u);
}

}  // namespace
