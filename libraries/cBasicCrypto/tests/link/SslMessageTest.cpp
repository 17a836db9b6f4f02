// The link framing messages and the link parameters: byte layouts written by hand from the field
// tables, round trips, the length limit and the texts.

#include "CryptoTestUtil.h"
#include "LinkLogCapture.h"

#include "BaseMessage.h"
#include "Binary.h"
#include "LinkParams.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

using cryptotest::Bytes;
using cryptotest::FromHex;
using cryptotest::Hex;

namespace {

void RegisterFactories() {
    static std::once_flag once;
    std::call_once(once, [] {
        SslMessage::inited = BaseMessage::RegisterFactory(mtype::SslMessage, &SslMessage::CreateAndUnPack);
        SslEncapsulatedMessage::inited =
            BaseMessage::RegisterFactory(mtype::SslEncapsulatedMessage, &SslEncapsulatedMessage::CreateAndUnPack);
        SslCommand::inited = BaseMessage::RegisterFactory(mtype::SslCommand, &SslCommand::CreateAndUnPack);
        BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    });
}

std::string Packed(const BaseMessage& m) {
    Binary b;
    m.Pack(b);
    return Hex(b.GetData(), b.GetTotalSize());
}

std::unique_ptr<BaseMessage> Decode(const std::string& hex) {
    const Bytes bytes = FromHex(hex);
    Binary b;
    b.PutSizeAndData(bytes.data(), static_cast<unsigned int>(bytes.size()));
    b.SetReadPos(Binary::kHeaderSize);
    return std::unique_ptr<BaseMessage>(BaseMessage::CreateAndUnPack(b));
}

class SslMessageTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterFactories(); }
};

struct GoldenCase {
    const char* name;
    std::function<std::unique_ptr<BaseMessage>()> make;
    std::string hex;
};

TEST_F(SslMessageTest, PacksTheHandWrittenLayouts) {
    const unsigned char three[] = {0xaa, 0xbb, 0xcc};
    const unsigned char two[] = {0x01, 0x02};
    const GoldenCase cases[] = {
        {"SslMessage with three bytes",
         [&] { return std::make_unique<SslMessage>(three, 3); },
         "11000000"  // block length 17
         "0000"      // flags
         "0b00"      // format version 11
         "0d00"      // type 13
         "01" "0b"   // version 1.11
         "0300"      // length 3
         "aabbcc"},  // the bytes
        {"empty SslMessage",
         [] { return std::make_unique<SslMessage>(std::string()); },
         "0e000000" "0000" "0b00"
         "0d00" "01" "0b"
         "0000"},    // length 0, no bytes
        {"SslEncapsulatedMessage",
         [&] { return std::make_unique<SslEncapsulatedMessage>(two, 2u); },
         "10000000" "0000" "0b00"
         "2300"      // type 35
         "01" "0b"
         "0200"      // length 2
         "0102"},
        {"disconnect command",
         [] { return std::make_unique<SslCommand>(SslCommand::Disconnect, nullptr, 0); },
         "10000000" "0000" "0b00"
         "3a00"      // type 58
         "01" "0b"
         "0000"      // length 0
         "0100"},    // command code 1
        {"command with bytes and a high code",
         [&] { return std::make_unique<SslCommand>(static_cast<SslCommand::Command>(0xfffe), two, 2); },
         "12000000" "0000" "0b00"
         "3a00" "01" "0b"
         "0200" "0102"
         "feff"},    // code 0xfffe written as the signed -2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = c.make();
        EXPECT_EQ(Packed(*m), c.hex);
        const auto back = Decode(c.hex);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetType(), m->GetType());
        EXPECT_EQ(Packed(*back), c.hex);
    }
}

TEST_F(SslMessageTest, CommandCodeReadsUnsigned) {
    const auto m = Decode("10000000" "0000" "0b00" "3a00" "01" "0b" "0000" "feff");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<SslCommand*>(m.get())->commandCode, 0xfffe);
}

TEST_F(SslMessageTest, LengthLimitIs15000) {
    for (unsigned length : {15000u, 15001u}) {
        SCOPED_TRACE(length);
        linktest::LinkLogCapture log;
        const std::string bytes(length, 'x');
        Binary b;
        b.WriteUShort(mtype::SslMessage);
        b.WriteByte(1);
        b.WriteByte(11);
        b.WriteUShort(static_cast<unsigned short>(length));
        b.WriteBytes(reinterpret_cast<const unsigned char*>(bytes.data()), length);
        b.SetReadPos(Binary::kHeaderSize);
        std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(b));
        if (length == 15000) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(static_cast<SslMessage*>(m.get())->GetLength(), 15000);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(log.Count(Log::WARNING, "Error unpacking SslMesssag, length 15001 exceeds maximum 15000."), 1);
        }
    }
}

TEST_F(SslMessageTest, HostileBlocksAreRefused) {
    const char* cases[] = {
        "0e000000" "0000" "0b00" "0d00" "01" "0b" "05",          // half a length
        "10000000" "0000" "0b00" "0d00" "01" "0b" "0500" "0102", // length beyond the block
        "0e000000" "0000" "0b00" "3a00" "01" "0b" "0000",         // command without its code
        "0f000000" "0000" "0b00" "3a00" "01" "0b" "0000" "01",    // half a code
        "0c000000" "0000" "0b00" "2300",                          // header cut short
    };
    for (const char* hex : cases) {
        SCOPED_TRACE(hex);
        linktest::LinkLogCapture log;
        EXPECT_EQ(Decode(hex), nullptr);
    }
}

TEST_F(SslMessageTest, RemembersTheSendersVersion) {
    const auto old = Decode("11000000" "0000" "0b00" "0d00" "01" "0a" "0300" "aabbcc");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(static_cast<SslMessage*>(old.get())->GetVersion(), 10);
    EXPECT_EQ(SslMessage(std::string("x")).GetVersion(), 11);
}

TEST_F(SslMessageTest, LongInputsAreCutToSixteenBits) {
    const std::string text(65536 + 3, 'a');
    EXPECT_EQ(SslMessage(text).GetLength(), 3);
    const std::vector<unsigned char> v(65535, 1);
    EXPECT_EQ(SslMessage(v).GetLength(), 65535);
    EXPECT_EQ(SslCommand(SslCommand::Disconnect, text).GetLength(), 3);
}

TEST_F(SslMessageTest, FromBinaryTakesThePayload) {
    Binary b;
    b.WriteUShort(0x1234);
    b.WriteByte(7);
    SslMessage m(b);
    EXPECT_EQ(Hex(m.GetBytes(), m.GetLength()), "341207");
    SslEncapsulatedMessage e(b);
    EXPECT_EQ(e.GetType(), mtype::SslEncapsulatedMessage);
    EXPECT_EQ(Hex(e.GetBytes(), e.GetLength()), "341207");
}

TEST_F(SslMessageTest, CopiesKeepTheirTypeAndCode) {
    const unsigned char two[] = {1, 2};
    SslCommand c(SslCommand::Disconnect, two, 2);
    SslCommand copy(c);
    EXPECT_EQ(copy.GetType(), mtype::SslCommand);
    EXPECT_EQ(copy.commandCode, 1);
    EXPECT_EQ(copy.GetLength(), 2);
    SslEncapsulatedMessage e(two, 1u);
    SslEncapsulatedMessage e2(nullptr, 0u);
    e2 = e;
    EXPECT_EQ(e2.GetType(), mtype::SslEncapsulatedMessage);
    EXPECT_EQ(e2.GetLength(), 1);
}

TEST_F(SslMessageTest, DebugPrintListsTheBytesTenToALine) {
    std::vector<unsigned char> bytes(12);
    for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    std::ostringstream os;
    SslCommand(SslCommand::Disconnect, bytes).DebugPrint(os, "  ");
    const std::string text = os.str();
    EXPECT_NE(text.find("  SslCommand:\n  commandCode = 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  SslMessage:\n  length = 12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  1   0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  11   0x0a 0x0b\n"), std::string::npos) << text;
    std::ostringstream enc;
    SslEncapsulatedMessage(bytes.data(), 1u).DebugPrint(enc, "");
    EXPECT_NE(enc.str().find("SslMessage:\nlength = 1\n1   0x00\nSslEncapsulatedMessage:\n"), std::string::npos)
        << enc.str();
}

// --- LinkParams ---

sockaddr_in6 V6(const char* text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

sockaddr_in V4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::string Print(const LinkParams& p) {
    std::ostringstream os;
    p.DebugPrint(os);
    return os.str();
}

TEST(LinkParamsTest, PrintsNamesIdAndAddress) {
    const sockaddr_in a = V4("198.18.0.7", 443);
    LinkParams p("dev.user1.reg.tcom", 31, "peer.user2.reg.tcom", reinterpret_cast<const sockaddr*>(&a));
    EXPECT_EQ(Print(p),
              "<< class LinkParams >>\n"
              "myCommonName =     dev.user1.reg.tcom\n"
              "myCertId =         31\n"
              "remoteCommonName = peer.user2.reg.tcom\n"
              "remoteAddress = 198.18.0.7@443\n");
    EXPECT_EQ(Print(LinkParams()),
              "<< class LinkParams >>\nmyCommonName =     \nmyCertId =         0\nremoteCommonName = \n"
              "remoteAddress = NULL\n");
}

TEST(LinkParamsTest, IPv6AddressIsStoredWhole) {
    const sockaddr_in6 a = V6("2001:db8::5", 8443);
    LinkParams p;
    p.PutRemoteAddress(reinterpret_cast<const sockaddr*>(&a));
    ASSERT_NE(p.GetRemoteAddress(), nullptr);
    EXPECT_EQ(std::memcmp(p.GetRemoteAddress(), &a, sizeof a), 0);
    EXPECT_EQ(sizeof a, 28u);
    EXPECT_NE(Print(p).find("remoteAddress = 2001:db8::5@8443\n"), std::string::npos) << Print(p);
    p.PutRemoteAddress(nullptr);
    EXPECT_NE(p.GetRemoteAddress(), nullptr);
}

TEST(LinkParamsTest, CopiesAndAssignments) {
    const sockaddr_in a = V4("198.18.0.9", 7000);
    LinkParams with("a.b.c.d", 1, "e.f.g.h", reinterpret_cast<const sockaddr*>(&a));
    LinkParams copy(with);
    ASSERT_NE(copy.GetRemoteAddress(), nullptr);
    EXPECT_NE(copy.GetRemoteAddress(), with.GetRemoteAddress());
    EXPECT_EQ(Print(copy), Print(with));
    LinkParams without("x.y.z.w", 2, "", nullptr);
    copy = without;
    EXPECT_EQ(copy.GetRemoteAddress(), nullptr);
    EXPECT_EQ(copy.myCommonName, "x.y.z.w");
    copy = with;
    ASSERT_NE(copy.GetRemoteAddress(), nullptr);
    const auto& self = copy;
    copy = self;
    EXPECT_EQ(Print(copy), Print(with));
}

}  // namespace
