// Serialisation throughput in bytes per second: packing and unpacking a typical 1280-byte
// message block (header, integers, names, a data run), reading it back field by field, and
// taking blocks out of a framed datagram stream with EncapsulatedBinary.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchRatio.h"
#include "Binary.h"
#include "EncapsulatedBinary.h"

namespace {

constexpr unsigned int kDataRun = 1280 - 8 - 4 - 16 * 4 - 4 * 8 - 4 * 32;  // fills the block to 1280
const std::string kName(31, 'n');                                          // 32 bytes with its NUL

// Writes the fields of a typical message: its header, sixteen 32-bit and four 64-bit numbers,
// four names and a run of data.
void WriteMessage(Binary& b, const std::vector<unsigned char>& data) {
    b.WriteUShort(64);
    b.WriteByte(1);
    b.WriteByte(11);
    for (unsigned int i = 0; i < 16; ++i) b.WriteULong(i * 2654435761u);
    for (unsigned int i = 0; i < 4; ++i) b.WriteULongLong(0x0123456789abcdefULL + i);
    for (int i = 0; i < 4; ++i) b.WriteString(kName);
    b.WriteBytes(data.data(), static_cast<unsigned int>(data.size()));
}

void ReadMessage(Binary& b, std::vector<unsigned char>& data) {
    unsigned short type;
    unsigned char major, minor;
    unsigned int u;
    unsigned long long ull;
    std::string s;
    b.ReadUShort(type);
    b.ReadByte(major);
    b.ReadByte(minor);
    for (int i = 0; i < 16; ++i) b.ReadULong(u);
    for (int i = 0; i < 4; ++i) b.ReadULongLong(ull);
    for (int i = 0; i < 4; ++i) b.ReadString(s);
    b.ReadBytes(data.data(), static_cast<unsigned int>(data.size()));
    benchmark::DoNotOptimize(s);
}

// Fields written into a fresh buffer, then the whole block packed onto an outgoing stream.
void BM_PackMessageBlock(benchmark::State& state) {
    std::vector<unsigned char> data(kDataRun, 0x5a);
    Binary stream;
    for (auto _ : state) {
        Binary b;
        WriteMessage(b, data);
        stream.Clear();
        b.Pack(stream);
        benchmark::DoNotOptimize(stream.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_PackMessageBlock);

// A whole block taken off an incoming stream (UnPack), then read field by field.
void BM_UnPackMessageBlock(benchmark::State& state) {
    std::vector<unsigned char> data(kDataRun, 0x5a);
    Binary b;
    WriteMessage(b, data);
    Binary stream;
    b.Pack(stream);
    for (auto _ : state) {
        stream.SetReadPos(Binary::kHeaderSize);
        Binary in;
        if (in.UnPack(stream)) state.SkipWithError("unpack failed");
        ReadMessage(in, data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_UnPackMessageBlock);

// Packing against unpacking the same message in one run: packing is expected within 2x.
void BM_PackVsUnPack(benchmark::State& state) {
    std::vector<unsigned char> data(kDataRun, 0x5a);
    Binary stream;
    Binary packed;
    WriteMessage(packed, data);
    Binary packedStream;
    packed.Pack(packedStream);
    std::vector<unsigned char> readBack(kDataRun);
    benchratio::Compare(
        state, 0.5, 64,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                Binary b;
                WriteMessage(b, data);
                stream.Clear();
                b.Pack(stream);
                benchmark::DoNotOptimize(stream.GetData());
            }
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                packedStream.SetReadPos(Binary::kHeaderSize);
                Binary in;
                if (in.UnPack(packedStream)) state.SkipWithError("unpack failed");
                ReadMessage(in, readBack);
            }
        });
}
BENCHMARK(BM_PackVsUnPack);

// A received packet read where it lies (the wrapping constructor), field by field.
void BM_ReadWrappedPacket(benchmark::State& state) {
    std::vector<unsigned char> data(kDataRun, 0x5a);
    Binary b;
    WriteMessage(b, data);
    std::vector<unsigned char> packet(b.GetData(), b.GetData() + b.GetTotalSize());
    for (auto _ : state) {
        Binary in{std::span<unsigned char>(packet)};
        ReadMessage(in, data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_ReadWrappedPacket);

// One datagram per frame, as the message sockets receive them: append, check, extract.
void BM_EncapsulatedExtract(benchmark::State& state) {
    std::vector<unsigned char> data(kDataRun, 0x5a);
    Binary b;
    WriteMessage(b, data);
    EncapsulatedBinary frame(b);
    const unsigned char* datagram = frame.GetData() + Binary::kHeaderSize;
    const unsigned int n = frame.GetDataSize();
    EncapsulatedBinary rx;
    Binary out;
    for (auto _ : state) {
        rx.WriteBytes(datagram, n, false);
        while (rx.GetDataSize() > 0 && rx.HasFullBinary(2500)) rx.ExtractBinary(out);
        benchmark::DoNotOptimize(out.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_EncapsulatedExtract);

// The same stream cut into datagrams of 500 bytes, so that frames arrive in pieces.
void BM_EncapsulatedExtractSplit(benchmark::State& state) {
    std::vector<unsigned char> data(kDataRun, 0x5a);
    Binary b;
    WriteMessage(b, data);
    EncapsulatedBinary frame(b);
    std::vector<unsigned char> stream;
    for (int i = 0; i < 50; ++i)
        stream.insert(stream.end(), frame.GetData() + 8, frame.GetData() + frame.GetTotalSize());
    EncapsulatedBinary rx;
    Binary out;
    int64_t blocks = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += 500) {
            size_t len = std::min<size_t>(500, stream.size() - pos);
            rx.WriteBytes(stream.data() + pos, static_cast<unsigned int>(len), false);
            while (rx.GetDataSize() > 0 && rx.HasFullBinary(2500)) {
                rx.ExtractBinary(out);
                ++blocks;
            }
        }
    }
    if (blocks != static_cast<int64_t>(state.iterations()) * 50) state.SkipWithError("blocks lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_EncapsulatedExtractSplit);

}  // namespace
