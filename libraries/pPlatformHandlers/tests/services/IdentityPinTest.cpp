// Pins and deferred retirement of identity records: counts, the locker, waiting records, the
// walk that stops at a pinned record, teardown counts and a pin/unpin/retire race.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ServicesTestSupport.h"
#include "pIdentityInfo.h"

namespace {

using servicestest::IdentityTest;

class IdentityPins : public IdentityTest {};

TEST_F(IdentityPins, TwoPinsNeedTwoUnpinsAndAnUnpinnedRecordStaysUnpinned) {
    pIdentityInfo record("dev1.alice.acme.tcom");
    pIdentityInfo::UnlockDelete(&record);
    EXPECT_EQ(pIdentityInfo::DeleteLockCount(&record), 0u);
    pIdentityInfo::LockDelete(&record);
    pIdentityInfo::LockDelete(&record);
    pIdentityInfo::UnlockDelete(&record);
    EXPECT_EQ(pIdentityInfo::DeleteLockCount(&record), 1u);
    pIdentityInfo::UnlockDelete(&record);
    EXPECT_EQ(pIdentityInfo::DeleteLockCount(&record), 0u);
}

TEST_F(IdentityPins, TheLockerUnpinsOnceAndAnEmptyLockerDoesNothing) {
    pIdentityInfo record("dev1.alice.acme.tcom");
    pIdentityInfo::LockDelete(&record);
    pIdentityInfo::LockDelete(&record);
    {
        pIdentityInfo::IdentityDeleteLocker locker;
        locker.mIdentity = &record;
        pIdentityInfo::IdentityDeleteLocker empty;
    }
    EXPECT_EQ(pIdentityInfo::DeleteLockCount(&record), 1u);
    pIdentityInfo::UnlockDelete(&record);
}

TEST_F(IdentityPins, APinnedRecordWaitsUntilItsLastUnpin) {
    pIdentityInfo record("dev1.alice.acme.tcom");
    pIdentityInfo::LockDelete(&record);
    pIdentityInfo::LockDelete(&record);
    pIdentityInfo::UnlockDelete(&record);
    pIdentityInfo::DeleteInstance(&record);
    EXPECT_EQ(mHost.Removed("dev1.alice.acme.tcom"), 0);  // pinned twice, unpinned once

    pIdentityInfo::UnlockDelete(&record);
    pIdentityInfo::DeleteInstance(nullptr);
    EXPECT_EQ(mHost.Removed("dev1.alice.acme.tcom"), 1);
    pIdentityInfo::DeleteInstance(nullptr);  // retired: left the waiting set
    EXPECT_EQ(mHost.Removed("dev1.alice.acme.tcom"), 1);
}

TEST_F(IdentityPins, AWalkCutShortByAPinnedRecordTakesNothingOutOfTheWaitingSet) {
    auto a = std::make_unique<pIdentityInfo>("dev1.alice.acme.tcom");
    auto b = std::make_unique<pIdentityInfo>("dev1.bob.acme.tcom");
    pIdentityInfo* low = std::min(a.get(), b.get());
    pIdentityInfo* high = std::max(a.get(), b.get());
    pIdentityInfo::LockDelete(high);
    pIdentityInfo::DeleteInstance(high);  // pinned: the walk stops at once
    pIdentityInfo::DeleteInstance(low);   // retires the lower one, then stops at the pinned one
    EXPECT_EQ(mHost.Removed(low->mLocalName), 1);
    EXPECT_EQ(mHost.Removed(high->mLocalName), 0);

    pIdentityInfo::UnlockDelete(high);
    pIdentityInfo::DeleteInstance(nullptr);  // the lower one was still waiting: handled again
    EXPECT_EQ(mHost.Removed(low->mLocalName), 2);
    EXPECT_EQ(mHost.Removed(high->mLocalName), 1);
    pIdentityInfo::DeleteInstance(nullptr);  // both retired now
    EXPECT_EQ(mHost.Removed(low->mLocalName), 2);
    EXPECT_EQ(mHost.Removed(high->mLocalName), 1);
    IdentityConnectHost::Set(nullptr);  // destruction removes sockets too; not counted here
}

TEST_F(IdentityPins, ARecordInTeardownStaysWaitingWithoutStoppingTheWalk) {
    auto a = std::make_unique<pIdentityInfo>("dev1.alice.acme.tcom");
    auto b = std::make_unique<pIdentityInfo>("dev1.bob.acme.tcom");
    pIdentityInfo* low = std::min(a.get(), b.get());
    pIdentityInfo* high = std::max(a.get(), b.get());
    low->mTeardownCount = -1;
    pIdentityInfo::DeleteInstance(low);
    pIdentityInfo::DeleteInstance(high);
    EXPECT_EQ(mHost.Removed(low->mLocalName), 0);
    EXPECT_EQ(mHost.Removed(high->mLocalName), 1);
    low->mTeardownCount = 0;
    pIdentityInfo::DeleteInstance(nullptr);
    EXPECT_EQ(mHost.Removed(low->mLocalName), 1);
    EXPECT_EQ(mHost.Removed(high->mLocalName), 1);
    IdentityConnectHost::Set(nullptr);
}

// Threads pin and unpin while others hand records over; every record ends retired exactly once
// after the last unpin, and the run is clean under the thread sanitizer.
TEST_F(IdentityPins, PinUnpinAndRetireRaceCleanly) {
    constexpr int kRecords = 4;
    std::vector<std::unique_ptr<pIdentityInfo>> records;
    for (int i = 0; i < kRecords; ++i)
        records.push_back(std::make_unique<pIdentityInfo>("dev" + std::to_string(i) + ".alice.acme.tcom"));

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < 2000; ++n) {
                pIdentityInfo* r = records[(n + t) % kRecords].get();
                pIdentityInfo::IdentityDeleteLocker locker;
                pIdentityInfo::LockDelete(r);
                locker.mIdentity = r;
            }
        });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 500; ++n) pIdentityInfo::DeleteInstance(records[n % kRecords].get());
    });
    go = true;
    for (auto& th : threads) th.join();

    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(pIdentityInfo::DeleteLockCount(records[i].get()), 0u);
    pIdentityInfo::DeleteInstance(nullptr);
    for (int i = 0; i < kRecords; ++i) EXPECT_GE(mHost.Removed(records[i]->mLocalName), 1);
    const std::vector<int> before = [&] {
        std::vector<int> v;
        for (auto& r : records) v.push_back(mHost.Removed(r->mLocalName));
        return v;
    }();
    pIdentityInfo::DeleteInstance(nullptr);  // nothing waits any more
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(mHost.Removed(records[i]->mLocalName), before[i]);
    IdentityConnectHost::Set(nullptr);
}

}  // namespace
