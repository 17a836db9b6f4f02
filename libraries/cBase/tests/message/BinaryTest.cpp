// Byte layouts of Binary, checked against bytes written out by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "Binary.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the header along, for tests that also check length, flags and version; PayloadOf starts
// behind these 8 bytes.
Bytes BlockOf(const Binary& b) { return Bytes(b.GetData(), b.GetData() + b.GetTotalSize()); }
Bytes PayloadOf(const Binary& b) {
    return Bytes(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

TEST(Binary, NewBufferHeaderAndReadFailureIsSticky) {
    Binary b;
    EXPECT_EQ(b.GetTotalSize(), 8u);
    EXPECT_EQ(b.GetDataSize(), 0u);
    EXPECT_EQ(b.ReadAvail(), 0u);
    // The first allocation is far larger than the 8 bytes in use, so small writes need no growth.
    EXPECT_EQ(b.GetAllocatedSize(), 4096u);
    EXPECT_EQ(BlockOf(b), (Bytes{
        0x08, 0x00, 0x00, 0x00,  // total length 8
        0x00, 0x00,              // flags 0
        0x0b, 0x00,              // version 11
    }));
    unsigned char c;
    // Nothing lies behind the header, so the read throws and sets the error flag, which then
    // governs later reads too.
    EXPECT_THROW(b.ReadByte(c), Binary::Exception);
    EXPECT_TRUE(b.GetError());
    b.WriteByte(7);
    EXPECT_EQ(b.ReadAvail(), 1u);
    EXPECT_THROW(b.ReadByte(c), Binary::Exception);  // sticky: fails at once despite the data
    EXPECT_EQ(b.GetReadPos(), 8u);
    b.Clear();
    EXPECT_TRUE(b.GetError());  // Clear keeps the error flag
}

TEST(Binary, ExceptionText) {
    EXPECT_STREQ(Binary::Exception().what(), "Binary read exception");
}

// write is a plain function pointer, so the lambdas in the table cannot capture anything. What
// they need, such as an inner buffer, they create themselves.
struct WriteCase {
    const char* name;
    void (*write)(Binary&);
    Bytes payload;
};

TEST(Binary, WritersAppendLittleEndianBytes) {
    // Most multi-byte values have differing bytes, so a wrong order would show: 0x1234 must come
    // out as 34 12. Negative numbers appear in two's complement, -2 as fe ff.
    const WriteCase cases[] = {
        {"bool true", [](Binary& b) { b.WriteBool(true); }, {0x01}},
        {"bool false", [](Binary& b) { b.WriteBool(false); }, {0x00}},
        {"byte", [](Binary& b) { b.WriteByte(0xab); }, {0xab}},
        {"ushort 0x1234", [](Binary& b) { b.WriteUShort(0x1234); }, {0x34, 0x12}},
        {"short -2", [](Binary& b) { b.WriteShort(-2); }, {0xfe, 0xff}},
        {"ulong 1", [](Binary& b) { b.WriteULong(1); }, {0x01, 0x00, 0x00, 0x00}},
        {"ulong 0xdeadbeef", [](Binary& b) { b.WriteULong(0xdeadbeef); }, {0xef, 0xbe, 0xad, 0xde}},
        {"long -1", [](Binary& b) { b.WriteLong(-1); }, {0xff, 0xff, 0xff, 0xff}},
        {"ulonglong", [](Binary& b) { b.WriteULongLong(0x0102030405060708ULL); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"longlong -2", [](Binary& b) { b.WriteLongLong(-2); },
         {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"large integer", [](Binary& b) { _LARGE_INTEGER v; v.QuadPart = 0x1122334455667788LL; b.WriteLargeInteger(v); },
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"empty string", [](Binary& b) { b.WriteString(""); }, {0x00}},
        {"string ab", [](Binary& b) { b.WriteString("ab"); }, {0x61, 0x62, 0x00}},
        {"bytes, no prefix", [](Binary& b) { const unsigned char p[] = {9, 8, 7}; b.WriteBytes(p, 3); },
         {0x09, 0x08, 0x07}},
        {"char vector", [](Binary& b) { b.WriteBytes(std::vector<char>{'x', 'y'}); }, {0x78, 0x79}},
        {"nested empty buffer", [](Binary& b) { Binary inner; b.WriteBinary(inner); },
         {0x08, 0x00, 0x00, 0x00,                            // u32 length of the inner block
          0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00}},  // inner header (8, 0, 11)
        {"nested block with a byte", [](Binary& b) { Binary inner; inner.WriteByte(0x55); b.WriteBinary(inner); },
         {0x09, 0x00, 0x00, 0x00,                                  // length 9
          0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x55}},  // inner block
        {"pack appends the whole block", [](Binary& b) { Binary inner; inner.WriteUShort(0x0201); inner.Pack(b); },
         {0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Binary b;
        c.write(b);
        EXPECT_EQ(PayloadOf(b), c.payload);
        // The length in the header has to follow each write: header 8 plus payload, for example 8
        // + 12 = 20 for the nested empty buffer.
        EXPECT_EQ(b.GetTotalSize(), 8 + c.payload.size());
    }
}

TEST(Binary, ReadersGiveBackWhatWasWritten) {
    Binary b;
    b.WriteBool(true);
    b.WriteByte(0xfe);
    b.WriteUShort(0xbeef);
    b.WriteULong(0x01020304);
    b.WriteULongLong(0xfffffffffffffffeULL);
    b.WriteString("");
    b.WriteString("hello");
    const unsigned char raw[] = {1, 2, 3};
    b.WriteBytes(raw, 3);
    bool v1;
    unsigned char v2;
    unsigned short v3;
    unsigned int v4;
    unsigned long long v5;
    // "junk" shows that ReadString replaces the old content of its target, even when the string
    // read is empty.
    std::string s1 = "junk", s2;
    unsigned char r[3];
    // The block carries no type marks, so the reads have to follow the exact order and widths of
    // the writes.
    EXPECT_TRUE(b.ReadBool(v1));
    EXPECT_TRUE(b.ReadByte(v2));
    EXPECT_TRUE(b.ReadUShort(v3));
    EXPECT_TRUE(b.ReadULong(v4));
    EXPECT_TRUE(b.ReadULongLong(v5));
    EXPECT_TRUE(b.ReadString(s1));
    EXPECT_TRUE(b.ReadString(s2));
    // A read of zero bytes succeeds and does not move: the next call still gets 1, 2, 3.
    EXPECT_TRUE(b.ReadBytes(r, 0));
    EXPECT_TRUE(b.ReadBytes(r, 3));
    EXPECT_EQ(v1, true);
    EXPECT_EQ(v2, 0xfe);
    EXPECT_EQ(v3, 0xbeef);
    EXPECT_EQ(v4, 0x01020304u);
    EXPECT_EQ(v5, 0xfffffffffffffffeULL);
    EXPECT_EQ(s1, "");
    EXPECT_EQ(s2, "hello");
    EXPECT_EQ(Bytes(r, r + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(b.ReadAvail(), 0u);
}

TEST(Binary, AnyNonZeroByteReadsAsTrue) {
    Binary b;
    b.WriteByte(0x80);
    bool v = false;
    b.ReadBool(v);
    EXPECT_TRUE(v);
}

TEST(Binary, ShortReadThrowsWithoutMoving) {
    Binary b;
    // Two bytes are there and four are asked for. The read takes none of them, so the position
    // stays at 8.
    b.WriteUShort(1);
    unsigned int v;
    EXPECT_THROW(b.ReadULong(v), Binary::Exception);
    EXPECT_EQ(b.GetReadPos(), 8u);
    EXPECT_TRUE(b.GetError());
}

TEST(Binary, StringWithoutNulKeepsWhatWasReadAndThrows) {
    Binary b;
    const unsigned char p[] = {'a', 'b'};
    b.WriteBytes(p, 2);
    std::string s;
    EXPECT_THROW(b.ReadString(s), Binary::Exception);
    // The characters found before the end of the data are already in the target when the exception
    // comes, so its content is no proof of a complete string.
    EXPECT_EQ(s, "ab");
    EXPECT_TRUE(b.GetError());
}

TEST(Binary, StringWithNulInsideReadsBackInTwoParts) {
    Binary b;
    // The length 3 is needed, because a string made from the literal alone would end at the inner
    // zero. WriteString writes all three bytes and a terminator, while ReadString stops at the
    // first zero it meets.
    b.WriteString(std::string("a\0b", 3));
    EXPECT_EQ(PayloadOf(b), (Bytes{0x61, 0x00, 0x62, 0x00}));
    std::string s;
    b.ReadString(s);
    EXPECT_EQ(s, "a");
    b.ReadString(s);
    EXPECT_EQ(s, "b");
}

TEST(Binary, ReadBinaryTakesTheInnerHeaderFromVersion2) {
    Binary inner;
    inner.SetVersion(4);
    inner.SetCypherDataFlg(true);
    inner.WriteByte(0x77);
    Binary outer;
    outer.WriteBinary(inner);
    Binary out;
    out.WriteByte(1);  // replaced
    EXPECT_TRUE(outer.ReadBinary(out));
    // The whole inner block takes the place of out: its length, flag and version as well as its
    // payload.
    EXPECT_EQ(BlockOf(out), (Bytes{0x09, 0x00, 0x00, 0x00,  // length 9
                                   0x02, 0x00,              // cypher-data flag
                                   0x04, 0x00,              // version 4
                                   0x77}));
    EXPECT_EQ(out.GetReadPos(), 8u);
    EXPECT_EQ(outer.ReadAvail(), 0u);
}

TEST(Binary, ReadBinaryBelowVersion2AppendsToThePayload) {
    Binary outer;
    // The version of the outer buffer decides how the nested data is read, not that of the target.
    outer.SetVersion(1);
    // Below version 2 the nested length counts payload bytes alone. The target keeps its own
    // header, and its length becomes 8 + 3 = 11, or 0x0b.
    const unsigned char nested[] = {0x03, 0x00, 0x00, 0x00,  // n = 3
                                    0xaa, 0xbb, 0xcc};
    outer.WriteBytes(nested, sizeof nested);
    Binary out;
    outer.ReadBinary(out);
    EXPECT_EQ(BlockOf(out), (Bytes{0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00,  // out's own header
                                   0xaa, 0xbb, 0xcc}));
}

TEST(Binary, ReadBinaryRefusesShortOrMissingInnerBlocks) {
    {
        Binary outer;  // version 11: a nested block of 5 bytes cannot hold its header
        const unsigned char nested[] = {0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5};
        outer.WriteBytes(nested, sizeof nested);
        Binary out;
        EXPECT_THROW(outer.ReadBinary(out), Binary::Exception);
        EXPECT_EQ(out.GetTotalSize(), 8u);
    }
    {
        Binary outer;  // declares 100 bytes, holds 2
        // 0x64 is 100. The declared length is checked against the bytes at hand, and the failure
        // also marks the outer buffer.
        const unsigned char nested[] = {0x64, 0x00, 0x00, 0x00, 1, 2};
        outer.WriteBytes(nested, sizeof nested);
        Binary out;
        EXPECT_THROW(outer.ReadBinary(out), Binary::Exception);
        EXPECT_TRUE(outer.GetError());
    }
}

TEST(Binary, UnPackReproducesFlagsAndVersion) {
    const unsigned char wire[] = {0x0b, 0x00, 0x00, 0x00,  // length 11
                                  0x02, 0x00,              // flags: cipher text
                                  0x07, 0x00,              // version 7
                                  0xde, 0xad, 0xbe,        // payload
                                  0x99};                   // the next item, not read
    // The bytes become the payload of in, behind a header of its own, so the block to unpack
    // starts at the read position 8.
    Binary in(wire, sizeof wire);
    Binary b;
    EXPECT_FALSE(b.UnPack(in));
    EXPECT_EQ(BlockOf(b), Bytes(wire, wire + 11));
    EXPECT_TRUE(b.GetCypherDataFlg());
    EXPECT_EQ(b.GetVersion(), 7);
    EXPECT_EQ(b.GetReadPos(), 8u);
    // Exactly the 11 declared bytes were taken, so several blocks can be unpacked from one buffer
    // in turn.
    EXPECT_EQ(in.ReadAvail(), 1u);
}

TEST(Binary, UnPackOfLengthBelow8Fails) {
    // The length includes the 8-byte header, so 7 cannot be right.
    const unsigned char wire[] = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00};
    Binary in(wire, sizeof wire);
    Binary b;
    b.WriteULong(5);
    EXPECT_TRUE(b.UnPack(in));
    // A failed UnPack leaves an empty block; the number written before is gone.
    EXPECT_EQ(b.GetTotalSize(), 8u);
}

TEST(Binary, UnPackOfTruncatedBlockFails) {
    // The length claims 0x20 = 32 bytes, while 11 are present.
    const unsigned char wire[] = {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 1, 2, 3};
    Binary in(wire, sizeof wire);
    Binary b;
    EXPECT_TRUE(b.UnPack(in));
    EXPECT_EQ(b.GetTotalSize(), 8u);
}

TEST(Binary, UnPackTakesEveryBlockUpToTheMaximum) {
    // The growth target of length x 3/2 passes the maximum from 2796204 bytes on; such blocks
    // still fit and are taken.
    for (unsigned int length : {2796203u, 2796204u, 4194304u}) {
        SCOPED_TRACE(length);
        Binary src;
        // The length counts the header, so the payload is 8 bytes shorter. For 2796203 the growth
        // target is 4194304, just the maximum; for 2796204 it is 4194306, past it.
        std::vector<unsigned char> payload(length - 8, 0x5a);
        src.WriteBytes(payload.data(), static_cast<unsigned int>(payload.size()));
        ASSERT_FALSE(src.GetError());
        // The largest case needs 4194304 + 8 bytes here, more than the usual maximum, so this
        // buffer gets a higher one.
        Binary in(8UL * 1024 * 1024);  // room for the block behind its own header
        src.Pack(in);
        ASSERT_FALSE(in.GetError());
        Binary b;
        EXPECT_FALSE(b.UnPack(in));
        EXPECT_EQ(b.GetTotalSize(), length);
        // The growth target is cut to the maximum instead of letting the allocation pass it or
        // refusing the block.
        EXPECT_LE(b.GetAllocatedSize(), 4194304u);
    }
    // One byte more than the maximum is refused.
    Binary in;
    in.WriteULong(4194305);
    in.WriteUShort(0);
    in.WriteUShort(11);
    Binary b;
    EXPECT_TRUE(b.UnPack(in));
}

TEST(Binary, WriteBeyondMaximumSetsErrorAndWritesNothing) {
    Binary b(100UL);
    // A maximum below 4096 also limits the first allocation.
    EXPECT_EQ(b.GetAllocatedSize(), 100u);
    std::vector<unsigned char> big(93, 1);
    b.WriteBytes(big.data(), 92);  // 100 bytes: fits exactly
    EXPECT_FALSE(b.GetError());
    EXPECT_EQ(b.GetTotalSize(), 100u);
    // The limit is reached, so the write sets the error flag and leaves the length at 100; nothing
    // is stored in part.
    b.WriteByte(1);
    EXPECT_TRUE(b.GetError());
    EXPECT_EQ(b.GetTotalSize(), 100u);
}

TEST(Binary, ByteWritesGrowOneByteEarly) {
    Binary b;
    while (b.GetTotalSize() < 4095) b.WriteByte(1);
    // At a total of 4095 one byte is still free, and the block has not grown.
    EXPECT_EQ(b.GetAllocatedSize(), 4096u);
    b.WriteByte(1);  // total 4095: 4095 + 1 >= 4096
    // The block grows to one and a half times the needed size: 4096 * 3 / 2 = 6144.
    EXPECT_EQ(b.GetAllocatedSize(), 6144u);
    EXPECT_EQ(b.GetTotalSize(), 4096u);
}

TEST(Binary, ConsumeBytes) {
    Binary b;
    b.SetCypherDataFlg(true);
    const unsigned char p[] = {1, 2, 3, 4, 5};
    b.WriteBytes(p, 5);
    unsigned char c;
    b.ReadByte(c);
    b.ReadByte(c);
    b.ReadByte(c);  // read position 11
    // Two bytes go from the front of the payload and the rest moves down. The read position moves
    // with it, from 11 to 9, so it still points at the byte 4.
    b.ConsumeBytes(2);
    EXPECT_EQ(BlockOf(b), (Bytes{0x0b, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0b, 0x00, 3, 4, 5}));
    EXPECT_EQ(b.GetReadPos(), 9u);
    // The payload now ends at index 10. Indexes 11 and 12 held data before the move and must not
    // keep it.
    EXPECT_EQ(b.GetData()[11], 0);  // freed tail zeroed
    b.ConsumeBytes(2);               // read position below n + 8: back to 8
    EXPECT_EQ(b.GetReadPos(), 8u);
    EXPECT_EQ(PayloadOf(b), (Bytes{5}));
    EXPECT_EQ(b.GetVersion(), 11);  // below the payload size: header kept
    // Taking the whole payload is a case of its own: flags and version are zeroed as well, and
    // only the length 8 remains.
    b.ConsumeBytes(b.GetDataSize());
    EXPECT_EQ(BlockOf(b), (Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));  // flags, version 0
}

// Emptying a block leaves every byte of it zero, however it was written: the bytes past what
// the block holds now are not zeroed again, so each way of writing them must be remembered.
TEST(Binary, EmptyingLeavesTheWholeBlockZero) {
    const auto allZero = [](const Binary& b, unsigned int from) {
        // Runs to the allocated size, not to the current length, because leftovers would lie
        // behind the data. The start is chosen by the caller to skip header bytes that may differ
        // from zero.
        for (unsigned int i = from; i < b.GetAllocatedSize(); ++i)
            if (b.GetData()[i] != 0) return false;
        return true;
    };
    // 20000 bytes force the block to grow beyond its first 4096, and 0xa5 makes a byte that was
    // not zeroed visible.
    const std::vector<unsigned char> big(20000, 0xa5);
    const unsigned char small[] = {1, 2, 3};
    struct Case {
        const char* name;
        void (*fill)(Binary&, const std::vector<unsigned char>&, const unsigned char*);
    };
    const Case cases[] = {
        {"grown, emptied, then a small write",
         [](Binary& b, const std::vector<unsigned char>& bg, const unsigned char* sm) {
             b.WriteBytes(bg.data(), static_cast<unsigned int>(bg.size()), false);
             // The block is zeroed here, and the small write that follows fills just 3 bytes. The
             // final emptying must be right with that short record of written bytes.
             b.ConsumeBytes(b.GetDataSize());
             b.WriteBytes(sm, 3, false);
         }},
        {"front consumed, the rest moved down",
         [](Binary& b, const std::vector<unsigned char>& bg, const unsigned char*) {
             b.WriteBytes(bg.data(), static_cast<unsigned int>(bg.size()), false);
             // 1000 bytes remain and move to the front; the places they came from must be zeroed
             // too.
             b.ConsumeBytes(19000);
         }},
        {"reserved and written, a little of it used",
         [](Binary& b, const std::vector<unsigned char>& bg, const unsigned char*) {
             unsigned char* p = b.ReserveDataPtr(static_cast<unsigned int>(bg.size()));
             // These bytes are written through the raw pointer, where Binary cannot see them.
             // DataUsed(10) names just ten, so the whole reserved range has to count as written.
             std::memcpy(p, bg.data(), bg.size());
             b.DataUsed(10);
         }},
        {"length lowered after a write",
         [](Binary& b, const std::vector<unsigned char>& bg, const unsigned char*) {
             b.WriteBytes(bg.data(), static_cast<unsigned int>(bg.size()), false);
             // The length drops to 8 + 10, yet 19990 bytes of old data still lie behind it.
             b.DecWritePos(19990);
         }},
        {"assigned from a larger block that held more",
         [](Binary& b, const std::vector<unsigned char>& bg, const unsigned char* sm) {
             Binary other;
             other.WriteBytes(bg.data(), static_cast<unsigned int>(bg.size()), false);
             other.DecWritePos(19000);
             // The source has a length of 1008 but held 20008 bytes before, so what lies behind
             // its length must not reach the target unnoticed.
             b = other;
             b.ConsumeBytes(b.GetDataSize());
             b.WriteBytes(sm, 3, false);
         }},
        {"whole block put over it",
         [](Binary& b, const std::vector<unsigned char>& bg, const unsigned char*) {
             Binary other;
             other.WriteBytes(bg.data(), static_cast<unsigned int>(bg.size()), false);
             b.PutSizeAndData(other.GetData(), other.GetTotalSize());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two buffers get the same filling because the two ways of emptying end differently:
        // ConsumeBytes zeroes flags and version, so the check starts at 4, while Clear keeps the
        // header and the check starts at 8.
        Binary consumed;
        c.fill(consumed, big, small);
        consumed.ConsumeBytes(consumed.GetDataSize());
        EXPECT_TRUE(allZero(consumed, 4));  // past its length (8): flags, version and all
        EXPECT_EQ(consumed.GetTotalSize(), Binary::kHeaderSize);
        Binary cleared;
        c.fill(cleared, big, small);
        cleared.Clear();
        EXPECT_TRUE(allZero(cleared, Binary::kHeaderSize));
        EXPECT_EQ(cleared.GetTotalSize(), Binary::kHeaderSize);
    }
}

TEST(Binary, ConsumeToReadPos) {
    Binary b;
    b.WriteULong(7);
    b.WriteByte(9);
    unsigned int v;
    b.ReadULong(v);
    // Drops the four bytes already read, as ConsumeBytes(4) would with the read position at 12,
    // and brings the position back to 8.
    b.ConsumeToReadPos();
    EXPECT_EQ(PayloadOf(b), (Bytes{9}));
    EXPECT_EQ(b.GetReadPos(), 8u);
}

TEST(Binary, ReserveAndDataUsed) {
    Binary b;
    // 8 + 5000 bytes do not fit into the first 4096, so the block grows to 5008 * 3 / 2 = 7512.
    // The reservation alone does not change the length.
    unsigned char* p = b.ReserveDataPtr(5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.GetAllocatedSize(), (8u + 5000u) * 3 / 2);
    std::memset(p, 0x11, 3);
    // Makes the first three bytes written through the pointer part of the payload, which brings
    // the total to 11.
    b.DataUsed(3);
    EXPECT_EQ(PayloadOf(b), (Bytes{0x11, 0x11, 0x11}));
    b.DataUsed(b.GetAllocatedSize());  // beyond the block: refused
    EXPECT_TRUE(b.GetError());
    EXPECT_EQ(b.GetTotalSize(), 11u);
    Binary small(64UL);
    // 8 + 100 bytes exceed the maximum of 64. The caller gets null and must test for it before
    // writing.
    EXPECT_EQ(small.ReserveDataPtr(100), nullptr);
    EXPECT_TRUE(small.GetError());
}

TEST(Binary, IncWritePosCannotPassTheBlock) {
    Binary b;
    b.IncWritePos(4088);  // exactly the block
    EXPECT_EQ(b.GetTotalSize(), 4096u);
    EXPECT_FALSE(b.GetError());
    // Moving the write position does not enlarge the block. One byte past the allocation is
    // refused and the length stays as it was.
    b.IncWritePos(1);
    EXPECT_TRUE(b.GetError());
    EXPECT_EQ(b.GetTotalSize(), 4096u);
    Binary c;
    c.DecWritePos(1);  // would cut into the header
    EXPECT_EQ(c.GetTotalSize(), 8u);
    EXPECT_TRUE(c.GetError());
}

TEST(Binary, PackedBinarySize) {
    Binary b;
    b.WriteULong(0x1234);
    // The value is the first payload word, the length of a nested block. It is reported once the
    // buffer can hold its own header and an inner one, 8 + 8 = 16 bytes; before that the answer is
    // 0.
    EXPECT_EQ(b.GetPackedBinarySize(), 0u);  // total 12 < 16
    b.WriteULong(0);
    EXPECT_EQ(b.GetPackedBinarySize(), 0x1234u);
}

TEST(Binary, CopyAndAssignment) {
    Binary a;
    a.SetVersion(3);
    a.WriteString("abc");
    unsigned char c;
    // Moves the read position to 9, to show that a copy takes the position over along with the
    // bytes.
    a.ReadByte(c);
    Binary b(a);
    EXPECT_TRUE(b == a);
    EXPECT_EQ(b.GetReadPos(), 9u);
    EXPECT_EQ(b.GetVersion(), 3);
    Binary d;
    d.WriteULong(1);
    EXPECT_FALSE(d == a);
    d = a;
    EXPECT_TRUE(d == a);
    // A target whose error flag is set takes nothing.
    Binary e;
    // Reading from the empty buffer serves to set the error flag, which then makes the assignment
    // below leave e empty.
    EXPECT_THROW(e.ReadByte(c), Binary::Exception);
    e = a;
    EXPECT_EQ(e.GetTotalSize(), 8u);
}

TEST(Binary, CopyConstructorsOfBytes) {
    const unsigned char p[] = {1, 2, 3};
    Binary b(p, 3);
    EXPECT_EQ(BlockOf(b), (Bytes{0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 1, 2, 3}));
    EXPECT_EQ(b.GetAllocatedSize(), 4096u);
    std::vector<unsigned char> big(3000, 7);
    Binary c(big);
    // This is (3000 + 8) * 3 / 2 = 4512, the usual growth rule with the header counted in. Three
    // bytes, in contrast, stay within the first 4096.
    EXPECT_EQ(c.GetAllocatedSize(), (3u * 3000 + 24) / 2);
    EXPECT_EQ(c.GetDataSize(), 3000u);
}

TEST(Binary, PutSizeAndData) {
    const unsigned char block[] = {0x0a, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0xaa, 0xbb};
    Binary b;
    // The bytes are a complete block, so length, flag and version come from them and not from the
    // buffer. The length word 0x0a agrees with the 10 bytes given.
    b.PutSizeAndData(block, sizeof block);
    EXPECT_EQ(BlockOf(b), Bytes(block, block + sizeof block));
    EXPECT_EQ(b.GetReadPos(), 8u);
    // Four bytes cannot hold a header. The old content is dropped as well, so the buffer ends up
    // empty with its error flag set.
    b.PutSizeAndData(block, 4);  // not a block
    EXPECT_TRUE(b.GetError());
    EXPECT_EQ(b.GetTotalSize(), 8u);
}

TEST(Binary, WrapsAReceivedBlockInPlace) {
    unsigned char packet[32] = {0x0c, 0x00, 0x00, 0x00,  // length 12
                                0x00, 0x00, 0x0b, 0x00,  // flags, version 11
                                0x04, 0x03, 0x02, 0x01};
    // The braces matter: with round brackets this line would declare a function named b with a
    // parameter packet.
    Binary b{std::span<unsigned char>(packet)};
    EXPECT_TRUE(b.IsExternal());
    EXPECT_EQ(b.GetData(), packet);
    // The allocated size is the 12 bytes of the block, not the 32 of the array, so a write cannot
    // spill into what follows in the packet.
    EXPECT_EQ(b.GetAllocatedSize(), 12u);
    unsigned int v;
    b.ReadULong(v);
    EXPECT_EQ(v, 0x01020304u);
    b.WriteByte(1);  // grows into an owned block, the packet stays as it was
    EXPECT_FALSE(b.IsExternal());
    // The appended 1 would have landed on this byte if the buffer had gone on writing in place.
    EXPECT_EQ(packet[12], 0);
    EXPECT_EQ(b.GetTotalSize(), 13u);
}

TEST(Binary, WrapRefusesLengthsTheReceivedBytesDoNotHold) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"length beyond the received bytes", {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 1, 2}},
        {"length below the header", {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00}},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x0b, 0x00}},
        {"fewer bytes than a header", {0x08, 0x00, 0x00}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const and the span needs writable bytes, so each case works on a copy.
        Bytes packet = c.packet;
        Binary b{std::span<unsigned char>(packet)};
        EXPECT_TRUE(b.GetError());
        // A refused packet is not referred to at all; the buffer has an empty block of its own
        // with the error flag set.
        EXPECT_FALSE(b.IsExternal());
        EXPECT_EQ(b.ReadAvail(), 0u);
        unsigned char x;
        EXPECT_THROW(b.ReadByte(x), Binary::Exception);
        Binary out;
        // The error carries on: unpacking from the refused buffer reports failure instead of
        // giving an empty block.
        EXPECT_TRUE(out.UnPack(b));
    }
}

// ---- text forms ----

TEST(BinaryText, HexTextOfNewBufferAndBack) {
    Binary b;
    std::ostringstream os;
    os << b;
    // The length is printed as a number, highest digit first, but flags and version appear as
    // their stored bytes: version 11 reads 0b00.
    EXPECT_EQ(os.str(), "0000000800000b00");
    std::istringstream is(os.str());
    Binary c;
    c.WriteULong(99);
    is >> c;
    EXPECT_TRUE(is);
    EXPECT_TRUE(c == b);
}

TEST(BinaryText, HexTextOfPayload) {
    Binary b;
    b.SetCypherDataFlg(true);
    b.WriteUShort(0xa1b2);
    std::ostringstream os;
    os << b;
    // Length 10, flag 2, version 11, then the payload bytes in stored order, which for 0xa1b2 is
    // b2 a1.
    EXPECT_EQ(os.str(), "0000000a" "0200" "0b00" "b2a1");
    std::istringstream is(os.str());
    Binary c;
    is >> c;
    EXPECT_TRUE(c == b);
    EXPECT_EQ(c.GetReadPos(), 8u);
}

TEST(BinaryText, HexTextRefusesBadInputAndLeavesTheBuffer) {
    const char* bad[] = {
        "00000004",                  // length below 8
        "0000000a00000b00b2",        // ends inside the payload
        "0000000a00000b00b2zz",      // not hex
        "000000",                    // ends inside the length
        "0000000800000b",            // ends inside the header
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Binary c;
        // This byte shows that refused text leaves the buffer as it was; the stream's fail state
        // alone reports the trouble.
        c.WriteByte(0x42);
        std::istringstream is(text);
        is >> c;
        EXPECT_FALSE(is);
        EXPECT_EQ(PayloadOf(c), (Bytes{0x42}));
        EXPECT_FALSE(c.GetError());
    }
    Binary c;
    // A length beyond the maximum is handled differently from the texts above: the buffer is
    // emptied and its error flag set, in addition to the failed stream.
    std::istringstream is("7fffffff00000b00");  // beyond the maximum
    is >> c;
    EXPECT_FALSE(is);
    EXPECT_TRUE(c.GetError());
    EXPECT_EQ(c.GetTotalSize(), 8u);
}

TEST(BinaryText, Base64FollowsRfc4648) {
    // RFC 4648 section 10 test vectors.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        Binary b;
        b.WriteBytes(reinterpret_cast<const unsigned char*>(plain), static_cast<unsigned int>(strlen(plain)));
        // The first argument includes the block header in the text, the second asks for line
        // breaks.
        EXPECT_EQ(b.GetBase64(false, false), encoded);
        Binary c;
        EXPECT_TRUE(c.PutBase64(encoded));
        EXPECT_EQ(PayloadOf(c), Bytes(plain, plain + strlen(plain)));
    }
    Binary h;
    EXPECT_EQ(h.GetBase64(true, false), "CAAAAAAACwA=");  // 08 00 00 00 00 00 0b 00
}

TEST(BinaryText, Base64LineBreaks) {
    Binary b;
    // 48 bytes make 48 / 3 * 4 = 64 characters, exactly one line, and no break follows it. The
    // 49th byte starts a second line, so breaks stand between lines and not at the end.
    std::vector<unsigned char> p(48, 0);
    b.WriteBytes(p.data(), 48);
    std::string one = b.GetBase64(false, true);
    EXPECT_EQ(one, std::string(64, 'A'));
    b.WriteByte(0);
    std::string two = b.GetBase64(false, true);
    EXPECT_EQ(two, std::string(64, 'A') + "\nAA==");
}

TEST(BinaryText, PutBase64Refusals) {
    Binary b;
    EXPECT_TRUE(b.PutBase64("AQI="));  // two bytes
    EXPECT_EQ(PayloadOf(b), (Bytes{1, 2}));
    // Line ends inside the text are skipped. The result also replaces the two bytes decoded before
    // instead of following them.
    EXPECT_TRUE(b.PutBase64("AQID\r\nBA=="));
    EXPECT_EQ(PayloadOf(b), (Bytes{1, 2, 3, 4}));
    // The first group AQID is decoded before the asterisk stops the work. A false result therefore
    // leaves a partial payload behind, not the old one.
    EXPECT_FALSE(b.PutBase64("AQID*A=="));
    EXPECT_EQ(PayloadOf(b), (Bytes{1, 2, 3}));  // decoded before the bad character
}

TEST(BinaryText, CsvTokensAndParsing) {
    // A buffer made with true records a text token for each write beside the bytes; passing false
    // to a single write leaves that one out.
    Binary b(true);
    b.WriteBool(true);
    b.WriteByte(7);
    b.WriteUShort(300);
    b.WriteShort(-3);
    b.WriteULong(70000);
    b.WriteLong(-5);
    _LARGE_INTEGER li;
    li.QuadPart = -9;
    b.WriteLargeInteger(li);
    b.WriteString("a\"b\n");
    b.WriteByte(1, false);  // no token
    // The prefix names the width and sign, such as us for an unsigned short and l for a signed
    // long, so the text can be turned back into the same bytes. Strings are quoted, with quotes
    // and line ends escaped.
    const std::list<std::string> expected = {"t", "b7", "us300", "s-3", "ul70000", "l-5", "I-9", "\"a\\\"b\\n\""};
    EXPECT_EQ(b.GetCsvTokens(), expected);

    // The empty token after b7 and the unknown zz at the end add no bytes, and the tokens around
    // them are still read.
    Binary c("t,b7,,us300,s-3,ul70000,l-5,I-9,\"a\\\"b\\n\",zz");
    EXPECT_EQ(PayloadOf(c), (Bytes{
        0x01,                                            // t
        0x07,                                            // b7
        0x2c, 0x01,                                      // us300
        0xfd, 0xff,                                      // s-3
        0x70, 0x11, 0x01, 0x00,                          // ul70000
        0xfb, 0xff, 0xff, 0xff,                          // l-5
        0xf7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // I-9
        'a', '"', 'b', '\n', 0x00,                       // the string
    }));
    // Parsing fills the payload without turning on the recording of tokens.
    EXPECT_TRUE(c.GetCsvTokens().empty());
    EXPECT_EQ(c.GetReadPos(), 8u);
}

}  // namespace
