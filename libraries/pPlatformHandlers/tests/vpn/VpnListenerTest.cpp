// The VPN listener's waiters for hardware-address answers (messages handed in directly).

#include <sys/socket.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "Condition.h"
#include "HwAddrCheckReply.h"
#include "MacAddress.h"
#include "VpnListener.h"

namespace {

// A loopback sender for messages handed in directly. The structure is zeroed first, and port and
// address are stored in network byte order as the socket API requires.
sockaddr_in From() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class VpnListenerWaiters : public ::testing::Test {
protected:
    void Reply(const std::string& sender, const MacAddress& mac) {
        const HwAddrCheckReply reply(sender, "laptop.alice.acme.tcom", mac);
        const sockaddr_in from = From();
        // The message is handled within this call, so its effect on a waiter can be checked as
        // soon as Reply() returns.
        listener->HandleUdpMessage(&reply, reinterpret_cast<const sockaddr*>(&from));
    }
    void TearDown() override { BaseThread::RemoveThread(listener); }

    // Created with new and handed to BaseThread::RemoveThread in TearDown, not deleted here.
    // GoogleTest builds a new fixture for each test, so no waiter is carried over.
    VpnListener* listener = new VpnListener(0, 0);
    const MacAddress mac{"02:00:00:00:00:01"};
};

TEST_F(VpnListenerWaiters, TheExpectedSenderWakesTheWaiterOnce) {
    Condition waiter;
    listener->AddHwCheckCondition(mac, SecureName("laptop.bob.acme.tcom"), &waiter);
    Reply("laptop.bob.acme.tcom", mac);
    EXPECT_EQ(waiter.Wait(0, VpnListener::kHwCheckBit), VpnListener::kHwCheckBit);
    // Without this reset the bit from the first answer could satisfy the second wait and hide that
    // nothing new was signalled.
    waiter.ResetSignals(~0u);
    // The entry went with the first answer.
    Reply("laptop.bob.acme.tcom", mac);
    EXPECT_EQ(waiter.Wait(50, VpnListener::kHwCheckBit), 0u);
}

TEST_F(VpnListenerWaiters, AnotherSenderOrAnotherIdLeavesTheWaiterWaiting) {
    Condition waiter;
    listener->AddHwCheckCondition(mac, SecureName("laptop.bob.acme.tcom"), &waiter);
    // Neither the wrong sender nor the wrong hardware address uses up the entry: the matching
    // answer below still wakes the waiter.
    Reply("laptop.carol.acme.tcom", mac);
    Reply("laptop.bob.acme.tcom", MacAddress("02:00:00:00:00:02"));
    EXPECT_EQ(waiter.Wait(50, VpnListener::kHwCheckBit), 0u);
    Reply("LAPTOP.BOB.acme.tcom", mac);  // names compare as domain names
    EXPECT_EQ(waiter.Wait(0, VpnListener::kHwCheckBit), VpnListener::kHwCheckBit);
}

TEST_F(VpnListenerWaiters, ASecondWaiterForTheSameIdReplacesTheFirst) {
    Condition first, second;
    listener->AddHwCheckCondition(mac, SecureName("laptop.bob.acme.tcom"), &first);
    listener->AddHwCheckCondition(mac, SecureName("laptop.bob.acme.tcom"), &second);
    Reply("laptop.bob.acme.tcom", mac);
    // The table has one entry per hardware address, so the first waiter gets no signal and its
    // wait ends with 0.
    EXPECT_EQ(first.Wait(50, VpnListener::kHwCheckBit), 0u);
    EXPECT_EQ(second.Wait(0, VpnListener::kHwCheckBit), VpnListener::kHwCheckBit);
    listener->RemoveHwCheckCondition(mac);
}

TEST_F(VpnListenerWaiters, RemovedWaitersAreNotWoken) {
    Condition waiter;
    listener->AddHwCheckCondition(mac, SecureName("laptop.bob.acme.tcom"), &waiter);
    listener->RemoveHwCheckCondition(mac);
    Reply("laptop.bob.acme.tcom", mac);
    EXPECT_EQ(waiter.Wait(50, VpnListener::kHwCheckBit), 0u);
}

}  // namespace
