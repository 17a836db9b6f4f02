// Address changes that run nothing, and the address check, which only reads the listing of this
// machine's interfaces (nothing here changes the machine).

#include <string>

#include <gtest/gtest.h>

#include "AddressInfo.h"
#include "NetworkAdapter.h"

namespace {

tav::IPAddr A(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// The check gives the listing's first line 100 ms; on a loaded machine one run may miss it, so
// a check that must find the address gets several runs (as the add gives it).
bool Shown(const std::string& name, const std::string& address) {
    for (int run = 0; run < 20; ++run)
        if (NetworkAdapter::CheckIP(name, 0, address)) return true;
    return false;
}

TEST(AdapterAddress, DeletingWhatIsNotRegisteredRunsNothing) {
    NetworkAdapter adapter("tavnone0", true);
    EXPECT_TRUE(adapter.DeleteIP(A("198.18.5.1")));  // true: nothing to delete
    EXPECT_EQ(adapter.DeleteAllIPAddresses(), 0);
    // A registered block is found by its address only: another address of its network is not.
    adapter.InsertIP(AddressInfo(AddressBlock(A("198.18.5.1"), A("255.255.255.0"))));
    EXPECT_TRUE(adapter.DeleteIP(A("198.18.5.2")));
    EXPECT_TRUE(adapter.HasIp(A("198.18.5.1")));
    NetworkAdapter::gIpAddressMap.erase("tavnone0");
    NetworkAdapter::gAddrNums.erase("tavnone0");
}

TEST(AdapterAddress, CheckIpReadsTheInterfaceListing) {
    EXPECT_TRUE(Shown("lo", "127.0.0.1"));
    EXPECT_FALSE(NetworkAdapter::CheckIP("lo", 0, "127.0.0"));    // part of an address
    EXPECT_FALSE(NetworkAdapter::CheckIP("lo", 0, "27.0.0.1"));   // the end of one
    EXPECT_TRUE(NetworkAdapter::CheckIP("lo", 0, ""));            // nothing to look for
    // The listing fails (no such interface, or a name the tool refuses): not shown, at once.
    EXPECT_FALSE(NetworkAdapter::CheckIP("tavnone0", 0, "127.0.0.1"));
    EXPECT_FALSE(NetworkAdapter::CheckIP("lo;true", 0, "127.0.0.1"));
}

}  // namespace
