// A datagram from any local process to the DNS server on 127.0.0.1:53, or a reply from the
// upstream server: any bytes, parsed by the DNS codec, classified as the server does, matched
// against a query, rewritten for a CNAME and written back.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "Binary.h"
#include "DNSPacket.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > DNSPacket::kMaxMessage) return 0;
    Binary message(data, static_cast<unsigned int>(size));
    tav::IPAddr local;
    local.Put("127.0.0.1");
    DNSPacket packet(message, local, local, htons(40000), htons(53));
    if (packet.IsMalformed()) return 0;
    // A name is at most 255 bytes on the wire; its text form at most doubles that (a "." or "\"
    // inside a label is written with a backslash before it).
    for (const auto& q : packet.mQryNames)
        if (q.qName.size() > 2 * DNSPacket::kMaxNameLength || q.qWire.size() > DNSPacket::kMaxNameLength)
            __builtin_trap();
    (void)packet.IsRequest();
    (void)packet.IsRevLookup();
    (void)packet.GetIPAddressStr();
    DNSPacket query = packet;
    (void)query.IsAnswerTo(packet);
    // Every answer built for it is a message the codec reads again: a whole one, or a failure
    // answer (FORMERR, SERVFAIL) where a name could not be written.
    Binary notFound;
    packet.MakeNotFoundPacket(notFound, false, false);
    Binary failure;
    packet.MakeErrorPacket(failure, DNSPacket::kRCodeServFail, packet.IsTruncated());
    for (Binary* built : {&notFound, &failure}) {
        DNSPacket again(*built, local, local, 0, 0);
        if (again.IsMalformed() || !again.IsResponse() || again.Opcode() != 0) __builtin_trap();
    }
    // Rewriting and writing back must give a message the codec reads again, with the truncation
    // bit of the reply.
    const bool truncated = packet.IsTruncated();
    if (packet.AddCanonicalAnswer(query.mQryNames, "c.tavoria") && !query.mQryNames.empty()) {
        DNSPacket again(packet.mDnsDataBin, local, local, 0, 0);
        if (again.IsMalformed() || again.IsTruncated() != truncated) __builtin_trap();
    }
    return 0;
}
