// DNS messages as they arrive from clients and upstream servers, written as hex with a comment per
// field, run through the codec and through the relay of an upstream reply (rewritten for a CNAME
// where the query had one). Every answer the codec writes is then read by a strict DNS parser of
// its own (python3-dnspython), which must accept it and agree on its question, flags and counts.
//
// The relay sends to a UDP socket of the test on 127.0.0.1; nothing else leaves the process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "Binary.h"
#include "DNSPacket.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Hex digits with blanks between fields.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Bytes Payload(const Binary& b) {
    const unsigned char* p = b.GetData() + Binary::kHeaderSize;
    return {p, p + b.GetDataSize()};
}

// A UDP socket of the test on 127.0.0.1 standing for the client; the server's socket sends to it.
class Loopback {
public:
    Loopback() {
        client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
        port = a.sin_port;  // network order, as the capture server keeps it
        const timeval wait{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Loopback() {
        ::close(client);
        ::close(server);
    }
    // The next datagram to the client; empty when none came within a second.
    Bytes Receive() const {
        unsigned char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes();
    }
    int client = -1, server = -1;
    unsigned short port = 0;
};

DNSPacket Query(const Bytes& bytes, const Loopback& net) {
    Binary message(bytes);
    tav::IPAddr local;
    local.Put("127.0.0.1");
    return DNSPacket(message, local, local, net.port, htons(53));
}

class DNSPacketWire : public ::testing::Test {
protected:
    void SetUp() override {
        mLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::NONE, false);
    }
    void TearDown() override { logger.SetLogLevel(mLevel, false); }
    Log::LOG_LEVEL mLevel = Log::INFO;
};

// The client's query: id 1234, a standard query with recursion desired, one question
// "A.Example" (mixed case, as a resolver randomising letter case asks) of type A, class IN.
const std::string kQuery =
    "1234 0100 0001 0000 0000 0000"  // id; flags: RD; QD 1, AN 0, NS 0, AR 0
    "01 41 07 4578616d706c65 00"     // "A" "Example" (offset 12)
    "0001 0001";                     // type A, class IN

// The question of the upstream replies: the CNAME target "t.example", asked in its place.
const std::string kTargetQuestion =
    "01 74 07 6578616d706c65 00"  // "t" "example" (offset 12; "example" at 14)
    "0001 0001";                  // type A, class IN

// What a reply relayed for the query must be, read back by the codec.
struct Expect {
    bool relayed;           // some datagram reaches the client
    unsigned char rcode;    // its response code
    bool truncated;         // its TC bit
    unsigned int answers;   // its ANCOUNT
};

const char* const kStrictParser = R"PY(
import sys
import dns.message, dns.flags, dns.opcode
for line in open(sys.argv[1]):
    tag, hexed = line.split()
    try:
        m = dns.message.from_wire(bytes.fromhex(hexed))
    except Exception as e:
        print(tag, "refused", type(e).__name__)
        continue
    q = m.question[0].name.to_text() if m.question else "-"
    print(tag, "ok", "opcode=%d" % m.opcode(), "rcode=%d" % m.rcode(), "tc=%d" % (1 if m.flags & dns.flags.TC else 0),
          "qr=%d" % (1 if m.flags & dns.flags.QR else 0), "an=%d" % len(m.answer), "q=" + q)
)PY";

}  // namespace

// Upstream replies relayed to a client whose query was rewritten for the CNAME target
// t.example: each goes out whole and true, or as SERVFAIL, never as a shortened success.
TEST_F(DNSPacketWire, UpstreamRepliesThroughTheRewrite)
{
    const struct {
        const char* what;
        std::string reply;
        Expect expect;
    } cases[] = {
        {"a clean answer is rewritten behind the CNAME record",
         "1234 8180 0001 0001 0000 0000"        // id; response RD RA, NOERROR; QD 1, AN 1
         + kTargetQuestion +
         "c00c 0001 0001 0000003c 0004 0a000001",  // t.example A IN, TTL 60, 4 bytes, 10.0.0.1
         {true, 0, false, 2}},
        {"a CNAME whose data length covers its target and a hidden A record is refused",
         "1234 8180 0001 0002 0000 0000"        // AN 2: the CNAME and what hides in it
         + kTargetQuestion +
         "c00c 0005 0001 0000003c 0014"         // t.example CNAME IN, TTL 60, data length 20
         "01 63 c00e"                           //   target "c" + pointer to "example": 4 bytes
         "c027 0001 0001 0000003c 0004 0a000001",  //   then 16 bytes: c.example A 10.0.0.1
         {true, 2, false, 0}},
        {"a truncated reply keeps its TC bit",
         "1234 8380 0001 0000 0000 0000"        // response TC RD RA, NOERROR; no answer
         + kTargetQuestion,
         {true, 0, true, 1}},
        {"a reply cut in its third of four answers is SERVFAIL",
         "1234 8180 0001 0004 0000 0000"        // AN 4
         + kTargetQuestion +
         "c00c 0001 0001 0000003c 0004 0a000001"  // answer 1
         "c00c 0001 0001 0000003c 0004 0a000002"  // answer 2
         "c00c 0001 0001 0000",                   // answer 3 ends in its TTL
         {true, 2, false, 0}},
        {"a truncated reply cut in a record is an empty truncated answer",
         "1234 8380 0001 0002 0000 0000"        // TC; AN 2
         + kTargetQuestion +
         "c00c 0001 0001 0000003c 0004 0a000001"  // answer 1
         "c00c 00",                               // answer 2 cut in its type
         {true, 0, true, 0}},
        {"an A record of 8 bytes is refused",
         "1234 8180 0001 0001 0000 0000" + kTargetQuestion +
         "c00c 0001 0001 0000003c 0008 0a000001 0a000002",  // data length 8
         {true, 2, false, 0}},
        {"an NS authority record whose name ends before its data is refused",
         "1234 8183 0001 0000 0001 0000"        // NXDOMAIN; NS 1
         + kTargetQuestion +
         "c00e 0002 0001 0000003c 0006 02 6e73 c00e 00",  // ns.example, 5 bytes, in 6
         {true, 2, false, 0}},
        {"a record owned by a name with a 64-byte label cannot be written back: SERVFAIL",
         "1234 8180 0001 0001 0000 0000" + kTargetQuestion +
         "40 " + std::string(128, '6') + " 00"  // a label of 64 bytes "f..."
         "0001 0001 0000003c 0004 0a000001",
         {true, 2, false, 0}},
        {"a reply with QR clear is no answer",
         "1234 0100 0001 0001 0000 0000"        // flags: RD only (a query)
         + kTargetQuestion + "c00c 0001 0001 0000003c 0004 06060606",
         {false, 0, false, 0}},
        {"a reply of opcode 1 is no answer",
         "1234 8980 0001 0001 0000 0000"        // response, opcode 1 (IQUERY)
         + kTargetQuestion + "c00c 0001 0001 0000003c 0004 06060606",
         {false, 0, false, 0}},
    };
    Loopback net;
    std::ofstream parsed(testing::TempDir() + "/dns-answers.txt");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DNSPacket query = Query(Hex(kQuery), net);
        ASSERT_FALSE(query.IsMalformed());
        query.mCName = "t.example";
        Binary reply(Hex(c.reply));
        DNSPacket asReply(reply, tav::IPAddr(), 0);
        ASSERT_EQ(query.IsAnswerTo(asReply), c.expect.relayed);
        if (!c.expect.relayed) continue;
        DNSPacket::DnsStats stats;
        query.SendDnsResponse(net.server, reply, stats);
        const Bytes out = net.Receive();
        ASSERT_FALSE(out.empty());
        // The question is echoed byte for byte as the client asked it.
        const Bytes question = Hex("01 41 07 4578616d706c65 00 0001 0001");
        ASSERT_GE(out.size(), 12 + question.size());
        EXPECT_TRUE(std::equal(question.begin(), question.end(), out.begin() + 12));
        Binary back(out);
        DNSPacket answer(back, tav::IPAddr(), 0);
        EXPECT_FALSE(answer.IsMalformed());
        EXPECT_EQ(answer.RCode(), c.expect.rcode);
        EXPECT_EQ(answer.IsTruncated(), c.expect.truncated);
        EXPECT_EQ(answer.Opcode(), 0u);
        EXPECT_TRUE(answer.IsResponse());
        EXPECT_EQ(answer.mAnswers.size(), c.expect.answers);
        for (const auto& a : answer.mAnswers) EXPECT_NE(a.sAddr.GetStr(), "6.6.6.6");
        parsed << "rewrite" << index++ << " " << ToHex(out) << "\n";
    }
    parsed.close();
    const auto r = testsupport::Shell("/usr/bin/python3 -c '" + std::string(kStrictParser) + "' " + testing::TempDir() +
                                      "/dns-answers.txt 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), index) << r.output;
    EXPECT_EQ(r.output.find("refused"), std::string::npos) << r.output;
    // Every answer repeats the question in the client's own letter case.
    size_t echoed = 0;
    for (size_t at = r.output.find("q=A.Example.\n"); at != std::string::npos; at = r.output.find("q=A.Example.\n", at + 1))
        ++echoed;
    EXPECT_EQ(echoed, static_cast<size_t>(index)) << r.output;
}

// Questions as the codec reads and answers them locally.
TEST_F(DNSPacketWire, QuestionsAndLocalAnswers)
{
    Loopback net;
    std::ofstream out(testing::TempDir() + "/dns-local.txt");
    std::vector<std::string> expected;
    auto keep = [&](const std::string& tag, const Binary& answer, const std::string& result) {
        out << tag << " " << ToHex(Payload(answer)) << "\n";
        expected.push_back(tag + " " + result);
    };

    // A label holding a dot ("a.b") in a mixed-case name: echoed as the one label it is.
    DNSPacket dotted = Query(Hex("5678 0100 0001 0000 0000 0000"  // id 5678, RD, QD 1
                                 "03 612e42 02 4e6f 00"            // "a.B" "No"
                                 "0001 0001"),                    // A IN
                             net);
    ASSERT_FALSE(dotted.IsMalformed());
    EXPECT_EQ(dotted.mAskedForName.qName, "a\\.b.no");
    Binary nx;
    dotted.MakeNotFoundPacket(nx, false, false);
    const Bytes nxBytes = Payload(nx);
    EXPECT_EQ(Bytes(nxBytes.begin() + 12, nxBytes.begin() + 24), Hex("03 612e42 02 4e6f 00 0001 0001"));
    keep("dotted", nx, "ok opcode=0 rcode=3 tc=0 qr=1 an=0 q=a\\.B.No.");
    tav::IPAddr addr;
    addr.Put("10.1.2.3");
    Binary a;
    dotted.MakeDataPacket(dotted.mAskedForName.qName, addr, a);
    keep("dotted-a", a, "ok opcode=0 rcode=0 tc=0 qr=1 an=1 q=a\\.B.No.");

    // The reverse lookup's NXDOMAIN: opcode 0 (not IQUERY), response code 3.
    DNSPacket rev = Query(Hex("9abc 0100 0001 0000 0000 0000"                    // RD, QD 1
                              "01 34 01 33 01 32 02 3130 07 696e2d61646472 04 61727061 00"  // 4.3.2.10.in-addr.arpa
                              "000c 0001"),                                      // PTR IN
                          net);
    ASSERT_TRUE(rev.IsRevLookup());
    Binary revNx;
    rev.MakeNotFoundPacket(revNx, false, false);
    EXPECT_EQ(Payload(revNx)[2], 0x81);
    EXPECT_EQ(Payload(revNx)[3], 0x83);
    keep("reverse-nx", revNx, "ok opcode=0 rcode=3 tc=0 qr=1 an=0 q=4.3.2.10.in-addr.arpa.");
    Binary ptr;
    rev.MakeRevLookupPacket("dev.user1.reg.tcom", {"alias.user1.reg.tcom"}, ptr);
    keep("reverse-ptr", ptr, "ok opcode=0 rcode=0 tc=0 qr=1 an=2 q=4.3.2.10.in-addr.arpa.");

    // A 64-byte label is read, but no answer writes it back: FORMERR without a question.
    DNSPacket wide = Query(Hex("1111 0100 0001 0000 0000 0000 40 " + std::string(128, '6') + " 00 0001 0001"), net);
    ASSERT_FALSE(wide.IsMalformed());
    EXPECT_FALSE(wide.QuestionsWritable());
    Binary formErr;
    wide.MakeNotFoundPacket(formErr, false, false);
    EXPECT_EQ(Payload(formErr), Hex("1111 8181 0000 0000 0000 0000"));  // FORMERR, no section
    keep("label-64", formErr, "ok opcode=0 rcode=1 tc=0 qr=1 an=0 q=-");

    // A 256-byte name is malformed when read; names over 255 bytes and labels over 63 are
    // refused when written (never cut to fit).
    std::string name256;
    for (int i = 0; i < 85; ++i) name256 += "02 6161 ";  // 85 labels of 2: 255 bytes, + zero: 256
    EXPECT_TRUE(Query(Hex("2222 0100 0001 0000 0000 0000" + name256 + "00 0001 0001"), net).IsMalformed());
    Binary sink;
    EXPECT_FALSE(DNSPacket::WriteDomainName(sink, std::string(64, 'x') + ".example"));
    EXPECT_FALSE(DNSPacket::WriteDomainName(sink, "a..b"));
    std::string text254;  // 127 labels of one byte: 254 bytes + zero = 255
    for (int i = 0; i < 127; ++i) text254 += (i ? ".x" : "x");
    EXPECT_TRUE(DNSPacket::WriteDomainName(sink, text254));
    EXPECT_FALSE(DNSPacket::WriteDomainName(sink, text254 + ".y"));

    // A local answer whose data name cannot be written: SERVFAIL, not a cut name.
    DNSPacket mx = Query(Hex("3333 0100 0001 0000 0000 0000 01 6d 07 6578616d706c65 00 000f 0001"), net);
    Binary mxFail;
    mx.MakeDataPacket("m.example", std::string(70, 'q') + ".example", mxFail);
    EXPECT_EQ(Payload(mxFail)[3], 0x82);
    keep("mx-servfail", mxFail, "ok opcode=0 rcode=2 tc=0 qr=1 an=0 q=m.example.");
    Binary mxOk;
    mx.MakeDataPacket("m.example", "mail.www.example", mxOk);
    keep("mx", mxOk, "ok opcode=0 rcode=0 tc=0 qr=1 an=1 q=m.example.");

    // TTLs of 2^31 s and above are read as 0.
    Binary ttlReply(Hex("4444 8180 0001 0001 0000 0000 01 6d 07 6578616d706c65 00 0001 0001"
                        "c00c 0001 0001 80000000 0004 0a000001"));  // TTL 2^31
    DNSPacket ttl(ttlReply, tav::IPAddr(), 0);
    ASSERT_EQ(ttl.mAnswers.size(), 1u);
    EXPECT_EQ(ttl.mAnswers[0].sTtl, 0u);
    out.close();

    const auto r = testsupport::Shell("/usr/bin/python3 -c '" + std::string(kStrictParser) + "' " + testing::TempDir() +
                                      "/dns-local.txt 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string want;
    for (const std::string& e : expected) want += e + "\n";
    EXPECT_EQ(r.output, want);
}
