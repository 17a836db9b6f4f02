// Every reader of outside bytes meets random, truncated and damaged input and fails cleanly:
// no read outside the buffers (the sanitizer build checks), no crash, no exception other than
// the documented ones, and the buffers keep their invariants.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "BaseMessage.h"
#include "EncapsulatedBinary.h"
#include "MessageTestSupport.h"
#include "NamePairMsg.h"
#include "StringMessage.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Used by the loops that build one input per round. FramingOfRandomChunks has its own smaller
// counts because each of its rounds feeds up to 40 chunks.
constexpr int kRounds = 4000;

// GoogleTest builds a new fixture object for each test, so each test starts with mRng at the same
// seed. A failing round therefore comes back on the next run, whichever other tests were selected.
class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        msgtest::StaticSetUp();
        // The logger outlives the fixture, so the level must be read before it is changed;
        // TearDown puts it back for the tests that follow.
        mLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::NONE, false);  // thousands of underrun reports are expected
    }
    void TearDown() override { logger.SetLogLevel(mLevel, false); }

    Bytes RandomBytes(size_t n) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<unsigned char>(mRng());
        return b;
    }
    // Returns a value from 0 to n - 1. The check for zero avoids a division by zero in the modulo.
    size_t Below(size_t n) { return n == 0 ? 0 : mRng() % n; }

    // A plausible block: a header whose length is right or a little off, then random payload,
    // cut at a random place.
    Bytes RandomBlock() {
        // The payload has 0 to 63 bytes, so b holds at least 8 bytes here and the four length
        // bytes below can be written without a size check.
        size_t payload = Below(64);
        Bytes b = RandomBytes(8 + payload);
        unsigned int length = static_cast<unsigned int>(8 + payload);
        // The length field is exact, up to 15 too large, a small number from 0 to 11 that may be
        // less than the header itself, or any 32-bit value.
        switch (Below(4)) {
            case 0: break;
            case 1: length += static_cast<unsigned int>(Below(16)); break;
            case 2: length = static_cast<unsigned int>(Below(12)); break;
            default: length = static_cast<unsigned int>(mRng()); break;
        }
        // The length goes in with its low byte first: 40 becomes 28 00 00 00. The other four
        // header bytes stay random.
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(length >> (8 * i));
        // The cut comes after the length is written, so even an exact length may now promise more
        // than is there. The + 1 lets the whole block survive; a result of 0 gives an empty input.
        b.resize(Below(b.size() + 1));
        return b;
    }

    // The sizes must keep the order 8 <= total <= allocated <= maximum. A failed ASSERT here
    // leaves only this helper, so the calling test runs on. The upper limit of the read position
    // is not covered; ReadersOfRandomPayloads tests it separately.
    static void CheckInvariants(const Binary& b) {
        ASSERT_GE(b.GetTotalSize(), 8u);
        ASSERT_LE(b.GetTotalSize(), b.GetAllocatedSize());
        ASSERT_LE(b.GetAllocatedSize(), b.GetMaximumBinarySize());
        ASSERT_GE(b.GetReadPos(), 8u);
    }

    std::mt19937 mRng{20261214};
    Log::LOG_LEVEL mLevel = Log::INFO;
};

TEST_F(HostileInput, UnPackOfWrappedPackets) {
    for (int i = 0; i < kRounds; ++i) {
        Bytes packet = RandomBlock();
        Binary in{std::span<unsigned char>(packet)};
        CheckInvariants(in);
        Binary out;
        bool failed = out.UnPack(in);
        CheckInvariants(out);
        if (!failed) {
            // UnPack returns true on failure. When it succeeds, the block may not claim more bytes
            // than the packet delivered, which catches a length field that was believed without a
            // check.
            EXPECT_LE(out.GetTotalSize(), packet.size());
        }
    }
}

// Here the random block becomes the payload of another Binary, so UnPack reads a block nested in a
// block.
TEST_F(HostileInput, UnPackOfCopiedBytes) {
    for (int i = 0; i < kRounds; ++i) {
        Bytes bytes = RandomBlock();
        Binary in(bytes.data(), static_cast<unsigned int>(bytes.size()));
        Binary out;
        bool failed = out.UnPack(in);
        CheckInvariants(out);
        if (!failed) {
            // GetData starts at the header, so header and payload are both compared with the front
            // of the input. Bytes after the stated length are not part of the result.
            EXPECT_EQ(Bytes(out.GetData(), out.GetData() + out.GetTotalSize()),
                      Bytes(bytes.begin(), bytes.begin() + out.GetTotalSize()));
        }
    }
}

TEST_F(HostileInput, ReadersOfRandomPayloads) {
    for (int i = 0; i < kRounds; ++i) {
        Bytes bytes = RandomBytes(Below(40));
        Binary b(bytes.data(), static_cast<unsigned int>(bytes.size()));
        // About half of the rounds set a version from 0 to 2 and the rest keep the one the
        // constructor gave, so version-dependent reads get both.
        if (Below(2)) b.SetVersion(static_cast<unsigned short>(Below(3)));
        try {
            for (int k = 0; k < 8; ++k) {
                switch (Below(7)) {
                    case 0: { unsigned char v; b.ReadByte(v); break; }
                    case 1: { unsigned short v; b.ReadUShort(v); break; }
                    case 2: { unsigned int v; b.ReadULong(v); break; }
                    case 3: { unsigned long long v; b.ReadULongLong(v); break; }
                    case 4: { std::string s; b.ReadString(s); break; }
                    case 5: { Binary out; b.ReadBinary(out); CheckInvariants(out); break; }
                    // The length is 0 to 16, so the request never exceeds buf and also covers a
                    // read of nothing.
                    default: { unsigned char buf[16]; b.ReadBytes(buf, static_cast<unsigned int>(Below(17))); break; }
                }
            }
        } catch (const Binary::Exception&) {
            // The try block surrounds the whole loop, so the first exception ends the reads of
            // this round. The error flag must be set by then.
            EXPECT_TRUE(b.GetError());
        }
        CheckInvariants(b);
        // A read that failed must not have moved the position past the end either.
        EXPECT_LE(b.GetReadPos(), b.GetTotalSize());
    }
}

TEST_F(HostileInput, FactoryOfRandomAndTruncatedMessages) {
    // Registered types first, so that the class decoders run, then anything.
    const unsigned short types[] = {mtype::NullMsg, mtype::EchoRequest, mtype::EchoReply,
                                    mtype::Disconnect, mtype::DisconnectTcp, mtype::NamePairMsg,
                                    mtype::StringMessage, mtype::KeepAlive, mtype::KeepAliveAck};
    // Counts the messages that were really built. Without the check after the loop, a factory that
    // refused everything would pass.
    int made = 0;
    for (int i = 0; i < kRounds; ++i) {
        Bytes payload = RandomBytes(Below(24));
        if (payload.size() >= 2 && Below(4) != 0) {
            unsigned short t = types[Below(std::size(types))];
            // The type takes the first two payload bytes, low byte first. About a quarter of the
            // payloads with two or more bytes keep a random type instead.
            payload[0] = static_cast<unsigned char>(t);
            payload[1] = static_cast<unsigned char>(t >> 8);
        }
        Binary b(payload.data(), static_cast<unsigned int>(payload.size()));
        BaseMessage* m = BaseMessage::CreateAndUnPack(b);
        if (m) {
            ++made;
            Binary again;
            m->Pack(again);  // what was read packs again without harm
            CheckInvariants(again);
            delete m;
        }
    }
    EXPECT_GT(made, 0);
    // Every cut of a valid message either fails or reads back a prefix.
    NamePairMsg pair;
    pair.mSender = "sender@example";
    pair.mRecipient = "recipient@example";
    Binary full;
    pair.Pack(full);
    // The cut counts payload bytes and stops one short of the full message. The 8 header bytes are
    // skipped because the constructor takes a payload only.
    for (unsigned int cut = 0; cut < full.GetDataSize(); ++cut) {
        Binary b(full.GetData() + 8, cut);
        BaseMessage* m = BaseMessage::CreateAndUnPack(b);
        // For this message null is demanded at each cut, and the delete below does nothing on
        // null.
        EXPECT_EQ(m, nullptr) << cut;
        delete m;
    }
}

TEST_F(HostileInput, FramingOfRandomChunks) {
    for (int round = 0; round < 200; ++round) {
        EncapsulatedBinary rx;
        for (int i = 0; i < 40; ++i) {
            Bytes chunk;
            switch (Below(4)) {
                case 0: chunk = RandomBytes(Below(300)); break;
                case 1: {  // a real frame, maybe cut
                    Binary block;
                    // At least one payload byte, which matches the lower limit of 9 bytes checked
                    // after extraction.
                    Bytes p = RandomBytes(1 + Below(200));
                    block.WriteBytes(p.data(), static_cast<unsigned int>(p.size()));
                    EncapsulatedBinary frame(block);
                    // Only what follows the 8-byte header of the Binary goes onto the stream. The
                    // cut may leave a frame that swallows part of the next chunk.
                    chunk.assign(frame.GetData() + 8, frame.GetData() + frame.GetTotalSize());
                    chunk.resize(Below(chunk.size() + 1));
                    break;
                }
                case 2:
                    chunk.assign(EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
                    break;
                default: chunk = RandomBlock(); break;
            }
            rx.WriteBytes(chunk.data(), static_cast<unsigned int>(chunk.size()), false);
            // The limit is drawn again for each chunk, so bytes left over from one limit may be
            // judged under the other.
            unsigned long maximum = Below(2) ? 2500 : 1500;
            // One chunk can complete more than one frame, so frames are taken out until none is
            // whole.
            while (rx.GetDataSize() > 0 && rx.HasFullBinary(maximum)) {
                Binary out;
                rx.ExtractBinary(out);
                ASSERT_FALSE(out.GetError());
                CheckInvariants(out);
                EXPECT_LE(out.GetTotalSize(), maximum);
                // Nine is the 8-byte header plus one payload byte: a frame without payload must
                // not come out.
                EXPECT_GE(out.GetTotalSize(), 9u);
                unsigned char* p = nullptr;
                unsigned int n = 0;
                rx.GetCypherDataPtr(p, n);
            }
            CheckInvariants(rx);
            if (rx.GetTotalSize() > 100000) break;  // a sender of pure garbage: the socket resets
        }
    }
}

TEST_F(HostileInput, TextForms) {
    // The x and z are no hex digits and make some texts malformed. The index below uses sizeof hex
    // - 1 to leave out the closing NUL.
    const char hex[] = "0123456789abcdefxz";
    for (int i = 0; i < kRounds; ++i) {
        std::string text;
        if (Below(2)) text = "000000";
        text += Below(2) ? "0c" : "";
        size_t n = Below(40);
        for (size_t k = 0; k < n; ++k) text += hex[Below(sizeof hex - 1)];
        Binary b;
        std::istringstream is(text);
        is >> b;
        CheckInvariants(b);
        Binary c;
        std::string b64;
        // Codes 32 to 126 are the printable ASCII characters, so the text also holds characters
        // outside the Base64 alphabet.
        for (size_t k = Below(30); k > 0; --k) b64 += static_cast<char>(32 + Below(95));
        c.PutBase64(b64);
        CheckInvariants(c);
        Binary d(b64);  // CSV form
        CheckInvariants(d);
    }
}

}  // namespace
