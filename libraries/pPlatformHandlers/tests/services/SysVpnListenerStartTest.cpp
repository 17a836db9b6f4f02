// The VPN listener's start in a network namespace of its own: the default port, a port held by
// another program, and the listener check that reaches it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "GenericTcp.h"
#include "IPAddr.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "pClientServices.h"

namespace {

// A TCP listener on the port of every address, held for the life of the child.
int HoldTcpPort(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

bool Reaches(uint16_t port) {
    tav::IPAddr loopback;
    loopback.PutIPv4(127, 0, 0, 1);
    return GenericTcp::CheckAccess(loopback, port, 2000);
}

}  // namespace

TEST(SysVpnListenerStart, APortInUseMovesBothPortsOnAndTheCheckReachesTheListener) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempHome home;
    testsupport::NetNs ns;
    const int r = ns.ForkIn([] {
        logger.SetLogLevel(Log::ALL, false);
        LogCapture log;
        // No listener yet: the check finds nothing.
        SIDE_CHECK(!pClientServices::CheckVpnSocket());
        const int held = HoldTcpPort(pClientServices::kVpnListenerPort);
        SIDE_CHECK(held >= 0);
        pClientServices::_StartVpnListener();
        SIDE_CHECK(log.Count(Log::ERR, "[\\s\\S]*Failed to start myVpnListener. Try again in \\[1\\]s with TCP/UDP port "
                                       "\\[17771\\]/\\[17771\\][\\s\\S]*") == 1);
        SIDE_CHECK(log.Count(Log::EVENT, "[\\s\\S]*OK! myVpnListener is listening on TCP port \\[17771\\] and UDP port "
                                         "\\[17771\\][\\s\\S]*") == 1);
        SIDE_CHECK(Reaches(17771));
        SIDE_CHECK(pClientServices::CheckVpnSocket());
        // Once made, the listener stays: a second start changes nothing.
        pClientServices::_StartVpnListener();
        SIDE_CHECK(log.Count(Log::EVENT, "[\\s\\S]*Starting VpnListener[\\s\\S]*") == 1);
        ::close(held);
        std::fflush(nullptr);
        ::_exit(0);
    });
    EXPECT_EQ(r, 0);
}
