// InitiateRefused and VpnConnectionError: their packed forms written by hand, the error-code
// texts and the shorter forms of older senders.

#include <gtest/gtest.h>

#include <sstream>

#include "InitiateRefused.h"
#include "ProtocolTestSupport.h"
#include "VpnConnectionError.h"

namespace {

using namespace prototest;

// A string takes one byte more than its letters, for its end mark, so this block has 4 + 19 + 4 =
// 27 bytes. Numbers go low byte first.
const Bytes kRefused = Join({
    {0x07, 0x00, 0x01, 0x0b},  // type 7, version 1.11
    "dev.user1.reg.tcom",      // yourCommonName
    {0x2a, 0x00, 0x00, 0x00},  // yourCookie 42
});

// 4 + 20 + 19 + 20 + 2 + 16 = 81 bytes. The tests below count from the end: the uuid fills the
// last 16 bytes and errorCode the two before it, at offsets 63 and 64. A field added at the end
// would shift all these cuts.
const Bytes kError = Join({
    {0x58, 0x00, 0x01, 0x0b},  // type 88, version 1.11
    "peer.user2.reg.tcom",     // senderCommonName
    "dev.user1.reg.tcom",      // requesterName
    "peer.user2.reg.tcom",     // peerName
    {0x06, 0x00},              // errorCode 6, TunnelLimit
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},  // uuid
});

// Must hold the same bytes as the end of kError. A default-built message draws a random uuid, so a
// fixed one is needed to compare packed bytes.
tav::UUID Uuid() {
    tav::UUID u;
    const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    std::copy(bytes, bytes + 16, u.mBytes);
    return u;
}

TEST(InitiateRefused, PacksAndDecodes) {
    Decoders();
    InitiateRefused m;
    m.yourCommonName = "dev.user1.reg.tcom";
    m.yourCookie = 42;
    EXPECT_EQ(Packed(m), kRefused);
    auto d = Decode<InitiateRefused>(kRefused);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->yourCommonName, "dev.user1.reg.tcom");
    EXPECT_EQ(d->yourCookie, 42u);
    LogCapture log;
    // No field of this message is optional, so each of the 27 shorter prefixes has to be refused,
    // even the one that lacks just the last cookie byte.
    for (std::size_t n = 0; n < kRefused.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<InitiateRefused>(Cut(kRefused, n)), nullptr);
    }
}

TEST(VpnConnectionError, PacksToItsFieldTableAndDecodes) {
    Decoders();
    // The uuid is the first argument but the last field on the wire, where it could be added
    // without moving the older fields.
    const VpnConnectionError m(Uuid(), "peer.user2.reg.tcom", "dev.user1.reg.tcom", "peer.user2.reg.tcom",
                               VpnConnectionError::TunnelLimit);
    EXPECT_EQ(Packed(m), kError);
    auto d = Decode<VpnConnectionError>(kError);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->senderCommonName, "peer.user2.reg.tcom");
    EXPECT_EQ(d->requesterName, "dev.user1.reg.tcom");
    EXPECT_EQ(d->peerName, "peer.user2.reg.tcom");
    EXPECT_EQ(d->errorCode, VpnConnectionError::TunnelLimit);
    EXPECT_EQ(d->uuid.ToString(), Uuid().ToString());
    EXPECT_EQ(Packed(*d), kError);

    // Older senders leave the uuid out: all zero; a uuid cut short is not read either.
    for (std::size_t cut : {kError.size() - 16, kError.size() - 1}) {
        SCOPED_TRACE(cut);
        // The cuts leave 65 bytes, with no uuid at all, and 80 bytes, with 15 of its 16. Both
        // still decode, so a partial uuid is dropped whole and not filled up.
        auto old = Decode<VpnConnectionError>(Cut(kError, cut));
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->uuid.ToString(), "00000000-0000-0000-0000-000000000000");
    }
    LogCapture log;
    // 64 bytes leave one of the two errorCode bytes. That field is required, so here the read
    // throws and the message is refused.
    EXPECT_EQ(Decode<VpnConnectionError>(Cut(kError, kError.size() - 17)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "VpnConnectionError::UnPackMessage Binary exception"));
}

TEST(VpnConnectionError, ErrorCodeTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "NoError"},      {1, "NameNotFound"}, {2, "NameOffline"},        {3, "NameBlocked"},
        {4, "SystemError"},  {5, "InvalidReply"}, {6, "TunnelLimit"},        {7, "Blocked"},
        {8, "PeerBlocked"},  {9, "VerificationFailure"}, {12, "UnknownCode(12)"}, {-1, "UnknownCode(-1)"},
    };
    for (const auto& [code, text] : cases) {
        // The cast lets through numbers that have no text of their own, such as 12 and -1; these
        // come back with the number in the text.
        EXPECT_EQ(VpnConnectionError::GetErrorCodeStr(static_cast<VpnConnectionError::ErrorCode>(code)), text);
    }
    // A code of -1 as received.
    Decoders();
    Bytes bytes = kError;
    // Offsets 63 and 64 are the two errorCode bytes. ff ff has to be read as a signed 16-bit
    // value, giving -1; read unsigned, the text would show 65535.
    bytes[bytes.size() - 18] = 0xff;
    bytes[bytes.size() - 17] = 0xff;
    auto d = Decode<VpnConnectionError>(bytes);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetErrorCodeStr(), "UnknownCode(-1)");
}

TEST(VpnConnectionError, DefaultsAndDebugPrint) {
    const VpnConnectionError a;
    const VpnConnectionError b;
    EXPECT_EQ(a.errorCode, VpnConnectionError::NoError);
    EXPECT_NE(a.uuid.ToString(), b.uuid.ToString());  // each a fresh random uuid
    std::ostringstream os;
    // The code is printed as its number, not as the text from GetErrorCodeStr.
    VpnConnectionError(Uuid(), "s", "r", "p", 6).DebugPrint(os, "");
    EXPECT_NE(os.str().find("errorCode =     6\n"), std::string::npos);
    EXPECT_NE(os.str().find(Uuid().ToString()), std::string::npos);
}

}  // namespace
