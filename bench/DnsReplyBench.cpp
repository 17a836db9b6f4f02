// Cost of reading one SRV reply as the service lookup gets it: header, question and six
// answers of mixed types with compressed names (the fuzz corpus's "mixed" seed), and of packing
// one SRV query.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "DnsQuery.h"
#include "DnsReply.h"

namespace {

// id 0x1234, response, one question _tcs._tcp.a.b.c SRV IN, then six answers: SRV srv1,
// MX, A, CNAME, TXT, SRV 198.18.30.9.
const std::vector<uint8_t> kReply = {
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00,
    4, '_', 't', 'c', 's', 4, '_', 't', 'c', 'p', 1, 'a', 1, 'b', 1, 'c', 0, 0x00, 0x21, 0x00, 0x01,
    // SRV 10 5 4443 srv1.a.b.c
    0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x0D, 0, 10, 0, 5, 0x11, 0x5B,
    4, 's', 'r', 'v', '1', 0xC0, 0x16,
    // MX 10 mx.a.b.c
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x07, 0, 10, 2, 'm', 'x', 0xC0, 0x16,
    // A srv1.a.b.c 198.18.30.8 (owner: pointer to the SRV target at 51)
    0xC0, 0x33, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 198, 18, 30, 8,
    // CNAME web.a.b.c
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x06, 3, 'w', 'e', 'b', 0xC0, 0x16,
    // TXT "hello"
    0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x06, 5, 'h', 'e', 'l', 'l', 'o',
    // SRV 20 5 4444 198.18.30.9
    0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x13, 0, 20, 0, 5, 0x11, 0x5C,
    3, '1', '9', '8', 2, '1', '8', 2, '3', '0', 1, '9', 0,
};

void BM_DnsReplyUnpackSrv(benchmark::State& state) {
    const auto* data = reinterpret_cast<const char*>(kReply.data());
    for (auto _ : state) {
        DnsReply reply;
        if (reply.UnpackData(data, kReply.size()) != static_cast<int>(kReply.size()))
            state.SkipWithError("reply not read");
        benchmark::DoNotOptimize(reply.GetAnswers().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsReplyUnpackSrv);

void BM_DnsQueryPackSrv(benchmark::State& state) {
    char buffer[1500];
    for (auto _ : state) {
        DnsQuery query;
        query.MakeSrvQuery("_tcs._tcp.a.b.c");
        benchmark::DoNotOptimize(query.PackData(buffer, sizeof buffer));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsQueryPackSrv);

}  // namespace
