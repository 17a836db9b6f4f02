// ClientConnect: the login's packed form, written by hand, and the shorter forms of older
// senders.

#include <gtest/gtest.h>

#include <sstream>

#include "ClientConnect.h"
#include "ProtocolTestSupport.h"

namespace {

using namespace prototest;

const std::string kName = "dev.user1.reg.tcom";

// A whole login from this client, as the connect server receives it.
const Bytes kFull = Join({
    {0x31, 0x00, 0x01, 0x0b},  // type 49, version 1.11
    "dev.user1.reg.tcom",      // senderCommonName
    "1.12.0",                  // mVersion
    {0x05, 0x00},              // mArchitecture: 5, OSX 64 bit
    "macOS 12.6",              // mOSVariant
    {0x01, 0x00, 0x00, 0x00},  // mDeviceRole: 1, not a server-product device
    {0x01},                    // mClientFlag: always true
});
// Where mOSVariant ends in kFull.
const std::size_t kAfterVariant = kFull.size() - 5;

ClientConnect Login() {
    ClientConnect m(kName);
    m.mOSVariant = "macOS 12.6";
    return m;
}

TEST(ClientConnect, TheLoginPacksToItsFieldTable) {
    EXPECT_EQ(Packed(Login()), kFull);
}

TEST(ClientConnect, TheLoginDescribesThisClient) {
    ClientConnect m(kName);
    EXPECT_EQ(m.GetType(), mtype::ClientConnect);
    EXPECT_EQ(m.senderCommonName, kName);
    EXPECT_EQ(m.mVersion, "1.12.0");
    EXPECT_EQ(m.mArchitecture, 5);
    EXPECT_EQ(m.mDeviceRole, 1u);
    EXPECT_FALSE(m.mClientFlag);
    EXPECT_TRUE(m.mOSVariant == "Unknown Variant" || m.mOSVariant.rfind("macOS ", 0) == 0) << m.mOSVariant;
}

TEST(ClientConnect, TheLastByteIsOneWhateverTheFlagHolds) {
    ClientConnect m = Login();
    m.mClientFlag = false;
    EXPECT_EQ(Packed(m).back(), 0x01);
    m.mClientFlag = true;
    EXPECT_EQ(Packed(m).back(), 0x01);
}

TEST(ClientConnect, AFullLoginDecodes) {
    Decoders();
    auto m = Decode<ClientConnect>(kFull);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->senderCommonName, kName);
    EXPECT_EQ(m->mVersion, "1.12.0");
    EXPECT_EQ(m->mArchitecture, BaseOsUtils::ArchOsx64);
    EXPECT_EQ(m->mOSVariant, "macOS 12.6");
    EXPECT_EQ(m->mDeviceRole, 1u);
    EXPECT_TRUE(m->mClientFlag);
    EXPECT_EQ(m->GetPeerVersion(), 11);
    EXPECT_EQ(Packed(*m), kFull);
}

// The role and the flag were appended later: a reader takes each only when enough bytes remain.
TEST(ClientConnect, OlderSendersLeaveTheRoleAndTheFlagOut) {
    Decoders();
    struct Case {
        const char* name;
        Bytes tail;  // what follows mOSVariant
        uint32_t role;
        bool flag;
    };
    const Case cases[] = {
        {"nothing after the variant", {}, 0, false},
        {"one byte: the flag", {0x01}, 0, true},
        {"two bytes: the first is the flag", {0x01, 0x00}, 0, true},
        {"three bytes: the first is the flag", {0x00, 0x01, 0x01}, 0, false},
        {"the role without the flag", {0x02, 0x00, 0x00, 0x00}, 2, false},
        {"role and a cleared flag", {0x01, 0x00, 0x00, 0x00, 0x00}, 1, false},
        {"role and a flag byte other than one", {0x01, 0x00, 0x00, 0x00, 0x07}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = Cut(kFull, kAfterVariant);
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        auto m = Decode<ClientConnect>(bytes);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->mOSVariant, "macOS 12.6");
        EXPECT_EQ(m->mDeviceRole, c.role);
        EXPECT_EQ(m->mClientFlag, c.flag);
    }
}

TEST(ClientConnect, ALoginCutBeforeTheVariantEndsIsRefused) {
    Decoders();
    LogCapture log;
    // Every cut inside the header, the name, the version, the architecture or the variant.
    for (std::size_t n = 0; n < kAfterVariant; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<ClientConnect>(Cut(kFull, n)), nullptr);
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in ClientConnect::UnPackMessage"));
    EXPECT_TRUE(log.Has(Log::ERR, "BaseMessage::CreateAndUnPack Failed for ClientConnect"));
}

TEST(ClientConnect, CopiesKeepTheFieldsAndStartTheVersionAfresh) {
    Decoders();
    Bytes old = kFull;
    old[3] = 0x09;  // a sender of version 1.9
    auto received = Decode<ClientConnect>(old);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->GetPeerVersion(), 9);
    EXPECT_EQ(Packed(*received)[3], 0x09);  // an answer goes out in the peer's version

    ClientConnect copy(*received);
    EXPECT_EQ(copy.GetPeerVersion(), 11);
    EXPECT_EQ(copy.mOSVariant, "macOS 12.6");
    EXPECT_EQ(Packed(copy), kFull);

    ClientConnect assigned;
    assigned = *received;
    EXPECT_EQ(assigned.GetPeerVersion(), 9);
    EXPECT_EQ(assigned.senderCommonName, kName);
    EXPECT_EQ(assigned.mDeviceRole, 1u);
}

TEST(ClientConnect, DebugPrintShowsTheLabelledFields) {
    std::ostringstream os;
    Login().DebugPrint(os, "  ");
    const std::string text = os.str();
    EXPECT_NE(text.find("  << class NamedSender >>\n"), std::string::npos);
    EXPECT_NE(text.find("  senderCommonName = dev.user1.reg.tcom\n"), std::string::npos);
    EXPECT_NE(text.find("  << class ClientConnect >>\n"), std::string::npos);
    EXPECT_NE(text.find("  mVersion =      1.12.0\n"), std::string::npos);
    EXPECT_NE(text.find("  mArchitecture = OSX 64 bit\n"), std::string::npos);
    EXPECT_NE(text.find("  mOSVariant =    macOS 12.6\n"), std::string::npos);
    EXPECT_NE(text.find("  mDeviceRole =   1\n"), std::string::npos);
}

}  // namespace
