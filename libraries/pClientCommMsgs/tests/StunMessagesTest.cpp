// StunBind and StunReply: their packed forms written by hand, the cookie counter, the address
// mask, the size-test padding and its bound, and the shorter forms of older peers.

#include <gtest/gtest.h>

#include <sstream>

#include "IPAddr.h"
#include "ProtocolTestSupport.h"
#include "StunBind.h"
#include "StunReply.h"

namespace {

using namespace prototest;

// A size-test request as the NAT tester sends it.
const Bytes kBind = Join({
    {0x38, 0x04, 0x01, 0x0b},  // type 1080, version 1.11
    {0x04, 0x03, 0x02, 0x01},  // mCookie 0x01020304
    {0x01},                    // mTestInitFirst
    {0x00},                    // mAltPortQuery
    {0xe2, 0x04, 0x00, 0x00},  // mTestSize 1250
    "xxx",                     // mExtendedData
});

// The reflector's answer to 198.18.0.3 port 4500 with cookie 0x01020304, alternate port 3479.
const Bytes kReply = Join({
    {0x39, 0x04, 0x01, 0x0b},        // type 1081, version 1.11
    {0x04, 0x03, 0x02, 0x01},        // mCookie
    {0x02, 0xc6, 0x12, 0x00, 0x03},  // mFromAddr: IPv4 198.18.0.3
    {0x94, 0x11},                    // mFromPort 4500
    {0x02, 0xc2, 0x11, 0x02, 0x02},  // mMaskedFromAddr: 198.18.0.3 ^ 4.3.2.1
    "",                              // mFromAddrText: left empty
    {0x97, 0x0d},                    // mAltPort 3479
    {0x00},                          // mTestInitFirst
    {0x00, 0x00, 0x00, 0x00},        // mTestSize
    "",                              // mExtendedData
});
// Where mFromAddrText ends in kReply.
const std::size_t kAfterText = 4 + 4 + 5 + 2 + 5 + 1;

tav::IPAddr V4(int a, int b, int c, int d) {
    tav::IPAddr x;
    x.PutIPv4(a, b, c, d);
    return x;
}

// The check on PutIPv6 makes a mistyped address fail the test at once, instead of letting a
// comparison go on with an address that was never set.
tav::IPAddr V6(const std::string& text) {
    tav::IPAddr x;
    EXPECT_TRUE(x.PutIPv6(text));
    return x;
}

// The constructor takes its cookie from a running counter, so the cookie is overwritten with a
// fixed one to make the packed bytes predictable. Without filler the message is 15 bytes: header
// 4, cookie 4, two flags, test size 4 and the zero byte that ends the filler.
StunBind Request(uint32_t testSize, std::size_t filler) {
    StunBind m(true);
    m.mCookie = 0x01020304;
    m.mTestSize = testSize;
    m.mExtendedData.assign(filler, 'x');
    return m;
}

TEST(StunBind, PacksToItsFieldTable) {
    EXPECT_EQ(Packed(Request(1250, 3)), kBind);
}

TEST(StunBind, CookiesCountUpInTheirTopByte) {
    StunBind first(false);
    StunBind second(true);
    // Other tests also construct StunBind and move the counter, so only the step between two
    // messages is checked, not a start value. The mask covers the wrap: after a top byte of 0xff
    // the next one is 0x00.
    EXPECT_EQ((second.mCookie >> 24), ((first.mCookie >> 24) + 1) & 0xff);
    uint32_t last = second.mCookie;
    // The top byte has 256 values, so 256 more constructions bring it back to that of `second`. A
    // StunBind made between these lines would break the count.
    for (int i = 0; i < 256; ++i) last = StunBind(false).mCookie;
    EXPECT_EQ(last >> 24, second.mCookie >> 24);  // 256 constructions after `second`
    EXPECT_TRUE(second.mTestInitFirst);
    EXPECT_FALSE(second.mAltPortQuery);
    EXPECT_EQ(second.mTestSize, 0u);
    EXPECT_TRUE(second.mExtendedData.empty());
}

TEST(StunBind, DecodesWholeAndShortForms) {
    Decoders();
    auto m = Decode<StunBind>(kBind);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mCookie, 0x01020304u);
    EXPECT_TRUE(m->mTestInitFirst);
    EXPECT_EQ(m->mTestSize, 1250u);
    EXPECT_EQ(m->mExtendedData, "xxx");
    EXPECT_EQ(Packed(*m), kBind);

    struct Case {
        std::size_t cut;
        bool initFirst;
    };
    // Byte 8 is the end of the cookie, 9 the end of mTestInitFirst and 10 the end of
    // mAltPortQuery. Fields past the cut read as false or 0, so mTestInitFirst is true only once
    // its byte is included.
    for (const Case& c : {Case{8, false}, Case{9, true}, Case{10, true}}) {
        SCOPED_TRACE(c.cut);
        auto s = Decode<StunBind>(Cut(kBind, c.cut));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mCookie, 0x01020304u);
        EXPECT_EQ(s->mTestInitFirst, c.initFirst);
        EXPECT_FALSE(s->mAltPortQuery);
        EXPECT_EQ(s->mTestSize, 0u);
    }
    LogCapture log;
    // Cut inside the cookie, the test size or the filler.
    for (std::size_t n : {std::size_t{6}, std::size_t{12}, kBind.size() - 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<StunBind>(Cut(kBind, n)), nullptr);
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in StunBind::UnPackMessage"));
}

TEST(StunReply, ApplyCookieMasksAndUnmasks) {
    tav::IPAddr out;
    StunReply::ApplyCookie(0x04030201, V4(10, 0, 0, 1), out);  // wire bytes 01 02 03 04
    // Each address byte is XORed with the cookie byte at its place in wire order: 10^1 = 11, 0^2 =
    // 2, 0^3 = 3, 1^4 = 5.
    EXPECT_EQ(out.GetStr(), "11.2.3.5");
    tav::IPAddr back;
    // XOR undoes itself, so the same call with the same cookie both masks and unmasks.
    StunReply::ApplyCookie(0x04030201, out, back);
    EXPECT_EQ(back, V4(10, 0, 0, 1));

    StunReply::ApplyCookie(0x04030201, V6("2001:db8::1"), out);
    EXPECT_EQ(out.mFamily, tav::NetAddr::kFamilyIPv6);
    // The four cookie bytes repeat along the 16 address bytes: 20 01 0d b8 becomes 21 03 0e bc,
    // the zero bytes show the cookie itself, and the final 01 becomes 01^04 = 05.
    EXPECT_EQ(out.GetStr(), "2103:ebc:102:304:102:304:102:305");
    StunReply::ApplyCookie(0x04030201, out, back);
    EXPECT_EQ(back, V6("2001:db8::1"));
}

TEST(StunReply, TheReflectorsAnswerPacksToItsFieldTable) {
    StunReply m(0x01020304, V4(198, 18, 0, 3), 4500);
    // Cookie 0x01020304 travels as 04 03 02 01, so 198^4 = 194, 18^3 = 17, 0^2 = 2 and 3^1 = 2.
    // The constructor fills in the masked copy; the alternate port is left for the caller to set.
    EXPECT_EQ(m.mMaskedFromAddr.GetStr(), "194.17.2.2");
    m.mAltPort = 3479;
    EXPECT_EQ(Packed(m), kReply);
    EXPECT_FALSE(m.AlgIndicated());  // no text copy of the address
}

TEST(StunReply, AnIPv6SourceTravelsAsFamily30) {
    StunReply m(0x01020304, V6("2001:db8::1"), 4500);
    const Bytes bytes = Packed(m);
    ASSERT_GT(bytes.size(), 9u);
    // Byte 8 is the family byte of mFromAddr, right after the 4-byte header and the 4-byte cookie.
    // The value 30 is part of the packed form and must stay the same on every platform, whatever
    // number the system gives its own IPv6 family.
    EXPECT_EQ(bytes[8], 30);
    Decoders();
    auto d = Decode<StunReply>(bytes);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mFromAddr, V6("2001:db8::1"));
    EXPECT_EQ(d->mMaskedFromAddr, m.mMaskedFromAddr);
}

TEST(StunReply, DecodesWholeAndShortForms) {
    Decoders();
    auto m = Decode<StunReply>(kReply);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mFromAddr.GetStr(), "198.18.0.3");
    EXPECT_EQ(m->mFromPort, 4500);
    EXPECT_EQ(m->mAltPort, 3479);
    EXPECT_EQ(Packed(*m), kReply);

    // The first 21 bytes, up to the end of the text field, are the required part; what follows
    // reads as 0 or false when absent.
    auto old = Decode<StunReply>(Cut(kReply, kAfterText));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->mAltPort, 0);
    EXPECT_FALSE(old->mTestInitFirst);
    EXPECT_EQ(old->mTestSize, 0u);

    LogCapture log;
    for (std::size_t n = 0; n < kAfterText; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<StunReply>(Cut(kReply, n)), nullptr);
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception inStunReply::UnPackMessag"));
}

// The three views of the address: plain, masked, text.
TEST(StunReply, AlgIndicatedWhenAllThreeViewsAgree) {
    Decoders();
    struct Case {
        const char* name;
        tav::IPAddr masked;  // what the masked copy unmasks to
        std::string text;
        bool alg;
    };
    const Case cases[] = {
        {"all agree", V4(198, 18, 0, 3), "198.18.0.3", true},
        {"text empty", V4(198, 18, 0, 3), "", false},
        {"text differs", V4(198, 18, 0, 3), "198.18.0.4", false},
        {"masked copy differs", V4(198, 18, 0, 9), "198.18.0.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StunReply m(0x01020304, V4(198, 18, 0, 3), 4500);
        StunReply::ApplyCookie(0x01020304, c.masked, m.mMaskedFromAddr);
        m.mFromAddrText = c.text;
        EXPECT_EQ(m.AlgIndicated(), c.alg);
        // The cookie and all three views travel in the message, so the receiver must reach the
        // same verdict as the sender.
        auto d = Decode<StunReply>(Packed(m));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->AlgIndicated(), c.alg);
        EXPECT_EQ(d->mFromAddr, V4(198, 18, 0, 3));
    }
}

TEST(StunReply, ASizeTestAnswerReachesTheTestSize) {
    // A request that is itself 1250 bytes on the wire.
    const StunBind request = Request(1250, 1250 - 28 - 15);
    ASSERT_EQ(Packed(request).size() + 28, 1250u);
    const StunReply m(request);
    EXPECT_EQ(m.mCookie, 0x01020304u);
    EXPECT_EQ(m.mTestSize, 1250u);
    // This constructor sees only the request, not where it came from, so the address stays
    // 0.0.0.0. The request's mTestInitFirst, which is true, is not copied either.
    EXPECT_EQ(m.mFromAddr, V4(0, 0, 0, 0));
    EXPECT_FALSE(m.mTestInitFirst);
    // The padding repeats the alphabet; 28 characters are enough to see it start again after z.
    EXPECT_EQ(m.mExtendedData.substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
    EXPECT_EQ(Packed(m).size(), 1222u);
}

TEST(StunReply, ASizeTestAnswerIsBounded) {
    struct Case {
        const char* name;
        uint32_t testSize;
        std::size_t filler;  // the request's own filler
        std::size_t replyBytes;
    };
    // The bare answer is 29 message bytes; the request without filler 15.
    const Case cases[] = {
        {"no size test", 0, 0, 29},
        {"test size below the bare answer", 40, 2000, 29},
        {"test size equal to the bare answer", 57, 2000, 29},
        {"a small request gets a small answer", 1250, 0, 29},
        {"up to the request's own datagram", 1250, 500, 15 + 500},
        {"a request asking for 60000 bytes", 60000, 1400, 15 + 1400},
        {"never past 1500 bytes", 60000, 5000, 1500 - 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StunBind request = Request(c.testSize, c.filler);
        const StunReply m(request);
        const std::size_t size = Packed(m).size();
        EXPECT_EQ(size, c.replyBytes);
        // The bare answer can be larger than the request, 29 bytes against 15, so the bound is the
        // larger of the request and 29. Beyond that, a request must never draw an answer bigger
        // than itself.
        EXPECT_LE(size, std::max<std::size_t>(Packed(request).size(), 29));
    }
}

TEST(StunReply, AnswersToADecodedRequestAreBoundedByWhatArrived) {
    Decoders();
    StunBind big = Request(60000, 100);
    auto received = Decode<StunBind>(Packed(big));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->mTestSize, 60000u);
    // The claimed 60000 is decoded as it came, but the request is only 15 + 100 = 115 bytes, and
    // that limits the answer.
    EXPECT_LE(Packed(StunReply(*received)).size(), Packed(big).size());
}

TEST(StunMessages, DebugPrintShowsTheLabelledFields) {
    std::ostringstream bind;
    Request(1250, 3).DebugPrint(bind, "");
    // The cookie is printed in hex without its leading zero, so 0x01020304 appears as 0x1020304.
    EXPECT_NE(bind.str().find("  mCookie           0x1020304\n"), std::string::npos);
    EXPECT_NE(bind.str().find("3 bytes"), std::string::npos);
    std::ostringstream reply;
    StunReply(0x01020304, V4(198, 18, 0, 3), 4500).DebugPrint(reply, "");
    EXPECT_NE(reply.str().find("mCookie =             0x1020304\n"), std::string::npos);
    EXPECT_NE(reply.str().find("198.18.0.3"), std::string::npos);
}

}  // namespace
