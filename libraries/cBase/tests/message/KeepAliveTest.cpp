// KeepAlive and KeepAliveAck: packed forms, the older layouts and truncated input.

#include <gtest/gtest.h>

#include <vector>

#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "MessageTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using msgtest::LogCapture;

// GetData points at the header, so the payload starts kHeaderSize bytes on and ends at the total
// size.
Bytes PayloadOf(const Binary& b) {
    return Bytes(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// The counterpart of PayloadOf: the bytes given become the payload, and the constructor supplies
// the header. For a message they begin with two bytes of type and two of version.
Binary BlockWithPayload(const Bytes& payload) {
    return Binary(payload.data(), static_cast<unsigned int>(payload.size()));
}

TEST(KeepAlive, PackedForm) {
    KeepAlive k(0);
    // The constructor stamps the current time, so both parts are overwritten to get bytes that can
    // be compared.
    k.mSendTime.mSeconds = 1700000000;   // 0x6553f100
    k.mSendTime.mMicroseconds = 123456;  // 0x0001e240
    Binary b;
    k.Pack(b);
    EXPECT_EQ(PayloadOf(b), (Bytes{
        0x25, 0x00, 0x01, 0x0b,                          // type 37, version 1.11
        0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  // seconds, signed 64-bit
        0x40, 0xe2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds, signed 64-bit
        0x00, 0x00, 0x00, 0x00,                          // value 0
    }));
    KeepAlive probe(0xdeadbeef);
    Binary c;
    probe.Pack(c);
    // 4 bytes of type and version, 8 of seconds, 8 of microseconds and 4 of value make 24. The
    // value starts at payload offset 20, which is offset 28 once the 8-byte header is counted.
    EXPECT_EQ(c.GetDataSize(), 24u);
    EXPECT_EQ(Bytes(c.GetData() + 28, c.GetData() + 32), (Bytes{0xef, 0xbe, 0xad, 0xde}));
}

TEST(KeepAlive, SendTimeIsNow) {
    KeepAlive k(0);
    // Five seconds leave room for a slow machine; the lower limit catches a stamp in the future.
    EXPECT_LE(k.mSendTime.GetElapsedSeconds(), 5);
    EXPECT_GE(k.mSendTime.GetElapsedSeconds(), 0);
}

TEST(KeepAlive, RoundTripThroughTheFactory) {
    msgtest::StaticSetUp();
    KeepAlive k(77);
    // A negative time shows that the sign survives packing and reading.
    k.mSendTime.mSeconds = -5;
    k.mSendTime.mMicroseconds = 9;
    Binary b;
    k.Pack(b);
    BaseMessage* m = BaseMessage::CreateAndUnPack(b);
    ASSERT_NE(m, nullptr);
    // The factory returns a BaseMessage pointer that the caller must delete. The cast proves that
    // it chose the class from the type in the payload.
    auto* r = dynamic_cast<KeepAlive*>(m);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mValue, 77u);
    EXPECT_EQ(r->mSendTime.mSeconds, -5);
    EXPECT_EQ(r->mSendTime.mMicroseconds, 9);
    delete m;
}

// Version 1.4 has a 32-bit time and ends after it, so 12 payload bytes are a complete message and
// a missing value is no error.
TEST(KeepAlive, OlderSenderWithoutValue) {
    Binary b = BlockWithPayload({
        0x25, 0x00, 0x01, 0x04,  // KeepAlive, version 1.4
        0x10, 0x00, 0x00, 0x00,  // seconds, signed 32-bit: 16
        0x20, 0x00, 0x00, 0x00,  // microseconds, signed 32-bit: 32
    });
    KeepAlive k(0);
    EXPECT_FALSE(k.UnPack(b));
    EXPECT_EQ(k.mSendTime.mSeconds, 16);
    EXPECT_EQ(k.mSendTime.mMicroseconds, 32);
    EXPECT_EQ(k.mValue, 0u);
    // The peer version is the minor number, the last of the first four bytes.
    EXPECT_EQ(k.GetPeerVersion(), 4);
}

// This layout lies between the other two: the time is still 32 bits wide, but a value follows it
// at payload offset 12.
TEST(KeepAlive, Version7TimeThenValue) {
    Binary b = BlockWithPayload({
        0x25, 0x00, 0x01, 0x07,  // version 1.7: 32-bit time, with value
        0x01, 0x00, 0x00, 0x00,  // seconds 1
        0x02, 0x00, 0x00, 0x00,  // microseconds 2
        0x2a, 0x00, 0x00, 0x00,  // value 42
    });
    KeepAlive k(0);
    EXPECT_FALSE(k.UnPack(b));
    EXPECT_EQ(k.mValue, 42u);
}

TEST(KeepAlive, MissingValueFails) {
    Bytes payload = {0x25, 0x00, 0x01, 0x0b};  // version 1.11 with only the 16 bytes of time
    // 4 + 16 = 20 bytes, four short of the 24 that version 1.11 needs, so the read of the value is
    // the one that fails.
    payload.resize(payload.size() + 16, 0);
    Binary b = BlockWithPayload(payload);
    LogCapture log;
    KeepAlive k(0);
    EXPECT_TRUE(k.UnPack(b));
    auto lines = log.Lines();
    // Must stop the test when it fails, because back() on an empty list is undefined. The underrun
    // report comes first and the line of the message class last.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().second, "KeepAlive::UnPackMessage Binary exception");
    EXPECT_TRUE(log.Has(Log::FATAL, "Throwing Binary exception"));  // the underrun report
}

// Unlike KeepAlive, a new ack has a time of zero and carries no value, so its payload is 20 bytes.
TEST(KeepAliveAck, PackedFormAndTruncation) {
    KeepAliveAck a;
    Binary b;
    a.Pack(b);
    EXPECT_EQ(PayloadOf(b), (Bytes{
        0x26, 0x00, 0x01, 0x0b,                          // type 38, version 1.11
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // seconds 0
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds 0
    }));
    // After type and version come 10 bytes: the seconds take 8, and only 2 of the 8 bytes of
    // microseconds are left.
    Binary cut = BlockWithPayload({0x26, 0x00, 0x01, 0x0b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    LogCapture log;
    KeepAliveAck r;
    EXPECT_TRUE(r.UnPack(cut));
    // The expected text names KeepAlive, not KeepAliveAck, and has a small b in "binary", unlike
    // the line in MissingValueFails.
    EXPECT_TRUE(log.Has(Log::ERR, "KeepAlive::UnPackMessage binary exception"));
}

TEST(KeepAlive, TracingGroupsAddUp) {
    msgtest::StaticSetUp();
    // The log settings are shared by all messages, so they are cleared before the test and again
    // at its end.
    BaseMessage::ClearLogTypes();
    LogCapture log;
    // Counts the EVENT lines that equal the text exactly; a line with a dump after the name does
    // not count.
    auto events = [&](const std::string& text) {
        int n = 0;
        for (const auto& [level, line] : log.Lines()) n += level == Log::EVENT && line == text;
        return n;
    };
    BaseMessage::EnableMessageLog(mtype::GroupRelay, true, false);
    Binary b;
    KeepAlive(0).Pack(b);
    delete BaseMessage::CreateAndUnPack(b);
    EXPECT_EQ(events("Packed: KeepAlive"), 1);
    EXPECT_EQ(events("Unpacked: KeepAlive"), 1);
    // Exactly the two lines counted above, so neither packing nor unpacking logged anything more.
    EXPECT_EQ(log.Lines().size(), 2u);

    // KeepAlive belongs to both groups. The last argument asks for the contents as well, and the
    // dump appears although the first group was enabled without it.
    BaseMessage::EnableMessageLog(mtype::GroupSsl, true, true);
    log.Clear();
    Binary c;
    KeepAlive(0).Pack(c);
    // The lines are joined so that the search can run across log entries.
    std::string all;
    for (const auto& [level, line] : log.Lines()) all += line;
    EXPECT_NE(all.find("Packed: KeepAlive\n<< class BaseMessage >>\nmyType = KeepAlive\n"
                       "majorVersion = 1\nminorVersion = 11\nKeepAlive:\n"),
              std::string::npos);

    // Switching one group off must not silence the other: KeepAlive is still logged through
    // GroupRelay, again as a single line without the dump.
    BaseMessage::EnableMessageLog(mtype::GroupSsl, false, false);
    log.Clear();
    Binary d;
    KeepAlive(0).Pack(d);
    EXPECT_EQ(events("Packed: KeepAlive"), 1);
    EXPECT_EQ(log.Lines().size(), 1u);
    BaseMessage::ClearLogTypes();
}

}  // namespace
