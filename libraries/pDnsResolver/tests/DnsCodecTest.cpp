// The stub resolver's DNS codec against hand-written messages: the packed SRV query (also read
// back by python3), the reply's answers by record type, name compression, reply matching, and
// a table of truncated and hostile replies. Every message is copied into a buffer of exactly its
// own size, so that the sanitizer build catches any read past its end.

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DnsQuery.h"
#include "DnsReply.h"
#include "QueryName.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Unpacks a reply from a heap buffer of exactly the message's size.
int Unpack(DnsReply& reply, const Bytes& message) {
    std::vector<char> exact(message.begin(), message.end());
    return reply.UnpackData(exact.empty() ? nullptr : exact.data(), exact.size());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header of a reply: id 0x1234, flags 0x8180 (response, recursion desired and available,
// no error), one question, `answers` answers, no other records.
Bytes Header(uint8_t answers) {
    return {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, answers, 0x00, 0x00, 0x00, 0x00};
}

// The question _tcs._tcp.a.b.c SRV IN at offset 12; "a" begins at offset 22.
const Bytes kQuestion = {
    4, '_', 't', 'c', 's',  // offset 12
    4, '_', 't', 'c', 'p',  // offset 17
    1, 'a', 1, 'b', 1, 'c', // offset 22
    0,                      // end of name
    0x00, 0x21,             // type SRV
    0x00, 0x01,             // class IN
};

// SRV answer, owner = pointer to the question, priority 10, weight 5, port `port`, target
// `label` + pointer to "a.b.c".
Bytes SrvAnswer(uint8_t label, uint16_t port) {
    return {
        0xC0, 0x0C,              // owner: pointer to offset 12
        0x00, 0x21, 0x00, 0x01,  // type SRV, class IN
        0x00, 0x00, 0x0E, 0x10,  // TTL 3600
        0x00, 0x0D,              // data length 13
        0x00, 0x0A,              // priority 10
        0x00, 0x05,              // weight 5
        static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF),
        4, 's', 'r', 'v', label, // target label "srvN"
        0xC0, 0x16,              // rest of the target: pointer to "a.b.c" at 22
    };
}

// AAAA answer for the question's name (a type this codec does not read).
const Bytes kAaaaAnswer = {
    0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01,  // owner, type AAAA, class IN
    0x00, 0x00, 0x00, 0x3C, 0x00, 0x10,  // TTL 60, data length 16
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
};

// MX answer: preference 10 and exchange "mx" + pointer to "a.b.c" (skipped by its length).
const Bytes kMxAnswer = {
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01,  // owner, type MX, class IN
    0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,  // TTL 60, data length 7
    0x00, 0x0A, 2, 'm', 'x', 0xC0, 0x16,
};

}  // namespace

TEST(DnsQuery, SrvQueryBytes) {
    DnsQuery query;
    query.MakeSrvQuery("_tcs._tcp.a.b.c");
    char buffer[1500];
    const int length = query.PackData(buffer, sizeof buffer);
    ASSERT_EQ(length, 33);
    const uint16_t id = query.GetId();
    const Bytes want = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF),  // random id
        0x01, 0x00,                                                      // flags: recursion desired
        0x00, 0x01,                                                      // one question
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                              // no other records
        4, '_', 't', 'c', 's', 4, '_', 't', 'c', 'p', 1, 'a', 1, 'b', 1, 'c', 0,
        0x00, 0x21,  // type SRV (33)
        0x00, 0x01,  // class IN
    };
    EXPECT_EQ(Bytes(buffer, buffer + length), want);

    // A reader of its own sees an SRV question for the name.
    testsupport::TempDir dir;
    std::ofstream(dir.Path() + "/q.bin", std::ios::binary).write(buffer, length);
    const std::string script = R"(
import struct, sys
m = open(sys.argv[1], "rb").read()
qid, flags, qd, an, ns, ar = struct.unpack("!6H", m[:12])
i, labels = 12, []
while m[i]:
    labels.append(m[i + 1:i + 1 + m[i]].decode()); i += 1 + m[i]
qtype, qclass = struct.unpack("!HH", m[i + 1:i + 5])
assert i + 5 == len(m)
print(hex(flags), qd, an, ns, ar, ".".join(labels), {33: "SRV"}.get(qtype), {1: "IN"}.get(qclass))
)";
    std::ofstream(dir.Path() + "/read.py") << script;
    const auto r = testsupport::Shell("python3 " + dir.Path() + "/read.py " + dir.Path() + "/q.bin");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "0x100 1 0 0 0 _tcs._tcp.a.b.c SRV IN\n");
}

TEST(DnsQuery, EveryQueryHasItsOwnId) {
    std::set<uint16_t> ids;
    for (int i = 0; i < 64; ++i)
        ids.insert(DnsQuery().GetId());
    // 64 draws from 65536 values: a repeat or two may happen, a fixed id may not.
    EXPECT_GE(ids.size(), 60u);
}

TEST(DnsQuery, PackingRefusesBadNames) {
    char buffer[1500];
    DnsQuery query;
    query.MakeAQuery(std::string(64, 'x') + ".example");
    EXPECT_EQ(query.PackData(buffer, sizeof buffer), -2);  // label of 64 bytes
    query.MakeAQuery(std::string(63, 'x') + ".example");
    EXPECT_EQ(query.PackData(buffer, sizeof buffer), 12 + 1 + 63 + 1 + 7 + 1 + 4);
    query.MakeAQuery("a..b");
    EXPECT_EQ(query.PackData(buffer, sizeof buffer), -2);  // empty label inside the name
    std::string longName;
    for (int i = 0; i < 5; ++i)
        longName += std::string(60, 'y') + ".";
    query.MakeAQuery(longName);
    EXPECT_EQ(query.PackData(buffer, sizeof buffer), -2);  // 306 bytes on the wire
    query.MakeAQuery("a.b.c");
    EXPECT_EQ(query.PackData(buffer, 12 + 10), -1);        // needs room for the text + 6
    EXPECT_EQ(query.PackData(buffer, 12 + 11), 12 + 11);   // and then fits exactly
    EXPECT_EQ(query.PackData(nullptr, 100), -1);
    EXPECT_EQ(query.PackData(buffer, 11), -1);

    // A final dot adds no empty label.
    query.MakePtrQuery("7.2.0.192.in-addr.arpa.");
    const int length = query.PackData(buffer, sizeof buffer);
    ASSERT_EQ(length, 12 + 24 + 4);
    const Bytes tail = {'a', 'r', 'p', 'a', 0, 0x00, 0x0C, 0x00, 0x01};
    EXPECT_EQ(Bytes(buffer + length - 9, buffer + length), tail);
}

TEST(DnsReply, SrvAnswersWithCompressedNames) {
    const Bytes message = Concat({Header(2), kQuestion, SrvAnswer('1', 4443), SrvAnswer('2', 4444)});
    DnsReply reply;
    ASSERT_EQ(Unpack(reply, message), static_cast<int>(message.size()));
    ASSERT_EQ(reply.GetQuestions().size(), 1u);
    EXPECT_EQ(reply.GetQuestions()[0].mQName, "_tcs._tcp.a.b.c");
    std::vector<QueryAnswer> answers;
    ASSERT_TRUE(reply.GetAnswer("_tcs._tcp.a.b.c", answers));
    ASSERT_EQ(answers.size(), 2u);
    const auto& first = answers[0];
    EXPECT_EQ(first.mType, 33);
    EXPECT_EQ(first.mClass, 1);
    EXPECT_EQ(first.mTimeToLive, 3600u);
    EXPECT_EQ(first.mServiceInfo.sService, "tcs");
    EXPECT_EQ(first.mServiceInfo.sProtocol, "tcp");
    EXPECT_EQ(first.mServiceInfo.sName, "a.b.c");
    EXPECT_EQ(first.mServiceInfo.sPriority, 10);
    EXPECT_EQ(first.mServiceInfo.sWeight, 5);
    EXPECT_EQ(first.mServiceInfo.sPort, 4443);
    EXPECT_EQ(first.mServiceInfo.sTarget, "srv1.a.b.c");
    EXPECT_EQ(answers[1].mServiceInfo.sTarget, "srv2.a.b.c");
    EXPECT_EQ(answers[1].mServiceInfo.sPort, 4444);

    // Owner names match exactly, letter case included.
    EXPECT_FALSE(reply.GetAnswer("_TCS._tcp.a.b.c", answers));
    EXPECT_TRUE(answers.empty());
}

TEST(DnsReply, RecordTypesDecidePartsOfTheReply) {
    std::vector<QueryAnswer> answers;
    {  // AAAA before the SRV answers: reading stops there.
        DnsReply reply;
        EXPECT_EQ(Unpack(reply, Concat({Header(3), kQuestion, kAaaaAnswer, SrvAnswer('1', 1), SrvAnswer('2', 2)})), -1);
        EXPECT_FALSE(reply.GetAnswer("_tcs._tcp.a.b.c", answers));
    }
    {  // AAAA after them: the SRV answers read before it stay.
        DnsReply reply;
        EXPECT_EQ(Unpack(reply, Concat({Header(3), kQuestion, SrvAnswer('1', 1), SrvAnswer('2', 2), kAaaaAnswer})), -1);
        EXPECT_TRUE(reply.GetAnswer("_tcs._tcp.a.b.c", answers));
        EXPECT_EQ(answers.size(), 2u);
    }
    {  // MX between two SRV answers is passed over.
        DnsReply reply;
        const Bytes m = Concat({Header(3), kQuestion, SrvAnswer('1', 1), kMxAnswer, SrvAnswer('2', 2)});
        EXPECT_EQ(Unpack(reply, m), static_cast<int>(m.size()));
        ASSERT_TRUE(reply.GetAnswer("_tcs._tcp.a.b.c", answers));
        ASSERT_EQ(answers.size(), 3u);  // the MX shares the owner name
        EXPECT_EQ(answers[0].mServiceInfo.sTarget, "srv1.a.b.c");
        EXPECT_EQ(answers[1].mType, 15);
        EXPECT_EQ(answers[2].mServiceInfo.sTarget, "srv2.a.b.c");
    }
}

TEST(DnsReply, AddressAndNameRecords) {
    const Bytes message = Concat({
        {0xAB, 0xCD, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00},
        // question www.a.b (offset 12), type A, class IN
        {3, 'w', 'w', 'w', 1, 'a', 1, 'b', 0, 0x00, 0x01, 0x00, 0x01},
        // CNAME: owner pointer to 12, data: "web" + pointer to "a.b" at 16
        {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x06, 3, 'w', 'e', 'b', 0xC0, 0x10},
        // A: owner pointer to "web.a.b" at 37, address 198.18.7.1
        {0xC0, 0x25, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 198, 18, 7, 1},
        // PTR: owner pointer to "a.b" at 16, data: pointer to a pointer (offset 37 holds "web" then 0xC010)
        {0xC0, 0x10, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0xC0, 0x25},
    });
    DnsReply reply;
    ASSERT_EQ(Unpack(reply, message), static_cast<int>(message.size()));
    const auto& a = reply.GetAnswers();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].mQName, "www.a.b");
    EXPECT_EQ(a[0].mCInfo.sName, "web.a.b");
    EXPECT_EQ(a[1].mQName, "web.a.b");
    EXPECT_EQ(a[1].mAInfo.sAddress, "198.18.7.1");
    EXPECT_EQ(a[2].mQName, "a.b");
    EXPECT_EQ(a[2].mCInfo.sName, "web.a.b");

    std::ostringstream text;
    reply.DebugPrint(text, ">");
    EXPECT_NE(text.str().find(">DnsReply:\n>  DnsQuery:\n>    QueryName:\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(">    mAInfo.sAddress:"), std::string::npos) << text.str();
}

TEST(DnsReply, PointerIntoSkippedDataIsFollowed) {
    // An SRV target that points into the exchange name of an MX record read over by length:
    // the name is read from the message itself.
    const Bytes message = Concat({
        Header(2), kQuestion,
        kMxAnswer,  // exchange "mx.a.b.c", its "mx" label at offset 33 + 14 = 47
        {0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x08,
         0x00, 0x01, 0x00, 0x01, 0x01, 0xBB,  // priority 1, weight 1, port 443
         0xC0, 0x2F},                          // target: pointer to 47
    });
    DnsReply reply;
    ASSERT_EQ(Unpack(reply, message), static_cast<int>(message.size()));
    ASSERT_EQ(reply.GetAnswers().size(), 2u);
    EXPECT_EQ(reply.GetAnswers()[1].mServiceInfo.sTarget, "mx.a.b.c");
}

TEST(DnsReply, MatchingAgainstTheQuery) {
    DnsQuery asked;
    asked.MakeSrvQuery("_tcs._tcp.a.b.c");
    char buffer[512];
    const int length = asked.PackData(buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    auto replyTo = [&](uint16_t id, uint16_t flags, const Bytes& question) {
        Bytes m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF),
                   static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags & 0xFF),
                   0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        m.insert(m.end(), question.begin(), question.end());
        DnsQuery head;
        EXPECT_GT(head.UnpackData(reinterpret_cast<const char*>(m.data()), m.size()), 0);
        return head.IsReplyTo(asked);
    };
    const uint16_t id = asked.GetId();
    EXPECT_TRUE(replyTo(id, 0x8180, kQuestion));
    EXPECT_TRUE(replyTo(id, 0x8183, kQuestion));                // matches; the code is read apart
    EXPECT_FALSE(replyTo(static_cast<uint16_t>(id + 1), 0x8180, kQuestion));  // other id
    EXPECT_FALSE(replyTo(id, 0x0100, kQuestion));               // not a response
    EXPECT_FALSE(replyTo(id, 0x8980, kQuestion));               // other opcode
    Bytes other = kQuestion;
    other[15] = 'x';                                             // _tcs._tcp.a.b.x
    EXPECT_FALSE(replyTo(id, 0x8180, other));
    Bytes otherType = kQuestion;
    otherType[18] = 0x01;                                        // type A
    EXPECT_FALSE(replyTo(id, 0x8180, otherType));
    Bytes upper = kQuestion;
    upper[3] = 'C';                                              // _tCs._tcp.A.b.c: names in
    upper[11] = 'A';                                             // questions ignore letter case
    EXPECT_TRUE(replyTo(id, 0x8180, upper));
}

namespace {

struct HostileCase {
    const char* name;
    Bytes message;
    size_t answersKept;
};

// Each is refused (-1) without reading past its end.
std::vector<HostileCase> HostileCases() {
    const Bytes q = kQuestion;
    std::vector<HostileCase> cases = {
        {"empty", {}, 0},
        {"header cut at 11 bytes", {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {"question count without a question", Header(0), 0},
        {"question count of 65535", Concat({{0x12, 0x34, 0x81, 0x80, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, q}), 0},
        {"label runs past the end", Concat({Header(0), {9, 'a', 'b'}}), 0},
        {"name without its zero byte", Concat({Header(0), {1, 'a', 1, 'b'}}), 0},
        {"question cut after the name", Concat({Header(0), {1, 'a', 0, 0x00}}), 0},
        {"pointer cut after its first byte", Concat({Header(0), {1, 'a', 0xC0}}), 0},
        {"pointer to itself", Concat({Header(0), {0xC0, 0x0C, 0, 1, 0, 1}}), 0},
        {"pointer forward", Concat({Header(0), {0xC0, 0x0E, 1, 'a', 0, 0, 1, 0, 1}}), 0},
        {"label then pointer back to its own start", Concat({Header(0), {1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}}), 0},
        {"pointers to each other", Concat({Header(1), q, {0xC0, 0x23, 0xC0, 0x21, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}), 0},
        {"reserved label type 0x40", Concat({Header(0), {0x41, 'a', 0, 0, 1, 0, 1}}), 0},
        {"reserved label type 0x80", Concat({Header(0), {0x81, 'a', 0, 0, 1, 0, 1}}), 0},
        {"pointer into the header", Concat({Header(0), {0xC0, 0x02, 0, 1, 0, 1}}), 0},
        {"dot inside a label", Concat({Header(0), {3, 'a', '.', 'b', 0, 0, 1, 0, 1}}), 0},
        {"line break inside a label", Concat({Header(0), {3, 'a', '\n', 'b', 0, 0, 1, 0, 1}}), 0},
        {"answer count larger than the answers", Concat({Header(0xFF), q, SrvAnswer('1', 1)}), 1},
        {"answer cut inside its fixed part", Concat({Header(1), q, {0xC0, 0x0C, 0x00, 0x21, 0x00}}), 0},
        {"data length past the end",
         Concat({Header(1), q, {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x08, 1, 2, 3, 4}}), 0},
        {"address of 5 bytes",
         Concat({Header(1), q, {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x05, 1, 2, 3, 4, 5}}), 0},
        {"SRV data of 3 bytes",
         Concat({Header(1), q, {0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x03, 0, 1, 0}}), 0},
        {"SRV target longer than its data",
         Concat({Header(1), q, {0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x08, 0, 1, 0, 1, 0, 1,
                                3, 'a', 'b', 'c', 0}}), 0},
        {"CNAME name longer than its data",
         Concat({Header(1), q, {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x01, 1, 'x', 0}}), 0},
    };
    // A name of 5 x 60 bytes: over the 255 bytes a name may have.
    Bytes longName = Header(0);
    for (int i = 0; i < 5; ++i) {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'n');
    }
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    cases.push_back({"name over 255 bytes", longName, 0});
    // Questions whose names each put a label of 63 in front of the name before (by pointer):
    // 64, 129, 193 bytes, then 257 bytes on the wire through compression alone.
    Bytes chain = {0x12, 0x34, 0x81, 0x80, 0x00, 0x04, 0, 0, 0, 0, 0, 0};
    uint16_t previous = 0;
    for (int i = 0; i < 4; ++i) {
        const uint16_t here = static_cast<uint16_t>(chain.size());
        chain.push_back(63);
        chain.insert(chain.end(), 63, static_cast<uint8_t>('c' + i));
        if (i == 0) {
            chain.push_back(0);
        } else {
            chain.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
            chain.push_back(static_cast<uint8_t>(previous & 0xFF));
        }
        chain.insert(chain.end(), {0, 1, 0, 1});  // type A, class IN
        previous = here;
    }
    cases.push_back({"name grown past 255 bytes through pointers", chain, 0});
    // A message larger than any offset can address.
    Bytes huge = Header(0);
    huge.resize(0x10000, 0);
    cases.push_back({"message over 65535 bytes", huge, 0});
    return cases;
}

}  // namespace

TEST(DnsReplyHostile, TruncatedAndHostileRepliesAreRefused) {
    for (const auto& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        DnsReply reply;
        EXPECT_EQ(Unpack(reply, c.message), -1);
        EXPECT_EQ(reply.GetAnswers().size(), c.answersKept);
    }
}
