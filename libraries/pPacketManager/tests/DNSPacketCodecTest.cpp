// The DNS message reader, its classification of queries and the answers it builds, against
// messages written by hand byte for byte.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <list>
#include <string>
#include <vector>

#include "AddressInfo.h"
#include "Binary.h"
#include "DNSPacket.h"
#include "Log.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Parts are joined in the order given, so byte offsets can be worked out by hand: after a 12-byte
// header the next part starts at offset 12, which is why C0 0C points at the question's name
// throughout these tests.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A name as labels, written by hand in the tests below where the bytes matter.
Bytes Name(const std::string& dotted) {
    Bytes out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        // The last label has no dot after it, so the end of the text closes it: "a.example"
        // becomes 1 'a' 7 "example" 0. A length is written as it is, with no limit of 63, which
        // lets a test build labels that a strict writer would refuse.
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// Header: id 12 34, the two flag bytes, then the four counts.
Bytes Header(unsigned char f0, unsigned char f1, int qd, int an, int ns, int ar) {
    // Each count is two bytes with the high one fixed at 0, so counts stay below 256. Flag bytes
    // 01 00 are a query with recursion desired, 81 80 a response with recursion desired and
    // available, and the low four bits of the second byte hold the response code.
    return {0x12, 0x34, f0, f1, 0, static_cast<unsigned char>(qd), 0, static_cast<unsigned char>(an),
            0, static_cast<unsigned char>(ns), 0, static_cast<unsigned char>(ar)};
}

// Builds the packet the way a received datagram would, with both ports already in network order.
// Loopback stands at both ends because the tests here look at the message and not at its route.
DNSPacket Parse(const Bytes& bytes) {
    Binary message(bytes);
    tav::IPAddr src, dst;
    src.Put("127.0.0.1");
    dst.Put("127.0.0.1");
    return DNSPacket(message, src, dst, htons(40000), htons(53));
}

// GetData() starts at the buffer's own header while GetDataSize() counts the bytes behind it, so
// the pointer has to be moved by kHeaderSize but the size is taken unchanged.
Bytes Payload(const Binary& b) {
    const unsigned char* p = b.GetData() + Binary::kHeaderSize;
    return {p, p + b.GetDataSize()};
}

// The logger is shared by the whole process. Its level is saved before each test, silenced while
// broken messages are parsed, and put back afterwards so that other tests in the same binary log
// as before.
class DNSPacketCodec : public ::testing::Test {
protected:
    void SetUp() override {
        mLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::NONE, false);
    }
    void TearDown() override { logger.SetLogLevel(mLevel, false); }
    Log::LOG_LEVEL mLevel = Log::INFO;
};

// 15 bytes: 11 for the name and 4 for type and class. Behind a header it fills offsets 12 to 26,
// with "example" at 14, so the first record starts at 27 and, if its owner is a two-byte pointer,
// its data starts at 39 (0x27).
const Bytes kQuestionA = Cat({Name("a.example"), {0, 1, 0, 1}});

}  // namespace

// Messages that must never be answered: each fails one length or limit check.
TEST_F(DNSPacketCodec, HostileMessagesAreMalformed)
{
    Bytes longName;  // 130 labels of one byte: 261 bytes on the wire
    for (int i = 0; i < 130; ++i) longName.insert(longName.end(), {1, 'x'});
    longName.push_back(0);

    // The question is a pointer to the last of 20 pointers, each to the one before it, the
    // first to the name "a": 21 hops.
    Bytes chained = Header(0x01, 0, 1, 0, 0, 0);
    chained.insert(chained.end(), {0xC0, 0x00, 0, 1, 0, 1});  // offset 12, target set below
    chained.insert(chained.end(), {1, 'a', 0});                // offset 18
    unsigned int previous = 18;
    // Pointer i sits at offset 21 + 2i and leads to the one before it, so the last is at 59.
    // Offsets stay below 256 and fit the pointer's low byte. The chain does end at a real name, so
    // this case is about the number of hops and not about a loop.
    for (int i = 0; i < 20; ++i) {
        const unsigned int here = static_cast<unsigned int>(chained.size());
        chained.insert(chained.end(), {0xC0, static_cast<unsigned char>(previous)});
        previous = here;
    }
    chained[13] = static_cast<unsigned char>(previous);
    // Each entry breaks one thing and leaves the rest well formed. In the two-pointer loop offset
    // 14 leads to 16 and 16 back to 12, so every pass would add another "a". The 2-byte A record
    // is complete in the message but too short for an address, and the SOA has two root names
    // followed by 4 bytes where its five numbers need 20.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"11 bytes", Bytes(11, 0)},
        {"pointer to itself", Cat({Header(0x01, 0, 1, 0, 0, 0), {0xC0, 0x0C, 0, 1, 0, 1}})},
        {"two pointers in a loop",
         Cat({Header(0x01, 0, 1, 0, 0, 0), {1, 'a', 0xC0, 0x10, 0xC0, 0x0C, 0, 1, 0, 1}})},
        {"pointer past the end", Cat({Header(0x01, 0, 1, 0, 0, 0), {0xC0, 0x40, 0, 1, 0, 1}})},
        {"label past the end", Cat({Header(0x01, 0, 1, 0, 0, 0), {9, 'a', 'b'}})},
        {"name without its zero", Cat({Header(0x01, 0, 1, 0, 0, 0), {1, 'a'}})},
        {"question without type and class", Cat({Header(0x01, 0, 1, 0, 0, 0), Name("a.b"), {0, 1}})},
        {"name over 255 bytes", Cat({Header(0x01, 0, 1, 0, 0, 0), longName, {0, 1, 0, 1}})},
        {"A record of 2 bytes",
         Cat({Header(0x81, 0x80, 1, 1, 0, 0), kQuestionA, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 2, 10, 1}})},
        {"record data past the end",
         Cat({Header(0x81, 0x80, 1, 1, 0, 0), kQuestionA, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 9, 1, 2, 3, 4}})},
        {"record without its fixed fields", Cat({Header(0x81, 0x80, 1, 1, 0, 0), kQuestionA, {0xC0, 0x0C, 0, 1}})},
        {"SOA of too few numbers",
         Cat({Header(0x81, 0x83, 1, 0, 1, 0), kQuestionA, {0xC0, 0x0C, 0, 6, 0, 1, 0, 0, 0, 0, 0, 6},
              {0, 0, 1, 2, 3, 4}})},
        {"additional record cut short", Cat({Header(0x01, 0, 1, 0, 0, 1), kQuestionA, {0, 0, 41, 0x10}})},
        {"CNAME target looping",
         Cat({Header(0x81, 0x80, 1, 1, 0, 0), kQuestionA, {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x27}})},
        {"pointer chain longer than the hop limit", chained},
    };
    // EXPECT lets the loop go on after a failure, and the text streamed behind it tells which
    // entry was wrongly accepted.
    for (const auto& c : cases) EXPECT_TRUE(Parse(c.bytes).IsMalformed()) << c.what;
}

TEST_F(DNSPacketCodec, ShortestMessageAndOtherOpcodes)
{
    // Twelve zero bytes are a bare header: a query of opcode 0 with all counts zero. This is the
    // lower bound of a readable message, one byte more than the "11 bytes" case above, and it
    // counts as a request even with no question.
    DNSPacket empty = Parse(Bytes(12, 0));
    EXPECT_FALSE(empty.IsMalformed());
    EXPECT_TRUE(empty.mQryNames.empty());
    EXPECT_TRUE(empty.IsRequest());

    // Opcode 5: not malformed, no question read although one is counted.
    DNSPacket update = Parse(Cat({Header(0x28, 0, 1, 0, 0, 0), {0xFF}}));
    // The 0xFF where the question would start is no readable name, so a parser that tried to read
    // it would report the message malformed.
    EXPECT_FALSE(update.IsMalformed());
    EXPECT_TRUE(update.mQryNames.empty());
    EXPECT_FALSE(update.IsRequest());
    EXPECT_FALSE(update.IsRevLookup());
    // 0x29 differs from 0x28 only in the recursion desired bit. For this opcode that bit alone
    // turns the result of IsRevLookup() from false to true.
    EXPECT_TRUE(Parse(Cat({Header(0x29, 0, 1, 0, 0, 0), {0xFF}})).IsRevLookup());
}

TEST_F(DNSPacketCodec, QuestionNamesAndTheirClassification)
{
    // Mixed case is lowered; a label of 70 bytes is a label.
    const std::string label70(70, 'Q');
    DNSPacket mixed = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("WwW." + label70 + ".Org"), {0, 1, 0, 1}}));
    ASSERT_FALSE(mixed.IsMalformed());
    EXPECT_EQ(mixed.mAskedForName.qName, "www." + std::string(70, 'q') + ".org");
    // The type is kept in network order as it came off the wire, so comparisons need htons().
    EXPECT_EQ(mixed.mAskedForName.qType, htons(1));
    EXPECT_TRUE(mixed.IsRequest());

    DNSPacket rev = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("4.3.2.1.in-addr.arpa"), {0, 12, 0, 1}}));
    EXPECT_FALSE(rev.IsRequest());
    EXPECT_TRUE(rev.IsRevLookup());
    EXPECT_EQ(rev.mRevLookupIp.GetStr(), "1.2.3.4");

    // The bare suffix carries no address labels, so even with type PTR (12) it stays an ordinary
    // request. A colon in the name, as in the next case, makes it an IPv6 reverse lookup.
    EXPECT_TRUE(Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("in-addr.arpa"), {0, 12, 0, 1}})).IsRequest());
    DNSPacket colon = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("x:y"), {0, 12, 0, 1}}));
    EXPECT_FALSE(colon.IsRequest());
    EXPECT_TRUE(colon.mRevIpV6);

    // One question on the wire gives two entries in mQryNames: the name as asked and the same name
    // without ".down". mAskedForName keeps the full name, so code that wants the stripped one must
    // take the second entry.
    DNSPacket down = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("host.example.down"), {0, 1, 0, 1}}));
    ASSERT_EQ(down.mQryNames.size(), 2u);
    EXPECT_EQ(down.mQryNames[1].qName, "host.example");
    EXPECT_TRUE(down.mIsDownReq);
    EXPECT_EQ(down.mAskedForName.qName, "host.example.down");
    DNSPacket dotDown = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("x.down"), {0, 1, 0, 1}}));
    EXPECT_TRUE(dotDown.mIsDownReq);
    // ".down" alone: five characters, an ordinary question. Written as the label "down" after an
    // empty name is impossible on the wire, so the check is on the text itself.
    DNSPacket plain = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("down"), {0, 1, 0, 1}}));
    EXPECT_FALSE(plain.mIsDownReq);
}

TEST_F(DNSPacketCodec, RecordsOfEveryKind)
{
    const Bytes reply = Cat({
        Header(0x81, 0x80, 1, 4, 2, 1),
        kQuestionA,                                                           // offset 12
        {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 1, 'b', 0xC0, 0x0E},  // CNAME -> b.example
        {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 77, 7},         // A
        {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4},            // AAAA of 4 bytes
        {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 20},                       // AAAA of 20 bytes
        Bytes(20, 0xAB),
        {0xC0, 0x0C, 0, 15, 0, 1, 0, 0, 0, 60, 0, 2, 0, 10},                  // MX authority: skipped
        {0xC0, 0x0E, 0, 2, 0, 1, 0, 0, 0, 60, 0, 5, 2, 'n', 's', 0xC0, 0x0E}, // NS ns.example
        {0, 0, 41, 0x10, 0x00, 0x01, 0x02, 0x80, 0x00, 0, 0},                 // OPT 4096, ext 1, v 2, DO
    });
    DNSPacket p = Parse(reply);
    ASSERT_FALSE(p.IsMalformed());
    ASSERT_EQ(p.mAnswers.size(), 4u);
    EXPECT_EQ(p.mAnswers[0].sResponse, "b.example");
    EXPECT_EQ(p.mAnswers[0].sTtl, htonl(3600));
    EXPECT_EQ(p.mAnswers[1].sAddr.GetStr(), "198.18.77.7");
    EXPECT_EQ(p.mAnswers[2].sAddr.GetStr(), "::102:304");
    EXPECT_EQ(p.mAnswers[3].sAddr.GetStr(), "::");
    ASSERT_EQ(p.mAuthorityRecords.size(), 1u);
    EXPECT_EQ(p.mAuthorityRecords[0].sServer, "ns.example");
    ASSERT_EQ(p.mAdditionalRecords.size(), 1u);
    const DNSPacket::AdditionalData& opt = p.mAdditionalRecords[0];
    // An OPT record reuses the fixed fields: the class holds the UDP payload size, and the four
    // TTL bytes 01 02 80 00 are extended code, version and flags. The flags are the last two
    // bytes, still in network order, hence the cast before ntohs().
    EXPECT_EQ(ntohs(opt.sClass), 4096);
    EXPECT_EQ(opt.sExtRCode, 1);
    EXPECT_EQ(opt.sVersion, 2);
    EXPECT_EQ(ntohs(static_cast<unsigned short>(opt.sTtl)), 0x8000);
    // The first answer is a CNAME without an address, so the string comes from the A record behind
    // it.
    EXPECT_EQ(p.GetIPAddressStr(), "198.18.77.7");
}

TEST_F(DNSPacketCodec, ExpiryAfterFiveSeconds)
{
    DNSPacket p = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), kQuestionA}));
    // The creation time is moved back instead of sleeping. Both values keep a distance from the
    // limit because a little real time also passes before Expired() is called.
    p.mCreateTime = DNSPacket::Clock::now() - std::chrono::milliseconds(4000);
    EXPECT_FALSE(p.Expired());
    p.mCreateTime = DNSPacket::Clock::now() - std::chrono::milliseconds(5100);
    EXPECT_TRUE(p.Expired());
}

TEST_F(DNSPacketCodec, RepliesMatchTheirQueryByIdAndQuestion)
{
    const DNSPacket query = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), kQuestionA}));
    const struct {
        const char* what;
        Bytes reply;
        bool matches;
    } cases[] = {
        {"same id and question", Cat({Header(0x81, 0x80, 1, 0, 0, 0), Name("A.Example"), {0, 1, 0, 1}}), true},
        {"other id", Cat({{0x12, 0x35, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestionA}), false},
        {"other name", Cat({Header(0x81, 0x80, 1, 0, 0, 0), Name("b.example"), {0, 1, 0, 1}}), false},
        {"other type", Cat({Header(0x81, 0x80, 1, 0, 0, 0), Name("a.example"), {0, 28, 0, 1}}), false},
        {"no question", Header(0x81, 0x80, 0, 0, 0, 0), false},
    };
    // "A.Example" matches because names are lowered when parsed, so the comparison never sees the
    // reply's letter case. A reply with the right id but no question is refused, so the id alone
    // is not enough.
    for (const auto& c : cases) EXPECT_EQ(query.IsAnswerTo(Parse(c.reply)), c.matches) << c.what;
}

// --- Answers built locally ---

TEST_F(DNSPacketCodec, OneAddressAnswer)
{
    DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), kQuestionA}));
    tav::IPAddr addr;
    addr.Put("10.1.2.3");
    Binary out;
    // The answer repeats id and question, then writes the owner name in full instead of pointing
    // back to offset 12. The address gets a TTL of 1 second.
    q.MakeDataPacket("a.example", addr, out);
    EXPECT_EQ(Payload(out), Cat({Header(0x81, 0x80, 1, 1, 0, 0), kQuestionA, Name("a.example"),
                                 {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 1, 2, 3}}));

    // With mCName set the same call writes two records: the asked name leads to the CNAME, and the
    // address then belongs to the CNAME's target. Only the CNAME record has the long TTL; the
    // address keeps its 1 second.
    q.mCName = "c.tavoria";
    Binary withCName;
    q.MakeDataPacket("a.example", addr, withCName);
    EXPECT_EQ(Payload(withCName),
              Cat({Header(0x81, 0x80, 1, 2, 0, 0), kQuestionA,
                   Name("a.example"), {0, 5, 0, 1, 0, 0, 0x0E, 0x10, 0, 11}, Name("c.tavoria"),  // CNAME, 3600 s
                   Name("c.tavoria"), {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 1, 2, 3}}));

    tav::IPAddr v6;
    v6.Put("fd00::1");
    Binary none;
    // An IPv6 address does not fit an A record, so nothing at all is written, not even a header.
    // Callers can tell this from the size of 0.
    q.MakeDataPacket("a.example", v6, none);
    EXPECT_EQ(none.GetDataSize(), 0u);
}

TEST_F(DNSPacketCodec, AddressListSkipsIPv6)
{
    DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), kQuestionA}));
    tav::IPAddr a4, a6;
    a4.Put("10.9.8.7");
    a6.Put("fd00::2");
    std::list<AddressInfo> list{AddressInfo(AddressBlock(a4, 32)), AddressInfo(AddressBlock(a6, 128))};
    Binary out;
    q.MakeDataPacket("a.example", list, out);
    // The answer count is 1 although the list has two entries: it must count the records written,
    // or a reader would look for a second one past the end.
    EXPECT_EQ(Payload(out), Cat({Header(0x81, 0x80, 1, 1, 0, 0), kQuestionA, Name("a.example"),
                                 {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 9, 8, 7}}));
}

TEST_F(DNSPacketCodec, RecordsAnswerCarriesAtMostFour)
{
    DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("s.example"), {0, 33, 0, 1}}));
    std::vector<DNSPacket::ResourceRecord> records(6, DNSPacket::ResourceRecord{"", htons(16), htons(1), htonl(5), {1, 'z'}});
    Binary out;
    // Six records go in and four come out, with the answer count matching what was written. Type,
    // class and TTL are handed over in network order and copied as they are, while the length 2
    // follows from the data {1, 'z'}.
    q.MakeDataPacket(records, out);
    Bytes one = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 5, 0, 2, 1, 'z'};
    EXPECT_EQ(Payload(out), Cat({Header(0x81, 0x80, 1, 4, 0, 0), Name("s.example"), {0, 33, 0, 1}, one, one, one, one}));
}

TEST_F(DNSPacketCodec, MxAnswerAndSrvRecord)
{
    DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("m.example"), {0, 15, 0, 1}}));
    Binary out;
    q.MakeDataPacket("m.example", "x.yy.z", out);
    // The two tens differ in meaning: the first is the data length, 2 bytes of preference plus 8
    // of name, and the second is the preference itself.
    EXPECT_EQ(Payload(out), Cat({Header(0x81, 0x80, 1, 1, 0, 0), Name("m.example"), {0, 15, 0, 1},
                                 {0xC0, 0x0C, 0, 15, 0, 1, 0, 0, 0, 1, 0, 10, 0, 10}, Name("x.yy.z")}));

    q.mCName = "t.a";
    // The arguments are in host order: TTL, priority, weight and port, with 5060 written as 13 C4.
    // The target name is taken from mCName, which must be set before the call.
    DNSPacket::ResourceRecord srv = q.CreateSrvAnswer(3600, 5, 10, 5060);
    EXPECT_EQ(srv.ttl, htonl(3600));
    EXPECT_EQ(srv.data, Cat({{0, 5, 0, 10, 0x13, 0xC4}, Name("t.a")}));
}

TEST_F(DNSPacketCodec, ReverseLookupAnswerPointsAliasesAtTheTarget)
{
    DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), Name("4.3.2.1.in-addr.arpa"), {0, 12, 0, 1}}));
    Binary out;
    q.MakeRevLookupPacket("p.q", {"al.x"}, out);
    // The question name's zero is at offset 33; the PTR data starts at 50 (C0 32).
    EXPECT_EQ(Payload(out), Cat({Header(0x81, 0x80, 1, 2, 0, 0), Name("4.3.2.1.in-addr.arpa"), {0, 12, 0, 1},
                                 {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0, 1, 0, 5}, Name("p.q"),
                                 Name("al.x"), {0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 0x32}}));
    Binary empty;
    q.MakeRevLookupPacket("", {}, empty);
    EXPECT_EQ(empty.GetDataSize(), 0u);
}

TEST_F(DNSPacketCodec, NotFoundAnswerFlags)
{
    // The data length 50 is 19 + 11 bytes of names plus five 4-byte numbers. The owner is a
    // pointer to offset 12, so the same record fits behind a question of any length.
    const Bytes soa = Cat({{0xC0, 0x0C, 0, 6, 0, 1, 0, 0, 0, 0, 0, 50}, Name("sorvane.localhost"), Name("localhost"),
                           {0, 0, 0, 0, 0, 0, 0x0E, 0x10, 0, 0, 0x0E, 0x10, 0, 0, 0x0E, 0x10, 0, 0, 0, 1}});
    // The two switches choose the flags: the first clears recursion available and the second
    // leaves it set, both with response code 0. With neither set the code is 3, NXDOMAIN.
    const struct {
        bool first, second;
        unsigned char flags0, flags1;
        Bytes question;
    } cases[] = {
        {true, false, 0x81, 0x00, kQuestionA},
        {false, true, 0x81, 0x80, kQuestionA},
        {false, false, 0x81, 0x83, kQuestionA},
        // A reverse lookup's answer is a response to a standard query too (opcode 0, not 1).
        {false, false, 0x81, 0x83, Cat({Name("4.3.2.1.in-addr.arpa"), {0, 12, 0, 1}})},
    };
    for (const auto& c : cases) {
        DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), c.question}));
        Binary out;
        q.MakeNotFoundPacket(out, c.first, c.second);
        EXPECT_EQ(Payload(out), Cat({Header(c.flags0, c.flags1, 1, 0, 1, 0), c.question, soa}));
    }
}

// A reply rewritten for a CNAME keeps the upstream's response code; its added SOA lives 60 s.
TEST_F(DNSPacketCodec, ReplyRewrittenForCName)
{
    // The "@" is an ordinary byte inside an 18-byte label, which makes that name 24 bytes long.
    // With 13 bytes for the first name and 20 for the numbers the data length is 57.
    const Bytes cnameSoa = Cat({Name("a.example"), {0, 6, 0, 1, 0, 0, 0, 60, 0, 57}, Name("tavoria.com"),
                                Name("hostmaster@tavoria.com"),
                                {0x2C, 0x7B, 0x1A, 0x00, 0, 0, 7, 8, 0, 0, 7, 8, 0, 0, 7, 8, 0, 0, 7, 8}});
    const Bytes canonical = Cat({Name("a.example"), {0, 5, 0, 1, 0, 0, 0x0E, 0x10, 0, 11}, Name("t.tavoria")});
    const Bytes questions = kQuestionA;
    // This is the client's own question. It takes the place of the reply's question for t.tavoria,
    // so the client gets back the name it asked for.
    std::vector<DNSPacket::QueryName> asked{{"a.example", htons(1), htons(1), {}}};

    // NXDOMAIN with an authority record of its own: that record goes, the code stays.
    DNSPacket nx = Parse(Cat({Header(0x81, 0x83, 1, 0, 1, 1), Name("t.tavoria"), {0, 1, 0, 1},
                              {0xC0, 0x0C, 0, 2, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C},
                              {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}}));
    ASSERT_FALSE(nx.IsMalformed());
    nx.AddCanonicalAnswer(asked, "t.tavoria");
    // The additional count drops from 1 to 0, as the reply's OPT record is not carried over. The
    // single authority record is the added SOA, not the NS that came in.
    EXPECT_EQ(nx.Payload(), Cat({Header(0x81, 0x83, 1, 1, 1, 0), questions, canonical, cnameSoa}));

    // With an answer: kept behind the CNAME record, as is the reply's authority.
    DNSPacket ok = Parse(Cat({Header(0x81, 0x80, 1, 1, 1, 0), Name("t.tavoria"), {0, 1, 0, 1},
                              {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1},
                              {0xC0, 0x0C, 0, 2, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C}}));
    ok.AddCanonicalAnswer(asked, "t.tavoria");
    // Names are written out in full because offset 12 now holds a.example, so a copied C0 0C would
    // give the records the wrong owner. The NS data therefore grows from 2 to 11 bytes.
    EXPECT_EQ(ok.Payload(), Cat({Header(0x81, 0x80, 1, 2, 2, 0), questions, canonical,
                                 Name("t.tavoria"), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1},
                                 Name("t.tavoria"), {0, 2, 0, 1, 0, 0, 0, 60, 0, 11}, Name("t.tavoria"), cnameSoa}));
}

TEST_F(DNSPacketCodec, AnswerTimesFillTheHistogram)
{
    DNSPacket q = Parse(Cat({Header(0x01, 0, 1, 0, 0, 0), kQuestionA}));
    DNSPacket::DnsStats stats;
    // A bucket is named by its upper bound in milliseconds, so 10 ms counts under 50 and both 1400
    // and 1600 under 2000. The alert starts between those two, and 6000 ms counts as failed and
    // enters no bucket.
    const struct {
        int ms;
        unsigned int bucket;  // 0: counted as failed
        unsigned int alerts;
    } cases[] = {{10, 50, 0}, {1400, 2000, 0}, {1600, 2000, 1}, {6000, 0, 1}};
    for (const auto& c : cases) {
        stats.Reset();
        q.mCreateTime = DNSPacket::Clock::now() - std::chrono::milliseconds(c.ms);
        q.AddToDnsStats(stats);
        EXPECT_EQ(stats.mAlerts, c.alerts) << c.ms;
        if (c.bucket) {
            EXPECT_EQ(stats.mLegacyLatency[c.bucket], 1u) << c.ms;
        }
        EXPECT_EQ(stats.mFailedLegacy, c.bucket ? 0u : 1u) << c.ms;
        // Checked after the lookup by key above: had the time been counted under a key outside the
        // fixed eight, the size would have grown.
        EXPECT_EQ(stats.mLegacyLatency.size(), 8u);
    }
}
