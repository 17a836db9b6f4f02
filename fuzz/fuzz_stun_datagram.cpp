// Datagrams from anyone reaching the NAT tester's UDP socket: decoded, reflected or recorded on
// the receive path itself (HandleRaw), as the socket's receive thread does. The socket records
// only replies to requests it sent (none here) and answers no sized request beyond its own
// datagram; nothing must crash or grow.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "Binary.h"
#include "FuzzSupport.h"
#include "IpDestination.h"
#include "MutexLocker.h"
#include "NatTester.h"
#include "ProtocolDecoders.h"
#include "StunUdpSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (QuietLogs(), true);
    (void)quiet;
    static std::map<uint32_t, NatTester::TestResult> results;
    static Mutex resultsMutex;
    static StunUdpSocket* socket = [] {
        RegisterProtocolDecoders();
        uint16_t port = 0;
        auto* s = new StunUdpSocket(results, resultsMutex, port, false, AF_INET);
        s->GetInstance();
        return s;
    }();
    if (size > 65536) return 0;
    // Answers go to the discard port on loopback.
    tav::IPAddr from;
    from.Put("127.0.0.1");
    const IpDestination source(from, 9, IpDestination::kProtocolUdp, "");
    if (socket->CheckNagios(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), source)) return 0;
    Binary block(data, static_cast<unsigned int>(size));
    socket->HandleRaw(block, source);
    MutexLocker lock(&resultsMutex);
    Check(results.empty());
    return 0;
}
