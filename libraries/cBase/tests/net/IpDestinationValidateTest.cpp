// Validate against real kernel sockets: the goodbye bytes a python3 listener receives, a refused
// port, and (inside a network namespace) an address that drops every packet.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "IpDestination.h"
#include "LogCapture.h"
#include "PyHelper.h"
#include "SilentAddress.h"
#include "TestSupport.h"

namespace {

// Accepts connections one after another and prints, per connection, everything it received
// before the client closed, as hex between angle brackets.
const char* kRecorder = R"(
import socket
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(4)
print(s.getsockname()[1])
while True:
    c, _ = s.accept()
    data = b''
    while True:
        d = c.recv(4096)
        if not d:
            break
        data += d
    print('<' + data.hex() + '>')
    c.close()
)";

tav::IPAddr Addr(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

uint16_t UnusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(IpDestinationValidate, SendsOneDisconnectBlockAndCloses) {
    PyHelper listener(kRecorder);
    const IpDestination d(Addr("127.0.0.1"), static_cast<uint16_t>(listener.Port()), 6, "local");
    LogCapture log;
    EXPECT_TRUE(d.Validate(true, nullptr));
    // One packed Disconnect block:
    //   0c 00 00 00  total length 12 (header 8 + message header 4)
    //   00 00        flags
    //   0b 00        format version 11
    //   5e 00        message type 94 (Disconnect)
    //   01           major version 1
    //   0b           minor version 11
    EXPECT_EQ(listener.ReadLine(), "<0c00000000000b005e00010b>");

    EXPECT_TRUE(d.Validate(false, nullptr));
    EXPECT_EQ(listener.ReadLine(), "<>");
    // The mode without a time-out writes no log lines of its own.
    for (const auto& [level, text] : log.Lines())
        EXPECT_EQ(text.find("IpDestination::Validate"), std::string::npos) << text;
}

TEST(IpDestinationValidate, TimedModeSendsNothingAndLogsBothLines) {
    PyHelper listener(kRecorder);
    const IpDestination d(Addr("127.0.0.1"), static_cast<uint16_t>(listener.Port()), 6, "local");
    LogCapture log;
    timeval t{2, 0};
    EXPECT_TRUE(d.Validate(true, &t));
    EXPECT_EQ(listener.ReadLine(), "<>");
    EXPECT_EQ(log.Count(Log::EVENT, "IpDestination::Validate\\(\\) Checking local -> 127\\.0\\.0\\.1"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, "IpDestination::Validate\\(\\) Succeeded local -> 127\\.0\\.0\\.1"), 1);
}

TEST(IpDestinationValidate, RefusedPortFails) {
    const IpDestination d(Addr("127.0.0.1"), UnusedLoopbackPort(), 6, "");
    EXPECT_FALSE(d.Validate(true, nullptr));
    timeval t{1, 0};
    EXPECT_FALSE(d.Validate(false, &t));
}

TEST(IpDestinationValidate, UnknownFamilyFails) {
    tav::IPAddr odd;
    odd.mFamily = 99;
    odd.mAddr[0] = 1;
    const IpDestination d(odd, 443, 6, "");
    EXPECT_FALSE(d.Validate(false, nullptr));
}

TEST(SysIpDestinationValidate, SilentAddressFailsAtTheTimeOut) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    SilentAddress silent;
    silent.Near().RunOnThread([] {
        const IpDestination d(Addr(SilentAddress::kSilentAddress), 443, 6, "relay");
        LogCapture log;
        timeval t{1, 500000};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(d.Validate(false, &t));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, 1400);
        EXPECT_LT(ms, 4000);
        EXPECT_EQ(log.Count(Log::EVENT, "IpDestination::Validate\\(\\) Checking relay -> 198\\.18\\.9\\.2"), 1);
        EXPECT_EQ(log.Count(Log::EVENT, "IpDestination::Validate\\(\\) Failed relay -> 198\\.18\\.9\\.2"), 1);
    });
}
