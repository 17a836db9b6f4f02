// The NAT tester's classification of binding results, its status text, its per-network cache
// file (written, read back, read from older and from hostile files), and its test socket against
// a python3 peer on loopback: reflected binding requests, sized requests only within their own
// datagram, and the health probe only when a request text is configured.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "NatTester.h"
#include "ProtocolDecoders.h"
#include "PyHelper.h"
#include "StunBind.h"
#include "StunUdpSocket.h"
#include "TestSupport.h"

namespace {

using Result = NatTester::TestResult;

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// One answered request: local port, the public port the server saw, and the reply's bits.
Result Answered(uint16_t localPort, uint16_t natPort, uint16_t bits = 0) {
    Result r(TimeClass(0), Ip("192.168.1.2"), localPort, Ip("198.18.0.1"), 3478);
    r.received = true;
    r.natIp = Ip("203.0.113.7");
    r.natPort = natPort;
    r.natStatus = bits;
    return r;
}

struct ClassifyCase {
    const char* name;
    std::vector<Result> results;
    bool hairpin;
    bool complete;
    uint16_t status;
};

TEST(NatTesterClassify, StatusBitsFromBindingResults) {
    constexpr uint16_t EI = NatTester::NAT_ENDPOINT_INDEPENDENT, PD = NatTester::NAT_PORT_DEPENDENT,
                       CP = NatTester::NAT_CALLER_PREFERRED, HP = NatTester::NAT_HAIRPINNING;
    const std::vector<ClassifyCase> cases = {
        // Three sockets, three answers each, one public port per socket.
        {"one mapping per socket",
         {Answered(3000, 40000), Answered(3000, 40000), Answered(3000, 40000), Answered(3001, 40001),
          Answered(3001, 40001), Answered(3001, 40001), Answered(3002, 40002), Answered(3002, 40002),
          Answered(3002, 40002)},
         false, true, EI | CP},
        // The alternate server's answers carry the caller-preferred bit and share the mapping.
        {"caller preferred answer on a counted mapping",
         {Answered(3000, 40000), Answered(3000, 40000), Answered(3000, 40000, CP), Answered(3001, 40001),
          Answered(3001, 40001), Answered(3001, 40001, CP), Answered(3002, 40002), Answered(3002, 40002),
          Answered(3002, 40002, CP)},
         false, true, 0},
        // A new public port for every request.
        {"a mapping per request",
         {Answered(3000, 1), Answered(3000, 2), Answered(3000, 3), Answered(3001, 4), Answered(3001, 5),
          Answered(3001, 6), Answered(3002, 7), Answered(3002, 8), Answered(3002, 9)},
         false, true, PD | CP},
        // Four answers per socket (an alternate port followed): endpoint independent, and the
        // caller-preferred bit cleared by the four-counts.
        {"alternate ports followed",
         {Answered(3000, 40000), Answered(3000, 40000), Answered(3000, 40000), Answered(3000, 40000),
          Answered(3001, 40001), Answered(3001, 40001), Answered(3001, 40001), Answered(3001, 40001),
          Answered(3002, 40002), Answered(3002, 40002), Answered(3002, 40002), Answered(3002, 40002)},
         true, true, EI | HP},
        // Fewer results than iterations: only the hairpin bit, and no analysis.
        {"too few results", {Answered(3000, 40000), Answered(3001, 40001)}, true, false, HP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<NatTester> tester(NatTester::CreateForTest());
        uint32_t cookie = 1;
        for (const auto& r : c.results) tester->mTestResults[cookie++] = r;
        tester->mHairpinReached = c.hairpin;
        tester->CheckResults(3);
        EXPECT_EQ(tester->mAnalysisComplete, c.complete);
        EXPECT_EQ(tester->mNatStatus, c.status) << NatTester::StatusText(tester->mNatStatus);
    }
}

TEST(NatTesterClassify, HairpinningNeedsTheProbeNotTheCountOfAnswers) {
    // Nine answered requests (9 mod 4 = 1) say nothing about hairpinning by themselves.
    std::unique_ptr<NatTester> tester(NatTester::CreateForTest());
    for (uint32_t i = 0; i < 9; ++i) tester->mTestResults[i + 1] = Answered(3000 + i / 3, 40000 + i / 3);
    tester->CheckResults(3);
    EXPECT_EQ(tester->mNatStatus & NatTester::NAT_HAIRPINNING, 0);
}

TEST(NatTesterStatusText, NamesTheSetBitsInOrder) {
    EXPECT_EQ(NatTester::StatusText(0x02 | 0x40), "NAT_ENDPOINT_INDEPENDENT & NAT_ALG");
    EXPECT_EQ(NatTester::StatusText(0), "");
    EXPECT_EQ(NatTester::StatusText(0xFE),
              "NAT_ENDPOINT_INDEPENDENT & NAT_ADDRESS_DEPENDENT & NAT_PORT_DEPENDENT & NAT_PORT_INCREMENTAL & "
              "NAT_HAIRPINNING & NAT_ALG & NAT_CALLER_PREFERRED");
}

TEST(NatTesterServers, UpdateNeedsEveryPortInitStoresAnything) {
    std::unique_ptr<NatTester> tester(NatTester::CreateForTest());
    tester->Update(Ip("198.18.0.1"), 443, 3478, 0, Ip("198.18.0.2"), 443, 3479);
    EXPECT_FALSE(tester->mServerIp.IsValid());
    tester->Init(tav::IPAddr(), 0, 0, 0, tav::IPAddr(), 0, 0);
    EXPECT_EQ(tester->mServerAPort, 0);
    tester->Init(Ip("198.18.0.1"), 443, 3478, 0, Ip("198.18.0.2"), 443, 3479);
    EXPECT_EQ(tester->mServerAPort, 3478);
}

// --- The cache file ---

std::unique_ptr<NatTester> Tested() {
    std::unique_ptr<NatTester> t(NatTester::CreateForTest());
    t->mServerIp = Ip("198.18.0.1");
    t->mServerAPort = 3478;
    t->mServerBPort = 3479;
    t->mServerAltIp = Ip("198.18.0.2");
    t->mServerAltPort = 3479;
    t->mNatStatus = NatTester::NAT_ENDPOINT_INDEPENDENT;
    t->mAnalysisComplete = true;
    t->mPublicIp = Ip("203.0.113.7");
    t->mMaxUdpSize = 1250;
    t->mServerTcpPort = 444;
    t->mServerAltTcpPort = 445;
    t->mTestTimeStamp = TimeClass(-100);
    return t;
}

TEST(NatTesterCache, RoundTripAndOlderFiles) {
    const auto written = Tested();
    Binary block;
    written->Pack(block);
    {
        Binary read(block);
        read.SetReadPos(Binary::kHeaderSize);
        std::unique_ptr<NatTester> t(NatTester::CreateForTest());
        ASSERT_FALSE(t->UnPack(read));
        EXPECT_EQ(t->mServerIp, written->mServerIp);
        EXPECT_EQ(t->mServerBPort, 3479);
        EXPECT_EQ(t->mNatStatus, NatTester::NAT_ENDPOINT_INDEPENDENT);
        EXPECT_EQ(t->mMaxUdpSize, 1250u);
        EXPECT_EQ(t->mServerAltTcpPort, 445);
        EXPECT_TRUE(t->mTestTimeStamp == written->mTestTimeStamp);
    }
    // A file of an earlier version ends after the public address (field 9).
    Binary older;
    written->mServerIp.Pack(older);
    older.WriteUShort(3478);
    older.WriteUShort(3479);
    written->mServerAltIp.Pack(older);
    older.WriteUShort(3479);
    older.WriteUShort(29001);
    older.WriteUShort(NatTester::NAT_ENDPOINT_INDEPENDENT);
    older.WriteBool(true);
    written->mPublicIp.Pack(older);
    older.SetReadPos(Binary::kHeaderSize);
    std::unique_ptr<NatTester> t(NatTester::CreateForTest());
    ASSERT_FALSE(t->UnPack(older));
    EXPECT_EQ(t->mMaxUdpSize, 0u);
    EXPECT_EQ(t->mServerTcpPort, 443);
    EXPECT_EQ(t->mServerAltTcpPort, 443);
    EXPECT_LE(t->mTestTimeStamp.GetElapsedSeconds(), 5);
}

TEST(NatTesterCache, HostileFilesChangeNothing) {
    const auto written = Tested();
    Binary block;
    written->Pack(block);
    const unsigned payload = block.GetDataSize();
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases = {{"empty", {}}, {"one byte", {2}}, {"unknown family", {0x77, 1, 2, 3, 4, 5, 6}}};
    // Every cut inside fields 1 to 9.
    for (unsigned cut = 1; cut < 25 && cut < payload; ++cut)
        cases.push_back({"cut", std::vector<unsigned char>(block.GetData() + Binary::kHeaderSize,
                                                           block.GetData() + Binary::kHeaderSize + cut)});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes.size()));
        Binary read(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        std::unique_ptr<NatTester> t(NatTester::CreateForTest());
        t->mNatStatus = NatTester::NAT_PORT_DEPENDENT;
        EXPECT_TRUE(t->UnPack(read));
        EXPECT_EQ(t->mNatStatus, NatTester::NAT_PORT_DEPENDENT);
        EXPECT_FALSE(t->mServerIp.IsValid());
    }
    // A stored size the size test can never find is not believed; the local port is the fixed one.
    std::unique_ptr<NatTester> big(NatTester::CreateForTest());
    written->mMaxUdpSize = 4000000000u;
    written->mLocalStunPort = 30000;
    Binary huge;
    written->Pack(huge);
    huge.SetReadPos(Binary::kHeaderSize);
    ASSERT_FALSE(big->UnPack(huge));
    EXPECT_EQ(big->mMaxUdpSize, 0u);
    EXPECT_EQ(big->mLocalStunPort, NatTester::kLocalStunPort);
}

TEST(NatTesterCache, FileNamedAfterTheGatewayHardwareAddress) {
    testsupport::TempHome home;
    EXPECT_EQ(NatTester::CachePath("00:1a:2b:3c:4d:5e"), home.Path() + "/.tavoria/cache/NatStatus/00_1a_2b_3c_4d_5e");
    EXPECT_EQ(NatTester::CachePath("../../etc"), "");
    EXPECT_EQ(NatTester::CachePath(""), "");
}

// --- The test socket against a python3 peer ---

// Sends the hex datagram to the port on loopback and prints the length of the answer, or -1.
std::string Exchange(uint16_t port, const std::string& hex) {
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.settimeout(1.0)\n"
        "s.sendto(bytes.fromhex('" + hex + "'),('127.0.0.1'," + std::to_string(port) + "))\n"
        "try:\n"
        "  d,a=s.recvfrom(65536)\n"
        "  print(len(d), d[:60].hex() if d[:6]!=b'STATUS' else d.decode().strip())\n"
        "except socket.timeout:\n"
        "  print(-1)\n";
    PyHelper py(script);
    return py.FirstLine();
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<unsigned char> Datagram(const StunBind& request) {
    Binary block;
    request.Pack(block);
    return {block.GetData() + Binary::kHeaderSize, block.GetData() + block.GetTotalSize()};
}

class StunSocketPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::Shell("command -v python3").status != 0) GTEST_SKIP() << "needs python3";
        RegisterProtocolDecoders();
    }
    void Open() {
        uint16_t port = 0;
        mSocket = new StunUdpSocket(mResults, mMutex, port, false, AF_INET);
        mSocket->GetInstance();
        mSocket->Start();
        mPort = port;
    }
    void TearDown() override {
        if (mSocket == nullptr) return;
        mSocket->Detach();
        mSocket->CloseSocket();
        BaseThread::ReleaseInstance(mSocket, "");
    }
    testsupport::TempHome mHome;
    std::map<uint32_t, NatTester::TestResult> mResults;
    Mutex mMutex;
    StunUdpSocket* mSocket = nullptr;
    uint16_t mPort = 0;
};

TEST_F(StunSocketPeer, ReflectsABindingRequestWithItsSource) {
    Open();
    const std::string answer = Exchange(mPort, Hex(Datagram(StunBind(false))));
    EXPECT_NE(answer.rfind("-1", 0), 0u) << answer;
}

TEST_F(StunSocketPeer, SizedRequestsAreAnsweredOnlyWithinTheirOwnDatagram) {
    Open();
    // Asking 4 GB from a small datagram: nothing comes back.
    StunBind huge(false);
    huge.mTestSize = 0xFFFFFFFFu;
    EXPECT_EQ(Exchange(mPort, Hex(Datagram(huge))), "-1");
    // 1450 asked from a small datagram: nothing either (it would amplify).
    StunBind unpadded(false);
    unpadded.mTestSize = 1450;
    EXPECT_EQ(Exchange(mPort, Hex(Datagram(unpadded))), "-1");
    // 1450 asked from a datagram padded to match: answered with a reply of that size.
    StunBind padded(false);
    padded.mTestSize = 1450;
    const size_t bare = Datagram(padded).size();
    padded.mExtendedData.assign(1450 - 28 - bare, 'a');
    const auto bytes = Datagram(padded);
    ASSERT_EQ(bytes.size() + 28, 1450u);
    const std::string answer = Exchange(mPort, Hex(bytes));
    ASSERT_NE(answer, "-1");
    EXPECT_GE(std::stoi(answer), static_cast<int>(bytes.size()) - 8) << answer;
    EXPECT_LE(std::stoi(answer) + 28, 1450) << answer;
}

TEST_F(StunSocketPeer, HealthProbeOnlyWhenARequestTextIsSet) {
    Open();
    // No request text configured: a line feed is no probe (it goes on to decoding: no answer).
    EXPECT_EQ(Exchange(mPort, "0a"), "-1");
    TearDown();
    mSocket = nullptr;
    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), "Software\\Tavoria\\Sorvane Connection",
                                   "NagiosRequest", "check");
    Open();
    const std::string answer = Exchange(mPort, Hex({'c', 'h', 'e', 'c', 'k', '\n'}));
    EXPECT_NE(answer.find("STATUS OK - ThreadPool State: Active "), std::string::npos) << answer;
    // "check\r\n": only the last byte is dropped, so it does not match.
    EXPECT_EQ(Exchange(mPort, Hex({'c', 'h', 'e', 'c', 'k', '\r', '\n'})), "-1");
}

TEST_F(StunSocketPeer, RecordsTheReplyOfItsOwnRequestOnce) {
    Open();
    // A second socket of its own reflects: the first one's request is answered with its source.
    std::map<uint32_t, NatTester::TestResult> otherResults;
    Mutex otherMutex;
    uint16_t otherPort = 0;
    auto* reflector = new StunUdpSocket(otherResults, otherMutex, otherPort, false, AF_INET);
    reflector->GetInstance();
    reflector->Start();
    StunBind request(false);
    const IpDestination to(Ip("127.0.0.1"), otherPort, IpDestination::kProtocolUdp, "");
    Condition* condition = nullptr;
    ASSERT_TRUE(mSocket->SendMessage(request, to, condition));
    ASSERT_NE(condition->Wait(2000, 0), 0u);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            MutexLocker lock(&mMutex);
            return mResults[request.mCookie].received;
        },
        2000));
    {
        MutexLocker lock(&mMutex);
        const auto& r = mResults[request.mCookie];
        EXPECT_EQ(r.natPort, mPort);
        EXPECT_EQ(r.serverPort, otherPort);
        EXPECT_EQ(r.localPort, mPort);
    }
    // The same request sent again (a retry that crossed its answer) keeps the answer already in:
    // nothing answers where it goes now.
    reflector->Detach();
    reflector->CloseSocket();
    ASSERT_TRUE(mSocket->SendMessage(request, to));
    {
        MutexLocker lock(&mMutex);
        const auto& r = mResults[request.mCookie];
        EXPECT_TRUE(r.received);
        EXPECT_EQ(r.natPort, mPort);
    }
    // Detached: a binding request is neither sent nor recorded.
    mSocket->Detach();
    EXPECT_FALSE(mSocket->SendMessage(StunBind(false), to));
    BaseThread::ReleaseInstance(reflector, "");
}

}  // namespace
