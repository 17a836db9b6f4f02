// Framing of blocks on datagram paths: frames split, joined, preceded by garbage or damaged.

#include <gtest/gtest.h>

#include <vector>

#include "EncapsulatedBinary.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kSync = {0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41};
constexpr unsigned long kMax = 2500;

Bytes PayloadOf(const Binary& b) {
    return Bytes(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// A packed block of 8 + n bytes, every payload byte `fill`, then the sync mark.
Bytes Frame(unsigned int n, unsigned char fill) {
    Bytes f = {static_cast<unsigned char>(8 + n), 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00};
    f.insert(f.end(), n, fill);
    f.insert(f.end(), kSync.begin(), kSync.end());
    return f;
}

void Feed(EncapsulatedBinary& rx, const Bytes& chunk) {
    rx.WriteBytes(chunk.data(), static_cast<unsigned int>(chunk.size()), false);
}

std::vector<Bytes> Drain(EncapsulatedBinary& rx) {
    std::vector<Bytes> out;
    while (rx.GetDataSize() > 0 && rx.HasFullBinary(kMax)) {
        Binary b;
        rx.ExtractBinary(b);
        out.emplace_back(b.GetData(), b.GetData() + b.GetTotalSize());
    }
    return out;
}

TEST(EncapsulatedBinary, OutgoingFrameOfAnEmptyMessageBlock) {
    Binary msg;
    msg.WriteUShort(64);
    msg.WriteByte(1);
    msg.WriteByte(11);  // a 12-byte message block
    EncapsulatedBinary frame(msg);
    EXPECT_EQ(PayloadOf(frame), (Bytes{
        0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00,  // block header: length 12
        0x40, 0x00, 0x01, 0x0b,                          // its payload
        0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41,  // sync mark
    }));
    const unsigned char raw[] = {1, 2};
    EncapsulatedBinary f2(raw, 2);
    EXPECT_EQ(PayloadOf(f2), (Bytes{1, 2, 0x14, 0xfe, 0xda, 0xbc, 0xcb, 0xad, 0xef, 0x41}));
}

TEST(EncapsulatedBinary, TwoFramesInOneChunk) {
    EncapsulatedBinary rx;
    Bytes chunk = Frame(3, 0xa1);
    Bytes second = Frame(5, 0xb2);
    chunk.insert(chunk.end(), second.begin(), second.end());
    Bytes first = Frame(3, 0xa1);
    Feed(rx, chunk);
    auto got = Drain(rx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Bytes(first.begin(), first.end() - 8));
    EXPECT_EQ(got[1], Bytes(second.begin(), second.end() - 8));
    EXPECT_EQ(rx.GetDataSize(), 0u);
}

TEST(EncapsulatedBinary, FrameSplitOverChunks) {
    EncapsulatedBinary rx;
    Bytes f = Frame(20, 0x33);
    Feed(rx, Bytes(f.begin(), f.begin() + 4));  // T = 12 < 13
    EXPECT_FALSE(rx.HasFullBinary(kMax));
    Feed(rx, Bytes(f.begin() + 4, f.begin() + 15));  // length known, block incomplete
    EXPECT_FALSE(rx.HasFullBinary(kMax));
    Feed(rx, Bytes(f.begin() + 15, f.begin() + 28));  // block whole, sync mark not yet
    EXPECT_TRUE(rx.HasFullBinary(kMax));
    Binary out;
    rx.ExtractBinary(out);
    EXPECT_EQ(out.GetTotalSize(), 28u);
    EXPECT_EQ(rx.GetDataSize(), 0u);  // fewer than N + 8 bytes: all dropped
}

TEST(EncapsulatedBinary, DatagramCutInsideTheSyncMarkKeepsTheNextFrame) {
    EncapsulatedBinary rx;
    Bytes f1 = Frame(5, 0x01), f2 = Frame(7, 0x02);
    Bytes stream = f1;
    stream.insert(stream.end(), f2.begin(), f2.end());
    size_t cut = f1.size() - 5;  // three bytes of the first mark in the first datagram
    Feed(rx, Bytes(stream.begin(), stream.begin() + cut));
    EXPECT_EQ(Drain(rx).size(), 1u);
    Feed(rx, Bytes(stream.begin() + cut, stream.begin() + cut + 2));  // two more mark bytes
    EXPECT_TRUE(Drain(rx).empty());
    Feed(rx, Bytes(stream.begin() + cut + 2, stream.end()));  // the rest of the mark, frame 2
    auto got = Drain(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(f2.begin(), f2.end() - 8));
    EXPECT_FALSE(rx.IsResyncing());
}

TEST(EncapsulatedBinary, LostRestOfTheSyncMarkResynchronisesAsUsual) {
    EncapsulatedBinary rx;
    Bytes f1 = Frame(5, 0x01), f2 = Frame(7, 0x02), f3 = Frame(9, 0x03);
    Feed(rx, Bytes(f1.begin(), f1.end() - 4));
    EXPECT_EQ(Drain(rx).size(), 1u);
    // The datagram with the rest of the mark and the start of frame 2 was lost.
    Bytes rest(f2.begin() + 6, f2.end());
    rest.insert(rest.end(), f3.begin(), f3.end());
    Feed(rx, rest);
    EXPECT_TRUE(Drain(rx).empty());  // the damaged frame 2 goes up to its mark
    auto got = Drain(rx);            // the next round delivers frame 3
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(f3.begin(), f3.end() - 8));
}

TEST(EncapsulatedBinary, GarbageInFrontCostsTheFirstFrame) {
    EncapsulatedBinary rx;
    Bytes chunk = {0xff, 0xff, 0xff, 0x7f, 0x00};  // reads as a length far above the maximum
    Bytes f1 = Frame(4, 0x01), f2 = Frame(6, 0x02);
    chunk.insert(chunk.end(), f1.begin(), f1.end());
    chunk.insert(chunk.end(), f2.begin(), f2.end());
    Feed(rx, chunk);
    EXPECT_FALSE(rx.HasFullBinary(kMax));
    EXPECT_EQ(PayloadOf(rx), f2);  // garbage and the first frame dropped up to its mark
    EXPECT_FALSE(rx.IsResyncing());
    EXPECT_TRUE(rx.HasFullBinary(kMax));
    Binary out;
    rx.ExtractBinary(out);
    EXPECT_EQ(Bytes(out.GetData(), out.GetData() + out.GetTotalSize()), Bytes(f2.begin(), f2.end() - 8));
}

TEST(EncapsulatedBinary, GarbageWithoutMarkWaitsWithoutConsuming) {
    EncapsulatedBinary rx;
    Bytes garbage(40, 0xee);
    Feed(rx, garbage);
    EXPECT_FALSE(rx.HasFullBinary(kMax));
    EXPECT_TRUE(rx.IsResyncing());
    EXPECT_EQ(rx.GetDataSize(), 40u);
    EXPECT_FALSE(rx.HasFullBinary(kMax));
    EXPECT_EQ(rx.GetDataSize(), 40u);
    Feed(rx, kSync);
    Bytes f = Frame(2, 0x09);
    Feed(rx, f);
    EXPECT_TRUE(rx.HasFullBinary(kMax));  // the garbage up to the mark goes, the frame is next
    EXPECT_FALSE(rx.IsResyncing());
    EXPECT_EQ(PayloadOf(rx), f);
}

TEST(EncapsulatedBinary, DeclaredLengthOf8Resynchronises) {
    EncapsulatedBinary rx;
    Bytes chunk = {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00};  // a block with no payload
    chunk.insert(chunk.end(), kSync.begin(), kSync.end());
    Bytes f = Frame(1, 0x44);
    chunk.insert(chunk.end(), f.begin(), f.end());
    Feed(rx, chunk);
    EXPECT_FALSE(rx.HasFullBinary(kMax));
    EXPECT_EQ(PayloadOf(rx), f);
    EXPECT_TRUE(rx.HasFullBinary(kMax));
}

TEST(EncapsulatedBinary, OverlongBufferResynchronises) {
    EncapsulatedBinary rx;
    Bytes f1 = Frame(1500, 0x01), f2 = Frame(1500, 0x02);
    Feed(rx, f1);
    Feed(rx, f2);  // buffer now above the maximum: the first frame is dropped
    EXPECT_TRUE(rx.HasFullBinary(kMax));
    Binary out;
    rx.ExtractBinary(out);
    EXPECT_EQ(out.GetData()[8], 0x02);
}

TEST(EncapsulatedBinary, FindNextSyncMark) {
    EncapsulatedBinary rx;
    EXPECT_EQ(rx.FindNextSyncMark(), -1);  // T < 16
    Bytes chunk = {1, 2, 3};
    chunk.insert(chunk.end(), kSync.begin(), kSync.end());
    Feed(rx, chunk);
    EXPECT_EQ(rx.FindNextSyncMark(), 11);
    EncapsulatedBinary rx2;
    Feed(rx2, Frame(3, 0x14));
    EXPECT_EQ(rx2.FindNextSyncMark(), 19);  // where the declared length points
}

TEST(EncapsulatedBinary, CypherData) {
    EncapsulatedBinary rx;
    Bytes f = Frame(3, 0x00);
    f[4] = 0x02;  // inner flags: cipher text
    Feed(rx, f);
    EXPECT_TRUE(rx.HasCypherData());
    unsigned char* p = nullptr;
    unsigned int n = 0;
    EXPECT_TRUE(rx.GetCypherDataPtr(p, n));
    EXPECT_EQ(p, rx.GetData() + 8);
    EXPECT_EQ(n, 11u);
    EncapsulatedBinary plain;
    Feed(plain, Frame(3, 0x00));
    EXPECT_FALSE(plain.HasCypherData());
    EXPECT_FALSE(plain.GetCypherDataPtr(p, n));
    // A declared length beyond what arrived is never handed out for in-place decryption.
    EncapsulatedBinary partial;
    Feed(partial, Bytes(f.begin(), f.begin() + 10));
    EXPECT_TRUE(partial.HasCypherData());
    EXPECT_FALSE(partial.GetCypherDataPtr(p, n));
}

TEST(EncapsulatedBinary, ExtractRefusesAnIncompleteBlock) {
    EncapsulatedBinary rx;
    Bytes f = Frame(30, 0x01);
    Feed(rx, Bytes(f.begin(), f.begin() + 20));
    Binary out;
    rx.ExtractBinary(out);
    EXPECT_TRUE(out.GetError());
    EXPECT_EQ(out.GetTotalSize(), 8u);
    EXPECT_EQ(rx.GetDataSize(), 20u);
}

// Dropping a block where it lies leaves the stream exactly as taking a copy of it does, the
// owed rest of a cut sync mark included; an incomplete block is refused and nothing consumed.
TEST(EncapsulatedBinary, DropFirstBinaryConsumesAsExtractDoes) {
    Bytes f1 = Frame(5, 0x01), f2 = Frame(7, 0x02);
    Bytes stream = f1;
    stream.insert(stream.end(), f2.begin(), f2.end());
    const size_t cut = f1.size() - 5;  // three bytes of the first mark in the first datagram
    EncapsulatedBinary extracting;
    EncapsulatedBinary dropping;
    for (EncapsulatedBinary* rx : {&extracting, &dropping}) {
        Feed(*rx, Bytes(stream.begin(), stream.begin() + cut));
        ASSERT_TRUE(rx->HasFullBinary(kMax));
    }
    Binary copy;
    extracting.ExtractBinary(copy);
    EXPECT_TRUE(dropping.DropFirstBinary());
    EXPECT_EQ(PayloadOf(dropping), PayloadOf(extracting));
    for (EncapsulatedBinary* rx : {&extracting, &dropping}) Feed(*rx, Bytes(stream.begin() + cut, stream.end()));
    EXPECT_EQ(Drain(dropping), Drain(extracting));

    EncapsulatedBinary partial;
    Bytes f = Frame(30, 0x01);
    Feed(partial, Bytes(f.begin(), f.begin() + 20));
    EXPECT_FALSE(partial.DropFirstBinary());
    EXPECT_EQ(partial.GetDataSize(), 20u);
}

TEST(EncapsulatedBinary, CopyKeepsResyncAssignmentDoesNot) {
    EncapsulatedBinary rx;
    Feed(rx, Bytes(40, 0xee));
    rx.HasFullBinary(kMax);
    ASSERT_TRUE(rx.IsResyncing());
    EncapsulatedBinary copy(rx);
    EXPECT_TRUE(copy.IsResyncing());
    EncapsulatedBinary assigned;
    assigned = rx;
    EXPECT_FALSE(assigned.IsResyncing());
    EXPECT_TRUE(assigned == rx);
}

}  // namespace
