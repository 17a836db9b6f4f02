// The VPN link's roles, texts and the parts of its dispatch that need no peer.

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AuditLogCapture.h"
#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "ConnectOK.h"
#include "KeyFileStore.h"
#include "NetworkAdapter.h"
#include "PkiStores.h"
#include "SIEM_Connection_Status.h"
#include "Log.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "ProtocolDecoders.h"
#include "RequestConnect.h"
#include "SslMessage.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"

namespace {

// A socket that is never connected, with the test's reference; closed and let go at the end.
class HeldVpn {
public:
    explicit HeldVpn(VpnSocket* s) : socket(s) { socket->GetInstance(); }
    ~HeldVpn() {
        socket->CloseSocket();
        // The delayed check lets its reference go once it sees the close.
        testsupport::WaitFor([&] { return socket->GetRefCount() == 1; }, 10000);
        // Given to the clean-up pass while still held: once the last reference goes, a pass may
        // delete it at any moment.
        BaseThread::RemoveThread(socket);
        BaseThread::ReleaseInstance(socket, "");
    }
    VpnSocket* operator->() const { return socket; }
    VpnSocket* socket;
};

class VpnSocketUnit : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        RegisterProtocolDecoders();
    }
    void TearDown() override { BaseOsUtils::SetDefaultHKey(""); }

    static VpnLinkParams Link() {
        VpnLinkParams link;
        link.myCommonName = "laptop.alice.acme.tcom";
        link.remoteCommonName = "laptop.bob.acme.tcom";
        link.myCookie = 111;
        link.remoteCookie = 222;
        link.myPrivateAddress = vpntest::Block("100.72.0.1", "255.255.255.255");
        link.remotePrivateAddress = vpntest::Block("100.72.0.2", "255.255.255.255");
        return link;
    }

    testsupport::TempHome mHome;
};

TEST(VpnSocketTexts, NatModesAndUdpStates) {
    const std::pair<uint32_t, const char*> nat[] = {
        {0, "NAT_NOT_SUPORTED"},     {1, "NAT_BOTH_SIDES"},       {2, "NAT_CALLER_SIDE_ONLY"},
        {3, "NAT_RESPONDER_SIDE_ONLY"}, {4, "NAT_CALLER_PREFERRED"}, {5, "UNKNOWN MODE"},
        {0xffffffff, "UNKNOWN MODE"},
    };
    for (const auto& [value, text] : nat)
        EXPECT_EQ(VpnSocket::NatModeToString(static_cast<VpnSocket::NatMode>(value)), text) << value;
    const std::pair<uint32_t, const char*> udp[] = {
        {0, "UnknownState"}, {1, "CreatedSocket"}, {2, "SentOpenUdpRelay"}, {3, "ReceivedUdpRelayReady"},
        {4, "UdpReady"},     {5, "UdpFailed"},     {6, "UnknownState"},
    };
    for (const auto& [value, text] : udp)
        EXPECT_EQ(VpnSocket::UdpStateToString(static_cast<VpnSocket::UdpState>(value)), text) << value;
}

TEST(VpnSocketTexts, NatInfoNamesModeAddressAndPort) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "NAT not supported 198.18.0.9@4500"},
        {1, "NAT supported 198.18.0.9@4500"},
        {2, "NAT caller supported 198.18.0.9@4500"},
        {3, "NAT responder supported 198.18.0.9@4500"},
        {4, "NAT supported, caller initializes UDP first 198.18.0.9@4500"},
    };
    for (const auto& [mode, text] : cases) {
        VpnSocket::NatInfo info;
        info.mode = static_cast<VpnSocket::NatMode>(mode);
        info.address = vpntest::Ip("198.18.0.9");
        info.port = 4500;
        std::ostringstream out;
        out << info;
        EXPECT_EQ(out.str(), text);
    }
}

TEST_F(VpnSocketUnit, EachRoleHasItsModeWordAndStartingValues) {
    HeldVpn accepted(new VpnSocket(false));
    EXPECT_EQ(accepted->GetMode(), 0x202);
    EXPECT_EQ(accepted->GetNatMode(), VpnSocket::NAT_NOT_SUPORTED);
    EXPECT_FALSE(accepted->TcpOnly());

    HeldVpn client(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, true, VpnSocket::NAT_BOTH_SIDES));
    EXPECT_EQ(client->GetMode(), 0x101);
    EXPECT_EQ(client->GetNatMode(), VpnSocket::NAT_BOTH_SIDES);
    EXPECT_TRUE(client->TcpOnly());
    EXPECT_EQ(client->GetLocalName(), "laptop.alice.acme.tcom");
    EXPECT_EQ(client->GetRemoteName(), "laptop.bob.acme.tcom");
    EXPECT_EQ(client->LinkParamsOfVpn().remoteCookie, 222u);

    HeldVpn relay(new VpnSocket(false, Link(), VpnSocket::VPN_RELAY, 0, false, VpnSocket::NAT_NOT_SUPORTED));
    EXPECT_EQ(relay->GetMode(), 0x402);

    // Only the dialling role sends its SYN from Connect; the relay role's connection is its own.
    EXPECT_TRUE(client->mDialOnConnect);
    EXPECT_FALSE(accepted->mDialOnConnect);
    EXPECT_FALSE(relay->mDialOnConnect);

    for (VpnSocket* s : {accepted.socket, client.socket, relay.socket}) {
        EXPECT_EQ(s->GetMyClassName(), "VpnSocket");
        EXPECT_EQ(s->GetState(), SslSocket::SSL_SOCKET_INIT);
        EXPECT_EQ(s->GetUdpState(), VpnSocket::CreatedSocket);
        EXPECT_EQ(s->IdleTimeoutSecs(), 300);
        EXPECT_FALSE(s->Closed());
    }
}

TEST_F(VpnSocketUnit, VpnStatesShowAsUnknownInTheLinkStateText) {
    HeldVpn s(new VpnSocket(false));
    for (int state : {VpnSocket::VPN_AWAITING_RELAY_AT, VpnSocket::VPN_AWAITING_REQUEST_CONNECT,
                      VpnSocket::VPN_AWAITING_CONNECT_OK}) {
        s->SetState(state);
        EXPECT_EQ(s->GetStateStr(), "SSL_UNKNOWN");
    }
}

// Each waiting state takes only its own answer; the other is dropped and the state stays.
TEST_F(VpnSocketUnit, AnAnswerForAnotherWaitingStateIsDropped) {
    HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
    RequestConnect request(Link());

    s->SetState(VpnSocket::VPN_AWAITING_REQUEST_CONNECT);
    s->HandleMessage(new ConnectOK(request), true);
    EXPECT_EQ(s->GetState(), VpnSocket::VPN_AWAITING_REQUEST_CONNECT);

    s->SetState(VpnSocket::VPN_AWAITING_CONNECT_OK);
    s->HandleMessage(new RequestConnect(request), true);
    EXPECT_EQ(s->GetState(), VpnSocket::VPN_AWAITING_CONNECT_OK);

    s->SetState(VpnSocket::VPN_AWAITING_RELAY_AT);
    s->HandleMessage(new ConnectOK(request), true);
    EXPECT_EQ(s->GetState(), VpnSocket::VPN_AWAITING_RELAY_AT);
    EXPECT_FALSE(s->Closed());
}

// Sends fail outside the waiting states and the ready state (nothing is connected here, so
// they fail in the waiting states too; the real sends are the loopback tests').
TEST_F(VpnSocketUnit, NothingIsSentOutsideTheLinkStates) {
    HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
    const RequestConnect request(Link());
    for (int state : {SslSocket::SSL_SOCKET_INIT, SslSocket::SSL_SOCKET_CONNECTING, SslSocket::SSL_CLOSE_SOCKET,
                      SslSocket::SSL_CLOSING_SOCKET}) {
        s->SetState(state);
        EXPECT_FALSE(s->SendMessage(request, Socket::TRANSPORT_TCP)) << state;
        EXPECT_FALSE(s->SendMessage(request, Socket::TRANSPORT_UDP)) << state;
        unsigned char byte = 0;
        EXPECT_EQ(s->ReadTcp(&byte, 1, 0), -1) << state;
    }
}

// The close runs once: a second close, or a close after the peer's disconnect, does nothing more.
TEST_F(VpnSocketUnit, TheCloseRunsOnce) {
    HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
    s->Disconnect();
    EXPECT_TRUE(s->Closed());
    EXPECT_TRUE(s->ClosedByRemote());
    const int state = s->GetState();
    s->CloseSocket();
    EXPECT_EQ(s->GetState(), state);
}

// Audit lines of category "VpnConnect" and INFO lines reach the capture while it lives.
class AuditCapture {
public:
    AuditCapture() {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        mLoaded = AuditMessage::gCategoriesLoaded;
        mEnabled = AuditMessage::gAuditEnabled;
        mCategories = AuditMessage::gEnabledCategories;
        AuditMessage::gCategoriesLoaded = true;
        AuditMessage::gAuditEnabled = true;
        AuditMessage::gAvailableCategories.insert("VpnConnect");
        AuditMessage::gEnabledCategories.insert("VpnConnect");
        mLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
    }
    ~AuditCapture() {
        logger.SetLogLevel(mLevel, false);
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gCategoriesLoaded = mLoaded;
        AuditMessage::gAuditEnabled = mEnabled;
        AuditMessage::gEnabledCategories = mCategories;
    }
    int Lines(Log::LOG_LEVEL level, const std::string& part) const {
        int n = 0;
        for (const auto& [l, text] : mLog.Lines())
            if (l == level && text.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    LogCapture mLog;
    bool mLoaded = false;
    bool mEnabled = false;
    std::set<std::string> mCategories;
    Log::LOG_LEVEL mLevel = Log::ERR;
};

// The idle clock, moved by hand: the last minute before the limit is announced, and the first
// check past it closes the link with the time-out in its close record.
TEST_F(VpnSocketUnit, AnIdleLinkIsWarnedInItsLastMinuteAndClosedAfterIt) {
    vpntest::gFakeSeconds = 1'800'000'000;
    VpnSocket::SetClock(&vpntest::FakeNow);
    {
        HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
        AuditCapture log;
        const std::string warning = "will time out in ";
        struct Step {
            long long idle;
            const char* left;  // the warning's text, or null for none
            bool closes;
        };
        const Step steps[] = {{240, nullptr, false}, {241, "[59]s", false}, {300, "[0]s", false}, {301, nullptr, true}};
        for (const Step& step : steps) {
            vpntest::gFakeSeconds = 1'800'000'000 + step.idle;
            const int warningsBefore = log.Lines(Log::INFO, warning);
            EXPECT_EQ(s->CheckTimeout(true), step.closes) << step.idle;
            EXPECT_EQ(s->Closed(), step.closes) << step.idle;
            if (step.left != nullptr) {
                EXPECT_EQ(log.Lines(Log::INFO, warning + step.left), 1) << step.idle;
            } else if (!step.closes) {
                EXPECT_EQ(log.Lines(Log::INFO, warning), warningsBefore) << step.idle;
            }
        }
        EXPECT_EQ(log.Lines(Log::AUDIT, "VPN Closed, timed-out, sent disconnect"), 1);
    }
    VpnSocket::SetClock(nullptr);
}

// UDP records that do not open: twenty in a row leave the link up, the twenty-first ends it as
// a disconnect by the peer; a record between them that opens starts the count again.
TEST_F(VpnSocketUnit, TheTwentyFirstUndecryptableRecordInARowEndsTheLink) {
    HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
    s->SetState(SslSocket::SSL_SOCKET_READY);
    const std::vector<unsigned char> garbage(64, 0xa5);
    for (int i = 0; i < 20; ++i) s->HandleMessage(new SslMessage(garbage), false);
    EXPECT_FALSE(s->Closed());
    s->HandleMessage(new SslMessage(garbage), false);
    EXPECT_TRUE(s->Closed());
    EXPECT_TRUE(s->ClosedByRemote());
}

// The size probe's plan: a known size is tried and then 200 less; with none known on either side
// 1450 down to 1050 in steps of 100.
TEST(VpnSocketProbe, SizesTriedForTheKnownMaxima) {
    struct Case {
        int32_t own, peer;
        std::vector<int32_t> sizes;
    };
    const Case cases[] = {
        {1450, 1450, {1450, 1250}},
        {1450, 1300, {1300, 1100}},
        {1450, 0, {1450, 1350, 1250, 1150, 1050}},
        {0, 0, {1450, 1350, 1250, 1150, 1050}},
    };
    for (const Case& c : cases) {
        const VpnSocket::ProbePlan plan = VpnSocket::PlanProbe(c.own, c.peer);
        std::vector<int32_t> sizes;
        for (int pass = 0, size = plan.start; pass < plan.passes; ++pass, size += plan.step) sizes.push_back(size);
        EXPECT_EQ(sizes, c.sizes) << c.own << "/" << c.peer;
    }
}

// --- The periodic report ---

// The audit log's lines and the security-event records while it lives, with the set-up steps'
// category enabled and the link clock at a moment the test moves (microseconds).
class ReportCapture {
public:
    ReportCapture() {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gAvailableCategories.insert("VpnConnect");
        AuditMessage::gEnabledCategories.insert("VpnConnect");
        vpntest::gFakeMicros = kStart;
        VpnSocket::SetClock(&vpntest::FakeNowMicros);
    }
    ~ReportCapture() { VpnSocket::SetClock(nullptr); }
    static void At(long long ms) { vpntest::gFakeMicros = kStart + ms * 1000; }
    static TimeClass Moment(long long ms) {
        At(ms);
        return vpntest::FakeNowMicros();
    }

    static constexpr long long kStart = 1'800'000'000'000'000;
    vpntest::SiemLogCapture siem;
    vpntest::AuditLogCapture audit;
};

// The set-up steps reach the audit log through the report only for a link that is neither TCP-
// nor UDP-valid, at its first report 6 s or more after construction, and only once; a link that
// is valid then never has them written by a later report, even once it is no longer valid.
TEST_F(VpnSocketUnit, TheSetUpStepsOfALinkThatIsNotValidReachTheAuditLogOnceFromSixSeconds) {
    struct Step {
        long long ms;
        bool valid;
        std::size_t lines;  // audit lines written so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"not valid", {{0, false, 0}, {5999, false, 0}, {6000, false, 4}, {6001, false, 4}, {60000, false, 4}}},
        {"valid at six seconds", {{5999, true, 0}, {6000, true, 0}, {7000, false, 0}, {66000, false, 0}}},
        {"first report late", {{61000, false, 4}, {121000, false, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCapture report;
        HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
        s->AddConnectMessage("Send RequestConnect");
        s->AddConnectMessage("Received ConnectOK");
        for (const Step& step : c.steps) {
            // All four UDP bits make the socket valid without a descriptor.
            if (step.valid) s->socketUsage |= Socket::UDP_BITS;
            else s->socketUsage &= static_cast<uint16_t>(~Socket::UDP_BITS);
            ASSERT_EQ(s->IsValid(), step.valid);
            ReportCapture::At(step.ms);
            s->Audit();
            EXPECT_EQ(report.audit.Lines().size(), step.lines) << step.ms;
        }
        const auto lines = report.audit.Lines();
        if (!lines.empty()) {
            ASSERT_EQ(lines.size(), 4u);
            const std::string head = "VpnConnect   \\S+ - \\S+ laptop\\.alice\\.acme\\.tcom -> laptop\\.bob\\.acme\\.tcom  ";
            EXPECT_EQ(lines[0], "---- Begin ----");
            EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "Send RequestConnect"))) << lines[1];
            EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + "Received ConnectOK"))) << lines[2];
            EXPECT_EQ(lines[3], "----- End -----");
        }
        // Every report writes its status record all the same.
        EXPECT_EQ(report.siem.Records("connection_status").size(), c.steps.size());
        s->socketUsage &= static_cast<uint16_t>(~Socket::UDP_BITS);
    }
}

// A link without set-up steps writes no markers either.
TEST_F(VpnSocketUnit, NoStepsNoMarkers) {
    ReportCapture report;
    HeldVpn s(new VpnSocket(false, Link(), VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
    ReportCapture::At(6000);
    s->Audit();
    EXPECT_TRUE(report.audit.Lines().empty());
}

// The status record holds the link's fields in the record's own order: the whole line equals the
// record made of the expected values. A direct link whose UDP path carries data reports "udp";
// a relayed TCP link reports the relay and its address (here none: the link never connected).
// The test's client services know no identity, so the peer's private address is empty; the
// certificate store holds no identity, so the organisation is "unknown".
TEST_F(VpnSocketUnit, AReportWritesTheConnectionStatusRecordWithTheLinksFieldsInOrder) {
    struct Case {
        const char* name;
        bool relay;
        uint16_t usage;
        const char* protocol;
    };
    const Case cases[] = {
        {"direct over UDP", false, Socket::UDP_ACTIVE | Socket::UDP_PEER, "udp"},
        {"one UDP bit", false, Socket::UDP_ACTIVE, "tcp"},
        {"relayed over TCP", true, 0, "tcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCapture report;
        VpnLinkParams link = Link();
        for (unsigned i = 0; i < tav::UUID::kSize; ++i) link.uuid.mBytes[i] = static_cast<unsigned char>(0xa0 + i);
        link.uuidValid = true;
        link.usingRelay = c.relay;
        const TimeClass created = ReportCapture::Moment(0);
        HeldVpn s(new VpnSocket(false, link, VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
        s->socketUsage |= c.usage;
        s->mTcpBytesWritten = 1000;
        s->mUdpBytesWritten = 24;
        s->mTcpBytesRead = 300;
        s->mUdpBytesRead = 5;
        const TimeClass now = ReportCapture::Moment(90000);
        // The uptime runs on the real clock: on a slow machine a second may pass meanwhile.
        const auto upBefore = s->GetUptime();
        s->Audit();
        const auto upAfter = s->GetUptime();
        const auto records = report.siem.Records("connection_status");
        ASSERT_EQ(records.size(), 1u);
        const auto uptime = std::stoul(vpntest::SiemLogCapture::Field(records[0], {"connectionStatus", "stats", "uptime"}));
        EXPECT_GE(uptime, upBefore);
        EXPECT_LE(uptime, upAfter);
        const std::string peer = s->GetPeerAddress().GetStr();
        const SIEM_Connection_Status expected(
            link.uuid, now, "unknown", "laptop.alice.acme.tcom", NetworkAdapter::GetPrimaryIPAddress(false).GetStr(),
            VpnHandshakeHandler::GetMyPublicAddress(false).GetStr(), "100.72.0.1", "laptop.bob.acme.tcom", peer, "",
            c.protocol, c.relay, c.relay ? peer : "", 0, s->GetKeyLength(), uptime, 1024, 305, created);
        EXPECT_EQ(records[0], expected.ToJSON());
        using F = vpntest::SiemLogCapture;
        EXPECT_EQ(F::Field(records[0], {"org"}), "unknown");
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "connection", "connectId"}), link.uuid.ToString());
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "connection", "protocol"}), c.protocol);
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "connection", "relay"}), c.relay ? "true" : "false");
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "stats", "sent"}), "1024");
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "stats", "received"}), "305");
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "stats", "lastAccessed"}), created.GetZuluString());
        EXPECT_EQ(F::Field(records[0], {"connectionStatus", "timestamp"}), now.GetZuluString());
        // The organisation stays with the link: its close record carries it too.
        EXPECT_EQ(s->GetOrganization(), "unknown");
        s->socketUsage &= static_cast<uint16_t>(~Socket::UDP_BITS);
        s->CloseSocket();
        const auto closed = report.siem.Records("connection_closed");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(F::Field(closed[0], {"org"}), "unknown");
    }
}

// The organisation is the short name in the description of the link's own identity certificate;
// "unknown" when the certificate has no description, an empty short name, or there is none.
class VpnSocketOrganization : public VpnSocketUnit {
protected:
    // Two more certificates in the process's test PKI.
    static void SetUpTestSuite() {
        const std::string dir = "'" + testsupport::TestPki() + "'";
        const std::string tool = std::string(TAV_TESTBED_DIR) + "/pki/";
        testsupport::MustShell(tool + "make-cert --dir " + dir + " --name bare --cn laptop.dave.acme.tcom --usage 129" +
                               " --issuer signer --no-description 2>&1");
        testsupport::MustShell(tool + "make-cert --dir " + dir + " --name noshort --cn laptop.erin.acme.tcom" +
                               " --usage 129 --issuer signer --short-name '' 2>&1");
    }
    void SetUp() override {
        VpnSocketUnit::SetUp();
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        const std::string& pki = testsupport::TestPki();
        ASSERT_TRUE(testbedpki::InstallStores(pki, "id-alice-laptop", "laptop.alice.acme.tcom", 0, error)) << error;
        ASSERT_TRUE(vpntest::AddCertificate(pki, "bare", CertStore::kMyStore, "laptop.dave.acme.tcom"));
        ASSERT_TRUE(vpntest::AddCertificate(pki, "noshort", CertStore::kMyStore, "laptop.erin.acme.tcom"));
    }
    void TearDown() override {
        platform::KeyFileStore::SetDirectory("");
        VpnSocketUnit::TearDown();
    }
};

TEST_F(VpnSocketOrganization, TheShortNameOfTheOwnCertificateOrUnknown) {
    const std::pair<const char*, const char*> cases[] = {
        {"laptop.alice.acme.tcom", "acme"},
        {"laptop.dave.acme.tcom", "unknown"},
        {"laptop.erin.acme.tcom", "unknown"},
        {"laptop.nobody.acme.tcom", "unknown"},
    };
    for (const auto& [name, org] : cases) {
        SCOPED_TRACE(name);
        ReportCapture report;
        VpnLinkParams link = Link();
        link.myCommonName = name;
        HeldVpn s(new VpnSocket(false, link, VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED));
        EXPECT_EQ(s->GetOrganization(), "");
        s->Audit();
        s->Audit();
        EXPECT_EQ(s->GetOrganization(), org);
        const auto records = report.siem.Records("connection_status");
        ASSERT_EQ(records.size(), 2u);
        for (const std::string& r : records) EXPECT_EQ(vpntest::SiemLogCapture::Field(r, {"org"}), org);
    }
}

}  // namespace
