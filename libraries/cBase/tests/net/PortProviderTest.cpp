// The port provider inside a network namespace of its own, so that the namespace's port space
// holds nothing but what the test puts there.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PortProvider.h"
#include "PyHelper.h"
#include "TestSupport.h"

namespace {

// Holds a UDP port on the any address until killed.
std::string HoldUdpPort(int port) {
    // "ready" is printed after bind, so a test that has read this line knows the port is taken;
    // the sleep then keeps the socket open.
    return "import socket,time\n"
           "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
           "s.bind(('0.0.0.0'," + std::to_string(port) + "))\n"
           "print('ready')\n"
           "time.sleep(600)\n";
}

// GTEST_SKIP returns from the function it stands in, so the macro belongs in the test body itself,
// ahead of anything that needs a namespace.
#define NEEDS_NAMESPACES()                          \
    if (!testsupport::CanUseNamespaces())           \
    GTEST_SKIP() << "needs root and ip netns"

}  // namespace

TEST(SysPortProvider, HandsOutInOrderAndReusesAReleasedPortLast) {
    NEEDS_NAMESPACES();
    testsupport::NetNs ns;
    // The provider is created and used inside the lambda, so it works on the new namespace's
    // ports; a failing ASSERT there leaves the lambda, not the test.
    ns.RunOnThread([] {
        PortProvider p(3000, 4000);
        uint16_t port = 0;
        ASSERT_TRUE(p.AssignPort(port, 17));
        EXPECT_EQ(port, 3000);
        ASSERT_TRUE(p.AssignPort(port, 17));
        EXPECT_EQ(port, 3001);
        p.ReleasePort(3000);
        // 3002 to 4000 come first, then 3000 again.
        for (int expected = 3002; expected <= 4000; ++expected) {
            ASSERT_TRUE(p.AssignPort(port, 17));
            ASSERT_EQ(port, expected);
        }
        ASSERT_TRUE(p.AssignPort(port, 17));
        EXPECT_EQ(port, 3000);
        LogCapture log;
        // The range 3000 to 4000 holds 1001 ports and all are now in use, so this request fails
        // and logs once.
        EXPECT_FALSE(p.AssignPort(port, 17));
        EXPECT_EQ(log.Count(Log::CRITICAL, "PortProvider::AssignPort: out of available ports"), 1);
    });
}

TEST(SysPortProvider, APortHeldByAnotherProcessIsSkipped) {
    NEEDS_NAMESPACES();
    testsupport::NetNs ns;
    PyHelper holder(HoldUdpPort(3000), ns.Name());
    ASSERT_EQ(holder.FirstLine(), "ready");
    ns.RunOnThread([] {
        PortProvider p(3000, 3002);
        uint16_t port = 0;
        LogCapture log;
        ASSERT_TRUE(p.AssignPort(port, 17));
        EXPECT_EQ(port, 3001);
        // Two are available, 3002 and the skipped 3000; one is in use, 3001.
        EXPECT_EQ(log.Count(Log::STATUS, "PortProvider::AssignPort: 3001 available: 2 inUse: 1"), 1);
        // 3000 went to the back, behind 3002.
        ASSERT_TRUE(p.AssignPort(port, 17));
        EXPECT_EQ(port, 3002);
        // TCP is another port space: 3000 is free there.
        PortProvider tcp(3000, 3000);
        // 6 is the IP protocol number of TCP and 17 that of UDP; the helper holds only a UDP
        // socket.
        ASSERT_TRUE(tcp.AssignPort(port, 6));
        EXPECT_EQ(port, 3000);
    });
}

TEST(SysPortProvider, EveryPortHeldElsewhereLeavesTheQueueAsItWas) {
    NEEDS_NAMESPACES();
    testsupport::NetNs ns;
    PyHelper h1(HoldUdpPort(3000), ns.Name());
    PyHelper h2(HoldUdpPort(3001), ns.Name());
    ASSERT_EQ(h1.FirstLine(), "ready");
    ASSERT_EQ(h2.FirstLine(), "ready");
    ns.RunOnThread([] {
        PortProvider p(3000, 3001);
        uint16_t port = 0;
        LogCapture log;
        EXPECT_FALSE(p.AssignPort(port, 17));
        EXPECT_EQ(log.Count(Log::CRITICAL, "PortProvider::AssignPort: out of available ports"), 1);
        ASSERT_EQ(p.mAvailablePorts.size(), 2u);
        // Neither port could be taken. Moving 3000 and then 3001 to the back ends in the starting
        // order, and neither counts as in use.
        EXPECT_EQ(p.mAvailablePorts.front(), 3000);
        EXPECT_TRUE(p.mInUsePorts.empty());
    });
}

TEST(PortProvider, ReleaseOfUnknownPortsAndEmptyRanges) {
    PortProvider p(5000, 4999);
    uint16_t port = 0;
    LogCapture log;
    EXPECT_FALSE(p.AssignPort(port, 17));
    p.ReleasePort(0);
    p.ReleasePort(4999);
    EXPECT_TRUE(p.mAvailablePorts.empty());
    EXPECT_EQ(log.Count(Log::CRITICAL, "PortProvider::AssignPort: out of available ports"), 1);
    // The one line comes from the failed AssignPort: releasing ports that were never handed out
    // adds nothing to the queue and logs nothing.
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(PortProvider, ARangeEndingAtTheLastPortEnds) {
    PortProvider p(65533, 65535);
    // A 16-bit counter would wrap from 65535 to 0 and never pass the end of this range; exactly
    // three ports show that filling stops there.
    ASSERT_EQ(p.mAvailablePorts.size(), 3u);
    EXPECT_EQ(p.mAvailablePorts.back(), 65535);
}
