// The interceptor's per-packet work: the route lookup of SendViaVpn (read lock, map lookup,
// reference, send over a doubled link that keeps nothing) at 1, 64 and 1024 tunnels, against a
// plain map lookup under a shared lock with the same reference counting (the subject also
// builds the TLS message the doubled link takes); and the split of a
// 1400-byte packet for the device against copying the same bytes into two new buffers.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "BenchRatio.h"
#include "FragmentHandler.h"
#include "InterceptTestSupport.h"
#include "IpPacket.h"
#include "PacketIntercept.h"

using namespace intercepttest;

namespace {

void BM_SendViaVpnLookup(benchmark::State& state) {
    const int tunnels = static_cast<int>(state.range(0));
    Links links;
    TableScope scope;
    PacketIntercept router(-1);
    std::vector<FakeLink*> made;
    for (int i = 0; i < tunnels; ++i) {
        const std::string remote = "100.72." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        FakeLink* link = links.Make("a.b.c.tav", "p" + std::to_string(i) + ".b.c.tav", "100.73.0.1", remote);
        link->record = false;
        BasePacketIntercept::AddTunnel(link);
        made.push_back(link);
    }
    // 8 free bytes, then a 64-byte UDP packet to the middle tunnel.
    std::vector<std::uint8_t> buf(8 + 64, 0);
    std::uint8_t* ip = buf.data() + 8;
    const std::uint8_t head[20] = {0x45, 0, 0, 64, 0, 1, 0, 0, 64, 17, 0, 0, 100, 73, 0, 1, 100, 72, 0, 1};
    std::memcpy(ip, head, sizeof head);
    const int middle = tunnels / 2;
    ip[18] = static_cast<std::uint8_t>(middle / 250);
    ip[19] = static_cast<std::uint8_t>(middle % 250 + 1);

    std::map<std::uint32_t, FakeLink*> plain;
    for (FakeLink* link : made) plain.emplace(BasePacketIntercept::KeyOf(link->params.remotePrivateAddress.mAddress), link);
    std::shared_mutex plainLock;
    std::atomic<long> refs{0};
    std::uint32_t key = 0;
    std::memcpy(&key, ip + 16, 4);

    benchratio::Compare(
        state, 0.15, 2000,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) router.SendViaVpn(reinterpret_cast<_iphdr*>(ip), 64);
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                std::shared_lock lock(plainLock);
                auto it = plain.find(key);
                if (it != plain.end()) {
                    refs.fetch_add(1);
                    benchmark::DoNotOptimize(it->second);
                    refs.fetch_sub(1);
                }
            }
        });
}
BENCHMARK(BM_SendViaVpnLookup)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_FragmentPacket1400(benchmark::State& state) {
    std::vector<std::uint8_t> packet(1400, 0x5a);
    const std::uint8_t head[20] = {0x45, 0, 0x05, 0x78, 0x1c, 0x46, 0, 0, 64, 17, 0, 0, 198, 18, 0, 1, 100, 72, 0, 5};
    std::memcpy(packet.data(), head, sizeof head);
    IpPacket view(packet.data(), 1400, 0);
    FragmentHandler* handler = FragmentHandler::GetSingleton();
    benchratio::Compare(
        state, 0.3, 500,
        [&](int64_t n) {
            std::vector<IpPacket*> out;
            for (int64_t i = 0; i < n; ++i) {
                handler->_FragmentPacket(1280, &view, out, 0);
                for (IpPacket* p : out) delete p;
                out.clear();
            }
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                std::unique_ptr<std::uint8_t[]> a(new std::uint8_t[1280]), b(new std::uint8_t[1280]);
                std::memcpy(a.get(), packet.data(), 1276);
                std::memcpy(b.get(), packet.data() + 1256, 144);
                benchmark::DoNotOptimize(a.get());
                benchmark::DoNotOptimize(b.get());
            }
        });
}
BENCHMARK(BM_FragmentPacket1400)->UseRealTime();

}  // namespace
