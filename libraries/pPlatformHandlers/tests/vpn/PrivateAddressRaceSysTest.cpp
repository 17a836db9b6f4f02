// Forced address runs racing link closes. A run deletes every VPN link, and the tunnel table's
// deletion waits for the links' close paths, which run on a thread of their own and take the
// in-use lock and then the private-address lock. Meanwhile links come and go on threads of
// their own. The runs must all end (no lock held across the deletion), and the sanitizer build
// must find no race or lock-order inversion.
//
//   namespace A: utunN, the VPN adapter's TUN device; peers 100.72.9.x
//
// Runs under ThreadSanitizer as well (a TAV_TSAN build, `-R SysPrivateAddressRace`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PrivateAddressManager.h"
#include "PrivateAddressSupport.h"
#include "TestSupport.h"
#include "VpnTestSupport.h"

namespace {

using vpntest::Ip;

constexpr int kForcedRuns = 2;
constexpr int kLinkThreads = 3;
// Far beyond what the runs need even on a loaded machine; only a deadlock reaches it.
constexpr std::chrono::seconds kDeadlockBound{240};

class ClosingTunnelTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {
        std::thread closer([] {
            PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
            MutexLocker inUse(&PrivateAddressManager::inUseAddressesCriticalSection);
            std::set<tav::IPAddr> remotes;
            manager->GetInUseAddresses(remotes);
            for (const tav::IPAddr& remote : remotes) manager->DeleteInUseAddress(remote);
            manager->HasPrivateAddress(Ip("100.72.9.9"));
        });
        closer.join();
        ++deletions;
    }
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    std::atomic<int> deletions{0};
};

int RaceRun(const std::string& dir) {
    vpntest::PrepareChild(dir);
    ClosingTunnelTable tunnels;
    VpnTunnelTable::Set(&tunnels);
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    CHILD_CHECK(manager->CreatePrivateAddresses(true, false), 10);

    std::atomic<bool> stop{false};
    std::vector<std::thread> links;
    for (int i = 0; i < kLinkThreads; ++i) {
        links.emplace_back([&, i] {
            const tav::IPAddr remote = Ip(("100.72.9." + std::to_string(i + 1)).c_str());
            const MacAddress mac(std::string("02:00:00:00:00:0") + std::to_string(i + 1));
            std::unique_ptr<NetworkAdapter> vpn(NetworkAdapter::FindVpnAdapter());
            while (!stop) {
                const std::set<AddressBlock> own = manager->GetMyPrivateAddresses();
                if (own.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                manager->AddInUseAddress(remote, own.begin()->mAddress, mac, *vpn);
                {
                    // A link's close path: the in-use lock, then the private-address lock.
                    MutexLocker inUse(&PrivateAddressManager::inUseAddressesCriticalSection);
                    manager->DeleteInUseAddress(remote);
                    manager->HasPrivateAddress(own.begin()->mAddress);
                }
                manager->CleanUpInUseAddresses();
            }
        });
    }

    auto runs = std::async(std::launch::async, [&] {
        int made = 0;
        for (int i = 0; i < kForcedRuns; ++i) made += manager->CreatePrivateAddresses(true, true);
        return made;
    });
    const bool ended = runs.wait_for(kDeadlockBound) == std::future_status::ready;
    CHILD_CHECK(ended, 11);  // the child ends with its threads still stuck
    stop = true;
    for (std::thread& t : links) t.join();
    CHILD_CHECK(runs.get() == kForcedRuns, 12);
    CHILD_CHECK(tunnels.deletions == kForcedRuns + 1, 13);
    CHILD_CHECK(manager->GetMyPrivateAddresses().size() == 2, 14);
    VpnTunnelTable::Set(nullptr);
    return 0;
}

TEST(SysPrivateAddressRace, ForcedRunsEndWhileLinksClose) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return RaceRun(dir); }), 0);
}

// A tunnel table whose deletion holds the run inside it until the test lets it go.
class HeldTunnelTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {
        std::unique_lock<std::mutex> lock(mMutex);
        inside = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return released; });
    }
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    bool WaitInside() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kDeadlockBound, [this] { return inside; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mMutex);
        released = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool inside = false;
    bool released = false;
};

int OneRunAtATimeRun(const std::string& dir) {
    vpntest::PrepareChild(dir);
    // The server product draws three addresses in each candidate block.
    BaseOsUtils::mServerProductDevice = true;
    HeldTunnelTable tunnels;
    VpnTunnelTable::Set(&tunnels);
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    LogCapture log;

    auto forced = std::async(std::launch::async, [&] { return manager->CreatePrivateAddresses(true, true); });
    CHILD_CHECK(tunnels.WaitInside(), 10);
    // A second forced run gives up at once; an unforced one waits for the first.
    CHILD_CHECK(!manager->CreatePrivateAddresses(true, true), 11);
    CHILD_CHECK(log.Count(Log::EVENT, "PrivateAddressManager::CreatePrivateAddress Exiting, already in progeress.") == 1, 12);
    auto unforced = std::async(std::launch::async, [&] { return manager->CreatePrivateAddresses(true, false); });
    tunnels.Release();
    CHILD_CHECK(forced.get(), 13);
    CHILD_CHECK(unforced.get(), 14);
    CHILD_CHECK(log.Count(Log::EVENT, ".*forceNewAddresses: true forceExecution: false") == 1, 15);

    const std::set<AddressBlock> own = manager->GetMyPrivateAddresses();
    CHILD_CHECK(own.size() >= 4 && own.size() <= 6, 16);
    unsigned perBlock = 0;
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                  "PrivateAddressesPerBlock", perBlock, 0);
    CHILD_CHECK(perBlock == 3, 17);
    VpnTunnelTable::Set(nullptr);
    return 0;
}

TEST(SysPrivateAddressRace, SecondForcedRunReturnsAtOnceAndAnUnforcedOneWaits) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return OneRunAtATimeRun(dir); }), 0);
}

}  // namespace
