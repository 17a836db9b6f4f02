// Address changes that run nothing, and the address check, which only reads the listing of this
// machine's interfaces (nothing here changes the machine).

#include <gtest/gtest.h>

#include "AddressInfo.h"
#include "NetworkAdapter.h"

namespace {

tav::IPAddr A(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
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
    EXPECT_TRUE(NetworkAdapter::CheckIP("lo", 0, "127.0.0.1"));
    EXPECT_FALSE(NetworkAdapter::CheckIP("lo", 0, "127.0.0"));    // part of an address
    EXPECT_FALSE(NetworkAdapter::CheckIP("lo", 0, "27.0.0.1"));   // the end of one
    EXPECT_TRUE(NetworkAdapter::CheckIP("lo", 0, ""));            // nothing to look for
    // The listing fails (no such interface, or a name the tool refuses): not shown, at once.
    EXPECT_FALSE(NetworkAdapter::CheckIP("tavnone0", 0, "127.0.0.1"));
    EXPECT_FALSE(NetworkAdapter::CheckIP("lo;true", 0, "127.0.0.1"));
}

}  // namespace
