// ClientConnectAck: the login reply's packed form, written by hand, the shorter form of older
// connect servers (time-to-live 3600) and the cuts that are refused.

#include <gtest/gtest.h>

#include <sstream>

#include "ClientConnectAck.h"
#include "ProtocolTestSupport.h"

namespace {

using namespace prototest;

// Checks the login reply by packing a filled object into hand-written bytes and decoding those
// bytes, or variations of them, back into fields. The bytes are split into a head that each reply
// must have and a tail of fields that may be absent, and most variations are the head with a few
// raw bytes behind it. Reply builds the object that matches Full, which is head and tail together.
// Tests that decode call Decoders first.
const std::string kServer = "cs1.tavoria.reg.tcom";

// The shortest reply that is accepted; it ends with the destination's host name. Addresses are
// written with the leading byte first, but the port has its low byte first: 0xbb, 0x01 is 0x01bb,
// or 443.
const Bytes kHead = Join({
    {0x32, 0x00, 0x01, 0x0b},        // type 50, version 1.11
    "cs1.tavoria.reg.tcom",          // senderCommonName
    {0x00, 0x00},                    // mReplyCode 0, Connected
    {0x02, 0xc6, 0x12, 0x00, 0x05},  // mSourceAddress: IPv4 (family 2) 198.18.0.5
    {0x02, 0xc6, 0x12, 0x00, 0x07},  // mReconnectDestination: IPv4 198.18.0.7,
    {0xbb, 0x01},                    //   port 443,
    {0x06},                          //   TCP,
    "cs2.reg.tcom",                  //   host name
});
// The time-to-live also has its low byte first: 0x58, 0x02 is 0x0258, or 600.
const Bytes kTail = Join({
    {0x58, 0x02, 0x00, 0x00},  // mCacheTimeToLive 600
    {0x01},                    // mNameBlocked
    {0x02, 0x00},              // two names, in the set's order
    "a.user1.reg.tcom",
    "dev.user1.reg.tcom",
});

Bytes Full() {
    Bytes b = kHead;
    b.insert(b.end(), kTail.begin(), kTail.end());
    return b;
}

// Takes raw bytes, so a reply can be broken off anywhere. A name written this way has to bring its
// own ending zero, which the cut cases leave out on purpose.
Bytes HeadWith(std::initializer_list<unsigned char> tail) {
    Bytes b = kHead;
    b.insert(b.end(), tail);
    return b;
}

// The object behind Full. The names are given in the opposite order to the packed one to show that
// the set sorts them, and the reply code is left at its default, which is CONNECTED.
ClientConnectAck Reply() {
    ClientConnectAck m;
    m.senderCommonName = kServer;
    m.mSourceAddress.PutIPv4(198, 18, 0, 5);
    tav::IPAddr at;
    at.PutIPv4(198, 18, 0, 7);
    m.mReconnectDestination = IpDestination(at, 443, IpDestination::kProtocolTcp, "cs2.reg.tcom");
    m.mCacheTimeToLive = 600;
    m.mNameBlocked = true;
    m.names = {SecureName("dev.user1.reg.tcom"), SecureName("a.user1.reg.tcom")};
    return m;
}

TEST(ClientConnectAck, AReplyPacksToItsFieldTable) {
    EXPECT_EQ(Packed(Reply()), Full());
}

TEST(ClientConnectAck, TheDecoderStartsEmpty) {
    ClientConnectAck m;
    EXPECT_EQ(m.GetType(), mtype::ClientConnectAck);
    EXPECT_EQ(m.senderCommonName, "");
    EXPECT_EQ(m.mReplyCode, ClientConnectAck::CONNECTED);
    // The family is set from the start although the address isn't valid yet, since packing writes
    // it in front of the four zero bytes.
    EXPECT_EQ(m.mSourceAddress.mFamily, tav::NetAddr::kFamilyIPv4);
    EXPECT_FALSE(m.mSourceAddress.IsValid());
    // A new object has 0 here. The 3600 seconds come from decoding a reply in which the field is
    // absent.
    EXPECT_EQ(m.mCacheTimeToLive, 0u);
    EXPECT_FALSE(m.mNameBlocked);
    EXPECT_TRUE(m.names.empty());
    // An empty reply: the address family alone, an empty destination, no names.
    EXPECT_EQ(Packed(m), Join({
                             {0x32, 0x00, 0x01, 0x0b},
                             "",                            // no sender
                             {0x00, 0x00},                  // code 0
                             {0x02, 0x00, 0x00, 0x00, 0x00},  // 0.0.0.0
                             {0x02, 0x00, 0x00, 0x00, 0x00},  // destination 0.0.0.0,
                             {0x00, 0x00, 0x06},            //   port 0, TCP,
                             "",                            //   no host name
                             {0x00, 0x00, 0x00, 0x00},      // time-to-live 0
                             {0x00},                        // not blocked
                             {0x00, 0x00},                  // no names
                         }));
}

TEST(ClientConnectAck, AFullReplyDecodes) {
    Decoders();
    auto m = Decode<ClientConnectAck>(Full());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->senderCommonName, kServer);
    EXPECT_EQ(m->mReplyCode, ClientConnectAck::CONNECTED);
    EXPECT_EQ(m->mSourceAddress.GetStr(), "198.18.0.5");
    EXPECT_EQ(m->mReconnectDestination.GetIp().GetStr(), "198.18.0.7");
    EXPECT_EQ(m->mReconnectDestination.mPort, 443);
    EXPECT_EQ(m->mReconnectDestination.mProtocol, IpDestination::kProtocolTcp);
    EXPECT_EQ(m->mReconnectDestination.mHostName, "cs2.reg.tcom");
    EXPECT_EQ(m->mCacheTimeToLive, 600u);
    EXPECT_TRUE(m->mNameBlocked);
    EXPECT_EQ(m->names, (std::set<SecureName>{"a.user1.reg.tcom", "dev.user1.reg.tcom"}));
    // Packing the decoded reply again catches a field that was read but not kept.
    EXPECT_EQ(Packed(*m), Full());
}

// The time-to-live, the blocked flag and the names were appended later: each is read only when
// the reply still holds enough bytes for it.
TEST(ClientConnectAck, OlderServersLeaveTheLaterFieldsOut) {
    Decoders();
    // The expected values of the three later fields for one ending of the reply.
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t ttl;
        bool blocked;
        std::set<SecureName> names;
    };
    // What is left after the destination decides how it is read. With four bytes or more the
    // time-to-live comes first: 0x2c, 0x01, 0, 0 is 300. With fewer it is skipped and stays 3600,
    // so a lone 0x01 is the flag, and 0x01, 0, 0 is the flag and a count of zero. A time-to-live
    // of 0 that was really sent stays 0, as the last case shows.
    const Case cases[] = {
        {"ends after the destination", kHead, 3600, false, {}},
        {"one byte: the flag", HeadWith({0x01}), 3600, true, {}},
        {"three bytes: the flag and an empty name count", HeadWith({0x01, 0x00, 0x00}), 3600, true, {}},
        {"the time-to-live alone", HeadWith({0x2c, 0x01, 0x00, 0x00}), 300, false, {}},
        {"time-to-live and flag", HeadWith({0x2c, 0x01, 0x00, 0x00, 0x01}), 300, true, {}},
        {"no names", HeadWith({0x2c, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}), 300, false, {}},
        {"one name", HeadWith({0x2c, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 'a', '.', 'b', '.', 'c', '.', 'd', 0x00}),
         300, false, {"a.b.c.d"}},
        {"names that differ in letter case are one",
         HeadWith({0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 'A', '.', 'b', '.', 'c', '.', 'd', 0x00,
                   'a', '.', 'B', '.', 'c', '.', 'd', 0x00}),
         0, false, {"a.b.c.d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Decode<ClientConnectAck>(c.bytes);
        ASSERT_NE(m, nullptr);
        // The last field of the head, checked to show that the differing endings don't disturb
        // what comes before them.
        EXPECT_EQ(m->mReconnectDestination.mHostName, "cs2.reg.tcom");
        EXPECT_EQ(m->mCacheTimeToLive, c.ttl);
        EXPECT_EQ(m->mNameBlocked, c.blocked);
        // Set equality compares the names without regard to letter case, so A.b.c.d matches
        // a.b.c.d here.
        EXPECT_EQ(m->names, c.names);
    }
}

// Servers of version 1.4 and older wrote IPv4 addresses as four bare bytes.
TEST(ClientConnectAck, AVersionFourReplyCarriesBareAddresses) {
    Decoders();
    // The version byte 4 selects the form without a family byte in front of each address. Read in
    // the newer form, 0xc6 would be taken for the family and each later field would be shifted.
    const Bytes bytes = Join({
        {0x32, 0x00, 0x01, 0x04},  // type 50, version 1.4
        "cs1.tavoria.reg.tcom",    // senderCommonName
        {0x01, 0x00},              // mReplyCode 1, Reconnect Connect Server
        {0xc6, 0x12, 0x00, 0x05},  // mSourceAddress 198.18.0.5
        {0xc6, 0x12, 0x00, 0x07},  // mReconnectDestination: 198.18.0.7,
        {0xbb, 0x01},              //   port 443,
        {0x06},                    //   TCP,
        "cs2.reg.tcom",            //   host name
    });
    auto m = Decode<ClientConnectAck>(bytes);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mReplyCode, ClientConnectAck::RECONNECT);
    EXPECT_EQ(m->mSourceAddress.GetStr(), "198.18.0.5");
    EXPECT_EQ(m->mReconnectDestination.GetIp().GetStr(), "198.18.0.7");
    EXPECT_EQ(m->mReconnectDestination.mHostName, "cs2.reg.tcom");
    // This reply also ends after the destination, so the later fields get the same values as in a
    // newer reply that ends there.
    EXPECT_EQ(m->mCacheTimeToLive, 3600u);
    EXPECT_FALSE(m->mNameBlocked);
    EXPECT_TRUE(m->names.empty());
}

TEST(ClientConnectAck, ACollapsedDuplicateKeepsTheFirstSpelling) {
    Decoders();
    // A time-to-live of zero, a clear flag, then a count of two. The count gives the names on the
    // wire, which can be more than the set keeps.
    auto m = Decode<ClientConnectAck>(HeadWith({0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 'A', '.', 'b', '.', 'c',
                                                '.', 'd', 0x00, 'a', '.', 'B', '.', 'c', '.', 'd', 0x00}));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->names.size(), 1u);
    // Compared as a plain string, since comparing two SecureName values would accept either
    // spelling. Inserting an equal name into a set leaves the first one in place.
    EXPECT_EQ(static_cast<const std::string&>(*m->names.begin()), "A.b.c.d");
}

TEST(ClientConnectAck, CutRepliesAreRefused) {
    Decoders();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // With two bytes the flag takes the first and one is left over. A single byte can't hold the
    // count of names, so the reply is refused and not treated as one without names. The other two
    // endings promise more than they hold.
    std::vector<Case> cases = {
        {"two bytes after the destination: the count cannot be read", HeadWith({0x01, 0x05})},
        {"a count of two with one name", HeadWith({0x2c, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 'a', '.', 'b', 0x00})},
        {"a name without its end", HeadWith({0x2c, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 'a', '.', 'b'})},
    };
    // Every cut inside the header, the sender, the code, the address or the destination.
    for (std::size_t n = 0; n < kHead.size(); ++n) cases.push_back({"a cut before the destination ends", Cut(kHead, n)});
    // Collects the messages of the whole loop, so it is created before the first decoding.
    LogCapture log;
    for (const Case& c : cases) {
        // The cuts of the head share one name; the number of bytes tells them apart.
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(Decode<ClientConnectAck>(c.bytes), nullptr);
    }
    // One refusal is reported at several levels, from the exception up to the factory. Each text
    // has to appear at least once over the whole loop, not once for each case.
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in ClientConnectAck::UnPackMessage"));
    EXPECT_TRUE(log.Has(Log::ERR, "ClientConnectAck::UnPackMessage Binary Error"));
    EXPECT_TRUE(log.Has(Log::ERR, "BaseMessage::CreateAndUnPack Failed for ClientConnectAck"));
}

TEST(ClientConnectAck, TheReplyCodeIsSigned) {
    Decoders();
    Bytes bytes = Full();
    // The code follows 4 bytes of type and version and the sender's 20 letters with their ending
    // zero, so it starts at offset 25.
    const std::size_t code = 4 + kServer.size() + 1;
    bytes[code] = 0xff;
    bytes[code + 1] = 0xff;
    auto m = Decode<ClientConnectAck>(bytes);
    ASSERT_NE(m, nullptr);
    // Two bytes of 0xff are -1 as a signed 16-bit number; read as unsigned they would be 65535.
    EXPECT_EQ(m->mReplyCode, -1);
    EXPECT_EQ(ClientConnectAck::GetReplyCodeStr(m->mReplyCode), "Undefined");
    // A code outside the known range is kept as it came and packs to the same two bytes.
    EXPECT_EQ(Packed(*m), bytes);
}

TEST(ClientConnectAck, ReplyCodeTexts) {
    // The texts are compared letter for letter. Besides the known codes 0 to 5, the table tries
    // the first values past them, a negative one and the largest signed 16-bit number.
    const std::pair<int, const char*> table[] = {
        {0, "Connected"},     {1, "Reconnect Connect Server"}, {2, "Version Error"}, {3, "Name Revoked"},
        {4, "Connect Errror"}, {5, "Database Error"},          {6, "Undefined"},     {7, "Undefined"},
        {-1, "Undefined"},    {32767, "Undefined"},
    };
    // The cast lets numbers without a named code reach GetReplyCodeStr, as a decoded reply can
    // hold them too.
    for (const auto& [code, text] : table)
        EXPECT_EQ(ClientConnectAck::GetReplyCodeStr(static_cast<ClientConnectAck::ReplyCode>(code)), text) << code;
}

TEST(ClientConnectAck, CopiesAndAssignmentsKeepEveryField) {
    // Const, so that copying and assigning are shown to work from a source that can't be changed.
    const ClientConnectAck reply = Reply();
    ClientConnectAck copy(reply);
    EXPECT_EQ(Packed(copy), Full());
    // Starts from a default object, so a field the assignment missed would keep its empty value
    // and change the packed bytes.
    ClientConnectAck assigned;
    assigned = reply;
    EXPECT_EQ(Packed(assigned), Full());
}

TEST(ClientConnectAck, DebugPrintShowsTheLabelledFields) {
    ClientConnectAck m = Reply();
    // Given with capitals because the printed form is expected in lower case, unlike the stored
    // spelling, which stays as it was given.
    m.names = {SecureName("Dev.User1.reg.tcom")};
    std::ostringstream os;
    m.DebugPrint(os, "");
    const std::string text = os.str();
    // The searches include the padding behind the label and the line end, so the column layout is
    // checked as well as the value.
    EXPECT_NE(text.find("<< class ClientConnectAck >>\n"), std::string::npos);
    EXPECT_NE(text.find("mReplyCode =       0\n"), std::string::npos);
    EXPECT_NE(text.find("mSourceAddress =   198.18.0.5\n"), std::string::npos);
    EXPECT_NE(text.find("mCacheTimeToLive = 600\n"), std::string::npos);
    EXPECT_NE(text.find("names = dev.user1.reg.tcom\n"), std::string::npos);
}

}  // namespace
