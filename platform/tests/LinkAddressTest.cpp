// Link-level entries of the kernel's interface list: the hardware address of a real interface
// agrees with what the kernel reports in sysfs.

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "LinkAddress.h"

TEST(LinkAddress, PacketSocketAddress)
{
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    // sll_halen tells how many bytes of sll_addr are valid; six is the length of an Ethernet
    // address.
    ll.sll_halen = 6;
    const unsigned char hw[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    std::memcpy(ll.sll_addr, hw, 6);
    unsigned char out[6] = {};
    ASSERT_TRUE(platform::LinkLevelHardwareAddress(reinterpret_cast<const sockaddr*>(&ll), out));
    EXPECT_EQ(std::memcmp(out, hw, 6), 0);

    ll.sll_halen = 0;  // loopback and tunnels have no hardware address
    // The nines are markers: a call that returns false must leave the caller's buffer alone.
    unsigned char keep[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(platform::LinkLevelHardwareAddress(reinterpret_cast<const sockaddr*>(&ll), keep));
    EXPECT_EQ(keep[0], 9);

    sockaddr other{};
    other.sa_family = AF_INET;
    EXPECT_FALSE(platform::LinkLevelHardwareAddress(&other, keep));
    EXPECT_FALSE(platform::LinkLevelHardwareAddress(nullptr, keep));
}

TEST(LinkAddress, InterfacesAgreeWithSysfs)
{
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int compared = 0;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        unsigned char out[6];
        // The list has one entry per address, so an interface can appear several times, and
        // ifa_addr may be null. The function turns down null and other families, which leaves the
        // link-level entries.
        if (!platform::LinkLevelHardwareAddress(i->ifa_addr, out)) {
            continue;
        }
        std::ifstream sys(std::string("/sys/class/net/") + i->ifa_name + "/address");
        std::string want;
        if (!(sys >> want)) {
            continue;
        }
        // Six pairs of digits, five colons and the NUL make 18.
        char got[18];
        std::snprintf(got, sizeof(got), "%02x:%02x:%02x:%02x:%02x:%02x", out[0], out[1], out[2], out[3],
                      out[4], out[5]);
        // EXPECT rather than ASSERT, so that a mismatch does not return before freeifaddrs.
        EXPECT_EQ(got, want) << i->ifa_name;
        ++compared;
    }
    freeifaddrs(list);
    // Without this, a machine with nothing to compare would count as a pass.
    if (compared == 0) {
        GTEST_SKIP() << "no interface with a hardware address";
    }
}
