// The process-wide blocked-address table: three reports block a source until its deadline, an
// expired entry is dropped when its address is next checked, and a block without end stays.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "IPAddr.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "SocketListener.h"

namespace {

// Each test uses its own addresses: the table lives as long as the process.
tav::IPAddr Addr(const char* text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text));
    return a;
}

// Looks in the table directly instead of calling CheckBlockedAddress, because that check itself
// removes an expired entry and would change what the test wants to observe.
bool HasEntry(const tav::IPAddr& a) {
    MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
    return SocketListener::mBlockedAddresses.count(a) != 0;
}

// The address must have an entry: at() throws when there is none, where operator[] would quietly
// insert a default one into the shared table.
uint32_t Failures(const tav::IPAddr& a) {
    MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
    return SocketListener::mBlockedAddresses.at(a).mFailures;
}

}  // namespace

TEST(SocketListenerBlock, ThirdReportBlocksUntilTheDeadlineThenCountingStartsAgain) {
    const tav::IPAddr a = Addr("198.18.7.1");
    // Long enough for the reports and checks below to finish before the deadline; if it passed
    // midway, a check would drop the entry and the count would start over.
    constexpr uint32_t kBlockMs = 400;
    LogCapture log;

    SocketListener::AddBlockedAddress(a, kBlockMs);
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(a));
    SocketListener::AddBlockedAddress(a, kBlockMs);
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(a));
    SocketListener::AddBlockedAddress(a, kBlockMs);
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(a));
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(a));

    // The first report creates the entry and the next two find it, hence one line of the first
    // kind and two of the second.
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::AddBlockedAddress: Adding 198\\.18\\.7\\.1 adding to list"), 1);
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::AddBlockedAddress: Adding 198\\.18\\.7\\.1 found in list"), 2);
    // Only the two checks after the third report match: the earlier ones ran with a count of 1 or
    // 2. The pattern has no minus sign, so the time left must still be positive.
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::CheckBlockedAddress: Found entry, failures: 3 block time: [0-9]+"), 2);

    std::this_thread::sleep_for(std::chrono::milliseconds(kBlockMs + 200));
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(a));
    EXPECT_EQ(log.Count(Log::ERR, "SocketListener::CheckBlockedAddress: Found entry, failures: 3 block time: -[0-9]+"), 1);
    EXPECT_FALSE(HasEntry(a));

    // A fresh count: one report is not enough any more.
    SocketListener::AddBlockedAddress(a, kBlockMs);
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(a));
    EXPECT_EQ(Failures(a), 1u);
}

TEST(SocketListenerBlock, AnAddressNeverReportedIsAcceptedWithoutALogLine) {
    LogCapture log;
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(Addr("198.18.7.2")));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SocketListenerBlock, ExpiredReportsStillAddUpUntilTheAddressIsChecked) {
    const tav::IPAddr a = Addr("198.18.7.3");
    SocketListener::AddBlockedAddress(a, 1);
    SocketListener::AddBlockedAddress(a, 1);
    // Far past the 1 ms deadlines. A check here would drop the entry, the next report would count
    // as the first, and the address would not be blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing checked the address in between, so the expired entry kept counting.
    SocketListener::AddBlockedAddress(a, 10000);
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(a));
}

TEST(SocketListenerBlock, ZeroBlocksForTheRestOfTheProcess) {
    const tav::IPAddr a = Addr("198.18.7.4");
    SocketListener::AddBlockedAddress(a, 10000);
    SocketListener::AddBlockedAddress(a, 10000);
    SocketListener::AddBlockedAddress(a, 0);
    {
        // The inner scope releases the mutex before the checks below go back to the table.
        MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
        EXPECT_TRUE(SocketListener::mBlockedAddresses.at(a).mBlockUntil == SocketListener::_IndefiniteBlock);
    }
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(a));
    // If zero were taken as a deadline of "now", it would have passed after this pause and the
    // second check would drop the entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(a));
    EXPECT_TRUE(HasEntry(a));
}

TEST(SocketListenerBlock, NewEntryDefaultsAndDeadline) {
    const tav::IPAddr a = Addr("198.18.7.5");
    const TimeClass before(0LL);
    SocketListener::AddBlockedAddress(a, 2500);
    // Held to the end of the test, since e refers to the entry inside the shared table.
    MutexLocker lock(&SocketListener::mBlockedAddressesMutex);
    const SocketListener::BlockingInfo& e = SocketListener::mBlockedAddresses.at(a);
    EXPECT_EQ(e.mFailures, 1u);
    EXPECT_EQ(e.mThreshold, 3u);
    // Now + 2.5 s, to the microsecond.
    const TimeClass low = before + 2.5;
    // Read after the call, as before was read ahead of it, so the stored deadline must lie between
    // the two however slowly the test runs.
    const TimeClass high = TimeClass(0LL) + 2.5;
    EXPECT_TRUE(e.mBlockUntil >= low);
    EXPECT_TRUE(e.mBlockUntil <= high);
}

TEST(SocketListenerBlock, PreparedEntryIsCopiedThenItsDeadlineAndThresholdTaken) {
    const tav::IPAddr a = Addr("198.18.7.6");
    SocketListener::BlockingInfo entry;
    entry.mFailures = 1;
    // One failure against a threshold of 1 blocks at once, without three reports.
    entry.mThreshold = 1;
    SocketListener::AddBlockedAddress(a, entry);
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(a));

    SocketListener::BlockingInfo later;
    later.mThreshold = 5;
    SocketListener::AddBlockedAddress(a, later);
    // The stored count went from 1 to 2 rather than being replaced. With the new threshold of 5, 2
    // is too few, so the address that was blocked above is accepted again.
    EXPECT_EQ(Failures(a), 2u);
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(a));
}

TEST(SocketListenerBlock, IPv6SourcesAreKeptApartFromIPv4) {
    const tav::IPAddr v6 = Addr("2001:db8::7");
    const tav::IPAddr v4 = Addr("198.18.7.7");
    for (int i = 0; i < 3; ++i)
        SocketListener::AddBlockedAddress(v6, 10000);
    EXPECT_TRUE(SocketListener::CheckBlockedAddress(v6));
    EXPECT_FALSE(SocketListener::CheckBlockedAddress(v4));
}
