// A DNS reply from the network: any bytes, read by the stub resolver's reply decoder, then
// matched against a query and searched for answers as the service lookup does.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "DnsReply.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A buffer of exactly the input's size: any read past it is caught.
    std::vector<char> exact(data, data + size);
    DnsReply reply;
    const int read = reply.UnpackData(exact.empty() ? nullptr : exact.data(), exact.size());
    if (read > static_cast<int>(size))
        __builtin_trap();
    for (const auto& answer : reply.GetAnswers())
        if (answer.mQName.size() > 253 || answer.mServiceInfo.sTarget.size() > 253 ||
            answer.mCInfo.sName.size() > 253)
            __builtin_trap();
    DnsQuery asked;
    asked.MakeSrvQuery("_tcs._tcp.a.b.c");
    (void)reply.IsReplyTo(asked);
    std::vector<QueryAnswer> answers;
    reply.GetAnswer("_tcs._tcp.a.b.c", answers);
    std::ostringstream text;
    reply.DebugPrint(text, "");
    return 0;
}
