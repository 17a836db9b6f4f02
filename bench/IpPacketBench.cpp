// Per-packet costs of the packet views at the tunnel's packet size of 1280 bytes: the Internet
// checksum alone, and the header preparation of a rewritten TCP and UDP packet (total length,
// transport checksum with its pseudo-header, header checksum), with a view made per packet as
// the tunnel path does.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "IpPacket.h"
#include "TcpPacket.h"
#include "UdpPacket.h"

namespace {

constexpr std::uint32_t kPacketSize = 1280;

w_in_addr Addr(std::uint8_t last) {
    w_in_addr w;
    const std::uint8_t b[4] = {198, 18, 0, last};
    std::memcpy(&w.s_addr, b, 4);
    return w;
}

std::vector<std::uint8_t> Filled(std::uint32_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

void BM_Checksum1280(benchmark::State& state) {
    const auto bytes = Filled(kPacketSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(IpPacket::Checksum(bytes.data(), kPacketSize));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Checksum1280);

// A whole 1280-byte TCP packet in a buffer; each turn views it, rewrites the source address and
// prepares the header.
void BM_TcpPrepareHeader1280(benchmark::State& state) {
    TcpPacket built(kPacketSize, Addr(1), Addr(2), nullptr, 0);
    const auto payload = Filled(kPacketSize - 40);
    std::uint8_t* src = const_cast<std::uint8_t*>(payload.data());
    std::uint32_t len = static_cast<std::uint32_t>(payload.size());
    built.SetPayload(src, len);
    built.PrepareHeader();
    std::vector<std::uint8_t> buf(built.mData, built.mData + kPacketSize);
    std::uint8_t last = 0;
    for (auto _ : state) {
        TcpPacket view(buf.data(), kPacketSize, 0);
        buf[15] = ++last;
        view.PrepareHeader();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpPrepareHeader1280);

void BM_UdpPrepareHeader1280(benchmark::State& state) {
    UdpPacket built;
    built.Init(kPacketSize, 0, Addr(1), Addr(2), IpPacket::PROTO_UDP);
    const auto payload = Filled(kPacketSize - 28);
    built.SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
    built.PrepareHeader();
    std::vector<std::uint8_t> buf(built.mData, built.mData + kPacketSize);
    std::uint8_t last = 0;
    for (auto _ : state) {
        UdpPacket view(buf.data(), kPacketSize, 0);
        buf[19] = ++last;
        view.PrepareHeader();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpPrepareHeader1280);

// The validity check a receiver makes before it trusts the header.
void BM_TcpIsValidPacket1280(benchmark::State& state) {
    TcpPacket built(kPacketSize, Addr(1), Addr(2), nullptr, 0);
    built.SetPayloadSize(kPacketSize - 40);
    built.PrepareHeader();
    for (auto _ : state) {
        TcpPacket view(built.mData, kPacketSize, 0);
        benchmark::DoNotOptimize(view.IsValidPacket());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpIsValidPacket1280);

}  // namespace
