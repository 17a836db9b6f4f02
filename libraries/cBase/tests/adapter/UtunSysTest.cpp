// The process VPN adapter on a real TUN device, in a namespace of the test's own. Each check runs
// in a child forked into the namespace, so this process's adapter state is not touched.

#include <unistd.h>

#include <cstdio>
#include <list>
#include <vector>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "NetworkAdapter.h"
#include "TestSupport.h"
#include "Utun.h"

namespace {

// Asked over netlink (ip), since /sys shows the namespace it was mounted in.
std::string LinkLine(const std::string& name) {
    // An empty result stands for a missing interface: ip's error text is discarded and nothing
    // reaches standard output. A failed popen looks the same to the callers.
    std::string out;
    FILE* p = ::popen(("ip -o link show dev " + name + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

bool InterfaceExists(const std::string& name) { return !LinkLine(name).empty(); }

int Mtu(const std::string& name) {
    const std::string line = LinkLine(name);
    // The offset 5 skips the text " mtu " itself, and atoi stops at the next space, so " mtu 1280
    // qdisc" gives 1280. A missing interface has an empty line and gives -1.
    const auto at = line.find(" mtu ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5);
}

int Count(const std::string& name) {
    // Looking up with find keeps the query from adding an entry. A result of -1 means the name has
    // no entry at all, which the tests distinguish from a count.
    auto it = Utun::gFdCountMap.find(name);
    return it == Utun::gFdCountMap.end() ? -1 : it->second;
}

TEST(SysUtun, VpnAdapterComesUpAsUtunWithItsMtu) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    // The checks run in a child, where a failed gtest expectation would not reach this process.
    // Each failure returns its own number instead, so the value printed by EXPECT_EQ tells which
    // check failed.
    EXPECT_EQ(ns.ForkIn([]() -> int {
        // This call opens the device, so it must come before the checks of its name, link and MTU.
        if (!NetworkAdapter::VpnAdapterIsValid()) return 10;
        const std::string name = NetworkAdapter::GetVpnIFName();
        // The name needs the prefix and at least one more character: "utun0" passes, a bare "utun"
        // does not.
        if (name.rfind("utun", 0) != 0 || name.size() <= 4) return 11;
        if (NetworkAdapter::vpnName != name) return 12;
        if (!InterfaceExists(name)) return 13;
        if (Mtu(name) != 1280) return 14;
        // The caller owns the returned copy and has to delete it, because each copy holds a count
        // on the descriptor.
        NetworkAdapter* copy = NetworkAdapter::FindVpnAdapter();
        if (copy->GetMyClassName() != "Utun" || !copy->IsVpnAdapter()) return 15;
        if (copy->GetIFName() != name || copy->mFd <= 0) return 16;
        delete copy;
        return 0;
    }), 0);
}

TEST(SysUtun, CopiesKeepTheInterfaceUntilTheLastGoes) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        NetworkAdapter* a = NetworkAdapter::FindVpnAdapter();
        NetworkAdapter* b = NetworkAdapter::FindVpnAdapter();
        const std::string name = a->GetIFName();
        if (Count(name) != 3) return 10;  // the VPN adapter and two copies
        delete a;
        delete b;
        // With both copies gone, the VPN adapter's own count of 1 still keeps the interface up.
        if (Count(name) != 1 || !InterfaceExists(name)) return 11;
        NetworkAdapter* c = NetworkAdapter::FindVpnAdapter();
        NetworkAdapter* d = NetworkAdapter::FindVpnAdapter();
        // Closing gives up only the VPN adapter's own share, taking the count from 3 to 2 while c
        // and d live on.
        NetworkAdapter::CloseTunDevice();
        if (NetworkAdapter::ourVpnAdapter != nullptr) return 12;
        // Two copies alive: the interface stays.
        if (Count(name) != 2 || !InterfaceExists(name)) return 13;
        delete c;
        if (!InterfaceExists(name)) return 14;
        delete d;  // the last copy closes the descriptor, and the kernel removes the interface
        // The entry is erased with the last copy and not left at 0, hence -1.
        if (InterfaceExists(name) || Count(name) != -1) return 15;
        // A later use opens a new device.
        if (!NetworkAdapter::VpnAdapterIsValid()) return 16;
        NetworkAdapter::CloseTunDevice();
        return 0;
    }), 0);
}

TEST(SysUtun, UpdateKeepsTheCountsAndCloseWithoutAdapterIsHarmless) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        NetworkAdapter::CloseTunDevice();  // no adapter yet: only the down command
        if (NetworkAdapter::ourVpnAdapter != nullptr) return 10;
        NetworkAdapter* copy = NetworkAdapter::FindVpnAdapter();
        const std::string name = copy->GetIFName();
        // Updating the VPN adapter from a copy of itself must neither gain nor lose a count: the
        // adapter and the copy still make 2. A lost count would close the device too early, and an
        // extra one would keep it open after the last close.
        if (NetworkAdapter::UpdateVpnAdapter(*copy) != 0) return 11;
        if (Count(name) != 2) return 12;
        // The copy goes first, so that the close below releases the last count and the interface
        // disappears.
        delete copy;
        NetworkAdapter::CloseTunDevice();
        if (InterfaceExists(name)) return 13;
        // HasTunDevice still returns true here with the adapter closed, so it cannot be used to
        // tell whether one is open.
        return NetworkAdapter::HasTunDevice() ? 0 : 14;
    }), 0);
}

TEST(SysUtun, AddressAndExclusionQueriesOpenTheDeviceOnFirstUse) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        std::list<AddressInfo> addresses;
        NetworkAdapter::GetVpnIPAddresses(addresses);
        if (NetworkAdapter::ourVpnAdapter == nullptr || !addresses.empty()) return 10;
        if (!InterfaceExists(NetworkAdapter::vpnName)) return 11;
        // Closing between the queries makes each of them start without an adapter, so each has to
        // open the device by itself.
        NetworkAdapter::CloseTunDevice();
        std::vector<AddressBlock> exclusions;
        NetworkAdapter::GetVpnRouteExclusions(exclusions);
        if (NetworkAdapter::ourVpnAdapter == nullptr || !exclusions.empty()) return 12;
        NetworkAdapter::CloseTunDevice();
        tav::IPAddr notThere;
        notThere.Put("198.18.5.1");
        // Deleting an address the adapter does not hold returns 0, so that result does not show
        // that anything was removed.
        if (NetworkAdapter::DeleteVpnIP(notThere) != 0) return 13;
        if (NetworkAdapter::ourVpnAdapter == nullptr) return 14;
        NetworkAdapter::CloseTunDevice();
        return 0;
    }), 0);
}

}  // namespace
